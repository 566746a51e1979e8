#include "live_monitor.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/ble/sensor_frames.hpp"
#include "vellmor/crash_report/capture.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/desktop/live_monitor.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/runtime/own_strand.hpp"
#include "vellmor/runtime/trigger.hpp"
#include "vellmor/runtime/watch.hpp"
#include "vellmor/runtime/with_timeout.hpp"

#include "sensor_steps.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
constexpr std::string_view target = "vellmor_desktop_lib::ble_commands";
constexpr std::uint32_t failure_limit = 5;
constexpr const char* cancelled_text = "live monitor start was cancelled";

CommandAnswer null_answer() { return std::string("null"); }

// `sessionId`: a JSON integer from 0 to 2^64-1. Optional, a missing key or null reads as none.
expected<std::optional<std::uint64_t>, std::string> read_session_id(const CommandCall& call, bool required) {
  constexpr std::string_view key = "sessionId";
  ArgumentReader args(call);
  if (!required && !call.bytes_payload) {
    const auto* object = call.args.is_object() ? &call.args : nullptr;
    const auto it = object ? object->find(key) : call.args.end();
    if (object == nullptr || it == object->end() || it->is_null()) return std::optional<std::uint64_t>{};
  }
  auto value = args.value(key);
  if (!value) return make_unexpected(std::move(value.error()));
  if (value->is_number_unsigned()) return std::optional<std::uint64_t>(value->get<std::uint64_t>());
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
    return make_unexpected(args.refusal(key, invalid_value_text(*value, "u64")));
  }
  return make_unexpected(args.refusal(key, invalid_type_text(*value, "u64")));
}

// Which monitor a slot holds: its handle's identity, so that a late clean-up can never empty a
// newer monitor's slot. Held weakly by the monitor, which must not keep its own stop sender alive.
void release_slot(const ServiceState& state, const std::weak_ptr<LiveMonitorSession>& session) {
  std::shared_ptr<LiveMonitorSession> old;  // dropped after the unlock
  std::lock_guard lock(state.live_monitor->mutex);
  auto& held = state.live_monitor->value;
  if (held && !held.owner_before(session) && !session.owner_before(held)) old = std::move(held);
}

// The halves of a new monitor's signals that the slot does not keep.
struct Claim {
  std::shared_ptr<LiveMonitorSession> session;
  runtime::WatchReceiver<bool> stop;
  runtime::WatchSender<bool> done;
};

// Nothing when a monitor already starts or runs, whatever its serial or session.
std::optional<Claim> claim_slot(const ServiceState& state, std::uint64_t session_id) {
  auto stop = runtime::make_watch(false);
  auto done = runtime::make_watch(false);
  auto session = std::make_shared<LiveMonitorSession>(LiveMonitorSession{session_id, stop.first, done.second});
  std::lock_guard lock(state.live_monitor->mutex);
  if (state.live_monitor->value) return std::nullopt;
  state.live_monitor->value = session;
  return Claim{std::move(session), std::move(stop.second), std::move(done.first)};
}

// A stop request as the start and the monitor see it: the stop value set, its sender gone, or
// the application ending.
struct StopListener {
  runtime::WatchReceiver<bool> stop;
  std::shared_ptr<runtime::Trigger> app_stopping;

  bool requested() { return app_stopping->fired() || stop.latest() || stop.sender_gone(); }
};

// Completes once the stop value is true or its sender is gone; a change to anything else is
// looked at and waited past.
asio::awaitable<void> stop_requested(runtime::WatchReceiver<bool>& stop) {
  // The result named apart and one co_return at the end: g++ 12 at -O2 traps in a loop that
  // co_returns from a co_await inside an if condition.
  bool sender_alive = true;
  while (sender_alive && !stop.latest()) {
    const bool changed = co_await stop.changed();
    sender_alive = changed;
  }
  co_return;
}

