#include "vellmor/edge_device/service_loop.hpp"

#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/ble/scanner.hpp"
#include "vellmor/edge_device/service_commands.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/runtime/own_strand.hpp"

namespace vellmor::edge {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

namespace {

constexpr std::string_view service_loop_target = "vellmor_core";
constexpr const char* not_discovered = "device not currently discovered; run a scan first";

// `count` units of `unit`, saturating instead of overflowing.
std::chrono::nanoseconds scaled(std::uint64_t count, std::chrono::nanoseconds unit) {
  const auto limit = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count());
  const auto per = static_cast<std::uint64_t>(std::max<std::int64_t>(unit.count(), 1));
  if (count > limit / per) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(count * per));
}

Clock::time_point saturating_add(Clock::time_point at, std::chrono::nanoseconds d) {
  if (Clock::time_point::max() - at < d) return Clock::time_point::max();
  return at + d;
}

enum class Wake { Time, Shutdown, Command };

// The three waits run on one strand (see below), so their completions and the cancellation of
// the losers never run in parallel. The trigger's completion is bound to that strand too.
asio::awaitable<Wake> race_work(CommandReceiver& commands, runtime::Trigger& shutdown, Clock::time_point until) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, until);
  // Named first: g++ 12 mishandles temporaries inside a co_await expression.
  auto timed = timer.async_wait(asio::deferred);
  auto stopping = shutdown.async_wait(asio::bind_executor(executor, asio::deferred));
  auto queued = asio::co_spawn(executor, commands.wait_ready(), asio::deferred);
  auto group = make_parallel_group(std::move(timed), std::move(stopping), std::move(queued));
  auto [order, timer_ec, shutdown_ec, queued_error] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  (void)shutdown_ec;
  if (order[0] == 0) co_return Wake::Time;
  if (order[0] == 1) co_return Wake::Shutdown;
  if (queued_error) std::rethrow_exception(queued_error);
  co_return Wake::Command;
}

// The first of: `until` passing, the shutdown flag, a queued command (which is left queued).
asio::awaitable<Wake> wait_for_work(CommandReceiver& commands, runtime::Trigger& shutdown, Clock::time_point until) {
  return runtime::on_own_strand(race_work(commands, shutdown, until));
}

asio::awaitable<bool> race_shutdown(asio::awaitable<void> op, runtime::Trigger& shutdown) {
  const auto executor = co_await asio::this_coro::executor;
  auto running = asio::co_spawn(executor, std::move(op), asio::deferred);
  auto stopping = shutdown.async_wait(asio::bind_executor(executor, asio::deferred));
  auto group = make_parallel_group(std::move(running), std::move(stopping));
  auto [order, op_error, shutdown_ec] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
  (void)shutdown_ec;
  if (order[0] != 0) co_return false;
  if (op_error) std::rethrow_exception(op_error);
  co_return true;
}

// True when `op` ended first; false when the shutdown flag was set first, and `op` was then
// cancelled and has unwound.
asio::awaitable<bool> unless_shutdown(asio::awaitable<void> op, runtime::Trigger& shutdown) {
  return runtime::on_own_strand(race_shutdown(std::move(op), shutdown));
}

}  // namespace

// One run of the loop: what it opened at start and what it keeps between cycles.
struct VellmorService::Loop {
  VellmorService& service;
  CommandReceiver& commands;
  runtime::Trigger& shutdown;
  BleConfig ble;
  ble::BleAdapter adapter;
  std::unique_ptr<DeviceSyncer> syncer;
  SightingRecord sightings;
  std::chrono::seconds ttl;

  ServiceState& state() { return service.state_; }
  std::chrono::nanoseconds unit_seconds(std::uint64_t count) const { return scaled(count, service.options_.second); }

  // Returns once the shutdown flag is seen, or with the error that ends the run.
  asio::awaitable<expected<void, std::string>> cycles() {
    for (;;) {
      if (shutdown.fired()) co_return expected<void, std::string>();
      auto cycle = co_await scan_cycle();
      if (!cycle) co_return make_unexpected(cycle.error());
      if (!*cycle) co_return expected<void, std::string>();
      if (!co_await wait_between_cycles()) co_return expected<void, std::string>();
    }
  }

