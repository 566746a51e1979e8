/*
 * Checks a sensor with one live reading and carries out maintenance on it or on the host's
 * Bluetooth adapter. Verifying and rebuilding the adapter take the radio lease directly. Erase,
 * reset and calibration first take the access token out of the call, then get their lease from
 * guarded_lease, which adds the user's confirmation, the authorization and the history check. The
 * sensor commands then connect, do their exchange and disconnect before they look at its outcome,
 * so a failed exchange does not leave the link open. Success is reported as JSON, and failures go
 * through fail as text.
 */
#include "sensor_commands.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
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
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/device_authorization/maintenance.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/sensor_sync/manifest_store.hpp"

#include "sensor_steps.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
constexpr std::string_view target = "vellmor_desktop_lib::ble_commands";

// The pending-upload guard of the log erase.
Status no_staged_upload(const DesktopApp& app, std::int64_t serial) {
  // Begins in the error state only as a placeholder; each branch below assigns a store or returns.
  expected<sensor_sync::ManifestStore, std::string> store = make_unexpected(std::string());
  // A configured environment supplies the store, otherwise the desktop's own one is opened. An
  // error from the environment is passed on without the manifest prefix used below.
  if (app.settings.sync_environment) {
    auto env = app.settings.sync_environment(app.state);
    if (!env) return make_unexpected(std::move(env.error()));
    store = std::move(env->store);
  } else {
    store = sensor_sync::desktop_manifest_store();
  }
  if (!store) return make_unexpected("cannot inspect BLE sync manifest: " + store.error());
  const auto staged = store->load(serial);
  // A manifest that cannot be read refuses the erase as well: without it there is no telling
  // whether readings are still waiting to be uploaded.
  if (!staged) return make_unexpected("cannot inspect BLE sync manifest: " + staged.error().to_string());
  if (*staged) {
    return make_unexpected(
        std::string("This sensor has an interrupted historical upload. Finish Sync Data before erasing its log."));
  }
  return {};
}

// Writes success as true unconditionally, so it may be called only once the action has succeeded.
std::string action_result(std::int64_t serial, std::string action) {
  return nlohmann::ordered_json{{"serialNumber", serial}, {"action", std::move(action)}, {"success", true}}.dump();
}

// Asks for no access token and no confirmation, since it only reads. Success needs both a
// completed read and a value that parses as a live reading.
asio::awaitable<CommandAnswer> ble_verify_device(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto serial = args.integer("serialNumber");
  if (!serial) co_return fail(serial.error());
  log::info(target, fmt::format("ble_verify_device: verifying serial {}", *serial));
  const auto& settings = app.settings.ble;
  auto lease = co_await ble::acquire_radio_lease(settings.lease_wait, app.state.foreground_lock, settings.lock_path);
  if (!lease) co_return fail(lease.error());
  // Built apart: g++ 12 cannot take a string literal's array into a coroutine's braced argument.
  const LinkTexts texts{std::string("device not found: "), std::string("peripheral resolve error: ")};
  auto peripheral = co_await connect_sensor(settings, *serial, texts);
  if (!peripheral) co_return fail(peripheral.error());
  auto value = co_await ble::read_characteristic(*peripheral, ble::sensor::service, ble::sensor::live_environment);
  // Comes before the check of the read, so the link is closed whether or not the read succeeded.
  co_await ble::disconnect_peripheral(*peripheral);
  if (!value) co_return fail("live read failed: " + value.error().to_string());
  auto live = ble::parse_live_environment(*value);
  if (!live) co_return fail("parse failed: " + live.error().to_string());
  log::info(target, fmt::format("ble_verify_device: verified serial {} — temp={}°, humidity={}%", *serial,
                                live->air_temp, live->humidity));
  // Built here because the reading's JSON also carries the current time, which should stay close
  // to the moment of the read.
  auto answer = live_reading_json(*serial, *live);
  ble::release_radio_lease(std::move(*lease));
  co_return answer;
}

