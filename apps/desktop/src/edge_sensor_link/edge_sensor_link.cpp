/*
 * Links a sensor to the Edge Server in two commands. The first asks the person, reads the sensor's
 * factory DevEUI over BLE and records it as confirmed. The second takes that record, checks it
 * against the identity the Edge Server registered and writes the network settings. The record is
 * good for one take, so the commands must run in this order, and a write that fails after taking
 * it needs a new read. Both take the radio lease before connecting and disconnect before reporting
 * how the read or write went.
 */
#include "edge_sensor_link.hpp"

#include <array>
#include <chrono>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/ble/lora_config.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/proto/hex.hpp"

#include "../ble_commands/sensor_steps.hpp"
#include "confirmed_identity.hpp"
#include "link_values.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view target = "vellmor_desktop_lib::ble_commands";
// The Edge Server's own network server, on its first sub-band.
constexpr auto link_network_kind = static_cast<std::uint8_t>(ble::LoraNetworkKind::Chirpstack);
constexpr std::uint8_t link_sub_band = 1;

// Outside the coroutines: g++ 12 cannot keep a field list's initializer list in a coroutine frame.
void log_serial(log::Level level, std::string_view message, std::uint32_t serial) {
  log::log(level, target, message, {{"serial", serial}});
}

std::string identity_answer(std::uint32_t serial, const ble::Eui& dev_eui) {
  return nlohmann::ordered_json{{"serialNumber", serial}, {"devEui", proto::hex_encode(dev_eui)}}.dump();
}

// networkWritten is a constant because this answer is built only after both writes have succeeded.
std::string network_answer(std::uint32_t serial, const ble::Eui& dev_eui) {
  return nlohmann::ordered_json{{"serialNumber", serial}, {"devEui", proto::hex_encode(dev_eui)}, {"networkWritten", true}}
      .dump();
}

// The radio, then the history guard: the link asks for no maintenance authorization.
asio::awaitable<expected<ble::RadioLease, std::string>> link_lease(const DesktopApp& app, std::uint32_t serial) {
  using Result = expected<ble::RadioLease, std::string>;
  const auto& settings = app.settings.ble;
  auto lease = co_await ble::acquire_radio_lease(settings.lease_wait, app.state.foreground_lock, settings.lock_path);
  if (!lease) co_return Result(make_unexpected(lease.error()));
  // Checked after the wait for the radio, so it reflects the history as it stands when the link is
  // about to start. On a refusal the caller gets no lease.
  if (auto persisted = require_history_persisted(app.state, serial); !persisted) {
    co_return Result(make_unexpected(persisted.error()));
  }
  co_return Result(std::move(*lease));
}

asio::awaitable<CommandAnswer> edge_sensor_read_identity(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto argument = args.integer("serialNumber");
  if (!argument) co_return fail(argument.error());
  auto serial = validate_sensor_serial(*argument);
  if (!serial) co_return fail(serial.error());
  // Asked before the lease is requested, so the radio is not held while the person decides.
  auto confirmed = co_await confirm_in_native_dialog(
      app.shell, std::string("Link sensor to this Edge Server?"),
      fmt::format("Vellmor-{} will join this Edge Server. The sensor leaves any other network it was on. Continue?",
                  serial_hex(*serial)),
      std::string("Link sensor"));
  if (!confirmed) co_return fail(confirmed.error());
  const auto& settings = app.settings;
  auto lease = co_await link_lease(app, *serial);
  if (!lease) co_return fail(lease.error());
  log_serial(log::Level::Info, "edge sensor link: reading identity", *serial);
  auto peripheral = co_await connect_sensor_for_link(settings, *serial);
  if (!peripheral) co_return fail(peripheral.error());

  // A sensor just woken may miss the first requests: tried again until the window closes.
  const auto deadline = Clock::now() + settings.lora.identity_window;
  auto identity = co_await ble::read_factory_dev_eui(*peripheral, settings.lora.identity);
  // The first read always happens; another follows only if the pause would end before the
  // deadline. With a 10 s window and a 2 s pause, a failure at 7.9 s is tried again and one at 8 s
  // is not. The deadline limits when a try may start, not how long it may run.
  while (!identity && Clock::now() + settings.lora.retry_pause < deadline) {
    co_await pause(settings.lora.retry_pause);
    identity = co_await ble::read_factory_dev_eui(*peripheral, settings.lora.identity);
  }
  // Comes before the result is examined, so a failed read also ends the connection.
  co_await ble::disconnect_peripheral(*peripheral);
  if (!identity) co_return fail("Could not read factory DevEUI from the sensor: " + identity.error().to_string());
  // A blank identity counts as a failure and must not reach the record below, where the write
  // command would compare against it.
  if (is_blank_eui(*identity)) {
    co_return fail(std::string("Could not read factory DevEUI from the sensor: it reported a blank identity"));
  }
  // Starts the 300 s in which edge_sensor_write_network may take this identity, and replaces any
  // record left from another sensor.
  record_confirmed_identity(*serial, *identity);
  ble::release_radio_lease(std::move(*lease));
  co_return identity_answer(*serial, *identity);
}

