#include "vellmor/modbus/bridge_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/bridge_core/mqtt_consumer.hpp"
#include "vellmor/json/utf8.hpp"
#include "vellmor/modbus/health.hpp"
#include "vellmor/modbus/reporting.hpp"
#include "vellmor/modbus/server.hpp"
#include "vellmor/runtime/cores.hpp"
#include "vellmor/runtime/shutdown_signal.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::modbus {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "vellmor_modbus";
constexpr std::string_view kLogFilterVariable = "VELLMOR_LOG";
constexpr std::size_t kUpdateQueueCapacity = 1024;

void override_port(const config::EnvReader& env, std::string_view name, std::uint16_t& port) {
  std::uint16_t value = port;
  const auto outcome = config::override_number(env, name, value);
  if (outcome == config::Override::Taken && value != 0) {
    port = value;
  } else if (outcome != config::Override::Unset) {
    const std::string text = env(name).value_or("");
    log::warn(kTarget, fmt::format("{} is not a valid port number, keeping current value", name),
              {{"value", text}, {"default", port}});
  }
}

// Waits one period or for the shutdown, then runs the pass; the shutdown is watched only while
// waiting, so a pass that has begun runs to its end. Needs a strand for the race.
asio::awaitable<void> run_periodically(Clock::duration period, std::shared_ptr<runtime::Trigger> shutdown,
                                       std::function<void()> pass) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || shutdown->wait());
    if (woke.index() == 1) co_return;
    pass();
  }
}

asio::awaitable<void> metrics_task(std::shared_ptr<const bridge_core::MetricsStore> metrics, std::uint16_t port,
                                   std::string address, std::shared_ptr<runtime::Trigger> shutdown) {
  auto ended =
      co_await (bridge_core::serve_metrics(std::move(metrics), port, std::move(address)) || shutdown->wait());
  if (ended.index() == 0 && !std::get<0>(ended)) {
    // The bridge runs on without a metrics endpoint.
    fmt::print(stderr, "{}\n", std::get<0>(ended).error().to_string());
    std::fflush(stderr);
  }
}

asio::awaitable<void> reporting_task(ReportingConfig config, std::shared_ptr<const RegisterTable> table,
                                     Clock::time_point started_at, std::shared_ptr<runtime::Trigger> shutdown) {
  auto ended = co_await (run_reporting(std::move(config), std::move(table), started_at) || shutdown->wait());
  if (ended.index() == 0 && !std::get<0>(ended)) log::error(kTarget, std::get<0>(ended).error().to_string());
}

std::optional<log::Level> level_named(std::string_view name) {
  for (const auto level : {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn, log::Level::Error}) {
    if (log::level_name(level) == name) return level;
  }
  return std::nullopt;
}

// Descriptors 0 to 2 that are not open would otherwise be taken by the first socket or file,
// and log lines would land in it.
void open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// The exit status.
asio::awaitable<int> run_until_signal(Config config, BridgeOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto bridge = Bridge::start(executor, config, options);
  if (!bridge) co_return 1;  // already logged
  log::info(kTarget, "all tasks started, waiting for shutdown signal");
  // Kept until the stop is over, so that a second signal meanwhile changes nothing.
  runtime::ShutdownSignals signals(executor, std::string(kTarget));
  co_await signals.wait();
  co_await (*bridge)->stop();
  co_return 0;
}

}  // namespace

BridgeOptions bridge_options_from_env(const config::EnvReader& env) {
  BridgeOptions options;
  override_port(env, "MODBUS_HEALTH_PORT", options.health_port);
  override_port(env, "MODBUS_METRICS_PORT", options.metrics_port);
  if (const auto address = env("MODBUS_BIND_ADDRESS")) {
    boost::system::error_code invalid;
    asio::ip::make_address(*address, invalid);
    if (!invalid) {
      options.bind_address = *address;
    } else {
      log::warn(kTarget, "MODBUS_BIND_ADDRESS is not a valid IP address, keeping current value",
                {{"value", *address}, {"default", options.bind_address}});
    }
  }
  return options;
}

log::Options bridge_log_options(std::string_view logging_level, const config::EnvReader& env,
                                std::vector<log::FilterError>* ignored) {
  log::Options options;
  options.format = log::Format::Text;
  options.stream = log::Stream::Stdout;
  const auto no_color = env("NO_COLOR");
  options.color = no_color && !no_color->empty() ? log::ColorMode::Never : log::ColorMode::Always;

  if (const auto variable = env(kLogFilterVariable); variable && json::valid_utf8(*variable)) {
    if (auto strict = log::parse_filter(*variable)) {
      options.filter = std::move(*strict);
      return options;
    }
  }
  options.filter = log::parse_filter_lenient(logging_level, ignored);
  if (!options.filter.has_directives()) options.filter = log::Filter(log::LevelFilter::Error);
  return options;
}

