/*
 * Carries the BLE service's events to the window and keeps the tray line and the window's status
 * in step with the service state. init_foreground_ble puts fresh handles and settings into the app
 * state and starts relay_ble_events, which waits for the next event or the stop trigger, turns
 * events into window events and publishes a new snapshot when one asks for it. foreground_scan
 * runs a refresh of its own and emits the devices it finds directly. tray_status_poller reads the
 * same state on a timer and touches only the tray.
 */
#include "vellmor/desktop/foreground_ble.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/log/logger.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view target = "vellmor_desktop_lib";

// Keys in the relay table's order.
std::string sync_payload(std::uint32_t serial, const char* key, std::uint64_t value) {
  // ordered_json keeps the order of insertion, so the serial number comes first: serial 7 with
  // "pointsSynced" and 120 gives {"serialNumber":7,"pointsSynced":120}.
  nlohmann::ordered_json out = {{"serialNumber", serial}, {key, value}};
  return out.dump();
}

// The window event of one service event; whether the status is to be published after it.
bool relay_one(Shell& shell, const edge::ServiceEvent& event) {
  // Events not named in a branch fall to the last one, so a new alternative of the variant
  // compiles without a word and reaches neither the window nor the status until it gets a branch
  // here.
  return std::visit(
      [&shell](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, edge::event::DeviceDiscovered>) {
          shell.emit_window_event("ble-device-discovered", discovered_device_event(e.device));
          return false;
        } else if constexpr (std::is_same_v<E, edge::event::SyncStarted>) {
          shell.emit_window_event("sync-started", nlohmann::ordered_json{{"serialNumber", e.serial_number}}.dump());
          return true;
        } else if constexpr (std::is_same_v<E, edge::event::SyncProgress>) {
          nlohmann::ordered_json out = {{"serialNumber", e.serial_number}, {"received", e.received}, {"total", e.total}};
          shell.emit_window_event("sync-progress", out.dump());
          return false;
        } else if constexpr (std::is_same_v<E, edge::event::SyncCompleted>) {
          shell.emit_window_event("sync-complete", sync_payload(e.serial_number, "pointsSynced", e.points));
          return true;
        } else if constexpr (std::is_same_v<E, edge::event::SyncFailed>) {
          nlohmann::ordered_json out = {{"serialNumber", e.serial_number}, {"error", e.error}};
          shell.emit_window_event("sync-failed", out.dump());
          return true;
        } else if constexpr (std::is_same_v<E, edge::event::StatusChanged>) {
          return true;  // a fresh snapshot is taken, not the carried status
        } else {
          return false;  // scan started, scan completed, storage write completed
        }
      },
      event);
}

// The next event, or nothing once the application stops. A parallel group of deferred
// operations rather than the awaitable operators: g++ 12 destroys the raced variant twice.
asio::awaitable<std::optional<edge::ReceivedEvent>> next_event(edge::ServiceEventReceiver& receiver,
                                                               runtime::Trigger& stopping) {
  const auto executor = co_await asio::this_coro::executor;
  // Deferred operations do not start here: both begin when the group is awaited.
  auto receiving = asio::co_spawn(executor, receiver.receive(), asio::deferred);
  // Bound to this coroutine's executor, so the trigger's completion is delivered there and not
  // wherever the trigger fires.
  auto stop = stopping.async_wait(asio::bind_executor(executor, asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(receiving), std::move(stop));
  // wait_for_one cancels the slower operation, but the group completes only after both have ended,
  // so no receive still uses the receiver when this returns.
  auto [order, failure, received, stop_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)stop_error;
  // order[0] is the index of the operation that finished first: 0 for the receive, 1 for the stop.
  // The stop is tested before the failure because a receive cancelled by it may carry an exception
  // that only reports the cancellation.
  if (order[0] == 1) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::optional<edge::ReceivedEvent>(std::move(received));
}

// Next goes straight on to the following event, Publish does so after sending a fresh status, End
// finishes the relay.
enum class RelayStep : std::uint8_t { Next, Publish, End };

// Outside the coroutine: what one received item asks of the relay.
RelayStep relay_received(Shell& shell, const edge::ReceivedEvent& received) {
  // Skipped events are not made up for: the relay goes on without publishing, and the window keeps
  // its last status until something publishes again.
  if (const auto* lagged = std::get_if<edge::Lagged>(&received)) {
    log::warn(target, fmt::format("event listener lagged, skipped {} events", lagged->skipped));
    return RelayStep::Next;
  }
  if (std::holds_alternative<edge::ChannelClosed>(received)) return RelayStep::End;
  return relay_one(shell, std::get<edge::ServiceEvent>(received)) ? RelayStep::Publish : RelayStep::Next;
}

}  // namespace

