/*
 * Writes LoRaWAN settings to a sensor over Bluetooth: one command sends the join credentials, the
 * other the network and the uplink interval, followed by a restart. Both check their arguments
 * before asking for the guarded lease, so a bad value never reaches the radio. They then connect,
 * send one frame at a time with a pause between frames, and stop at the first write that fails.
 * The failure is kept as text until the sensor is disconnected, and only then becomes the
 * command's answer.
 */
#include "lora_commands.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/ble/lora_config.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/proto/hex.hpp"

#include "../edge_sensor_link/link_values.hpp"
#include "sensor_steps.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;

constexpr std::string_view target = "vellmor_desktop_lib::ble_commands";
// Minutes, both ends included. The refusal sentence in ble_configure_lora spells out the same two
// numbers, so they change together.
constexpr std::uint8_t shortest_interval = 1;
constexpr std::uint8_t longest_interval = 180;

// Read as the argument reader reads its integers: a JSON integer from 0 to 255.
expected<std::uint8_t, std::string> u8_argument(const CommandCall& call, std::string_view key) {
  ArgumentReader args(call);
  auto value = args.value(key);
  if (!value) return make_unexpected(std::move(value.error()));
  // True for signed and unsigned JSON integers alike, while 5.0 is a float and falls through to
  // the type refusal.
  if (value->is_number_integer()) {
    // Each kind is compared in its own type, so -1 is seen as negative and not as a huge unsigned
    // number. 255 passes; 256 and -1 are refused as values.
    const bool fits = value->is_number_unsigned() ? value->get<std::uint64_t>() <= 255
                                                  : value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= 255;
    if (!fits) return make_unexpected(args.refusal(key, invalid_value_text(*value, "u8")));
    return static_cast<std::uint8_t>(value->get<std::uint64_t>());
  }
  return make_unexpected(args.refusal(key, invalid_type_text(*value, "u8")));
}

