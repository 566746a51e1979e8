/*
 * Loads and checks the configuration, then runs the bridge on one io_context until a shutdown
 * signal. Bridge::start fills the object registry, shares it behind its mutex and spawns the
 * long-running tasks. Readings go from the MQTT task through the sink and the update queue to the
 * objects task, which tells the BACnet server when something changed; writes go the other way
 * through the command queue to the HTTP worker. The shared shutdown trigger ends the tasks, except
 * the objects task, which ends when its queue closes.
 */
#include "vellmor/bacnet/bridge_main.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "vellmor/bacnet/commands.hpp"
#include "vellmor/bacnet/objects.hpp"
#include "vellmor/bacnet/reporting.hpp"
#include "vellmor/bacnet_stack/allow_list.hpp"
#include "vellmor/bacnet_stack/state_file.hpp"
#include "vellmor/bridge_core/bridge_process.hpp"
#include "vellmor/bridge_core/health.hpp"
#include "vellmor/bridge_core/mqtt_consumer.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/runtime/shutdown_signal.hpp"

namespace vellmor::bacnet {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBridgeMainTarget = "vellmor_bacnet";

// The server runs on its own strand; the task only keeps it until the shutdown.
asio::awaitable<void> bacnet_server_task(std::shared_ptr<BacnetServer> server,
                                         std::shared_ptr<runtime::Trigger> shutdown) {
  // The task also holds a reference to the server, so the server cannot go away before stop() has
  // been called on it.
  co_await shutdown->wait();
  server->stop();
}

asio::awaitable<void> command_worker_task(CommandConfig config, std::shared_ptr<CommandQueue> queue,
                                          std::shared_ptr<runtime::Trigger> shutdown) {
  // Whichever side ends first cancels the other: a shutdown drops a request in flight, and a
  // worker that could not build its HTTP client ends the task at once. The queue is passed by copy
  // because it is still needed for the close below.
  co_await (run_command_worker(std::move(config), queue) || shutdown->wait());
  // Later writes are refused at once instead of waiting for a worker that is gone.
  queue->close();
}

// The exit status.
asio::awaitable<int> run_until_signal(asio::io_context& io, Config config, BridgeOptions options) {
  // The configuration and options are parameters by value, so they live in this coroutine's frame
  // and not in the caller's. The bridge is held here too, which keeps it alive across the awaited
  // stop below.
  auto bridge = Bridge::start(io, config, options);
  log::info(kBridgeMainTarget, "all tasks started, waiting for shutdown signal");
  // Kept until the stop is over, so that a second signal meanwhile changes nothing.
  runtime::ShutdownSignals signals(co_await asio::this_coro::executor, std::string(kBridgeMainTarget));
  co_await signals.wait();
  co_await bridge->stop();
  co_return 0;
}

}  // namespace

expected<std::string, std::string> resolve_bacnet_ip(const std::string& ip) {
  if (ip.empty()) return ip;
  boost::system::error_code not_an_address;
  asio::ip::make_address(ip, not_an_address);
  if (!not_an_address) return ip;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(ip.c_str(), nullptr, &hints, &found);
  if (error != 0 || found == nullptr) {
    return make_unexpected(fmt::format("bacnet.ip `{}` does not resolve to an IPv4 address: {}", ip,
                                       error != 0 ? ::gai_strerror(error) : "no address"));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const std::string address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr)).to_string();
  ::freeaddrinfo(found);
  return address;
}

BridgeOptions bridge_options_from_env(const config::EnvReader& env) {
  BridgeOptions options;
  bridge_core::override_port(env, "BACNET_METRICS_PORT", options.metrics_port, kBridgeMainTarget);
  bridge_core::override_bind_address(env, "BACNET_BIND_ADDRESS", options.bind_address, kBridgeMainTarget);
  return options;
}

Bridge::Bridge(asio::io_context& io, BridgeOptions options)
    : options_(std::move(options)), shutdown_(std::make_shared<runtime::Trigger>()), tasks_(io.get_executor()) {}