void emit_ble_status_changed(Shell& shell, const BleStatusSnapshot& snapshot) {
  shell.emit_window_event("ble-status-changed", serialize_ble_status(snapshot));
}

void publish_ble_status(const DesktopApp& app, const std::optional<TrayStatusLine>& line) {
  // One snapshot serves both the tray and the window, so a change between the two calls cannot
  // make them disagree. Without a tray line only the window is told.
  const auto snapshot = ble_status_snapshot(app.state);
  if (line) set_tray_status(app.shell, *line, snapshot.status);
  emit_ble_status_changed(app.shell, snapshot);
}

asio::awaitable<void> init_foreground_ble(DesktopApp app, std::optional<TrayStatusLine> line) {
  auto config = desktop_service_config();
  auto handles = BleServiceHandles::create(app.executor);
  // The idle status is set while the handles are still local, so whoever reads them from the app
  // state finds a status there.
  handles.status->replace(edge::ServiceStatus{edge::ServiceStatus::State::Idle, 0});
  // Subscribed before the handles are moved into the state: an event sent through them from then
  // on already has its receiver, and `handles` must not be used after the move.
  auto receiver = handles.events.subscribe(app.executor);
  app.state.ble_service->replace(std::move(handles));
  app.state.service_config->replace(std::move(config));
  spawn_task(app, relay_ble_events(app, std::move(receiver), line), "BLE event relay");
  publish_ble_status(app, line);
  log::info(target, "foreground BLE commands initialized; unattended scanning is delegated to the daemon");
  co_return;
}

asio::awaitable<void> tray_status_poller(DesktopApp app, TrayStatusLine line) {
  // Empty at the start, so the first status that is not itself empty is written to the tray; later
  // ones are written only when they differ.
  std::string shown;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!app.stopping->fired()) {
    const auto snapshot = ble_status_snapshot(app.state);
    if (snapshot.status != shown) {
      set_tray_status(app.shell, line, snapshot.status);
      shown = snapshot.status;
    }
    timer.expires_after(app.settings.tray_poll_period);
    auto tick = timer.async_wait(asio::use_awaitable);
    auto stop = app.stopping->wait();
    // Whichever ends first ends the wait. A stop therefore does not have to sit out the poll
    // period, and the loop's condition then ends the poller.
    co_await (std::move(tick) || std::move(stop));
  }
}

asio::awaitable<void> relay_ble_events(DesktopApp app, edge::ServiceEventReceiver receiver,
                                       std::optional<TrayStatusLine> line) {
  for (;;) {
    // No value means the application is stopping; a closed channel arrives as a received item and
    // ends the relay through RelayStep::End.
    std::optional<edge::ReceivedEvent> received = co_await next_event(receiver, *app.stopping);
    if (!received) co_return;
    const auto step = relay_received(app.shell, *received);
    if (step == RelayStep::End) co_return;
    if (step == RelayStep::Publish) publish_ble_status(app, line);
  }
}

asio::awaitable<void> foreground_scan(DesktopApp app, std::optional<TrayStatusLine> line) {
  log::info(target, "ble-scan-requested: starting foreground refresh");
  if (line) set_tray_status(app.shell, *line, "scanning");
  // "scanning" is sent directly and not read from the state, so the publish at the end is what
  // replaces it.
  emit_ble_status_changed(app.shell, {"scanning", std::nullopt});
  auto devices = co_await refresh_discovered_devices(app.state, app.settings.ble);
  if (!devices) {
    log::warn(target, fmt::format("ble-scan-requested: foreground refresh failed: {}", devices.error()));
  } else {
    log::info(target, "ble-scan-requested: foreground refresh complete", {{"count", devices->size()}});
    app.shell.emit_window_event("ble-devices-refreshed", serialize_discovered_sensors(*devices));
    // The same event name and payload as the relay uses for a discovered device, so one listener
    // in the window serves both paths. The whole list goes out first.
    for (const auto& device : *devices) app.shell.emit_window_event("ble-device-discovered", discovered_device_event(device));
  }
  // Reached after a failed refresh as well; otherwise the tray and the window would go on showing
  // "scanning".
  publish_ble_status(app, line);
}

}  // namespace vellmor::desktop