// Erasing cannot be undone, so a staged upload is looked for twice: now, to avoid asking the user
// about an erase that would be refused, and again once the lease is held.
asio::awaitable<CommandAnswer> ble_erase_logs(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto serial = args.integer("serialNumber");
  if (!serial) co_return fail(serial.error());
  // Holds the secret for the rest of the coroutine and wipes it when the coroutine ends, while
  // take_access_token clears the copy among the arguments.
  AccessToken token;
  if (auto taken = take_access_token(call, token); !taken) co_return fail(taken.error());
  if (auto none = no_staged_upload(app, *serial); !none) co_return fail(none.error());
  // A sync may have staged an upload while the dialog was open: checked again under the lease.
  Confirmation confirmation{
      std::string("Erase Vellmor sensor log"),
      fmt::format("Permanently erase every historical reading stored on sensor {}? This cannot be undone.",
                  serial_hex(*serial)),
      std::string("Erase all readings")};
  // The callback runs inside guarded_lease, which is awaited here, so capturing the app by
  // reference is valid. The serial is captured by value.
  auto lease = co_await guarded_lease(app, token, *serial, std::move(confirmation),
                                      [&app, staged = *serial] { return no_staged_upload(app, staged); });
  if (!lease) co_return fail(lease.error());
  auto peripheral = co_await connect_sensor(app.settings.ble, *serial, maintenance_texts(*serial));
  if (!peripheral) co_return fail(peripheral.error());
  // The value read is not used. A failure here is logged and the erase is still attempted; the
  // outcome depends on the write below.
  if (auto primed = co_await ble::read_characteristic(*peripheral, ble::sensor::service, ble::sensor::live_environment);
      !primed) {
    log::warn(target, fmt::format("ble_erase_logs: live-read prime failed: {}", primed.error().to_string()));
  }
  auto erased = co_await ble::write_characteristic(*peripheral, ble::log_erase_command(), ble::sensor_log::service,
                                                   ble::sensor_log::control);
  // The connection stays open for the settle time after an accepted erase command. After a failed
  // write there is nothing to wait for, so the pause is skipped.
  if (erased) co_await pause(app.settings.ble.erase_settle);
  co_await ble::disconnect_peripheral(*peripheral);
  if (!erased) co_return fail("erase logs failed: " + erased.error().to_string());
  ble::release_radio_lease(std::move(*lease));
  co_return action_result(*serial, "erase_logs");
}

// The answer says that the reset command was written; nothing is read back from the sensor to
// confirm the restart.
asio::awaitable<CommandAnswer> ble_reset_device(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto serial = args.integer("serialNumber");
  if (!serial) co_return fail(serial.error());
  AccessToken token;
  if (auto taken = take_access_token(call, token); !taken) co_return fail(taken.error());
  Confirmation confirmation{
      std::string("Reset Vellmor sensor"),
      fmt::format("Reset sensor {} now? Its Bluetooth connection will be interrupted.", serial_hex(*serial)),
      std::string("Reset sensor")};
  auto lease = co_await guarded_lease(app, token, *serial, std::move(confirmation));
  if (!lease) co_return fail(lease.error());
  auto peripheral = co_await connect_sensor(app.settings.ble, *serial, maintenance_texts(*serial));
  if (!peripheral) co_return fail(peripheral.error());
  ble::Bytes reset_command{0x5A};
  auto reset = co_await ble::write_characteristic(*peripheral, std::move(reset_command), ble::sensor::service,
                                                  ble::sensor::command);
  // Done before the host adapter is replaced, so no handle of this command is still connected
  // through the old one.
  co_await ble::disconnect_peripheral(*peripheral);
  if (!reset) co_return fail("reset failed: " + reset.error().to_string());
  // The sensor's restart can leave the host's central with a stale view of it.
  if (auto rebuilt = co_await ble::replace_ble_adapter(app.settings.ble.timings); !rebuilt) {
    // The sensor has already accepted the reset, so a failed refresh of the host side does not
    // turn the answer into an error.
    log::warn(target, fmt::format("ble_reset_device: host adapter refresh failed: {}", rebuilt.error().to_string()));
  }
  ble::release_radio_lease(std::move(*lease));
  co_return action_result(*serial, "reset");
}

// One row ties together what a calibration needs, so the dialog, the log and the command byte
// cannot disagree about which reference was chosen.
struct CalibrationReference {
  std::string_view kind;     // the argument's text
  std::string_view variant;  // as logged
  std::uint8_t command;
  std::string_view reference;  // as the dialog names it
};

// Adding a row is enough to accept a new calibration kind, because the command finds its texts and
// its byte here. The kinds must stay distinct, as the lookup keeps the last match.
constexpr CalibrationReference calibration_references[] = {
    {"dry_air", "DryAir", 0x41, "220 Ω calibration block"},
    {"distilled_water", "DistilledWater", 0x44, "distilled water"},
    {"ec", "Ec", 0x45, "EC calibration solution"},
};

