#pragma once

// The steps the sensor commands share: the answer helpers, the access token, the native
// confirmation, the maintenance authorization, the history guard, and the adapter-search-
// resolve-connect sequence with its sentences.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/advertisement.hpp"
#include "vellmor/ble/central.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/ble/sensor_frames.hpp"
#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

using Status = expected<void, std::string>;

inline CommandAnswer fail(std::string text) { return make_unexpected(std::move(text)); }

// Dialogs and sentences name a sensor by the low 32 bits of its serial.
std::string serial_hex(std::int64_t serial);

boost::asio::awaitable<void> pause(std::chrono::milliseconds length);

// Text that is zeroed when it goes: a call's access token, a key as it was typed.
struct WipedText {
  std::string text;
  WipedText() = default;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText();
};
using AccessToken = WipedText;

// Reads the text argument `key` and wipes it in the call's arguments, leaving only `out`.
Status take_secret_text(CommandCall& call, std::string_view key, WipedText& out);
// take_secret_text of `accessToken`.
Status take_access_token(CommandCall& call, AccessToken& token);

// "operation cancelled in the native confirmation dialog" when declined, "native confirmation
// dialog failed" when it could not be shown.
boost::asio::awaitable<Status> confirm_in_native_dialog(Shell& shell, std::string title, std::string message,
                                                        std::string confirm_label);

// The signed-in user's maintenance authorization for this serial (Edge gateway or cloud).
boost::asio::awaitable<Status> authorize(const DesktopApp& app, const AccessToken& token, std::int64_t serial);

// Refuses while the serial's synced readings are not yet persisted.
Status require_history_persisted(const ServiceState& state, std::int64_t serial);

// How the search and the resolution are named in the sentences of a command.
struct LinkTexts {
  std::string not_found;  // "{} not found: " and the like, before the BLE error
  std::string resolve;
  std::string not_found_hint{};  // after the BLE error of a failed search
};
// "{serial} not found: ", "{serial} resolve error: ".
LinkTexts maintenance_texts(std::int64_t serial);

// How one command searches and connects: scan window length, windows, connection attempts.
struct LinkPlan {
  std::chrono::nanoseconds scan_window;
  std::uint32_t scan_attempts = 3;
  std::uint32_t connect_attempts = 3;
  // A failed connection is also sent to the crash-report client as "BLE connection failed: {}".
  bool report_failed_connection = true;
  // INFO lines under `log_target` before the search and before the connection, when not empty.
  std::string_view log_target{};
  std::string scanning_log{};
  std::string connecting_log{};
};
LinkPlan default_link_plan(const BleCommandSettings& settings);

// The connected peripheral and what the search saw it advertise.
struct FoundPeripheral {
  ble::PeripheralHandle peripheral;
  ble::DiscoveredDevice device;
};

// Adapter (the opener's own sentence, else "BLE adapter error: "), search (`texts.not_found`),
// resolution (`texts.resolve`) and connection ("connection failed: "). After a failed
// connection the peripheral is already disconnected; after success the caller disconnects.
boost::asio::awaitable<expected<FoundPeripheral, std::string>> find_and_connect(const BleCommandSettings& settings,
                                                                               std::uint32_t serial,
                                                                               const LinkTexts& texts, LinkPlan plan);

// Adapter, search, resolution and connection. After a failed connection the peripheral is
// already disconnected and the crash-report warning sent; after success the caller disconnects.
boost::asio::awaitable<expected<ble::PeripheralHandle, std::string>> connect_sensor(const BleCommandSettings& settings,
                                                                                    std::int64_t serial,
                                                                                    const LinkTexts& texts,
                                                                                    LinkPlan plan);
boost::asio::awaitable<expected<ble::PeripheralHandle, std::string>> connect_sensor(const BleCommandSettings& settings,
                                                                                    std::int64_t serial,
                                                                                    const LinkTexts& texts);

struct Confirmation {
  std::string title;
  std::string message;
  std::string confirm_label;
};

// The guards of a sensor maintenance command after its own checks, in order: the confirmation,
// the authorization, the radio lease, `under_lease` (if any), then the history guard.
boost::asio::awaitable<expected<ble::RadioLease, std::string>> guarded_lease(const DesktopApp& app,
                                                                             const AccessToken& token,
                                                                             std::int64_t serial,
                                                                             Confirmation confirmation,
                                                                             std::function<Status()> under_lease = {});

std::int64_t unix_millis_now();

// One live reading as the page gets it: serialNumber, the measurements and timestamp (Unix ms),
// with sessionId first when given.
std::string live_reading_json(std::int64_t serial, const ble::LiveEnvironment& live,
                              std::optional<std::uint64_t> session_id = std::nullopt);

}  // namespace vellmor::desktop