// On the strand of on_own_strand: the three completions and the loser's cancellation take turns.
asio::awaitable<void> race_stop(asio::awaitable<void> op, StopListener& listener, bool& finished) {
  const auto executor = co_await asio::this_coro::executor;
  // Named first: g++ 12 mishandles temporaries inside a co_await expression.
  auto running = asio::co_spawn(executor, std::move(op), asio::deferred);
  auto asked = asio::co_spawn(executor, stop_requested(listener.stop), asio::deferred);
  auto ending = listener.app_stopping->async_wait(asio::bind_executor(executor, asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(running), std::move(asked), std::move(ending));
  auto [order, op_error, asked_error, ending_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)asked_error;
  (void)ending_error;
  if (order[0] != 0) co_return;
  if (op_error) std::rethrow_exception(op_error);
  finished = true;
}

// True when `op` ended before a stop request; otherwise `op` was cut short and has unwound.
asio::awaitable<bool> unless_stopped(asio::awaitable<void> op, StopListener& listener) {
  bool finished = false;
  co_await runtime::on_own_strand(race_stop(std::move(op), listener, finished));
  co_return finished;
}

template <class T>
asio::awaitable<std::optional<T>> unless_stopped(asio::awaitable<T> op, StopListener& listener) {
  std::optional<T> result;
  // The race returns only once `op` has unwound, so `result` outlives every write to it.
  if (!co_await unless_stopped(runtime::detail::keep_result(std::move(op), result), listener)) co_return std::nullopt;
  co_return result;
}

// What the start hands to the monitor: both are given back when the monitor ends.
struct Link {
  ble::RadioLease lease;
  ble::PeripheralHandle peripheral;
};

Link make_link(ble::RadioLease lease, ble::PeripheralHandle peripheral) {
  return Link{std::move(lease), std::move(peripheral)};
}

// The lease, the adapter, the search, the resolution and the connection, each cut short by a
// stop request, which is also looked at before the first step and after each one.
asio::awaitable<expected<Link, std::string>> open_link(const DesktopApp& app, std::int64_t serial,
                                                       StopListener& listener) {
  using Result = expected<Link, std::string>;
  const auto cancelled = [] { return Result(make_unexpected(std::string(cancelled_text))); };
  const auto& settings = app.settings.ble;
  if (listener.requested()) co_return cancelled();

  auto leasing = ble::acquire_radio_lease(settings.lease_wait, app.state.foreground_lock, settings.lock_path);
  auto lease = co_await unless_stopped(std::move(leasing), listener);
  if (!lease || listener.requested()) co_return cancelled();
  if (!*lease) co_return Result(make_unexpected(std::move(lease->error())));

  auto opening = ble::scanner_adapter(settings.timings);
  auto adapter = co_await unless_stopped(std::move(opening), listener);
  if (!adapter || listener.requested()) co_return cancelled();
  if (!*adapter) co_return Result(make_unexpected("BLE adapter error: " + adapter->error().to_string()));

  log::info(target, fmt::format("ble_start_live_monitor: scanning for device {}", serial));
  auto searching = ble::find_peripheral_by_serial(**adapter, static_cast<std::uint32_t>(serial),
                                                  app.settings.live_monitor.scan_window, settings.scan_attempts);
  auto found = co_await unless_stopped(std::move(searching), listener);
  if (!found || listener.requested()) co_return cancelled();
  if (!*found) co_return Result(make_unexpected("device not found: " + found->error().to_string()));

  auto resolving = ble::peripheral_by_id(**adapter, (*found)->peripheral_id);
  auto peripheral = co_await unless_stopped(std::move(resolving), listener);
  if (!peripheral || listener.requested()) co_return cancelled();
  if (!*peripheral) co_return Result(make_unexpected("peripheral resolve error: " + peripheral->error().to_string()));

  log::info(target, "ble_start_live_monitor: connecting to device");
  auto connecting = ble::connect_peripheral(**peripheral, settings.connect_attempts);
  auto connected = co_await unless_stopped(std::move(connecting), listener);
  if (!connected || listener.requested()) {
    // A connection cut short may still have been made.
    co_await ble::disconnect_peripheral(**peripheral);
    co_return cancelled();
  }
  if (!*connected) {
    co_await ble::disconnect_peripheral(**peripheral);
    const auto error = connected->error().to_string();
    crash_report::capture_message(crash_report::Level::Warning, "BLE connection failed: " + error);
    co_return Result(make_unexpected("connection failed: " + error));
  }
  co_return make_link(std::move(**lease), std::move(**peripheral));
}

// Everything the monitor owns for its whole life.
struct Monitor {
  std::int64_t serial;
  std::uint64_t session_id;
  Link link;
  StopListener listener;
  runtime::WatchSender<bool> done;
  std::weak_ptr<LiveMonitorSession> session;
};

Monitor make_monitor(std::int64_t serial, std::uint64_t session_id, Link link, StopListener listener, Claim claim) {
  return Monitor{serial, session_id, std::move(link), std::move(listener), std::move(claim.done), claim.session};
}

// A read's bytes: one "ble-live-reading" event, or a logged parse error and nothing sent.
void emit_reading(Shell& shell, const Monitor& monitor, const ble::Bytes& value) {
  auto live = ble::parse_live_environment(value);
  if (!live) {
    log::warn(target, fmt::format("ble_start_live_monitor: parse error: {}", live.error().to_string()));
    return;
  }
  shell.emit_window_event("ble-live-reading", live_reading_json(monitor.serial, *live, monitor.session_id));
}

std::string stopped_event(const Monitor& monitor, std::string_view reason) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sessionId"] = monitor.session_id;
  out["serialNumber"] = monitor.serial;
  out["reason"] = reason;
  return out.dump();
}

