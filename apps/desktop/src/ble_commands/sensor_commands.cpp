#include "sensor_commands.hpp"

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

#include "../ask_dialog.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
using Status = expected<void, std::string>;
constexpr std::string_view target = "vellmor_desktop_lib::ble_commands";

CommandAnswer fail(std::string text) { return make_unexpected(std::move(text)); }

// Dialogs and sentences name a sensor by the low 32 bits of its serial.
std::string serial_hex(std::int64_t serial) { return fmt::format("{:08X}", static_cast<std::uint32_t>(serial)); }

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

// The access token of a call: zeroed when the command ends.
struct AccessToken {
  std::string text;
  ~AccessToken() { crypto::secure_wipe(text); }
};

// Reads `accessToken` and wipes it in the call's arguments, leaving the one copy that is wiped
// when the command ends.
expected<void, std::string> take_access_token(CommandCall& call, AccessToken& token) {
  auto text = ArgumentReader(call).text("accessToken");
  if (!text) return make_unexpected(std::move(text.error()));
  token.text = std::move(*text);
  if (call.args.is_object()) {
    if (auto it = call.args.find("accessToken"); it != call.args.end() && it->is_string()) {
      crypto::secure_wipe(it->get_ref<std::string&>());
    }
  }
  return {};
}

asio::awaitable<Status> confirm_in_native_dialog(Shell& shell, std::string title, std::string message,
                                                 std::string confirm_label) {
  DialogRequest request{DialogRequest::Kind::Question, std::move(title), std::move(message), {}};
  request.buttons.push_back(std::move(confirm_label));
  request.buttons.emplace_back("Cancel");
  const auto answer = co_await ask_dialog(shell, std::move(request));
  if (!answer) co_return make_unexpected(std::string("native confirmation dialog failed"));
  if (!*answer) co_return make_unexpected(std::string("operation cancelled in the native confirmation dialog"));
  co_return Status{};
}

asio::awaitable<Status> authorize(const DesktopApp& app, const AccessToken& token, std::int64_t serial) {
  std::optional<edge::StorageConfig> storage;
  if (auto config = app.state.service_config->copy()) storage = std::move(config->storage);
  co_return co_await device_authorization::authorize_sensor_maintenance(token.text, serial, std::move(storage),
                                                                        app.settings.authorization);
}

Status require_history_persisted(const ServiceState& state, std::int64_t serial) {
  std::lock_guard service(state.ble_service->mutex);
  const auto* running = state.ble_service->value ? state.ble_service->value->running_syncs.get() : nullptr;
  return device_authorization::require_history_persisted(running, serial);
}

// The pending-upload guard of the log erase.
Status no_staged_upload(const DesktopApp& app, std::int64_t serial) {
  expected<sensor_sync::ManifestStore, std::string> store = make_unexpected(std::string());
  if (app.settings.sync_environment) {
    auto env = app.settings.sync_environment(app.state);
    if (!env) return make_unexpected(std::move(env.error()));
    store = std::move(env->store);
  } else {
    store = sensor_sync::desktop_manifest_store();
  }
  if (!store) return make_unexpected("cannot inspect BLE sync manifest: " + store.error());
  const auto staged = store->load(serial);
  if (!staged) return make_unexpected("cannot inspect BLE sync manifest: " + staged.error().to_string());
  if (*staged) {
    return make_unexpected(
        std::string("This sensor has an interrupted historical upload. Finish Sync Data before erasing its log."));
  }
  return {};
}

// How the search and the resolution are named in the sentences of a command.
struct LinkTexts {
  std::string not_found;  // "{} not found: " and the like, before the BLE error
  std::string resolve;
};

LinkTexts maintenance_texts(std::int64_t serial) {
  const auto hex = serial_hex(serial);
  return {hex + " not found: ", hex + " resolve error: "};
}

