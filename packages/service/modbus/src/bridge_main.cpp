/*
 * Runs the bridge process from start to exit status. bridge_main loads the configuration, installs
 * the logger and hands over to run_until_signal, which starts a Bridge, waits for a shutdown
 * signal and awaits its stop. Bridge::start restores the saved block assignments before it builds
 * the register table, then spawns the tasks that share it: MQTT readings pass through a bounded
 * queue to the drain task, which writes the table that the Modbus server reads. The tasks also
 * share the shutdown trigger, the metrics store and the time of the last reading. stop() ends with
 * one more save of the table's state.
 */
#include "vellmor/modbus/bridge_main.hpp"


#include <algorithm>
#include <cerrno>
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

namespace vellmor::modbus {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "vellmor_modbus";
// Bounds the register updates waiting between the MQTT sink and the drain task.
constexpr std::size_t kUpdateQueueCapacity = 1024;

using bridge_core::metrics_task;
using bridge_core::open_standard_streams;
using bridge_core::run_periodically;

// The exit status.
asio::awaitable<int> run_until_signal(Config config, BridgeOptions options) {
  // Config and options are taken by value, so they live in this coroutine's frame across the
  // suspensions below.
  auto executor = co_await asio::this_coro::executor;
  auto bridge = Bridge::start(executor, config, options);
  if (!bridge) co_return 1;  // already logged
  log::info(kTarget, "all tasks started, waiting for shutdown signal");
  // Kept until the stop is over, so that a second signal meanwhile changes nothing.
  runtime::ShutdownSignals signals(executor, std::string(kTarget));
  co_await signals.wait();
  // The bridge must outlive this await, since stop() works on its members. The bool it yields does
  // not reach the exit status.
  co_await (*bridge)->stop();
  co_return 0;
}

}  // namespace

BridgeOptions bridge_options_from_env(const config::EnvReader& env) {
  // The overrides edit the fields in place, so the defaults of BridgeOptions are the starting
  // values. The thread count is not read here: bridge_main derives it from the configuration.
  BridgeOptions options;
  bridge_core::override_port(env, "MODBUS_HEALTH_PORT", options.health_port, kTarget);
  bridge_core::override_port(env, "MODBUS_METRICS_PORT", options.metrics_port, kTarget);
  bridge_core::override_bind_address(env, "MODBUS_BIND_ADDRESS", options.bind_address, kTarget);
  return options;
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
    // With a timeout of 300 and a last reading at 1000, the flag is 0 at 1300 and turns 1 at 1301.
    // Before the first reading the stored time is 0 and the flag stays 0.
    const auto flag = mqtt_stale_flag(last_data_time->load(), clock(), health_timeout_secs);
    // Uptime comes from the steady clock, so setting the system time does not move it. The cast
    // drops fractions: 59.9 seconds count as 59.
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_at).count();
    // The count is signed; without the guard a negative one would wrap to a huge unsigned uptime.
    table->write_status_registers(flag, uptime > 0 ? static_cast<std::uint64_t>(uptime) : 0);
  };
  return run_periodically(period, std::move(shutdown), std::move(pass));
}

asio::awaitable<void> state_flush_task(std::shared_ptr<RegisterTable> table, std::shared_ptr<runtime::Trigger> shutdown,
                                       Clock::duration period) {
  // save_state writes only when the table changed since the last successful save, so an idle
  // period costs no disk write, and a failed write is tried again on the next pass.
  return run_periodically(period, std::move(shutdown), [table = std::move(table)] { save_state(*table); });
}

// ---- Bridge ----

Bridge::Bridge(const asio::any_io_executor& executor, BridgeOptions options)
    : options_(options), shutdown_(std::make_shared<runtime::Trigger>()), tasks_(executor) {}

// Does no final save; that is the work of stop(), which has to be awaited first.
Bridge::~Bridge() = default;

