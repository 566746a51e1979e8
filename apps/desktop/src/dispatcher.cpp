#include "vellmor/desktop/dispatcher.hpp"

#include <array>
#include <exception>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/desktop/arguments.hpp"
#include "vellmor/desktop/ble_status.hpp"
#include "vellmor/desktop/edge_config_file.hpp"
#include "vellmor/sensor_sync/manifest_store.hpp"
#include "vellmor/sensor_sync/sync_command.hpp"

#include "ask_dialog.hpp"
#include "ble_commands/controller_commands.hpp"
#include "ble_commands/controller_provision.hpp"
#include "ble_commands/controller_push.hpp"
#include "ble_commands/live_monitor.hpp"
#include "ble_commands/lora_commands.hpp"
#include "ble_commands/outlet_commands.hpp"
#include "ble_commands/sensor_commands.hpp"
#include "sensor_firmware/sensor_firmware_commands.hpp"
#include "commission/commission_device.hpp"
#include "pairing/pairing_link.hpp"
#include "edge_commands.hpp"
#include "edge_sensor_link/edge_sensor_link.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
using enum CommandRuns;

constexpr std::array<CommandEntry, 74> table = {{
    {"read_edge_config", InPlace, true},
    {"ble_sync_device", Task, true},
    {"get_ble_status", Task, true},
    {"get_discovered_devices", Task, true},
    {"ble_refresh_devices", Task, true},
    {"ble_verify_device", Task, true},
    {"ble_reset_device", Task, true},
    {"ble_reset_adapter", Task, true},
    {"ble_calibrate_device", Task, true},
    {"ble_set_lora_credentials", Task, true},
    {"ble_configure_lora", Task, true},
    {"ble_sensor_firmware_scan", Task, true},
    {"ble_sensor_firmware_update", Task, true},
    {"edge_sensor_read_identity", Task, true},
    {"edge_sensor_write_network", Task, true},
    {"commission_device", Task, true},
    {"ble_start_live_monitor", Task, true},
    {"ble_stop_live_monitor", Task, true},
    {"ble_erase_logs", Task, true},
    {"ble_outlet_link", Task, true},
    {"ble_outlet_scan", Task, true},
    {"ble_kyz_config_read", Task, true},
    {"ble_kyz_config_push", Task, true},
    {"ble_kyz_push_schedule_sync", Task, true},
    {"ble_kyz_ota", Task, false},
    {"ble_kyz_read_status", Task, true},
    {"ble_kyz_output_command", Task, true},
    {"provision_kyz_lora", Task, true},
    {"pair_device", Task, true},
    {"pair_kyz_controller", Task, true},
    {"kyz_usb_rs485_list_ports", InPlace, false},
    {"kyz_usb_rs485_probe", Task, false},
    {"kyz_usb_rs485_read_device_info", Task, false},
    {"kyz_usb_rs485_read_status", Task, false},
    {"kyz_usb_rs485_execute_command", Task, false},
    {"kyz_usb_rs485_disconnect", Task, false},
    {"kyz_usb_rs485_pick_ota_image", Task, false},
    {"kyz_usb_rs485_ota", Task, false},
    {"connect_to_edge", Task, true},
    {"trust_edge_certificate", Task, true},
    {"edge_forget_certificate", InPlace, false},
    {"edge_pinned_origins", InPlace, false},
    {"edge_fetch", Task, false},
    {"edge_ws_open", Task, false},
    {"edge_ws_send", InPlace, false},
    {"edge_ws_close", InPlace, false},
    {"edge_servers_read", InPlace, false},
    {"edge_servers_write", InPlace, false},
    {"discover_edge_servers", InPlace, false},
    {"lan_ipv4_addresses", InPlace, false},
    {"set_storage_target", Task, true},
    {"set_cloud_storage_target", Task, true},
    {"clear_storage_target", Task, true},
    {"install_edge_stack", Task, false},
    {"install_remote_edge_stack", Task, false},
    {"start_edge_stack", Task, false},
    {"stop_edge_stack", Task, false},
    {"edge_stack_status", Task, false},
    {"local_edge_status", Task, false},
    {"edge_local_sign_in", Task, false},
    {"edge_default_admin_credentials", Task, false},
    {"edge_reset_admin_password", Task, false},
    {"edge_update_check", Task, false},
    {"edge_update_run", Task, false},
    {"remove_cloud_edge_enrollment", Task, false},
    {"install_edge_daemon", Task, false},
    {"uninstall_edge_daemon", Task, false},
    {"edge_daemon_status", Task, false},
    {"open_login_items_settings", Task, false},
    {"cleanup_legacy_admin_install", Task, false},
    {"ensure_gateway_image", Task, false},
    {"pick_gateway_image", Task, false},
    {"list_removable_disks", Task, false},
    {"flash_gateway_sd", Task, false},
}};

}  // namespace