// ---- HeldLog ----

struct HeldLog::Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
};

HeldLog::HeldLog() : lines_(std::make_shared<Lines>()) {
  log::Options options;
  options.format = log::Format::JsonLines;
  options.filter = log::Filter(log::LevelFilter::Trace);
  options.sink = [lines = lines_](std::string_view line) {
    std::lock_guard lock(lines->mutex);
    lines->lines.emplace_back(line);
  };
  log::install(std::move(options));
}

HeldLog::~HeldLog() = default;

void HeldLog::replay() {
  std::vector<std::string> held;
  {
    std::lock_guard lock(lines_->mutex);
    held.swap(lines_->lines);
  }
  for (const auto& line : held) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object() || !event.contains("fields") || !event["fields"].is_object()) continue;
    const auto level = level_named(event.value("level", ""));
    if (!level) continue;
    const std::string target = event.value("target", "");
    std::string message;
    std::deque<std::string> texts;  // stable storage for the fields' views
    std::vector<log::Field> fields;
    for (const auto& [key, value] : event["fields"].items()) {
      if (key == "message") {
        message = value.is_string() ? value.get<std::string>() : value.dump();
      } else if (value.is_boolean()) {
        fields.push_back({key, log::Value(value.get<bool>())});
      } else if (value.is_number_unsigned()) {
        fields.push_back({key, log::Value(value.get<std::uint64_t>())});
      } else if (value.is_number_integer()) {
        fields.push_back({key, log::Value(value.get<std::int64_t>())});
      } else if (value.is_number_float()) {
        fields.push_back({key, log::Value(value.get<double>())});
      } else {
        texts.push_back(value.is_string() ? value.get<std::string>() : value.dump());
        fields.push_back({key, log::Value(texts.back())});
      }
    }
    log::log(*level, target, message, fields);
  }
}

// ---- periodic tasks ----

// Plain functions that hand back the loop: the passes capture the arguments, which must not be
// the parameters of a coroutine frame.
asio::awaitable<void> update_status_registers(Clock::time_point started_at, std::shared_ptr<runtime::Trigger> shutdown,
                                              std::shared_ptr<const std::atomic<std::uint64_t>> last_data_time,
                                              std::shared_ptr<RegisterTable> table, std::uint64_t health_timeout_secs,
                                              Clock::duration period, UnixClock clock) {
  auto pass = [started_at, last_data_time = std::move(last_data_time), table = std::move(table), health_timeout_secs,
               clock = std::move(clock)] {
    const auto flag = mqtt_stale_flag(last_data_time->load(), clock(), health_timeout_secs);
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_at).count();
    table->write_status_registers(flag, uptime > 0 ? static_cast<std::uint64_t>(uptime) : 0);
  };
  return run_periodically(period, std::move(shutdown), std::move(pass));
}

asio::awaitable<void> state_flush_task(std::shared_ptr<RegisterTable> table, std::shared_ptr<runtime::Trigger> shutdown,
                                       Clock::duration period) {
  return run_periodically(period, std::move(shutdown), [table = std::move(table)] { save_state(*table); });
}

// ---- Bridge ----

Bridge::Bridge(const asio::any_io_executor& executor, BridgeOptions options)
    : options_(options), shutdown_(std::make_shared<runtime::Trigger>()), tasks_(executor) {}

Bridge::~Bridge() = default;