// Adapter, search, resolution and connection. After a failed connection the peripheral is
// already disconnected; after success the caller disconnects.
asio::awaitable<expected<ble::PeripheralHandle, std::string>> connect_sensor(const BleCommandSettings& settings,
                                                                             std::int64_t serial,
                                                                             const LinkTexts& texts) {
  using Result = expected<ble::PeripheralHandle, std::string>;
  auto adapter = co_await ble::scanner_adapter(settings.timings);
  if (!adapter) {
    // The opener's own sentence when it found no adapter; any other failure is wrapped.
    const auto& e = adapter.error();
    co_return Result(make_unexpected(e.kind() == ble::BleError::Kind::Ble ? e.text()
                                                                          : "BLE adapter error: " + e.to_string()));
  }
  auto found = co_await ble::find_peripheral_by_serial(*adapter, static_cast<std::uint32_t>(serial),
                                                       settings.scan_window, settings.scan_attempts);
  if (!found) co_return Result(make_unexpected(texts.not_found + found.error().to_string()));
  auto peripheral = co_await ble::peripheral_by_id(*adapter, found->peripheral_id);
  if (!peripheral) co_return Result(make_unexpected(texts.resolve + peripheral.error().to_string()));
  auto connected = co_await ble::connect_peripheral(*peripheral, settings.connect_attempts);
  if (!connected) {
    co_await ble::disconnect_peripheral(*peripheral);
    crash_report::capture_message(crash_report::Level::Warning, "BLE connection failed: " + connected.error().to_string());
    co_return Result(make_unexpected("connection failed: " + connected.error().to_string()));
  }
  co_return Result(std::move(*peripheral));
}

std::string action_result(std::int64_t serial, std::string action) {
  return nlohmann::ordered_json{{"serialNumber", serial}, {"action", std::move(action)}, {"success", true}}.dump();
}

std::int64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::string live_reading_json(std::int64_t serial, const ble::LiveEnvironment& live) {
  return nlohmann::ordered_json{
      {"serialNumber", serial},   {"batteryLevel", live.battery_level}, {"airTemp", live.air_temp},
      {"humidity", live.humidity}, {"vpd", live.vpd},                    {"calVwc", live.cal_vwc},
      {"calEc", live.cal_ec},      {"soilTemp", live.soil_temp},        {"soilVwc", live.soil_vwc},
      {"bulkEc", live.bulk_ec},    {"rawVwc", live.raw_vwc},            {"rawEc", live.raw_ec},
      {"co2", live.co2},           {"timestamp", unix_millis_now()},
  }
      .dump();
}

asio::awaitable<CommandAnswer> ble_verify_device(const DesktopApp& app, const CommandCall& call) {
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
  co_await ble::disconnect_peripheral(*peripheral);
  if (!value) co_return fail("live read failed: " + value.error().to_string());
  auto live = ble::parse_live_environment(*value);
  if (!live) co_return fail("parse failed: " + live.error().to_string());
  log::info(target, fmt::format("ble_verify_device: verified serial {} — temp={}°, humidity={}%", *serial,
                                live->air_temp, live->humidity));
  auto answer = live_reading_json(*serial, *live);
  ble::release_radio_lease(std::move(*lease));
  co_return answer;
}

struct Confirmation {
  std::string title;
  std::string message;
  std::string confirm_label;
};

// The guards of a sensor maintenance command after its own checks, in order: the confirmation,
// the authorization, the radio lease, `under_lease` (if any), then the history guard.
asio::awaitable<expected<ble::RadioLease, std::string>> guarded_lease(const DesktopApp& app, const AccessToken& token,
                                                                      std::int64_t serial, Confirmation confirmation,
                                                                      std::function<Status()> under_lease = {}) {
  using Result = expected<ble::RadioLease, std::string>;
  if (auto confirmed = co_await confirm_in_native_dialog(app.shell, std::move(confirmation.title),
                                                         std::move(confirmation.message),
                                                         std::move(confirmation.confirm_label));
      !confirmed) {
    co_return Result(make_unexpected(confirmed.error()));
  }
  if (auto allowed = co_await authorize(app, token, serial); !allowed) co_return Result(make_unexpected(allowed.error()));
  const auto& settings = app.settings.ble;
  auto lease = co_await ble::acquire_radio_lease(settings.lease_wait, app.state.foreground_lock, settings.lock_path);
  if (!lease) co_return Result(make_unexpected(lease.error()));
  if (under_lease) {
    if (auto checked = under_lease(); !checked) co_return Result(make_unexpected(checked.error()));
  }
  if (auto persisted = require_history_persisted(app.state, serial); !persisted) {
    co_return Result(make_unexpected(persisted.error()));
  }
  co_return Result(std::move(*lease));
}