asio::awaitable<CommandAnswer> edge_sensor_write_network(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto argument = args.integer("serialNumber");
  if (!argument) co_return fail(argument.error());
  auto dev_eui_text = args.text("devEui");
  if (!dev_eui_text) co_return fail(dev_eui_text.error());
  auto join_eui_text = args.text("joinEui");
  if (!join_eui_text) co_return fail(join_eui_text.error());
  WipedText key_text;
  if (auto taken = take_secret_text(call, "appKey", key_text); !taken) co_return fail(taken.error());
  auto serial = validate_sensor_serial(*argument);
  if (!serial) co_return fail(serial.error());

  // Which of them is wrong is not shown: the settings come from the Edge Server, not the user.
  WipedKey key;
  auto dev_eui = parse_eui_hex("DevEUI", *dev_eui_text);
  auto join_eui = parse_eui_hex("JoinEUI", *join_eui_text);
  // All three values are parsed before any is judged, so one message covers every case.
  const bool key_read = take_app_key(key_text, key).has_value();
  // The order matters: `dev_eui` is dereferenced only after it is known to have parsed. The blank
  // test applies to the DevEUI alone.
  if (!dev_eui || !join_eui || !key_read || is_blank_eui(*dev_eui) || is_zero_key(key.key)) {
    co_return fail(std::string("The Edge Server returned network settings this app cannot use"));
  }
  // Taking the record spends it, so this waits until the settings have proved usable. From here
  // on, any failure, including a busy radio, means starting again with the identity read.
  const auto confirmed = take_confirmed_identity(*serial);
  if (!confirmed) co_return fail(std::string("Sensor link was not confirmed. Start the link again."));
  // Both sides must name the same device: the DevEUI read from the sensor and the one the Edge
  // Server sent back.
  if (*confirmed != *dev_eui) {
    co_return fail(std::string("The Edge Server registered a different sensor identity. Start the link again."));
  }

  const auto& settings = app.settings;
  // No second dialog is needed, since the record just taken stands for the person's consent.
  auto lease = co_await link_lease(app, *serial);
  if (!lease) co_return fail(lease.error());
  log_serial(log::Level::Info, "edge sensor link: writing network settings", *serial);
  auto peripheral = co_await connect_sensor_for_link(settings, *serial);
  if (!peripheral) co_return fail(peripheral.error());

  const auto deadline = Clock::now() + settings.lora.profile_window;
  auto written = co_await ble::write_lora_network_profile(*peripheral, link_network_kind, *join_eui, key.key);
  // Same retry rule as the identity read, with profile_window as the limit. Each try writes the
  // whole profile again.
  while (!written && Clock::now() + settings.lora.retry_pause < deadline) {
    co_await pause(settings.lora.retry_pause);
    written = co_await ble::write_lora_network_profile(*peripheral, link_network_kind, *join_eui, key.key);
  }
  // The last use of the key is behind us, so it is wiped before the pauses and the second write
  // rather than at the end.
  crypto::secure_wipe(key.key);
  // The sub-band is written only after the profile was accepted, because the reboot it causes
  // would cut off anything still to be sent. `written` is reused, so the one check after the
  // disconnect covers both writes.
  if (written) {
    co_await pause(settings.lora.frame_pause);
    // The sensor reboots to rejoin after this one: never repeated.
    written = co_await ble::write_lora_sub_band(*peripheral, link_sub_band);
    if (written) co_await pause(settings.lora.frame_pause);
  }
  co_await ble::disconnect_peripheral(*peripheral);
  if (!written) co_return fail("Sensor network write failed: " + written.error().to_string());
  log_serial(log::Level::Info, "edge sensor link: network settings written", *serial);
  ble::release_radio_lease(std::move(*lease));
  co_return network_answer(*serial, *dev_eui);
}

}  // namespace

// Used by both commands, after link_lease has given them the radio. Returns a connected peripheral
// that the caller must disconnect.
asio::awaitable<expected<ble::PeripheralHandle, std::string>> connect_sensor_for_link(const DesktopSettings& settings,
                                                                                      std::uint32_t serial) {
  const auto hex = serial_hex(serial);
  const LinkTexts texts{hex + " not found for commission: ", hex + " resolve error: "};
  const LinkPlan plan{settings.lora.link_scan_window, settings.ble.scan_attempts, settings.ble.connect_attempts};
  auto peripheral = co_await connect_sensor(settings.ble, serial, texts, plan);
  if (!peripheral) co_return peripheral;
  // Only the sign of live mode matters, not the reading.
  auto live = co_await ble::read_characteristic(*peripheral, ble::sensor::service, ble::sensor::live_environment);
  // A failed live read does not fail the link: it is logged, and a fixed pause takes the place of
  // the sign. Only a failed connect is returned as an error.
  if (!live) {
    log_serial(log::Level::Warn,
               fmt::format("edge sensor link: live read failed ({}); waiting for LIVE instead", live.error().to_string()),
               serial);
    co_await pause(settings.lora.live_fallback);
  }
  co_return peripheral;
}

namespace {

constexpr std::array edge_sensor_link_entries = {
    task_command("edge_sensor_read_identity", edge_sensor_read_identity),
    task_command("edge_sensor_write_network", edge_sensor_write_network),
};

}  // namespace

// The span refers to the static array above, so callers may keep it.
std::span<const CommandEntry> edge_sensor_link_commands() { return edge_sensor_link_entries; }

}  // namespace vellmor::desktop
