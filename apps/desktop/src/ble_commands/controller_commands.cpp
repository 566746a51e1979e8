/*
 * Serves three commands that each open one Bluetooth link to a controller: reading its channel
 * configuration, switching or pulsing an output, and reading its status. Each checks its
 * arguments, the serial and the maintenance permission before it opens the link, then makes its
 * exchange, disconnects and answers from what was read. The output command and the status read
 * share open_controller_for_command, which also compares the controller's Device Info with the
 * requested serial. The link carries the radio lease, so it must be held until the exchange is
 * over.
 */
#include "controller_commands.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/core/controller_identity.hpp"
#include "vellmor/crypto/random.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/desktop/controller_snapshots.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/protocol/managed_command.hpp"

#include "controller_steps.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
constexpr std::string_view target = "vellmor_desktop_lib::ble_commands";

using Frames = std::vector<std::vector<std::uint8_t>>;

// Outside the coroutines: g++ 12 cannot keep a field list's initializer list in a coroutine frame.
void log_config_read_failed(std::int64_t serial, const std::string& error) {
  log::log(log::Level::Warn, target, "ble_kyz_config_read: read failed", {{"serial", serial}, {"error", error}});
}
void log_snapshot_read(std::int64_t serial) {
  log::log(log::Level::Info, target, "ble_kyz_config_read: snapshot read", {{"serial", serial}});
}
void log_command_delivered(std::int64_t serial, const std::string& command) {
  log::log(log::Level::Info, target, "ble_kyz_output_command: command delivered",
           {{"serial", serial}, {"command", command}});
}

// The type text of an output command, or the sentence refusing the command.
expected<std::string, std::string> output_command_type(const nlohmann::json& command) {
  const auto type = command.is_object() ? command.find("type") : command.end();
  if (!command.is_object() || type == command.end() || !type->is_string()) {
    return make_unexpected(std::string("command has no 'type'"));
  }
  const auto& name = type->get_ref<const std::string&>();
  // Compared exactly, so any other managed command is turned away here, before a token is drawn or
  // a frame encoded, even if the encoder would accept it.
  if (name != "output_on" && name != "output_off" && name != "output_pulse") {
    return make_unexpected(
        fmt::format("'{}' is not an output control command; this door carries output on/off/pulse only", name));
  }
  return name;
}

// A token the controller cannot take for a reply marker or an unset one.
expected<std::uint32_t, std::string> draw_command_token() {
  // Three of the 2^32 values are refused and drawn again, so the first draw nearly always does; a
  // failing generator ends the loop with its error.
  for (;;) {
    auto token = crypto::random_u32();
    if (!token) return make_unexpected(fmt::format("command token could not be drawn: {}", crypto::to_string(token.error())));
    if (*token != 0 && *token != 0xFFFFFFFEu && *token != 0xFFFFFFFFu) return *token;
  }
}

// The link of the output command and the status read: opened, authorized, and its Device Info
// checked against the serial. On failure the controller is disconnected and the lease released.
asio::awaitable<expected<ControllerLink, std::string>> open_controller_for_command(const DesktopApp& app,
                                                                                   const ControllerRequest& request) {
  using Result = expected<ControllerLink, std::string>;
  auto link = co_await open_controller(app, request, output_link_plan(app.settings.controller));
  if (!link) co_return Result(make_unexpected(std::move(link.error())));
  auto info = co_await ble::read_characteristic(link->peripheral, ble::controller::service, ble::controller::device_info);
  // Stays empty while the checks pass, so each failing branch has to leave a text. The checks are
  // chained because each needs the result of the one before: the bytes, the identity parsed from
  // them, then the serial match.
  std::string refusal;
  if (!info) {
    refusal = "Controller device info read failed: " + info.error().to_string();
  } else if (auto identity = core::parse_kyz_device_info(*info); !identity) {
    refusal = identity.error().to_string();
  } else if (auto verified = core::verify_controller_identity(*identity, request.serial, std::nullopt); !verified) {
    refusal = verified.error().to_string();
  }
  if (!refusal.empty()) {
    // The refusal is already a string of its own, so the link can be moved away. Closing is
    // awaited first, so the caller sees the error only once the clean-up is done.
    co_await close_controller(std::move(*link));
    co_return Result(make_unexpected(std::move(refusal)));
  }
  co_return Result(std::move(*link));
}

