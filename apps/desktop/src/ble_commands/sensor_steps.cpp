/*
 * Provides the steps that the sensor commands share: taking a secret out of a call, confirming
 * with the user, authorizing, connecting by serial number and formatting a reading. guarded_lease
 * chains the checks in a fixed order and hands back a lease only when they have passed. The
 * connection path goes from adapter to scan to peripheral to link, and turns a failure at each
 * stage into text using the caller's wording. Arguments taken by reference must outlive the
 * awaited call, since the coroutines keep using them after they suspend.
 */
#include "sensor_steps.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/crash_report/capture.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/device_authorization/maintenance.hpp"
#include "vellmor/log/logger.hpp"

#include "../ask_dialog.hpp"

namespace vellmor::desktop {

namespace asio = boost::asio;

// Keeps the low 32 bits and pads to eight uppercase digits, so 255 becomes "000000FF". The scan
// narrows the serial in the same way, so the text names the serial that is searched for.
std::string serial_hex(std::int64_t serial) { return fmt::format("{:08X}", static_cast<std::uint32_t>(serial)); }

// Suspends the calling coroutine without blocking its thread. With use_awaitable, a cancelled wait
// surfaces as an exception.
asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs on every exit from the owning scope, an exception included, so callers need no cleanup of
// their own.
WipedText::~WipedText() { crypto::secure_wipe(text); }

// Leaves the secret in the caller's self-wiping holder and clears the string in the call's
// arguments. It therefore works once per key: a later read would no longer find the secret.
Status take_secret_text(CommandCall& call, std::string_view key, WipedText& out) {
  auto text = ArgumentReader(call).text(key);
  if (!text) return make_unexpected(std::move(text.error()));
  out.text = std::move(*text);
  if (call.args.is_object()) {
    if (auto it = call.args.find(key); it != call.args.end() && it->is_string()) {
      crypto::secure_wipe(it->get_ref<std::string&>());
    }
  }
  return {};
}

Status take_access_token(CommandCall& call, AccessToken& token) { return take_secret_text(call, "accessToken", token); }

asio::awaitable<Status> confirm_in_native_dialog(Shell& shell, std::string title, std::string message,
                                                 std::string confirm_label) {
  DialogRequest request{DialogRequest::Kind::Question, std::move(title), std::move(message), {}};
  // The confirming button comes first and "Cancel" second.
  request.buttons.push_back(std::move(confirm_label));
  request.buttons.emplace_back("Cancel");
  const auto answer = co_await ask_dialog(shell, std::move(request));
  // No answer means the dialog itself failed, while a false answer means the user declined. Both
  // come back as errors, so callers proceed only on an explicit yes.
  if (!answer) co_return make_unexpected(std::string("native confirmation dialog failed"));
  if (!*answer) co_return make_unexpected(std::string("operation cancelled in the native confirmation dialog"));
  co_return Status{};
}

asio::awaitable<Status> authorize(const DesktopApp& app, const AccessToken& token, std::int64_t serial) {
  // Stays empty when there is no service configuration to copy. The authorization is still asked
  // and decides what that means.
  std::optional<edge::StorageConfig> storage;
  if (auto config = app.state.service_config->copy()) storage = std::move(config->storage);
  co_return co_await device_authorization::authorize_sensor_maintenance(token.text, serial, std::move(storage),
                                                                        app.settings.authorization);
}

Status require_history_persisted(const ServiceState& state, std::int64_t serial) {
  // The lock covers the check as well as the lookup, because the raw pointer below is owned by the
  // service value it guards. This is a plain function, so the mutex is never held across a
  // suspension.
  std::lock_guard service(state.ble_service->mutex);
  // Null when no service is running; the check is called with that null as well.
  const auto* running = state.ble_service->value ? state.ble_service->value->running_syncs.get() : nullptr;
  return device_authorization::require_history_persisted(running, serial);
}

// Builds prefixes that the error text is appended to, for example "000000FF not found: " for
// serial 255.
LinkTexts maintenance_texts(std::int64_t serial) {
  const auto hex = serial_hex(serial);
  return {hex + " not found: ", hex + " resolve error: "};
}

// Sets the scan window and the two attempt counts; the plan's other fields keep their defaults.
LinkPlan default_link_plan(const BleCommandSettings& settings) {
  return {settings.scan_window, settings.scan_attempts, settings.connect_attempts};
}

asio::awaitable<expected<FoundPeripheral, std::string>> find_and_connect(const BleCommandSettings& settings,
                                                                        std::uint32_t serial, const LinkTexts& texts,
                                                                        LinkPlan plan) {
  using Result = expected<FoundPeripheral, std::string>;
  auto adapter = co_await ble::scanner_adapter(settings.timings);
  if (!adapter) {
    // The opener's own sentence when it found no adapter; any other failure is wrapped.
    const auto& e = adapter.error();
    co_return Result(make_unexpected(e.kind() == ble::BleError::Kind::Ble ? e.text()
                                                                          : "BLE adapter error: " + e.to_string()));
  }
  if (!plan.scanning_log.empty()) log::info(plan.log_target, plan.scanning_log);
  auto found = co_await ble::find_peripheral_by_serial(*adapter, serial, plan.scan_window, plan.scan_attempts);
  // The hint goes after the scan's own error, so the message reads as prefix, cause, advice.
  if (!found) co_return Result(make_unexpected(texts.not_found + found.error().to_string() + texts.not_found_hint));
  auto peripheral = co_await ble::peripheral_by_id(*adapter, found->peripheral_id);
  if (!peripheral) co_return Result(make_unexpected(texts.resolve + peripheral.error().to_string()));
  if (!plan.connecting_log.empty()) log::info(plan.log_target, plan.connecting_log);
  auto connected = co_await ble::connect_peripheral(*peripheral, plan.connect_attempts);
  if (!connected) {
    // Cleans up after a failed attempt, so a half-open link is not left behind. The connection
    // error is what gets reported; the outcome of this disconnect is ignored.
    co_await ble::disconnect_peripheral(*peripheral);
    const auto error = connected.error().to_string();
    if (plan.report_failed_connection) {
      crash_report::capture_message(crash_report::Level::Warning, "BLE connection failed: " + error);
    }
    co_return Result(make_unexpected("connection failed: " + error));
  }
  // The scan's result is returned beside the handle for callers that need more than the
  // connection; connect_sensor drops it.
  co_return Result(FoundPeripheral{std::move(*peripheral), std::move(*found)});
}

asio::awaitable<expected<ble::PeripheralHandle, std::string>> connect_sensor(const BleCommandSettings& settings,
                                                                             std::int64_t serial,
                                                                             const LinkTexts& texts, LinkPlan plan) {
  using Result = expected<ble::PeripheralHandle, std::string>;
  auto linked = co_await find_and_connect(settings, static_cast<std::uint32_t>(serial), texts, std::move(plan));
  if (!linked) co_return Result(make_unexpected(std::move(linked.error())));
  co_return Result(std::move(linked->peripheral));
}

asio::awaitable<expected<ble::PeripheralHandle, std::string>> connect_sensor(const BleCommandSettings& settings,
                                                                             std::int64_t serial,
                                                                             const LinkTexts& texts) {
  co_return co_await connect_sensor(settings, serial, texts, default_link_plan(settings));
}

// The order matters. The dialog and the authorization come before the lease, so the radio is not
// held while the user decides or the authorization is awaited. The remaining checks run under the
// lease, so they see the state left by whatever happened during those waits. A refusal at one step
// skips the ones after it.
asio::awaitable<expected<ble::RadioLease, std::string>> guarded_lease(const DesktopApp& app, const AccessToken& token,
                                                                      std::int64_t serial, Confirmation confirmation,
                                                                      std::function<Status()> under_lease) {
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
  // An empty function means the command has no check of its own, as with reset and calibration;
  // the erase passes its staged-upload check here.
  if (under_lease) {
    if (auto checked = under_lease(); !checked) co_return Result(make_unexpected(checked.error()));
  }
  if (auto persisted = require_history_persisted(app.state, serial); !persisted) {
    co_return Result(make_unexpected(persisted.error()));
  }
  co_return Result(std::move(*lease));
}

std::int64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A host clock set before 1970 gives a negative count, which is reported as 0.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// The session id is written only when one is given, so a plain verification has no such key. The
// timestamp is the host's time when this text is built, not a time reported by the sensor.
std::string live_reading_json(std::int64_t serial, const ble::LiveEnvironment& live,
                              std::optional<std::uint64_t> session_id) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (session_id) out["sessionId"] = *session_id;
  out["serialNumber"] = serial;
  out["batteryLevel"] = live.battery_level;
  out["airTemp"] = live.air_temp;
  out["humidity"] = live.humidity;
  out["vpd"] = live.vpd;
  out["calVwc"] = live.cal_vwc;
  out["calEc"] = live.cal_ec;
  out["soilTemp"] = live.soil_temp;
  out["soilVwc"] = live.soil_vwc;
  out["bulkEc"] = live.bulk_ec;
  out["rawVwc"] = live.raw_vwc;
  out["rawEc"] = live.raw_ec;
  out["co2"] = live.co2;
  out["timestamp"] = unix_millis_now();
  return out.dump();
}

}  // namespace vellmor::desktop