asio::awaitable<CommandAnswer> ble_erase_logs(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto serial = args.integer("serialNumber");
  if (!serial) co_return fail(serial.error());
  AccessToken token;
  if (auto taken = take_access_token(call, token); !taken) co_return fail(taken.error());
  if (auto none = no_staged_upload(app, *serial); !none) co_return fail(none.error());
  // A sync may have staged an upload while the dialog was open: checked again under the lease.
  Confirmation confirmation{
      std::string("Erase Vellmor sensor log"),
      fmt::format("Permanently erase every historical reading stored on sensor {}? This cannot be undone.",
                  serial_hex(*serial)),
      std::string("Erase all readings")};
  auto lease = co_await guarded_lease(app, token, *serial, std::move(confirmation),
                                      [&app, staged = *serial] { return no_staged_upload(app, staged); });
  if (!lease) co_return fail(lease.error());
  auto peripheral = co_await connect_sensor(app.settings.ble, *serial, maintenance_texts(*serial));
  if (!peripheral) co_return fail(peripheral.error());
  if (auto primed = co_await ble::read_characteristic(*peripheral, ble::sensor::service, ble::sensor::live_environment);
      !primed) {
    log::warn(target, fmt::format("ble_erase_logs: live-read prime failed: {}", primed.error().to_string()));
  }
  auto erased = co_await ble::write_characteristic(*peripheral, ble::log_erase_command(), ble::sensor_log::service,
                                                   ble::sensor_log::control);
  if (erased) co_await pause(app.settings.ble.erase_settle);
  co_await ble::disconnect_peripheral(*peripheral);
  if (!erased) co_return fail("erase logs failed: " + erased.error().to_string());
  ble::release_radio_lease(std::move(*lease));
  co_return action_result(*serial, "erase_logs");
}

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
  co_await ble::disconnect_peripheral(*peripheral);
  if (!reset) co_return fail("reset failed: " + reset.error().to_string());
  // The sensor's restart can leave the host's central with a stale view of it.
  if (auto rebuilt = co_await ble::replace_ble_adapter(app.settings.ble.timings); !rebuilt) {
    log::warn(target, fmt::format("ble_reset_device: host adapter refresh failed: {}", rebuilt.error().to_string()));
  }
  ble::release_radio_lease(std::move(*lease));
  co_return action_result(*serial, "reset");
}

struct CalibrationReference {
  std::string_view kind;     // the argument's text
  std::string_view variant;  // as logged
  std::uint8_t command;
  std::string_view reference;  // as the dialog names it
};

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
  ble::Bytes command(6, 0);
  command[0] = reference->command;
  auto calibrated = co_await ble::write_characteristic(*peripheral, std::move(command), ble::sensor::service,
                                                       ble::sensor::command);
  if (calibrated) {
    co_await pause(app.settings.ble.calibration_wait);
    auto answer = co_await ble::read_characteristic(*peripheral, ble::sensor::service, ble::sensor::live_environment);
    if (!answer) {
      calibrated = make_unexpected(std::move(answer.error()));
    } else {
      calibrated = ble::check_calibration_ack(*answer);
    }
  }
  if (calibrated) log_calibration(log::Level::Info, "physical calibration completed", reference->variant);
  co_await ble::disconnect_peripheral(*peripheral);
  if (!calibrated) co_return fail("calibration failed: " + calibrated.error().to_string());
  ble::release_radio_lease(std::move(*lease));
  co_return action_result(*serial, "calibrate_" + *kind);
}

asio::awaitable<CommandAnswer> ble_reset_adapter(const DesktopApp& app) {
  const auto& settings = app.settings.ble;
  auto lease = co_await ble::acquire_radio_lease(settings.lease_wait, app.state.foreground_lock, settings.lock_path);
  if (!lease) co_return fail(lease.error());
  auto rebuilt = co_await ble::replace_ble_adapter(settings.timings);
  if (!rebuilt) co_return fail("Bluetooth reset failed: " + rebuilt.error().to_string());
  log::info(target, "ble_reset_adapter: host Bluetooth adapter rebuilt");
  ble::release_radio_lease(std::move(*lease));
  co_return action_result(0, "reset_adapter");
}

}  // namespace

asio::awaitable<std::optional<CommandAnswer>> run_sensor_command(const DesktopApp& app, CommandCall& call) {
  const std::string_view name = call.command;
  if (name == "ble_verify_device") co_return co_await ble_verify_device(app, call);
  if (name == "ble_erase_logs") co_return co_await ble_erase_logs(app, call);
  if (name == "ble_reset_device") co_return co_await ble_reset_device(app, call);
  if (name == "ble_calibrate_device") co_return co_await ble_calibrate_device(app, call);
  if (name == "ble_reset_adapter") co_return co_await ble_reset_adapter(app);
  co_return std::nullopt;
}

}  // namespace vellmor::desktop