Bridge::~Bridge() = default;

// Gives 0 when the server did not start, so a caller can tell that case from a bound port.
std::uint16_t Bridge::bacnet_port() const { return server_ ? server_->local_port() : 0; }

std::unique_ptr<Bridge> Bridge::start(asio::io_context& io, const Config& config, BridgeOptions options) {
  std::unique_ptr<Bridge> bridge(new Bridge(io, options));
  const auto executor = io.get_executor();
  // Seconds of the last reading, shared by the sink that writes it and the health server that
  // reads it. It stays 0 until the first reading arrives.
  auto last_data_time = std::make_shared<std::atomic<std::uint64_t>>(0);

  // State that cannot be loaded is replaced by an empty one, so a first start needs no file. Until
  // it is moved into the SharedRegistry below, the registry is a plain local and can be filled
  // without the lock.
  ObjectRegistry registry(config.bacnet.device_name, config.state.file, config.bacnet.device_id,
                          load_persisted_state(config.state.file).value_or(PersistedState{}));
  registry.max_objects_per_device = config.bacnet.max_objects_per_device;
  registry.max_objects = config.bacnet.max_objects;
  registry.apply_zones(config.bacnet.zones);
  registry.apply_device_profiles(config.bacnet.device_profiles);
  registry.apply_export_sets(config.bacnet.exports);
  // Read before the move below, which leaves the local registry unusable. The value is needed
  // later, once the allow-list is known.
  const bool writable_outputs = registry.has_writable_outputs();
  bridge->registry_ = std::make_shared<SharedRegistry>(std::move(registry));
  const auto& shared = bridge->registry_;
  const auto& shutdown = bridge->shutdown_;
  auto metrics = std::make_shared<bridge_core::MetricsStore>();
  auto updates = std::make_shared<UpdateQueue>(executor, kUpdateQueueCapacity);

  // Stays null when no endpoint is configured, and the server settings are then built without a
  // sink for writes.
  std::shared_ptr<CommandSink> command_sink;
  if (!config.commands.endpoint_url.empty()) {
    auto commands = std::make_shared<CommandQueue>(executor, kCommandQueueCapacity);
    command_sink = std::make_shared<QueueCommandSink>(commands);
    // Not awaited at the stop: a command in flight must not hold it up.
    asio::co_spawn(asio::make_strand(executor), command_worker_task(config.commands, commands, shutdown), asio::detached);
  } else {
    log::warn(kBridgeMainTarget, "BACnet WriteProperty disabled: configure commands.endpoint_url or BACNET_COMMAND_URL");
  }

  // The MQTT task is the sink's only holder: once it ends, the queue closes and the objects task ends.
  std::shared_ptr<bridge_core::ReadingSink> sink = std::make_shared<BacnetReadingSink>(updates, last_data_time, metrics);

  auto settings = server_settings_from_config(config.bacnet, command_sink);
  // A list that does not convert ends the process instead of returning an error. A caller that
  // builds a Config without Config::load must therefore bring a valid allow-list.
  if (!settings) {
    fmt::print(stderr, "allowed_sources checked by Config::load\n");
    std::abort();
  }
  warn_if_writes_denied(settings->allowed_sources, writable_outputs);
  ReportingOptions reporting;
  // Copied for the reporting task before the settings are moved into the server. Export sets that
  // arrive later from the cloud are checked against this same list.
  reporting.allowed_sources = settings->allowed_sources;

  auto& tasks = bridge->tasks_;
  // Each task gets its own strand, so one task never runs on two threads at once, but two tasks
  // may run side by side. What they share therefore needs its own protection, such as the
  // registry's mutex.
  const auto spawn = [&](asio::awaitable<void> task, std::string_view name) {
    tasks.spawn(asio::make_strand(executor), std::move(task), name);
  };
  // A server that fails to start does not end the bridge: readings, metrics, health and reporting
  // still run, and `server_` stays null.
  if (auto server = BacnetServer::start(io, std::move(*settings), shared)) {
    bridge->server_ = std::move(*server);
    spawn(bacnet_server_task(bridge->server_, shutdown), "bacnet server");
  }
  // The server looks for changes to notify when told; without a server there is no one to tell.
  std::weak_ptr<BacnetServer> server = bridge->server_;
  // Holds the server weakly, so this callback, which the objects and stale tasks keep, does not
  // extend the server's life. Once the server is gone, the call does nothing.
  const auto changed = [server] {
    if (auto s = server.lock()) s->notify_changes();
  };
  spawn(bridge_core::run_mqtt_consumer(config.mqtt, std::string(kProgramName), std::move(sink), shutdown), "mqtt");
  // Takes no shutdown trigger: it runs until the queue closes, which follows from the MQTT task
  // dropping the sink. Keeping another reference to the sink would leave this task waiting.
  spawn(objects_task(updates, shared, changed), "objects");
  bridge_core::HealthSettings health;
  health.port = config.reporting.health_port;
  health.address = options.bind_address;
  health.log_target = std::string(kBridgeMainTarget);
  spawn(bridge_core::run_health_server(last_data_time, shutdown, config.reporting.health_timeout_secs, health), "health");
  spawn(bridge_core::metrics_task(metrics, options.metrics_port, options.bind_address, shutdown), "metrics");
  // Subscribers are notified only when the pass changed an object, so a quiet period causes no
  // needless scan for changes.
  spawn(bridge_core::run_periodically(options.stale_period, shutdown,
                                      [shared, metrics, changed] {
                                        if (stale_pass(*shared, *metrics, Clock::now())) changed();
                                      }),
        "stale");
  spawn(bridge_core::run_periodically(options.flush_period, shutdown, [shared] { flush_state(*shared); }),
        "state flush");
  spawn(bridge_core::report_until_shutdown(run_reporting(config.reporting, shared, Clock::now(), std::move(reporting)), shutdown,
                                           std::string(kBridgeMainTarget)),
        "reporting");
  tasks.close();
  return bridge;
}