  // One scan and its auto-sync; false when the loop is to stop.
  asio::awaitable<expected<bool, std::string>> scan_cycle() {
    // The wait for another holder of the radio has no end of its own; the shutdown cuts it short.
    std::optional<expected<ble::RadioLease, ble::BleError>> lease;
    auto leasing = [this, &lease]() -> asio::awaitable<void> { lease.emplace(co_await state().acquire_radio_lease()); };
    if (!co_await unless_shutdown(leasing(), shutdown)) co_return false;
    if (!*lease) co_return make_unexpected(lease->error().to_string());

    state().set_status({ServiceStatus::State::Scanning});
    state().send(event::ScanStarted{});
    // Also cut short by the shutdown: a default window (10 s) would use up the daemon's whole
    // stop limit. The scanner stops an abandoned window itself.
    std::optional<expected<std::vector<DiscoveredDevice>, ble::BleError>> scanned;
    auto scanning = [this, &scanned]() -> asio::awaitable<void> {
      scanned.emplace(co_await ble::scan_for_devices(unit_seconds(ble.scan_window_secs), adapter));
    };
    if (!co_await unless_shutdown(scanning(), shutdown)) co_return false;
    lease.reset();

    if (!*scanned) {
      log::error(service_loop_target, fmt::format("BLE scan failed: {}", scanned->error().to_string()));
    } else {
      const auto& devices = **scanned;
      state().count_scan(devices.size());
      state().send(event::ScanCompleted{devices.size()});
      for (const auto& device : devices) state().send(event::DeviceDiscovered{device});
      state().refresh_device_table(devices, Clock::now(), sightings,
                                   std::chrono::duration_cast<Clock::duration>(scaled(
                                       static_cast<std::uint64_t>(ttl.count()), service.options_.second)));
      if (ble.auto_sync && !co_await auto_sync(devices)) co_return false;
    }
    state().set_status({ServiceStatus::State::Idle});
    co_return true;
  }

  // Due devices of one scan, in scanner order, one at a time; false when the shutdown came.
  asio::awaitable<bool> auto_sync(const std::vector<DiscoveredDevice>& scanned) {
    for (const auto& device : scanned) {
      const auto serial = device.advertising.serial_number;
      if (device.advertising.point_count == 0) {
        auto pending = co_await syncer->retry_pending(serial);
        if (!pending) {
          log::warn(service_loop_target, "cannot inspect durable BLE retry state",
                    {{"serial", std::uint64_t{serial}}, {"error", pending.error().to_string()}});
          continue;
        }
        if (!*pending) continue;
      }
      // An abandoned run is dropped where it stands; it cleans up by its own destructors.
      if (!co_await unless_shutdown(syncer->sync(device), shutdown)) co_return false;
    }
    co_return true;
  }

  // Until the next cycle is due or a batch asks for a scan; false when the loop is to stop.
  asio::awaitable<bool> wait_between_cycles() {
    const auto next_scan = saturating_add(Clock::now(), unit_seconds(ble.scan_interval_secs));
    // Whatever queued during the cycle is taken at its end, even when the next one is due at
    // once (an interval of 0 would otherwise never read a command).
    if (auto batch = drain_commands(std::nullopt, commands); !batch.serials.empty() || batch.scan_requested) {
      auto handled = co_await handle_batch(batch);
      if (handled != BatchEnd::Idle) co_return handled == BatchEnd::Scan;
    }
    for (;;) {
      if (shutdown.fired()) co_return false;
      if (Clock::now() >= next_scan) co_return true;
      const auto woken = co_await wait_for_work(commands, shutdown, next_scan);
      if (woken == Wake::Time) co_return true;
      if (woken == Wake::Shutdown) continue;
      const auto batch = drain_commands(std::nullopt, commands);
      if (batch.serials.empty() && !batch.scan_requested) continue;
      auto handled = co_await handle_batch(batch);
      if (handled != BatchEnd::Idle) co_return handled == BatchEnd::Scan;
    }
  }

  enum class BatchEnd { Idle, Scan, Stop };

