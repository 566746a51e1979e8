#include "wired_commands.hpp"

#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/desktop/arguments.hpp"
#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/device_authorization/maintenance.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
namespace ws = wired_session;
using ws::BleError;
using nlohmann::json;

CommandAnswer fail(std::string text) { return make_unexpected(std::move(text)); }

std::shared_ptr<WiredSession> session_of(const ServiceState& state) {
  std::lock_guard lock(state.wired_session->mutex);
  auto& slot = state.wired_session->value;
  if (!slot) slot = std::make_shared<WiredSession>();
  return slot;
}

std::shared_ptr<PendingMutationEntry> pending_of(const ServiceState& state) {
  std::lock_guard lock(state.pending_mutation->mutex);
  auto& entry = state.pending_mutation->value.entry;
  if (!entry) entry = std::make_shared<PendingMutationEntry>();
  return entry;
}

// The four arguments every wired command names. A negative serial is as invalid as one above
// 32 bits.
expected<ws::UsbRs485Target, std::string> read_target(const CommandCall& call) {
  ArgumentReader args(call);
  auto port = args.text("portName");
  if (!port) return make_unexpected(port.error());
  auto baud = args.u32("baudRate");
  if (!baud) return make_unexpected(baud.error());
  auto device = args.text("deviceId");
  if (!device) return make_unexpected(device.error());
  auto serial = args.integer("serialNumber");
  if (!serial) return make_unexpected(serial.error());
  const std::uint64_t serial_number =
      *serial < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(*serial);
  return ws::UsbRs485Target{std::move(*port), std::move(*device), serial_number, *baud};
}

template <class T>
using Work = std::function<ws::Result<T>()>;