expected<std::unique_ptr<Bridge>, std::string> Bridge::start(const asio::any_io_executor& executor,
                                                             const Config& config, BridgeOptions options) {
  // Loaded before anything is spawned, so an unreadable state file fails the start with no task to
  // undo.
  auto loaded = load_state(config.state.file, config.modbus.max_devices);
  if (!loaded) return make_unexpected(std::move(loaded.error()));
  // No state file, or one that did not parse, arrives as an empty optional and starts the table
  // without assignments.
  PersistedState restored = std::move(*loaded).value_or(PersistedState{});

  std::unique_ptr<Bridge> bridge(new Bridge(executor, options));
  // Zero stands for no reading yet. The sink updates it; the health server and the status
  // registers read it.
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
    // A strand per task keeps the handlers of one task from overlapping, while different tasks may
    // still run in parallel if the executor has several threads. State shared between tasks
    // therefore needs its own locking or atomics.
    tasks.spawn(asio::make_strand(executor), std::move(task), name);
  };
  spawn(bridge_core::run_mqtt_consumer(config.mqtt, std::string(kProgramName), std::move(sink), shutdown), "mqtt");
  spawn(drain_register_updates(queue, table), "drain");
  auto modbus_settings = server_settings(config.modbus);
  // These two replace what server_settings filled in; the port and the idle timeout still come
  // from the configuration.
  modbus_settings.connection_threads = options.connection_threads;
  modbus_settings.address = options.bind_address;
  spawn(run_modbus_tcp_server(table, shutdown, std::move(modbus_settings)), "modbus tcp");
  HealthSettings health;
  health.port = options.health_port;
  health.address = options.bind_address;
  spawn(run_health_server(last_data_time, shutdown, config.reporting.health_timeout_secs, health), "health");
  spawn(metrics_task(metrics, options.metrics_port, options.bind_address, shutdown), "metrics");
  // table is a reference here, but capturing it by value copies the shared_ptr, so the pass keeps
  // the table alive by itself.
  spawn(run_periodically(kStalePassPeriod, shutdown, [table, metrics] { stale_pass(*table, *metrics); }), "stale");
  spawn(state_flush_task(table, shutdown), "state flush");
  // One starting point for both the status registers and the heartbeat, so the uptimes they report
  // agree.
  const auto started_at = Clock::now();
  spawn(update_status_registers(started_at, shutdown, last_data_time, table, config.reporting.health_timeout_secs),
        "status registers");
  spawn(bridge_core::report_until_shutdown(run_reporting(config.reporting, table, started_at), shutdown,
                                           std::string(kTarget)),
        "reporting");
  tasks.close();
  return expected<std::unique_ptr<Bridge>, std::string>(std::move(bridge));
}

asio::awaitable<bool> Bridge::stop() {
  // Named first: a capturing lambda inline in a co_await expression is destroyed twice by g++ 12.
  auto final_write = [table = table_] { save_state(*table); };
  // The trigger and the task group are passed by reference, so this Bridge must stay alive until
  // the await completes.
  co_return co_await bridge_core::stop_bridge_tasks(*shutdown_, tasks_, options_.stop_limit, kTarget,
                                                    std::move(final_write));
}

// ---- the process ----

int bridge_main(int argc, const char* const* argv) {
  const std::vector<std::string> args = bridge_core::begin_bridge_process(argc, argv);
  // The log level is known only after the file is read, yet load_config already logs. The held log
  // spans that gap and is passed to install_bridge_logger before it is released.
  std::optional<HeldLog> held(std::in_place);
  const std::string path = resolve_config_path(args);
  auto config = load_config(path);
  if (!config) return bridge_core::config_load_failure(path, config.error().what());

  bridge_core::install_bridge_logger(config->logging.level, kProgramName, kProgramVersion, kTarget, *held);
  held.reset();
  BridgeOptions options = bridge_options_from_env();

  // Must run before the configuration is moved out below. A setting of 0 on 8 cores gives 8
  // threads; a setting of 1 is raised to 2.
  options.connection_threads = connection_loop_count(config->modbus.connection_threads, runtime::available_cores());

  asio::io_context io;
  // The lambda moves out of both locals, so it can be called only once. Capturing by reference
  // works because this frame stays in place for the whole run.
  return bridge_core::run_bridge_runtime(
      io, [&config, &options] { return run_until_signal(std::move(*config), std::move(options)); }, kProgramName);
}

}  // namespace vellmor::modbus