expected<std::unique_ptr<Bridge>, std::string> Bridge::start(const asio::any_io_executor& executor,
                                                             const Config& config, BridgeOptions options) {
  auto loaded = load_state(config.state.file, config.modbus.max_devices);
  if (!loaded) return make_unexpected(std::move(loaded.error()));
  PersistedState restored = std::move(*loaded).value_or(PersistedState{});

  std::unique_ptr<Bridge> bridge(new Bridge(executor, options));
  auto last_data_time = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto metrics = std::make_shared<bridge_core::MetricsStore>();
  bridge->table_ = std::make_shared<RegisterTable>(register_settings(config), std::move(restored));
  const auto& table = bridge->table_;
  const auto& shutdown = bridge->shutdown_;

  auto queue = std::make_shared<UpdateQueue>(executor, kUpdateQueueCapacity);
  // The MQTT task is the sink's only holder: once it ends, the queue closes and the drain ends.
  std::shared_ptr<bridge_core::ReadingSink> sink = std::make_shared<ModbusReadingSink>(queue, metrics, last_data_time);

  auto& tasks = bridge->tasks_;
  const auto spawn = [&](asio::awaitable<void> task, std::string_view name) {
    tasks.spawn(asio::make_strand(executor), std::move(task), name);
  };
  spawn(bridge_core::run_mqtt_consumer(config.mqtt, std::string(kProgramName), std::move(sink), shutdown), "mqtt");
  spawn(drain_register_updates(queue, table), "drain");
  auto modbus_settings = server_settings(config.modbus);
  modbus_settings.connection_executors = options.connection_executors;
  modbus_settings.address = options.bind_address;
  spawn(run_modbus_tcp_server(table, shutdown, std::move(modbus_settings)), "modbus tcp");
  HealthSettings health;
  health.port = options.health_port;
  health.address = options.bind_address;
  spawn(run_health_server(last_data_time, shutdown, config.reporting.health_timeout_secs, health), "health");
  spawn(metrics_task(metrics, options.metrics_port, options.bind_address, shutdown), "metrics");
  spawn(run_periodically(kStalePassPeriod, shutdown, [table, metrics] { stale_pass(*table, *metrics); }), "stale");
  spawn(state_flush_task(table, shutdown), "state flush");
  const auto started_at = Clock::now();
  spawn(update_status_registers(started_at, shutdown, last_data_time, table, config.reporting.health_timeout_secs),
        "status registers");
  spawn(reporting_task(config.reporting, table, started_at, shutdown), "reporting");
  tasks.close();
  return expected<std::unique_ptr<Bridge>, std::string>(std::move(bridge));
}

asio::awaitable<bool> Bridge::stop() {
  log::info(kTarget, "shutdown signal received, stopping tasks...");
  shutdown_->fire();
  const bool stopped = co_await runtime::with_timeout(tasks_.wait(), options_.stop_limit);
  if (!stopped) log::warn(kTarget, "some tasks did not stop within 5s, forcing exit");
  log::info(kTarget, "flushing state...");
  save_state(*table_);
  log::info(kTarget, "shutdown complete");
  co_return stopped;
}

// ---- the process ----

int bridge_main(int argc, const char* const* argv) {
  open_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  std::optional<HeldLog> held(std::in_place);
  const std::string path = resolve_config_path(args);
  auto config = load_config(path);
  if (!config) {
    fmt::print(stderr, "failed to load config from {}: {}\n", path, config.error().what());
    std::fflush(stderr);
    return 1;
  }

  std::vector<log::FilterError> ignored;
  auto log_options = bridge_log_options(config->logging.level, config::process_env(), &ignored);
  for (const auto& directive : ignored) fmt::print(stderr, "ignoring `{}`: {}\n", directive.directive, directive.reason);
  std::fflush(stderr);
  log::install(std::move(log_options));
  log::info(kTarget, fmt::format("{} v{} starting", kProgramName, kProgramVersion));
  held->replay();
  held.reset();
  BridgeOptions options = bridge_options_from_env();

  asio::io_context io;
  std::vector<std::thread> workers;
  // Ended before the runtime is destroyed: connection tasks still hold work on it.
  std::optional<ConnectionThreads> connection_threads;
  std::optional<std::future<int>> done;
  try {
    const unsigned count = std::max(1U, std::thread::hardware_concurrency());
    connection_threads.emplace(connection_loop_count(config->modbus.connection_threads, runtime::available_cores()));
    options.connection_executors = connection_threads->executors();
    done = asio::co_spawn(io, run_until_signal(std::move(*config), std::move(options)), asio::use_future);
    for (unsigned i = 0; i < count; ++i) workers.emplace_back([&io] { io.run(); });
  } catch (const std::exception& failure) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", failure.what());
    std::fflush(stderr);
    std::abort();
  }
  int status = 0;
  try {
    status = done->get();
  } catch (const std::exception& failure) {
    fmt::print(stderr, "{} failed: {}\n", kProgramName, failure.what());
    status = 1;
  }
  // Tasks that outlived the stop are dropped with the runtime.
  io.stop();
  for (auto& worker : workers) worker.join();
  connection_threads.reset();
  std::fflush(stdout);
  return status;
}

}  // namespace vellmor::modbus