asio::awaitable<void> live_monitor_task(DesktopApp app, Monitor monitor) {
  log::info(target, fmt::format("ble_start_live_monitor: polling loop started for serial {}", monitor.serial));
  std::uint32_t failures = 0;
  std::string_view reason = "stopped";
  while (!monitor.listener.requested()) {
    auto reading =
        ble::read_characteristic(monitor.link.peripheral, ble::sensor::service, ble::sensor::live_environment);
    auto value = co_await unless_stopped(std::move(reading), monitor.listener);
    if (!value) break;
    if (*value) {
      // A read that parses badly still breaks a run of failed reads.
      failures = 0;
      emit_reading(app.shell, monitor, **value);
    } else {
      ++failures;
      log::warn(target, fmt::format("ble_start_live_monitor: read error ({}/{}): {}", failures, failure_limit,
                                    value->error().to_string()));
      if (failures >= failure_limit) {
        log::warn(target,
                  fmt::format("ble_start_live_monitor: too many failures, disconnecting serial {}", monitor.serial));
        reason = "too_many_failures";
        break;
      }
    }
    auto resting = pause(app.settings.live_monitor.pause);
    if (!co_await unless_stopped(std::move(resting), monitor.listener)) break;
  }
  log::info(target, fmt::format("ble_start_live_monitor: disconnecting serial {}", monitor.serial));
  co_await ble::disconnect_peripheral(monitor.link.peripheral);
  ble::release_radio_lease(std::move(monitor.link.lease));
  // Emptied before the event, so that the page may start again as soon as it hears of the end.
  release_slot(app.state, monitor.session);
  app.shell.emit_window_event("ble-live-stopped", stopped_event(monitor, reason));
  monitor.done.send(true);
  log::info(target, fmt::format("ble_start_live_monitor: polling loop ended for serial {}", monitor.serial));
}

asio::awaitable<CommandAnswer> ble_start_live_monitor(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto serial = args.integer("serialNumber");
  if (!serial) co_return fail(serial.error());
  auto session_id = read_session_id(call, true);
  if (!session_id) co_return fail(session_id.error());
  auto claim = claim_slot(app.state, **session_id);
  if (!claim) co_return fail("live monitor is already running");
  log::info(target, fmt::format("ble_start_live_monitor: starting for serial {}", *serial));
  StopListener listener{std::move(claim->stop), app.stopping};
  auto link = co_await open_link(app, *serial, listener);
  if (!link) {
    // What the start held is given back by now.
    release_slot(app.state, claim->session);
    claim->done.send(true);
    co_return fail(link.error());
  }
  auto monitor = make_monitor(*serial, **session_id, std::move(*link), std::move(listener), std::move(*claim));
  claim.reset();
  spawn_task(app, live_monitor_task(app, std::move(monitor)), "live monitor");
  co_return null_answer();
}

asio::awaitable<CommandAnswer> ble_stop_live_monitor(const DesktopApp& app, CommandCall& call) {
  auto session_id = read_session_id(call, false);
  if (!session_id) co_return fail(session_id.error());
  const auto running = app.state.live_monitor->copy();
  if (!running) co_return fail("no live monitor is running");
  if (*session_id && **session_id != running->session_id) co_return null_answer();
  auto stop = running->stop;
  auto done = running->done;
  log::info(target, "ble_stop_live_monitor: requesting stop");
  stop.send(true);
  if (done.latest()) co_return null_answer();
  auto waiting = done.changed();
  const auto changed = co_await runtime::with_timeout(std::move(waiting), app.settings.live_monitor.stop_wait);
  // The monitor may still end later and clean up by itself.
  if (!changed) co_return fail("live monitor did not stop within 30 seconds");
  if (!*changed) {
    release_slot(app.state, running);
    co_return fail("live monitor ended unexpectedly; Bluetooth is ready to retry");
  }
  co_return null_answer();
}

}  // namespace

namespace {

constexpr std::array live_monitor_entries = {
    task_command("ble_start_live_monitor", ble_start_live_monitor),
    task_command("ble_stop_live_monitor", ble_stop_live_monitor),
};

}  // namespace

std::span<const CommandEntry> live_monitor_commands() { return live_monitor_entries; }

}  // namespace vellmor::desktop
