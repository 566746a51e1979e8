/*
 * Starts the service, runs it until the server ends or a shutdown signal comes, and then drains
 * it. Start-up goes from logger and settings to pools, cache and shared state, then to background
 * work, and opens the port last; a failure in settings, URLs or listening returns its text as the
 * error. The server runs as a separate coroutine and reports back through a trigger and a shared
 * error string. On a signal, the server and the background tasks share one drain period.
 */
#include "vellmor/timescale_api/spine/service.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/http/server.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/runtime/own_strand.hpp"
#include "vellmor/runtime/shutdown_signal.hpp"
#include "vellmor/runtime/trigger.hpp"
#include "vellmor/runtime/with_timeout.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"
#include "vellmor/timescale_api/spine/router.hpp"
#include "vellmor/timescale_api/caches/scheduler_watch.hpp"

namespace vellmor::timescale_api {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kServiceTarget = "vellmor_timescale_api";
constexpr auto kDrain = std::chrono::seconds(10);

void install_logger() {
  log::Options options;
  // Without a usable filter in VELLMOR_LOG, the level falls back to Info.
  options.filter = log::strict_filter_from_env("VELLMOR_LOG").value_or(log::Filter(log::LevelFilter::Info));
  options.format = log::Format::JsonLines;
  options.color = log::ColorMode::Never;
  options.stream = log::Stream::Stdout;
  log::install(std::move(options));
}

// The URL is checked here so that a broken one stops start-up; no connection is opened.
expected<pg::ConnectOptions, std::string> parse_database_url(const std::string& url, const char* name) {
  // The variable's name goes into the message, since two different URLs are parsed through here.
  auto options = pg::ConnectOptions::parse(url);
  if (!options) return make_unexpected(fmt::format("invalid {}: {}", name, options.error().to_string()));
  return std::move(*options);
}

}  // namespace

