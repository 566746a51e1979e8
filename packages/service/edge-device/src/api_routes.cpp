/*
 * Answers the status, device list and event stream requests of the HTTP API and puts the device
 * service's parts into the daemon. The two plain requests check the bearer token, read the shared
 * state under its mutex and reply once. The event stream instead subscribes a receiver per client
 * and hands the server a callback that produces one message at a time. The last two functions
 * start from the defaults and replace just the handlers and parts implemented for devices.
 */
#include "vellmor/edge_device/api_routes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "vellmor/edge_device/api_json.hpp"
#include "vellmor/edge_device/controller_readings.hpp"
#include "vellmor/edge_device/device_sync.hpp"
#include "vellmor/edge_device/service_loop.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::edge {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view log_target = "vellmor_core::api";

http::Response json_response(std::string body) { return http::Response(200, "application/json", std::move(body)); }

// The whole body is built under one lock, so status, counters, syncing set and device count belong
// to the same moment. The lock's scope holds no co_await, and it must stay that way: a suspended
// coroutine would keep the mutex locked.
asio::awaitable<http::Response> service_status(http::Request request, std::vector<std::string>, ApiState state) {
  if (!bearer_token_matches(request.headers, state.token)) co_return http::Response(401);
  std::string body;
  {
    std::lock_guard lock(state.shared->mutex);
    body = status_reply_json(state.shared->status, state.shared->stats, state.shared->syncing_devices,
                             state.shared->devices.size());
  }
  co_return json_response(std::move(body));
}

asio::awaitable<http::Response> list_devices(http::Request request, std::vector<std::string>, ApiState state) {
  if (!bearer_token_matches(request.headers, state.token)) co_return http::Response(401);
  // Only the copy is made under the lock. The longer work of writing every device as JSON runs
  // after it is released.
  std::vector<DiscoveredDevice> devices;
  {
    std::lock_guard lock(state.shared->mutex);
    devices = state.shared->devices;
  }
  co_return json_response(device_list_json(devices));
}

// The blank line ends a message, and a line break inside data would split it. Compact JSON fits,
// since it escapes line breaks within strings.
std::string sse_message(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

// One client's stream: its own receiver, which loses the oldest events when the client falls
// behind; a keep-alive comment after each quiet interval; the end at shutdown.
struct EventStream {
  ServiceEventReceiver receiver;
  ShutdownFlag shutdown;
  std::chrono::steady_clock::duration keep_alive;

  // Wrapped so that the operators below do not flatten the variant into theirs.
  struct Item {
    ReceivedEvent value;
  };
  // No co_await inside a braced initializer: g++ 12 then destroys the temporaries of the list
  // once too often (here: the receiver's handles lost a reference and were freed while in use).
  asio::awaitable<Item> receive_item() {
    auto received = co_await receiver.receive();
    co_return Item{std::move(received)};
  }

  // Waits for whichever comes first of an event, the quiet interval and shutdown, and returns one
  // message. No value ends the stream. The timer is new on each call, so the interval counts from
  // the latest request for a message.
  asio::awaitable<std::optional<std::string>> next() {
    // Checked before the race, so that a client with events still queued does not keep the stream
    // going after shutdown.
    if (shutdown->fired()) co_return std::nullopt;
    asio::steady_timer timer(co_await asio::this_coro::executor, keep_alive);
    boost::system::error_code timer_ec;
    // Named first: g++ 12 mishandles these temporaries inside the co_await expression.
    auto receiving = receive_item();
    // When an event wins, the timer is cancelled; its error lands in timer_ec instead of being
    // thrown.
    auto quiet = timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
    auto stopping = shutdown->wait();
    auto either = std::move(receiving) || std::move(quiet);
    auto any = std::move(either) || std::move(stopping);
    auto result = co_await std::move(any);
    // The joined variant is indexed in operand order: 0 is an event, 1 the quiet timer, 2
    // shutdown. Reordering the operands above breaks these tests. A line starting with a colon is
    // a comment that event stream clients ignore.
    if (result.index() == 1) co_return std::string(":\n\n");
    if (result.index() == 2) co_return std::nullopt;
    const auto& received = std::get<0>(result).value;
    if (const auto* lag = std::get_if<Lagged>(&received)) {
      log::debug(log_target, "SSE client lagged", {{"skipped", lag->skipped}});
      // Sent in place of the lost events and, unlike them, without a type key: 12 skipped events
      // give the data {"skipped":12}.
      co_return sse_message("lagged", fmt::format(R"({{"skipped":{}}})", lag->skipped));
    }
    if (std::holds_alternative<ChannelClosed>(received)) co_return std::nullopt;
    const auto [name, json] = event_json(std::get<ServiceEvent>(received));
    co_return sse_message(name, json);
  }
};

// The token comes from the query, as a browser's EventSource cannot set request headers. A query
// without a usable token is answered with 400, a wrong token with 401. The coroutine reads
// keep_alive from the lambda, so the handler must outlive the call.
ApiHandler events_stream(std::chrono::steady_clock::duration keep_alive) {
  return [keep_alive](http::Request request, std::vector<std::string>, ApiState state) -> asio::awaitable<http::Response> {
    const auto query = read_token_query(request.query());
    if (!query.token) co_return http::Response(400, "text/plain; charset=utf-8", query.error);
    if (!token_equals(*query.token, state.token)) co_return http::Response(401);
    // Without a flag in the state, a private one that nobody sets stands in, so next() can use the
    // pointer unchecked.
    auto shutdown = state.shutdown ? state.shutdown : make_shutdown_flag();
    const auto executor = co_await asio::this_coro::executor;
    auto receiver = state.events.subscribe(executor);
    auto stream = std::make_shared<EventStream>(EventStream{std::move(receiver), std::move(shutdown), keep_alive});
    log::debug(log_target, "new SSE client connected");
    http::Response response(200, "text/event-stream", "");
    response.headers.set("cache-control", "no-cache");
    // The callback shares ownership of the stream, which keeps the receiver alive after this
    // handler has returned.
    response.body_stream = std::make_shared<http::BodyStream>([stream] { return stream->next(); });
    co_return response;
  };
}

}  // namespace

ApiHandlers device_api_handlers(std::chrono::steady_clock::duration keep_alive) {
  auto handlers = default_api_handlers();
  handlers.service_status = service_status;
  handlers.list_devices = list_devices;
  handlers.events_stream = events_stream(keep_alive);
  return handlers;
}

DaemonParts device_daemon_parts() {
  auto parts = default_daemon_parts();
  parts.api_handlers = device_api_handlers();
  parts.link_supervisor = daemon_link_supervisor();
  parts.device_service = vellmor_service_factory(device_syncer_factory());
  return parts;
}

}  // namespace vellmor::edge