// The permit, then the blocking work on the pool; a body that throws is the task's failure.
template <class T>
asio::awaitable<expected<ws::Result<T>, std::string>> run_wired(const DesktopApp& app, Work<T> work) {
  using Outcome = expected<ws::Result<T>, std::string>;
  auto permit = co_await app.state.spare_lock->acquire();
  if (!permit) co_return Outcome(make_unexpected(std::string("USB-RS485 session is unavailable")));
  if (!app.blocking) co_return Outcome(make_unexpected(std::string("USB-RS485 task failed: no blocking pool")));
  std::string failure;
  try {
    auto result = co_await asio::co_spawn(
        app.blocking, [work]() -> asio::awaitable<ws::Result<T>> { co_return work(); }, asio::use_awaitable);
    co_return Outcome(std::move(result));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return Outcome(make_unexpected("USB-RS485 task failed: " + failure));
}

template <class T, class Render>
CommandAnswer answer_of(expected<ws::Result<T>, std::string> outcome, Render render) {
  if (!outcome) return fail(std::move(outcome.error()));
  if (!*outcome) return fail(outcome->error().to_string());
  return render(**outcome);
}

CommandAnswer list_ports(const DesktopApp& app, const CommandCall&) {
  auto ports = ws::enumerate_ports(app.settings.wired);
  if (!ports) return fail("cannot enumerate serial adapters: " + ports.error());
  auto out = nlohmann::ordered_json::array();
  for (const auto& port : *ports) out.push_back(ws::port_info_json(port));
  return out.dump();
}

asio::awaitable<CommandAnswer> execute_command(const DesktopApp& app, CommandCall& call) {
  auto target = read_target(call);
  if (!target) co_return fail(target.error());
  ArgumentReader args(call);
  auto token = args.text("accessToken");
  if (!token) co_return fail(token.error());
  auto command = args.value("command");
  if (!command) co_return fail(command.error());
  if (command->is_object()) {
    auto type = command->find("type");
    if (type != command->end() && type->is_string() && *type == "modbus_config_set")
      co_return fail("Modbus configuration ships through the durable service queue, not this direct USB command");
  }
  if (auto valid = ws::validate_wired_target(target->device_id, target->serial_number); !valid)
    co_return fail(valid.error().to_string());
  std::optional<edge::StorageConfig> storage;
  if (auto config = app.state.service_config->copy()) storage = std::move(config->storage);
  auto allowed = co_await device_authorization::authorize_controller_maintenance(
      target->device_id, *token, static_cast<std::int64_t>(target->serial_number), std::move(storage),
      app.settings.authorization);
  if (!allowed) co_return fail(allowed.error());
  auto session = session_of(app.state);
  auto pending = pending_of(app.state);
  const auto settings = app.settings.wired;
  auto outcome = co_await run_wired<ws::WiredCommandOutcome>(
      app, [target = *target, command = std::move(*command), session, pending, settings]() {
        return ws::run_wired_execute(target, command, session->slot, pending->state, settings);
      });
  co_return answer_of(std::move(outcome), [](const ws::WiredCommandOutcome& o) { return ws::outcome_json(o).dump(); });
}

// The shared start of the four reads: the target, checked.
expected<ws::UsbRs485Target, std::string> checked_target(const CommandCall& call) {
  auto target = read_target(call);
  if (!target) return target;
  if (auto valid = ws::validate_wired_target(target->device_id, target->serial_number); !valid)
    return make_unexpected(valid.error().to_string());
  return target;
}

asio::awaitable<CommandAnswer> read_status(const DesktopApp& app, CommandCall& call) {
  auto target = checked_target(call);
  if (!target) co_return fail(target.error());
  auto session = session_of(app.state);
  auto outcome = co_await run_wired<ws::WiredControllerStatus>(
      app, [target = *target, session, settings = app.settings.wired]() {
        return ws::read_wired_status(session->slot, target, settings);
      });
  co_return answer_of(std::move(outcome), [](const ws::WiredControllerStatus& s) { return ws::status_json(s).dump(); });
}

asio::awaitable<CommandAnswer> read_device_info(const DesktopApp& app, CommandCall& call) {
  auto target = checked_target(call);
  if (!target) co_return fail(target.error());
  auto session = session_of(app.state);
  auto outcome = co_await run_wired<ws::WiredIdentity>(app, [target = *target, session, settings = app.settings.wired]() {
    return ws::run_wired_device_info(session->slot, target, settings);
  });
  co_return answer_of(std::move(outcome), [](const ws::WiredIdentity& id) { return ws::identity_json(id).dump(); });
}

asio::awaitable<CommandAnswer> probe(const DesktopApp& app, CommandCall& call) {
  auto target = checked_target(call);
  if (!target) co_return fail(target.error());
  auto session = session_of(app.state);
  auto outcome = co_await run_wired<nlohmann::ordered_json>(app, [target = *target, session, settings = app.settings.wired]() {
    return ws::probe_wired_controller(session->slot, target, settings);
  });
  co_return answer_of(std::move(outcome), [](const nlohmann::ordered_json& j) { return j.dump(); });
}

asio::awaitable<CommandAnswer> disconnect(const DesktopApp& app, CommandCall& call) {
  auto target = checked_target(call);
  if (!target) co_return fail(target.error());
  if (target->baud_rate != ws::supported_baud_rate)
    co_return fail(BleError::config(fmt::format("USB-RS485 baud rate {} is not supported", target->baud_rate)).to_string());
  auto session = session_of(app.state);
  auto outcome = co_await run_wired<bool>(app, [target = *target, session]() -> ws::Result<bool> {
    auto closed = ws::close_usb_rs485_session(session->slot, target);
    if (!closed) return make_unexpected(std::move(closed.error()));
    return true;
  });
  co_return answer_of(std::move(outcome), [](bool) { return std::string("null"); });
}

constexpr std::array entries = {
    in_place_command("kyz_usb_rs485_list_ports", list_ports),
    task_command("kyz_usb_rs485_execute_command", execute_command),
    task_command("kyz_usb_rs485_read_status", read_status),
    task_command("kyz_usb_rs485_read_device_info", read_device_info),
    task_command("kyz_usb_rs485_probe", probe),
    task_command("kyz_usb_rs485_disconnect", disconnect),
};

}  // namespace

std::span<const CommandEntry> wired_commands() { return entries; }

#ifndef VELLMOR_DESKTOP_SERIAL_TEST_PORTS
#define VELLMOR_DESKTOP_SERIAL_TEST_PORTS 0
#endif

std::vector<std::string> test_serial_ports() {
  std::vector<std::string> ports;
  if constexpr (VELLMOR_DESKTOP_SERIAL_TEST_PORTS) {
    const char* value = std::getenv("VELLMOR_TEST_SERIAL_PORTS");
    std::string_view rest = value != nullptr ? value : "";
    while (!rest.empty()) {
      const auto end = rest.find(':');
      if (end != 0) ports.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return ports;
}

}  // namespace vellmor::desktop