// The dialog's answer, awaited without holding a thread; the shell calls back on its GUI
// thread and the coroutine resumes on its own executor.
asio::awaitable<DialogAnswer> ask_dialog(Shell& shell, DialogRequest request) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(DialogAnswer)>(
      [&shell](auto handler, DialogRequest request) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        shell.show_dialog(std::move(request), [waiting](DialogAnswer answer) {
          auto executor = asio::get_associated_executor(*waiting);
          asio::post(executor, [waiting, answer = std::move(answer)]() mutable { (*waiting)(std::move(answer)); });
        });
      },
      asio::use_awaitable, std::move(request));
}

namespace {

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
  const auto config = state.service_config->copy();
  {
    std::lock_guard lock(view.config_mutex);
    view.service_config.reset();
    if (config) view.service_config = sync_config_of(*config);
  }
  std::shared_ptr<sensor_sync::RunningSyncs> running;
  {
    std::lock_guard lock(state.ble_service->mutex);
    if (state.ble_service->value) running = state.ble_service->value->running_syncs;
  }
  std::lock_guard lock(view.service_mutex);
  view.ble_service = std::move(running);
}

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

expected<sensor_sync::SyncEnvironment, std::string> desktop_sync_environment(const ServiceState& state) {
  auto store = sensor_sync::desktop_manifest_store();
  if (!store) return make_unexpected(store.error());
  sensor_sync::SyncEnvironment env;
  env.foreground_lock = state.foreground_lock;
  env.store = std::move(*store);
  return env;
}

asio::awaitable<CommandAnswer> run_task_command(DesktopApp app, CommandCall call) {
  const std::string_view name = call.command;
  if (name == "ble_sync_device") co_return co_await ble_sync_device_command(std::move(app), std::move(call));
  if (name == "get_ble_status") co_return get_ble_status(app.state);
  if (name == "get_discovered_devices") co_return get_discovered_devices(app.state);
  if (name == "ble_refresh_devices") co_return co_await ble_refresh_devices(app.state, app.settings.ble);
  if (auto answer = co_await run_sensor_command(app, call)) co_return std::move(*answer);
  if (auto answer = co_await run_sensor_firmware_command(app, call)) co_return std::move(*answer);
  if (auto answer = co_await run_live_monitor_command(app, call)) co_return std::move(*answer);
  if (auto answer = co_await run_lora_command(app, call)) co_return std::move(*answer);
  if (auto answer = co_await run_edge_sensor_link_command(app, call)) co_return std::move(*answer);
  if (auto answer = co_await run_outlet_command(app, call)) co_return std::move(*answer);
  if (auto answer = co_await run_controller_command(app, call)) co_return std::move(*answer);
  if (auto answer = co_await run_controller_provision_command(app, call)) co_return std::move(*answer);
  if (auto answer = co_await run_controller_push_command(app, call)) co_return std::move(*answer);
  if (auto answer = co_await run_pairing_command(app, call)) co_return std::move(*answer);
  if (auto answer = co_await run_commission_command(app, call)) co_return std::move(*answer);
  if (auto answer = co_await run_edge_command(std::move(app), std::move(call))) co_return std::move(*answer);
  co_return make_unexpected(std::string("command is not available"));
}

CommandAnswer run_in_place(const CommandCall& call) {
  if (call.command == "read_edge_config") return read_edge_config();
  return make_unexpected(std::string("command is not available"));
}

asio::awaitable<void> answer_task(DesktopApp app, CommandCall call) {
  auto resolve = std::move(call.resolve);
  CommandAnswer answer = make_unexpected(std::string("command failed"));
  try {
    answer = co_await run_task_command(std::move(app), std::move(call));
  } catch (const std::exception&) {
    // The answer stays the generic failure; the task ends normally.
  }
  if (resolve) resolve(std::move(answer));
}

}  // namespace

std::span<const CommandEntry> command_table() { return table; }

asio::awaitable<CommandAnswer> ble_sync_device_command(DesktopApp app, CommandCall call) {
  ArgumentReader args(call);
  auto serial = args.u32("serialNumber");
  if (!serial) co_return make_unexpected(serial.error());
  auto token = args.text("accessToken");
  if (!token) co_return make_unexpected(token.error());
  auto env = app.settings.sync_environment ? app.settings.sync_environment(app.state) : desktop_sync_environment(app.state);
  if (!env) co_return make_unexpected(env.error());
  sensor_sync::SyncCommandState view;
  SyncShell shell(app, view);
  co_return co_await sensor_sync::ble_sync_device(shell, view, *serial, std::move(*token), std::move(*env));
}

bool dispatch_command(const DesktopApp& app, CommandCall call) {
  const CommandEntry* entry = nullptr;
  for (const auto& candidate : table) {
    if (candidate.name.size() == call.command.size() && candidate.name == call.command) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr || !entry->landed) return false;
  if (entry->runs == InPlace) {
    auto answer = run_in_place(call);
    if (call.resolve) call.resolve(std::move(answer));
    return true;
  }
  spawn_task(app, answer_task(app, std::move(call)), "command");
  return true;
}

}  // namespace vellmor::desktop