asio::awaitable<expected<void, std::string>> timescale_api_main(EnvReader env,
                                                                std::vector<asio::any_io_executor> connection_executors) {
  // Comes before the settings are read so that the log calls below find the logger installed.
  install_logger();
  auto settings = ApiSettings::from_env(env);
  if (!settings) co_return make_unexpected(std::move(settings.error()));
  // Logs the names of the scopes that have a key, not the keys themselves.
  log::info(kServiceTarget, "scoped API keys configured", {{"scoped_keys", settings->scoped_key_names()}});

  auto executor = co_await asio::this_coro::executor;

  auto readings = parse_database_url(settings->database_url, "DATABASE_URL");
  if (!readings) co_return make_unexpected(std::move(readings.error()));
  if (settings->database_ssl) readings->require_tls();
  pg::PoolOptions readings_options;
  readings_options.max_connections = settings->pool_max;
  // The settings do not compare the two limits, so it is done here: with DB_POOL_MAX at 3 and the
  // minimum at its default of 5, the pool keeps 3.
  readings_options.min_connections = std::min(settings->pool_min, settings->pool_max);
  readings_options.idle_timeout = settings->pool_idle_timeout;
  readings_options.acquire_timeout = settings->pool_acquire_timeout;
  pg::Pool pool(executor, std::move(*readings), readings_options);

  // Stays empty when no controller URL is configured. A URL that is present but malformed stops
  // start-up, just like the main one.
  std::optional<pg::Pool> controller_pool;
  if (settings->controller_database_url) {
    auto controller = parse_database_url(*settings->controller_database_url, "CONTROLLER_DATABASE_URL");
    if (!controller) co_return make_unexpected(std::move(controller.error()));
    pg::PoolOptions controller_options;
    controller_options.max_connections = 2;
    // Zero lets this pool give up all its connections when idle.
    controller_options.min_connections = 0;
    controller_options.idle_timeout = settings->pool_idle_timeout;
    controller_options.acquire_timeout = settings->pool_acquire_timeout;
    controller_pool.emplace(executor, std::move(*controller), controller_options);
  }

  CacheConnectOptions cache_options;
  // Copied and not moved, because the same executors are handed to the HTTP server further down.
  cache_options.loops = connection_executors;
  auto cache = co_await ResponseCache::connect(settings->redis_url, settings->cache_max_keys, std::move(cache_options));
  // Port and address are copied out because *settings is moved into the state just below; from
  // there on, settings must be read through state->settings.
  const std::uint16_t port = settings->port;
  const std::string bind_address = settings->bind_address;
  auto state = std::make_shared<AppState>(std::move(*settings), std::move(pool), std::move(controller_pool), executor,
                                          std::move(cache));

  // Catch up on readings stored late while the service was away; nothing waits for it.
  const auto started = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  // The window runs from 30 days (2,592,000 s) to one hour (3,600 s) before the start.
  queue_cagg_refresh(state, RefreshWindow::between(started - std::chrono::seconds(2592000),
                                                   started - std::chrono::seconds(3600)));

  // Nothing waits for the watch; it ends with the runtime.
  asio::co_spawn(
      executor,
      [state]() -> asio::awaitable<void> {
        // The watch uses the pool inside the shared state, and the captured pointer keeps that
        // state alive while the coroutine runs.
        SchedulerWatch watch(state->pool);
        co_await watch.run();
      },
      asio::detached);

  // Handlers go in before the port opens: a SIGTERM that reaches a listening service must drain it.
  runtime::ShutdownSignals signals(executor, kServiceTarget);
  asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Each later step runs only while ec is clear, so the first failure, including an address that
  // does not parse, is the one reported. The text for the message is built from the configured
  // address, with brackets for IPv6 so that ::1 and 3000 read as [::1]:3000.
  const auto address = asio::ip::make_address(bind_address, ec);
  const asio::ip::tcp::endpoint endpoint(address, port);
  const std::string listen =
      address.is_v6() ? fmt::format("[{}]:{}", bind_address, port) : fmt::format("{}:{}", bind_address, port);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  // Allows a quick restart to bind while connections of the previous process are still in
  // TIME_WAIT. It has to be set before bind to have that effect.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return make_unexpected(fmt::format("cannot listen on {}: {}", listen, ec.message()));
  log::info(kServiceTarget, "Timescale API listening", {{"listen", listen}});

  // These three are shared because this coroutine can return at the drain deadline while the
  // server coroutine still uses them.
  auto shutdown = std::make_shared<runtime::Trigger>();
  auto server_done = std::make_shared<runtime::Trigger>();
  auto server_error = std::make_shared<std::string>();
  http::ServerOptions server_options;
  // The body layer answers an oversized decoded body itself; the transport limit only has to
  // stay above it.
  server_options.body_limit = 2 * 10485760;
  // Keys and scopes are judged on the head, so a refused caller's body is never read.
  server_options.head_check = build_head_check(state);
  // transport_error_response finalizes its reply itself, so no further layer is needed for it.
  server_options.error_reply = &transport_error_response;
  server_options.header_timeout = state->settings.http_header_timeout;
  server_options.body_timeout = state->settings.http_body_timeout;
  server_options.idle_timeout = state->settings.http_idle_timeout;
  server_options.max_connections_per_address = state->settings.http_max_connections_per_ip;
  server_options.connection_executors = std::move(connection_executors);
  // serve_http runs on its own so that the signal cannot cancel it before the drain.
  asio::co_spawn(executor, http::serve_http(std::move(acceptor), build_router(state), *shutdown, server_options),
                 [server_done, server_error, shutdown](std::exception_ptr failure) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       *server_error = e.what();
                     }
                   }
                   // Fires on success and on failure alike, and only after the error text is
                   // stored, because the waiting side reads that text once it wakes.
                   server_done->fire();
                 });

  // The operator cancels the loser from the winner's thread: the race needs a strand of its own.
  auto first = co_await runtime::on_own_strand(server_done->wait() || signals.wait());
  // Index 0 means that the server ended before any signal. An empty error string then counts as a
  // normal end.
  if (first.index() == 0) {
    if (!server_error->empty()) co_return make_unexpected(*server_error);
    co_return expected<void, std::string>{};
  }

  log::info(kServiceTarget, "shutdown signal received; draining for up to 10 seconds");
  shutdown->fire();
  state->background_tasks.close();
  // A single point in time covers both waits: if the server takes 7 seconds to drain, the
  // background tasks have 3 left.
  const auto deadline = std::chrono::steady_clock::now() + kDrain;
  const bool server_drained = co_await runtime::with_deadline(server_done->wait(), deadline);
  // The tasks are waited for only if the server drained in time; otherwise the deadline has
  // already passed.
  const bool tasks_drained = server_drained && co_await runtime::with_deadline(state->background_tasks.wait(), deadline);
  // Running out of time is logged but still returned as success, so a slow drain does not look
  // like a failed run.
  if (!tasks_drained) {
    log::warn(kServiceTarget, "shutdown drain deadline elapsed; aborting remaining requests and batch tasks");
    co_return expected<void, std::string>{};
  }
  // Reached only after server_done has fired, so the error string is no longer being written.
  if (!server_error->empty()) co_return make_unexpected(*server_error);
  co_return expected<void, std::string>{};
}

}  // namespace vellmor::timescale_api