// Outside the coroutine: g++ 12 cannot keep the fields' initializer list in a coroutine frame.
void log_calibration(log::Level level, std::string_view message, std::string_view variant) {
  log::log(level, target, message, {{"kind", variant}});
}

asio::awaitable<CommandAnswer> ble_calibrate_device(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto serial = args.integer("serialNumber");
  if (!serial) co_return fail(serial.error());
  auto kind = args.text("calibrationKind");
  if (!kind) co_return fail(kind.error());
  AccessToken token;
  if (auto taken = take_access_token(call, token); !taken) co_return fail(taken.error());
  // Still null after the loop when no row matches exactly, letter case included. That is refused
  // before the user sees a dialog.
  const CalibrationReference* reference = nullptr;
  for (const auto& candidate : calibration_references) {
    if (candidate.kind == *kind) reference = &candidate;
  }
  if (reference == nullptr) co_return fail("unsupported sensor calibration reference");
  const auto hex = serial_hex(*serial);
  Confirmation confirmation{
      std::string("Calibrate Vellmor sensor"),
      fmt::format("Calibrate sensor {} with the {}? Keep the needles in place until it finishes.", hex,
                  reference->reference),
      std::string("Calibrate")};
  auto lease = co_await guarded_lease(app, token, *serial, std::move(confirmation));
  if (!lease) co_return fail(lease.error());
  log::info(target, fmt::format("ble_calibrate_device: starting {} calibration for {}", *kind, hex));
  auto peripheral = co_await connect_sensor(app.settings.ble, *serial, maintenance_texts(*serial));
  if (!peripheral) co_return fail(peripheral.error());
  log_calibration(log::Level::Debug, "starting physical calibration", reference->variant);
  // Six bytes with the command first and the rest zero, so "dry_air" sends 41 00 00 00 00 00 in
  // hex.
  ble::Bytes command(6, 0);
  command[0] = reference->command;
  auto calibrated = co_await ble::write_characteristic(*peripheral, std::move(command), ble::sensor::service,
                                                       ble::sensor::command);
  // An accepted write does not yet count as a calibration. After the configured wait, with the
  // link still open, the sensor's answer is read from the live characteristic and
  // check_calibration_ack decides.
  if (calibrated) {
    co_await pause(app.settings.ble.calibration_wait);
    auto answer = co_await ble::read_characteristic(*peripheral, ble::sensor::service, ble::sensor::live_environment);
    if (!answer) {
      // Read and acknowledgement errors are folded into the write's result, so one disconnect and
      // one error check serve the three ways this can fail.
      calibrated = make_unexpected(std::move(answer.error()));
    } else {
      calibrated = ble::check_calibration_ack(*answer);
    }
  }
  if (calibrated) log_calibration(log::Level::Info, "physical calibration completed", reference->variant);
  co_await ble::disconnect_peripheral(*peripheral);
  if (!calibrated) co_return fail("calibration failed: " + calibrated.error().to_string());
  ble::release_radio_lease(std::move(*lease));
  // The action carries the kind, for example "calibrate_distilled_water".
  co_return action_result(*serial, "calibrate_" + *kind);
}

// Takes no arguments, hence the unnamed call. The lease keeps the adapter from being replaced
// while another lease holder is using it.
asio::awaitable<CommandAnswer> ble_reset_adapter(const DesktopApp& app, CommandCall&) {
  const auto& settings = app.settings.ble;
  auto lease = co_await ble::acquire_radio_lease(settings.lease_wait, app.state.foreground_lock, settings.lock_path);
  if (!lease) co_return fail(lease.error());
  auto rebuilt = co_await ble::replace_ble_adapter(settings.timings);
  if (!rebuilt) co_return fail("Bluetooth reset failed: " + rebuilt.error().to_string());
  log::info(target, "ble_reset_adapter: host Bluetooth adapter rebuilt");
  ble::release_radio_lease(std::move(*lease));
  // No sensor is involved, so the serial number is given as 0 to keep the answer in the same shape
  // as the others.
  co_return action_result(0, "reset_adapter");
}

}  // namespace

namespace {

constexpr std::array sensor_entries = {
    task_command("ble_verify_device", ble_verify_device),
    task_command("ble_erase_logs", ble_erase_logs),
    task_command("ble_reset_device", ble_reset_device),
    task_command("ble_calibrate_device", ble_calibrate_device),
    task_command("ble_reset_adapter", ble_reset_adapter),
};

}  // namespace

std::span<const CommandEntry> sensor_commands() { return sensor_entries; }

}  // namespace vellmor::desktop