// Trimmed and upper-cased, so that " other " names OTHER.
std::optional<ble::LoraNetworkKind> network_kind_of(std::string_view text) {
  std::string name(json::trim_unicode_white_space(text));
  for (auto& c : name) {
    // Only ASCII letters change, whatever the locale: 'o' is 111, and 111 - 97 + 65 gives 79,
    // which is 'O'. Other bytes stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return ble::lora_network_kind_from_name(name);
}

// Two digits for each byte and no separator, so the bytes 0x0A and 0xF1 give "0AF1".
std::string upper_hex(const ble::Eui& eui) { return fmt::format("{:02X}", fmt::join(eui, "")); }

void log_network(std::uint8_t kind) { log::debug(target, "set LoRa network", {{"network", kind}}); }

std::string credentials_answer(std::int64_t serial, const std::string& app_eui) {
  // The ordered JSON type keeps the keys in the order written here; the plain one would sort them.
  return nlohmann::ordered_json{{"serialNumber", serial}, {"appEui", app_eui}, {"success", true}}.dump();
}

std::string network_answer(std::int64_t serial, ble::LoraNetworkKind kind, std::uint8_t minutes) {
  // The network is named from the parsed kind, not from the caller's text, so spaces or lower case
  // in the request do not come back in the answer.
  return nlohmann::ordered_json{{"serialNumber", serial},
                                {"network", ble::lora_network_kind_name(kind)},
                                {"intervalMinutes", minutes},
                                {"success", true}}
      .dump();
}

// Adapter, search, resolution, connection, then the live read that shows the sensor is in live
// mode; nothing is written to a sensor that is not.
asio::awaitable<expected<ble::PeripheralHandle, std::string>> connect_live_sensor(const DesktopApp& app,
                                                                                  std::int64_t serial) {
  auto peripheral = co_await connect_sensor(app.settings.ble, serial, maintenance_texts(serial));
  if (!peripheral) co_return peripheral;
  // Only the success of this read counts; its bytes are not used.
  auto live = co_await ble::read_characteristic(*peripheral, ble::sensor::service, ble::sensor::live_environment);
  if (!live) {
    // Both commands return at once when this function fails, without disconnecting, so the
    // connection has to be closed here. On success that duty passes to the caller.
    co_await ble::disconnect_peripheral(*peripheral);
    co_return expected<ble::PeripheralHandle, std::string>(
        make_unexpected("sensor did not enter live mode: " + live.error().to_string()));
  }
  co_return peripheral;
}

asio::awaitable<CommandAnswer> ble_set_lora_credentials(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto serial = args.integer("serialNumber");
  if (!serial) co_return fail(serial.error());
  auto app_eui_text = args.text("appEui");
  if (!app_eui_text) co_return fail(app_eui_text.error());
  WipedText key_text;
  // Both secrets are taken before the AppEUI is parsed, so a malformed AppEUI is reported only
  // after they have been taken from the call.
  if (auto taken = take_secret_text(call, "appKey", key_text); !taken) co_return fail(taken.error());
  AccessToken token;
  if (auto taken = take_access_token(call, token); !taken) co_return fail(taken.error());

  auto app_eui = parse_eui_hex("AppEUI", *app_eui_text);
  if (!app_eui) co_return fail(app_eui.error());
  WipedKey key;
  if (auto taken = take_app_key(key_text, key); !taken) co_return fail(taken.error());
  // A zero key is what a form left empty gives: never a key anyone chose.
  if (is_zero_key(key.key)) co_return fail(std::string("AppKey must not be all zeros"));

  const auto hex = serial_hex(*serial);
  // Built from the parsed bytes, so the confirmation and the answer show the value that is
  // written, not the text as it was typed.
  const auto app_eui_hex = upper_hex(*app_eui);
  Confirmation confirmation{std::string("Write Vellmor sensor LoRaWAN credentials?"),
                            fmt::format("Write AppEUI {} and a new AppKey to sensor {}? The sensor rejoins the network "
                                        "with the new credentials.",
                                        app_eui_hex, hex),
                            std::string("Write credentials")};
  // Asked for only once all values have passed their checks. The lease is a local: the failing
  // returns below drop it, and the successful path releases it by hand.
  auto lease = co_await guarded_lease(app, token, *serial, std::move(confirmation));
  if (!lease) co_return fail(lease.error());
  auto peripheral = co_await connect_live_sensor(app, *serial);
  if (!peripheral) co_return fail(peripheral.error());

  log::debug(target, "set LoRa AppEUI");
  auto written = co_await ble::write_lora_frame(*peripheral, ble::lora_app_eui_frame(*app_eui));
  // Empty means that both writes succeeded. Returning straight from a failed write would skip the
  // disconnection below.
  std::string failure;
  if (!written) {
    failure = "LoRaWAN AppEUI write failed: " + written.error().to_string();
  } else {
    co_await pause(app.settings.lora.frame_pause);
    log::debug(target, "set LoRa AppKey");
    auto frame = ble::lora_app_key_frame(key.key);
    // The frame now carries the key, so this copy is no longer needed. The frame itself can be
    // wiped only after the write has finished with it, and that happens before the result is
    // looked at, so a failed write wipes it too.
    crypto::secure_wipe(key.key);
    written = co_await ble::write_lora_frame(*peripheral, frame);
    crypto::secure_wipe(frame);
    if (!written) failure = "LoRaWAN AppKey write failed: " + written.error().to_string();
  }
  co_await ble::disconnect_peripheral(*peripheral);
  if (!failure.empty()) co_return fail(std::move(failure));
  log::info(target, fmt::format("ble_set_lora_credentials: wrote OTAA credentials to {}", hex));
  ble::release_radio_lease(std::move(*lease));
  co_return credentials_answer(*serial, app_eui_hex);
}

asio::awaitable<CommandAnswer> ble_configure_lora(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto serial = args.integer("serialNumber");
  if (!serial) co_return fail(serial.error());
  auto network = args.text("network");
  if (!network) co_return fail(network.error());
  auto minutes = u8_argument(call, "intervalMinutes");
  if (!minutes) co_return fail(minutes.error());
  AccessToken token;
  if (auto taken = take_access_token(call, token); !taken) co_return fail(taken.error());

  const auto kind = network_kind_of(*network);
  if (!kind) co_return fail(std::string("unsupported LoRaWAN network"));
  // The argument reader lets 0 to 255 through, so 0 and 200 get this sentence, while 300 has
  // already been refused there.
  if (*minutes < shortest_interval || *minutes > longest_interval) {
    co_return fail(std::string("LoRaWAN interval must be between 1 and 180 minutes"));
  }
  const auto name = ble::lora_network_kind_name(*kind);
  Confirmation confirmation{std::string("Update Vellmor sensor LoRaWAN?"),
                            fmt::format("Set sensor {} to {} with a {}-minute uplink interval? The sensor will restart "
                                        "to apply the network.",
                                        serial_hex(*serial), name, *minutes),
                            std::string("Update LoRaWAN")};
  auto lease = co_await guarded_lease(app, token, *serial, std::move(confirmation));
  if (!lease) co_return fail(lease.error());
  auto peripheral = co_await connect_live_sensor(app, *serial);
  if (!peripheral) co_return fail(peripheral.error());

  // The enumerator's number is what goes into the frame, so renumbering the enum would change what
  // the sensor receives.
  const auto kind_byte = static_cast<std::uint8_t>(*kind);
  log_network(kind_byte);
  std::string failure;
  if (auto written = co_await ble::write_lora_frame(*peripheral, ble::lora_network_frame(kind_byte)); !written) {
    failure = "LoRaWAN network write failed: " + written.error().to_string();
  }
  // Each later frame goes out only if the ones before it were written. When the interval write
  // fails, the network frame has already been sent but no restart follows.
  if (failure.empty()) {
    co_await pause(app.settings.lora.frame_pause);
    if (auto written = co_await ble::write_lora_frame(*peripheral, ble::uplink_interval_frame(*minutes)); !written) {
      failure = "LoRaWAN interval write failed: " + written.error().to_string();
    }
  }
  if (failure.empty()) {
    co_await pause(app.settings.lora.frame_pause);
    // Sent last, since the restart is what applies the network, as the confirmation tells the
    // user.
    if (auto written = co_await ble::write_lora_frame(*peripheral, ble::sensor_restart_frame()); !written) {
      failure = "sensor restart failed: " + written.error().to_string();
    }
  }
  // Reached on success and failure alike, and before the lease is released, so the link is not
  // left open when the radio is given up.
  co_await ble::disconnect_peripheral(*peripheral);
  if (!failure.empty()) co_return fail(std::move(failure));
  ble::release_radio_lease(std::move(*lease));
  co_return network_answer(*serial, *kind, *minutes);
}

}  // namespace

namespace {

constexpr std::array lora_entries = {
    task_command("ble_set_lora_credentials", ble_set_lora_credentials),
    task_command("ble_configure_lora", ble_configure_lora),
};

}  // namespace

// The span points into an array with static storage, so it stays valid for the whole run of the
// program.
std::span<const CommandEntry> lora_commands() { return lora_entries; }

}  // namespace vellmor::desktop
