/*
 * Routes a command by name to its registry entry and delivers the answer through the call's
 * resolve callback. In-place entries run on the calling thread before dispatch_command returns;
 * the others become a coroutine started by spawn_task and answer later. Either way an exception
 * from a handler is logged by type and turned into a plain failure answer, so the caller still
 * hears back. ask_dialog lets such a coroutine wait for a person's choice in the shell.
 */
#include "vellmor/desktop/dispatcher.hpp"

#include <exception>
#include <optional>
#include <typeinfo>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/log/logger.hpp"

#include "ask_dialog.hpp"
#include "ble_commands/controller_commands.hpp"
#include "ble_commands/controller_ota.hpp"
#include "ble_commands/controller_provision.hpp"
#include "ble_commands/controller_push.hpp"
#include "ble_commands/live_monitor.hpp"
#include "ble_commands/lora_commands.hpp"
#include "ble_commands/outlet_commands.hpp"
#include "ble_commands/sensor_commands.hpp"
#include "ble_service_commands.hpp"
#include "commission/commission_device.hpp"
#include "edge_commands.hpp"
#include "edge_daemon/edge_daemon_commands.hpp"
#include "edge_stack/cloud_removal.hpp"
#include "edge_stack/edge_stack_commands.hpp"
#include "edge_stack/remote_install_command.hpp"
#include "edge_registry_commands.hpp"
#include "edge_relay_commands.hpp"
#include "edge_sensor_link/edge_sensor_link.hpp"
#include "gateway_image/gateway_image_commands.hpp"
#include "gateway_sd/gateway_sd_commands.hpp"
#include "local_edge_commands.hpp"
#include "pairing/pairing_link.hpp"
#include "sensor_firmware/sensor_firmware_commands.hpp"
#include "update_commands.hpp"
#include "wired/wired_commands.hpp"

namespace vellmor::desktop {

namespace asio = boost::asio;

// The dialog's answer, awaited without holding a thread; the shell calls back on its GUI
// thread and the coroutine resumes on its own executor.
asio::awaitable<DialogAnswer> ask_dialog(Shell& shell, DialogRequest request) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(DialogAnswer)>(
      [&shell](auto handler, DialogRequest request) {
        // The coroutine's handler can only be moved, so it is held by a shared pointer that lets
        // the callback be copied. The coroutine stays suspended until the shell calls back.
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        shell.show_dialog(std::move(request), [waiting](DialogAnswer answer) {
          auto executor = asio::get_associated_executor(*waiting);
          // Posting, not calling directly, keeps the rest of the coroutine off the GUI thread.
          asio::post(executor, [waiting, answer = std::move(answer)]() mutable { (*waiting)(std::move(answer)); });
        });
      },
      asio::use_awaitable, std::move(request));
}

namespace {

constexpr std::string_view target = "vellmor_desktop_lib::dispatcher";

// The call's arguments stay out of the record: they carry tokens and keys, and so may the
// exception's text.
CommandAnswer escaped_exception(std::string_view command, const char* type) {
  log::error(target, "command handler threw", {{"command", command}, {"exception", type}});
  return make_unexpected(std::string("command failed"));
}

CommandAnswer run_in_place(const CommandEntry& entry, const DesktopApp& app, const CommandCall& call) {
  try {
    return entry.in_place(app, call);
  } catch (const std::exception& e) {
    return escaped_exception(entry.name, typeid(e).name());
  } catch (...) {
    return escaped_exception(entry.name, "unknown");
  }
}

// app and call are taken by value because the coroutine outlives dispatch_command's frame. entry
// is a reference, so the registry behind it must live until the task ends.
asio::awaitable<void> answer_task(const CommandEntry& entry, DesktopApp app, CommandCall call) {
  // Kept in this frame so that the answer is sent from one place below, whether the task returns
  // or throws.
  auto resolve = std::move(call.resolve);
  std::optional<CommandAnswer> answer;
  const char* thrown = nullptr;
  try {
    answer = co_await entry.task(app, call);
  } catch (const std::exception& e) {
    thrown = typeid(e).name();
  } catch (...) {
    thrown = "unknown";
  }
  // The task ends normally either way.
  if (!answer) answer = escaped_exception(entry.name, thrown);
  if (resolve) resolve(std::move(*answer));
}

}  // namespace

const CommandRegistry& desktop_commands() {
  // Built on the first call and kept until the program exits, which the entry references held by
  // running tasks depend on.
  static const CommandRegistry registry{
      edge_commands(),          ble_service_commands(),      sensor_commands(),
      sensor_firmware_commands(), live_monitor_commands(),   lora_commands(),
      edge_sensor_link_commands(), outlet_commands(),        controller_commands(),
      controller_provision_commands(), controller_push_commands(), pairing_commands(),
      commission_commands(),    update_commands(),
      edge_stack_commands(),    edge_daemon_commands(),
      controller_ota_commands(),
      edge_relay_commands(),    edge_registry_commands(),    local_edge_commands(),
      gateway_image_commands(), gateway_sd_commands(),
      wired_commands(),         cloud_removal_commands(),    remote_install_commands(),
  };
  return registry;
}

// False means the name is unknown and resolve has not been called, so the caller must answer. True
// means only that the command was taken on: it may have failed, or may still be running.
bool dispatch_command(const CommandRegistry& registry, const DesktopApp& app, CommandCall call) {
  const CommandEntry* entry = registry.find(call.command);
  if (entry == nullptr) return false;
  if (entry->runs == CommandRuns::InPlace) {
    auto answer = run_in_place(*entry, app, call);
    if (call.resolve) call.resolve(std::move(answer));
    return true;
  }
  // The call is moved into the task, so it must not be used after this line.
  spawn_task(app, answer_task(*entry, app, std::move(call)), "command");
  return true;
}

}  // namespace vellmor::desktop
