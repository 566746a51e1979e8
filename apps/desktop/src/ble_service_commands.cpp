/*
 * Connects the desktop's managed Bluetooth service to the command registry. The status, device
 * list and refresh handlers ignore their arguments and pass the shared state on to the matching
 * ble_status functions. The sync handler reads its arguments, picks an environment and hands over
 * to sensor_sync with a view of the state that starts empty. The shell fills that view only once
 * the user has agreed in the dialog, so the sync depends on its confirm step being run before the
 * view is read.
 */
#include "ble_service_commands.hpp"

#include <array>

#include "vellmor/desktop/arguments.hpp"
#include "vellmor/desktop/ble_status.hpp"
#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/edge_trust/client_cache.hpp"
#include "vellmor/sensor_sync/manifest_store.hpp"
#include "vellmor/sensor_sync/sync_command.hpp"

#include "ask_dialog.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;

// Copies the settings field by field into the sync module's own type. Without a ble section in the
// configuration, `out.ble` keeps its default.
sensor_sync::SyncServiceConfig sync_config_of(const edge::ServiceConfig& config) {
  sensor_sync::SyncServiceConfig out;
  out.storage.timescale_api_url = config.storage.timescale_api_url;
  out.storage.supabase_url = config.storage.supabase_url;
  out.storage.firebase_project_id = config.storage.firebase_project_id;
  out.storage.firebase_region = config.storage.firebase_region;
  if (config.ble) {
    out.ble = sensor_sync::SyncSettings{config.ble->source, config.ble->sync_stall_secs, config.ble->connect_retries};
  }
  return out;
}

// The sync command's view of the managed state: filled when the dialog has been answered, so
// its guards see the configuration and the service as they are then. The running-sync set is
// the service's own, shared.
void fill_sync_view(const ServiceState& state, sensor_sync::SyncCommandState& view) {
  // Works on a copy, so the conversion below runs without the state's configuration lock.
  const auto config = state.service_config->copy();
  {
    std::lock_guard lock(view.config_mutex);
    // Cleared first, so a view that was filled before does not keep an old configuration when
    // there is none now.
    view.service_config.reset();
    if (config) view.service_config = sync_config_of(*config);
  }
  std::shared_ptr<sensor_sync::RunningSyncs> running;
  {
    // The state's lock and the view's lock are taken one after the other, not nested: the pointer
    // is copied out here and stored below. It stays null when the service is disabled.
    std::lock_guard lock(state.ble_service->mutex);
    if (state.ble_service->value) running = state.ble_service->value->running_syncs;
  }
  std::lock_guard lock(view.service_mutex);
  view.ble_service = std::move(running);
}

// Holds references only, so the app and the view must outlive it.
class SyncShell : public sensor_sync::SyncCommandShell {
 public:
  SyncShell(const DesktopApp& app, sensor_sync::SyncCommandState& view) : app_(app), view_(view) {}

  asio::awaitable<expected<void, std::string>> confirm(std::string title, std::string message,
                                                       std::string confirm_label) override {
    // Built apart: g++ 12 cannot take a string literal's array into a coroutine's braced argument.
    DialogRequest request{DialogRequest::Kind::Question, std::move(title), std::move(message), {}};
    request.buttons.push_back(std::move(confirm_label));
    request.buttons.emplace_back("Cancel");
    auto answer = co_await ask_dialog(app_.shell, std::move(request));
    // The outer value tells whether the dialog worked, the inner one whether the user agreed. Both
    // refusals return before the view is filled.
    if (!answer) co_return make_unexpected(std::string("native confirmation dialog failed"));
    if (!*answer) co_return make_unexpected(std::string("operation cancelled in the native confirmation dialog"));
    fill_sync_view(app_.state, view_);
    co_return expected<void, std::string>{};
  }
  void emit(std::string_view event, std::string payload_json) override {
    app_.shell.emit_window_event(event, std::move(payload_json));
  }

 private:
  const DesktopApp& app_;
  sensor_sync::SyncCommandState& view_;
};

// The default environment, used when the settings supply none. It shares the state's foreground
// lock, the same one the status snapshot tests and the refresh scan takes its lease with.
expected<sensor_sync::SyncEnvironment, std::string> desktop_sync_environment(const ServiceState& state) {
  auto store = sensor_sync::desktop_manifest_store();
  if (!store) return make_unexpected(store.error());
  sensor_sync::SyncEnvironment env;
  env.foreground_lock = state.foreground_lock;
  env.store = std::move(*store);
  return env;
}

// Both arguments are checked before an environment is made, so a malformed call returns without
// opening the manifest store.
asio::awaitable<CommandAnswer> ble_sync_device(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto serial = args.u32("serialNumber");
  if (!serial) co_return make_unexpected(serial.error());
  auto token = args.text("accessToken");
  if (!token) co_return make_unexpected(token.error());
  auto env = app.settings.sync_environment ? app.settings.sync_environment(app.state) : desktop_sync_environment(app.state);
  if (!env) co_return make_unexpected(env.error());
  // Whatever environment the settings give: an Edge Server is reached through its pin alone.
  env->pinned_client = edge_trust::cached_pinned_edge_client;
  sensor_sync::SyncCommandState view;
  SyncShell shell(app, view);
  // Awaited here instead of handing the awaitable on: `shell` and `view` live in this coroutine's
  // frame and are used by reference until the sync ends.
  co_return co_await sensor_sync::ble_sync_device(shell, view, *serial, std::move(*token), std::move(*env));
}

asio::awaitable<CommandAnswer> get_ble_status_command(const DesktopApp& app, CommandCall&) {
  co_return get_ble_status(app.state);
}

asio::awaitable<CommandAnswer> get_discovered_devices_command(const DesktopApp& app, CommandCall&) {
  co_return get_discovered_devices(app.state);
}

asio::awaitable<CommandAnswer> ble_refresh_devices_command(const DesktopApp& app, CommandCall&) {
  co_return co_await ble_refresh_devices(app.state, app.settings.ble);
}

constexpr std::array ble_service_entries = {
    task_command("ble_sync_device", ble_sync_device),
    task_command("get_ble_status", get_ble_status_command),
    task_command("get_discovered_devices", get_discovered_devices_command),
    task_command("ble_refresh_devices", ble_refresh_devices_command),
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const CommandEntry> ble_service_commands() { return ble_service_entries; }

}  // namespace vellmor::desktop