// Hands the last state write to the common stop routine, together with the trigger, the tasks and
// the time limit. The write holds its own reference to the registry and so does not depend on the
// bridge's member.
asio::awaitable<bool> Bridge::stop() {
  // Named first: a capturing lambda inline in a co_await expression is destroyed twice by g++ 12.
  auto final_write = [registry = registry_] { flush_state(*registry); };
  co_return co_await bridge_core::stop_bridge_tasks(*shutdown_, tasks_, options_.stop_limit, kBridgeMainTarget,
                                                    std::move(final_write));
}

int bridge_main(int argc, const char* const* argv) {
  const std::vector<std::string> args = bridge_core::begin_bridge_process(argc, argv);
  std::optional<bridge_core::HeldLog> held(std::in_place);
  const std::string path =
      bridge_core::resolve_config_path(args, "VELLMOR_BACNET_CONFIG", "/etc/vellmor-bacnet/config.toml");
  // The configuration is read before the logger is installed because it supplies the log level.
  // Both failure paths below therefore return without an installed logger.
  auto config = Config::load(path);
  if (!config) return bridge_core::config_load_failure(path, config.error().what());
  // Resolved once here: the server binds and advertises an address, never a name.
  auto ip = resolve_bacnet_ip(config->bacnet.ip);
  if (!ip) return bridge_core::config_load_failure(path, ip.error());
  config->bacnet.ip = std::move(*ip);

  bridge_core::install_bridge_logger(config->logging.level, kProgramName, kProgramVersion, kBridgeMainTarget, *held);
  held.reset();
  BridgeOptions options = bridge_options_from_env();
  asio::io_context io;
  // The lambda moves the configuration and options out of these locals, so it can be called only
  // once.
  return bridge_core::run_bridge_runtime(
      io, [&io, &config, &options] { return run_until_signal(io, std::move(*config), std::move(options)); },
      kProgramName);
}

}  // namespace vellmor::bacnet