asio::awaitable<CommandAnswer> ble_kyz_config_read(const DesktopApp& app, CommandCall& call) {
  ControllerRequest request;
  if (auto read = read_controller_arguments(call, request); !read) co_return fail(read.error());
  if (auto checked = check_controller_serial(request.serial); !checked) co_return fail(checked.error());
  if (auto allowed = check_controller_maintenance(request); !allowed) co_return fail(allowed.error());
  auto link = co_await open_controller(app, request, config_link_plan(app.settings.controller));
  if (!link) co_return fail(link.error());
  // A placeholder, since an expected must hold something; both branches below overwrite it.
  expected<KyzConfigSnapshot, ble::BleError> snapshot = make_unexpected(ble::BleError::ble(std::string()));
  auto value = co_await ble::read_characteristic(link->peripheral, ble::controller::service,
                                                 ble::controller::config_transfer);
  if (!value) {
    snapshot = make_unexpected(ble::BleError::ble("config read failed (firmware without the snapshot read rejects it): " +
                                                  value.error().to_string()));
  } else {
    snapshot = parse_config_snapshot(*value);
  }
  // Disconnects whether or not the read worked, and ahead of the logging and the answer, which
  // need only the parsed snapshot and no longer the link.
  co_await ble::disconnect_peripheral(link->peripheral);
  CommandAnswer answer = make_unexpected(std::string());
  if (!snapshot) {
    const auto error = snapshot.error().to_string();
    log_config_read_failed(request.serial, error);
    answer = fail("The channel configuration could not be read: " + error);
  } else {
    log_snapshot_read(request.serial);
    answer = kyz_config_json(request.serial, *snapshot);
  }
  // Comes after the disconnect, so the next holder of the lease does not start while this link is
  // up. Success and failure of the read both pass here.
  ble::release_radio_lease(std::move(link->lease));
  co_return answer;
}

asio::awaitable<CommandAnswer> ble_kyz_output_command(const DesktopApp& app, CommandCall& call) {
  ControllerRequest request;
  if (auto read = read_controller_arguments(call, request); !read) co_return fail(read.error());
  auto command = ArgumentReader(call).value("command");
  if (!command) co_return fail(command.error());
  if (auto checked = check_controller_serial(request.serial); !checked) co_return fail(checked.error());
  auto type = output_command_type(*command);
  if (!type) co_return fail(type.error());
  // The token and the frames are made before the radio is touched, so a command that cannot be
  // encoded fails without opening a link.
  auto token = draw_command_token();
  if (!token) co_return fail(token.error());
  const auto transport = std::string("ble");
  auto frames = protocol::encode_managed_command(*command, transport, 0, *token);
  if (!frames) co_return fail("command encode failed: " + frames.error());
  if (auto allowed = check_controller_maintenance(request); !allowed) co_return fail(allowed.error());

  auto link = co_await open_controller_for_command(app, request);
  if (!link) co_return fail(link.error());
  std::string failure;
  // Frames go out in order and the first failed write ends the loop: with three frames and a
  // failure on the second, the third is not sent and the status is not read.
  for (const auto& frame : *frames) {
    auto written = co_await ble::write_characteristic(link->peripheral, frame, ble::controller::service,
                                                      ble::controller::command_channel);
    if (!written) {
      failure = "Controller command write failed: " + written.error().to_string();
      break;
    }
  }
  expected<ble::Bytes, ble::BleError> status = make_unexpected(ble::BleError::ble(std::string()));
  if (failure.empty()) {
    // Reached only when all frames were written; the pause gives the controller time to act before
    // its status is read.
    co_await pause(app.settings.controller.status_after_write);
    status = co_await ble::read_characteristic(link->peripheral, ble::controller::service, ble::controller::status);
    if (!status) failure = "Controller status read failed: " + status.error().to_string();
  }
  // Runs before the failure is returned, so a failed write or status read disconnects too.
  co_await ble::disconnect_peripheral(link->peripheral);
  if (!failure.empty()) co_return fail(std::move(failure));
  // Past the failure test, status holds bytes. The log line means that the frames were written and
  // a status came back; that status may still fail to parse below.
  log_command_delivered(request.serial, *type);
  // The parse error is kept and returned only after the lease is released, so an unreadable status
  // does not hold the radio longer than a good one.
  auto snapshot = parse_kyz_status(request.serial, *status);
  ble::release_radio_lease(std::move(link->lease));
  if (!snapshot) co_return fail(snapshot.error());
  co_return kyz_status_json(*snapshot);
}

asio::awaitable<CommandAnswer> ble_kyz_read_status(const DesktopApp& app, CommandCall& call) {
  ControllerRequest request;
  if (auto read = read_controller_arguments(call, request); !read) co_return fail(read.error());
  if (auto checked = check_controller_serial(request.serial); !checked) co_return fail(checked.error());
  if (auto allowed = check_controller_maintenance(request); !allowed) co_return fail(allowed.error());
  // Uses the same checked link as the output command, so a controller whose Device Info does not
  // match the requested serial is refused before its status is read.
  auto link = co_await open_controller_for_command(app, request);
  if (!link) co_return fail(link.error());
  auto status = co_await ble::read_characteristic(link->peripheral, ble::controller::service, ble::controller::status);
  co_await ble::disconnect_peripheral(link->peripheral);
  if (!status) co_return fail("Controller status read failed: " + status.error().to_string());
  auto snapshot = parse_kyz_status(request.serial, *status);
  ble::release_radio_lease(std::move(link->lease));
  if (!snapshot) co_return fail(snapshot.error());
  co_return kyz_status_json(*snapshot);
}

}  // namespace

namespace {

constexpr std::array controller_entries = {
    task_command("ble_kyz_config_read", ble_kyz_config_read),
    task_command("ble_kyz_output_command", ble_kyz_output_command),
    task_command("ble_kyz_read_status", ble_kyz_read_status),
};

}  // namespace

// The span points at an array with static storage, so it stays valid after the return; a new
// command of this group needs its entry there to be included.
std::span<const CommandEntry> controller_commands() { return controller_entries; }

}  // namespace vellmor::desktop