  asio::awaitable<BatchEnd> handle_batch(const CommandBatch& batch) {
    // A forced sync runs to its end; the shutdown flag is looked at between serials only.
    for (const auto serial : batch.serials) {
      if (shutdown.fired()) co_return BatchEnd::Stop;
      co_await handle_sync_command(serial);
    }
    if (batch.scan_requested) {
      log::info(service_loop_target, "ScanNow received; starting scan cycle");
      co_return BatchEnd::Scan;
    }
    state().set_status({ServiceStatus::State::Idle});
    co_return BatchEnd::Idle;
  }

  asio::awaitable<void> handle_sync_command(std::int64_t serial) {
    // Sensor serials are 32-bit: any other value was never discovered.
    const bool sensor_serial = serial >= 0 && serial <= std::numeric_limits<std::uint32_t>::max();
    auto entry = sensor_serial ? state().find_device(static_cast<std::uint32_t>(serial)) : std::nullopt;
    if (!entry) {
      log::warn(service_loop_target, "force sync: device not currently discovered", {{"serial", serial}});
      state().send(event::SyncFailed{serial, not_discovered});
      co_return;
    }
    log::info(service_loop_target, "force sync requested", {{"serial", serial}});
    co_await syncer->sync(*entry);
  }
};

VellmorService::VellmorService(DeviceServiceInputs inputs, DeviceSyncerFactory syncers, ServiceLoopOptions options)
    : inputs_(std::move(inputs)),
      commands_(std::move(inputs_.commands)),
      syncers_(std::move(syncers)),
      options_(options),
      state_(inputs_.shared, inputs_.events,
             inputs_.radio_lock_path.empty() ? std::nullopt : std::optional<std::filesystem::path>(inputs_.radio_lock_path)) {}

VellmorService::~VellmorService() = default;

asio::awaitable<expected<void, std::string>> VellmorService::run() {
  state_.send(event::StatusChanged{{ServiceStatus::State::Starting}});
  if (!commands_) co_return make_unexpected(std::string("VellmorService::run may only be called once"));
  CommandReceiver commands = std::move(*commands_);
  commands_.reset();
  runtime::Trigger& shutdown = *inputs_.shutdown;

  if (!inputs_.config.ble) {
    log::info(service_loop_target, "BLE is disabled in config, service will idle");
    state_.set_status({ServiceStatus::State::Idle});
    while (!shutdown.fired()) {
      const auto until = saturating_add(Clock::now(), options_.idle_poll);
      if (co_await wait_for_work(commands, shutdown, until) != Wake::Command) continue;
      const auto batch = drain_commands(std::nullopt, commands);
      if (batch.scan_requested) log::warn(service_loop_target, "ScanNow ignored: BLE is disabled in config");
      for (const auto serial : batch.serials) {
        log::warn(service_loop_target, "SyncDevice ignored: BLE is disabled in config", {{"serial", serial}});
        state_.send(event::SyncFailed{serial, "BLE is disabled"});
      }
    }
    state_.send(event::StatusChanged{{ServiceStatus::State::Stopped}});
    co_return expected<void, std::string>();
  }

  const BleConfig ble = *inputs_.config.ble;
  auto adapter = co_await ble::scanner_adapter(options_.timings);
  if (!adapter) co_return make_unexpected(adapter.error().to_string());
  auto syncer = syncers_(DeviceSyncerInputs{state_, *adapter, ble, inputs_.config.storage, inputs_.sync_state_dir});
  if (!syncer) co_return make_unexpected(syncer.error().to_string());

  Loop loop{*this, commands, shutdown, ble, *adapter, std::move(*syncer), {}, device_time_to_live(ble)};
  log::info(service_loop_target, "BLE service loop starting",
            {{"scan_window", fmt::format("{}s", ble.scan_window_secs)},
             {"scan_interval", fmt::format("{}s", ble.scan_interval_secs)},
             {"device_ttl_secs", static_cast<std::uint64_t>(loop.ttl.count())}});
  auto ended = co_await loop.cycles();
  if (!ended) co_return ended;
  state_.send(event::StatusChanged{{ServiceStatus::State::Stopped}});
  co_return expected<void, std::string>();
}

DeviceServiceFactory vellmor_service_factory(DeviceSyncerFactory syncers, ServiceLoopOptions options) {
  return [syncers = std::move(syncers), options](DeviceServiceInputs inputs) -> std::unique_ptr<DeviceService> {
    return std::make_unique<VellmorService>(std::move(inputs), syncers, options);
  };
}

}  // namespace vellmor::edge
