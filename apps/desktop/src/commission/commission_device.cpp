/*
 * Commissions a sensor on the Edge Server's LoRaWAN network. It reads the factory DevEUI over
 * Bluetooth, registers it at the daemon with a freshly made key, and writes that same key to the
 * sensor if the daemon took it over or rotation was forced. Argument checks, consent, the daemon's
 * address, the radio lease and the history guard all come before the connection. Once connected,
 * every return must disconnect the peripheral first. The daemon's reply is parsed strictly, and
 * its texts are shortened before they appear in an error sentence.
 */
#include "commission_device.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/lora_config.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/crypto/random.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/json/utf8.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/proto/hex.hpp"

#include "../ble_commands/sensor_steps.hpp"
#include "../edge_sensor_link/confirmed_identity.hpp"
#include "../edge_sensor_link/link_values.hpp"
#include "daemon_reply.hpp"
#include "daemon_target.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
constexpr std::string_view target = "vellmor_desktop_lib::ble_commands";
constexpr std::string_view commission_route = "/api/v1/devices/commission";
// Counted in characters, not bytes, by shown_detail.
constexpr std::size_t detail_limit = 300;
constexpr std::uint8_t chirpstack_kind = static_cast<std::uint8_t>(ble::LoraNetworkKind::Chirpstack);
constexpr std::uint8_t first_sub_band = 1;

// Outside the coroutines: g++ 12 cannot keep a field list's initializer list in a coroutine frame.
void log_serial(std::string_view message, std::int64_t serial) { log::info(target, message, {{"serial", serial}}); }
void log_identity(std::int64_t serial, const std::string& dev_eui) {
  log::info(target, "commission_device: read factory DevEUI", {{"serial", serial}, {"factory_dev_eui", dev_eui}});
}

// Secrets of one run, wiped whatever path the run takes.
struct RunSecrets {
  ble::AppKey key{};
  std::string key_hex;
  std::string body;
  std::string authorization;
  ~RunSecrets() {
    crypto::secure_wipe(key);
    crypto::secure_wipe(key_hex);
    crypto::secure_wipe(body);
    crypto::secure_wipe(authorization);
  }
};

// The returned text holds the key and the token in clear, so the caller has to wipe it; the run
// keeps it in RunSecrets for that.
std::string request_body(std::int64_t serial, const std::string& dev_eui, const std::string& key_hex,
                         const std::string& device_name, bool force_rotate, const std::string& link_token) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["serial_number"] = serial;
  body["dev_eui"] = dev_eui;
  body["app_key"] = key_hex;
  body["name"] = device_name;
  body["force_rotate"] = force_rotate;
  if (link_token.empty()) {
    body["link_access_token"] = nullptr;
  } else {
    body["link_access_token"] = link_token;
  }
  std::string text = body.dump();
  // The JSON tree has its own copies of the key and the token. They are wiped only after the dump,
  // which would otherwise write out the zeroed text.
  crypto::secure_wipe(body["app_key"].get_ref<std::string&>());
  // An empty token was stored as null, and get_ref to a string would throw on that.
  if (!link_token.empty()) crypto::secure_wipe(body["link_access_token"].get_ref<std::string&>());
  return text;
}

// `keys_written` tells what this run did to the sensor; the other values repeat the daemon's
// reply. A missing linked user is written as null, so the key is present either way.
std::string commission_result(const DaemonCommissionBody& reply, bool keys_written) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["serialNumber"] = reply.serial_number;
  out["devEui"] = reply.dev_eui;
  out["applicationId"] = reply.application_id;
  out["deviceProfileId"] = reply.device_profile_id;
  out["chirpstackProvisioned"] = reply.chirpstack_provisioned;
  out["deviceKeysWritten"] = keys_written;
  out["keysAlreadyPresent"] = reply.keys_already_present;
  out["joinEui"] = reply.join_eui;
  if (reply.linked_user_id) {
    out["linkedUserId"] = *reply.linked_user_id;
  } else {
    out["linkedUserId"] = nullptr;
  }
  return out.dump();
}

// `forceRotate`: a boolean, or null or absent for false.
expected<bool, std::string> force_rotate_argument(const CommandCall& call, const ArgumentReader& args) {
  constexpr std::string_view key = "forceRotate";
  if (!call.args.is_object()) return false;
  const auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return false;
  // No conversion takes place: the text "true" or the number 1 is refused.
  if (!it->is_boolean()) return make_unexpected(args.refusal(key, invalid_type_text(*it, "a boolean")));
  return it->get<bool>();
}

// `accessToken` trimmed, or empty when absent or blank; the call's copy is wiped.
Status take_link_token(CommandCall& call, const ArgumentReader& args, AccessToken& token) {
  auto given = args.optional_text("accessToken");
  if (!given) return make_unexpected(std::move(given.error()));
  if (*given) {
    // The trimmed copy is made before the wipe below clears its source. A token of blanks only
    // becomes empty and counts as none given.
    token.text = std::string(json::trim_unicode_white_space(**given));
    crypto::secure_wipe(**given);
  }
  if (call.args.is_object()) {
    // The argument reader returned a copy, so the original in the call's arguments needs a wipe of
    // its own.
    if (auto it = call.args.find("accessToken"); it != call.args.end() && it->is_string()) {
      crypto::secure_wipe(it->get_ref<std::string&>());
    }
  }
  return {};
}

asio::awaitable<CommandAnswer> commission_device(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto serial = args.integer("serialNumber");
  if (!serial) co_return fail(serial.error());
  auto name = args.optional_text("name");
  if (!name) co_return fail(name.error());
  AccessToken link_token;
  // Taken ahead of the checks below, so that their refusals return with the call's copy already
  // wiped.
  if (auto taken = take_link_token(call, args, link_token); !taken) co_return fail(taken.error());
  auto force_rotate = force_rotate_argument(call, args);
  if (!force_rotate) co_return fail(force_rotate.error());
  if (*serial < 1) co_return fail("serial_number must be greater than 0");

  const auto hex = serial_hex(*serial);
  // This name appears in the dialog only; the request registers the sensor as "vm-" plus the hex
  // serial. A name of blanks trims to empty and falls back to "Vellmor-" plus the hex serial.
  std::string display_name = *name ? std::string(json::trim_unicode_white_space(**name)) : std::string();
  if (display_name.empty()) display_name = "Vellmor-" + hex;
  const bool has_link_token = !link_token.text.empty();

  // A sensor link of this serial that the user confirmed moments ago stands for the dialog.
  if (!take_confirmed_identity(*serial)) {
    std::string title = has_link_token ? "Link sensor to this Edge Server?" : "Commission sensor on Edge LoRaWAN?";
    std::string button = has_link_token ? "Link sensor" : "Commission sensor";
    std::string message = fmt::format(
        "Desktop will read the factory DevEUI from {}, register it on the Edge Server's LoRaWAN network, and write "
        "new network keys to the sensor over Bluetooth. The sensor leaves any other network it was on. Continue?",
        display_name);
    auto confirmed = co_await confirm_in_native_dialog(app.shell, std::move(title), std::move(message), std::move(button));
    if (!confirmed) co_return fail(confirmed.error());
  }

  // Resolved before the lease and the search, so a missing daemon target ends the run without
  // using the radio.
  auto daemon = resolve_daemon_api_target();
  if (!daemon) co_return fail(daemon.error());

  const auto& timings = app.settings.commission;
  auto client = daemon_client(timings.connect_timeout, timings.request_timeout);
  if (!client) co_return fail("Cannot initialize commission client: " + client.error().to_string());

  const auto& ble_settings = app.settings.ble;
  // Kept over the HTTP request too, because the sensor stays connected while the daemon answers
  // and may be written to afterwards.
  auto lease = co_await ble::acquire_radio_lease(ble_settings.lease_wait, app.state.foreground_lock,
                                                 ble_settings.lock_path);
  if (!lease) co_return fail(lease.error());
  // Asked once the lease is held, so the wait for the lease cannot make the answer out of date.
  if (auto persisted = require_history_persisted(app.state, *serial); !persisted) co_return fail(persisted.error());
  log_serial("commission_device: scanning for sensor", *serial);
  const LinkTexts texts{hex + " not found for commission: ", hex + " resolve error: "};
  // Three scan windows and three connection attempts. The remaining fields keep their defaults, so
  // a failed connection is also reported and the search adds no log lines of its own.
  const LinkPlan plan{timings.scan_window, 3, 3};
  auto peripheral = co_await connect_sensor(ble_settings, *serial, texts, plan);
  // A plain return is enough here, as connect_sensor has already disconnected after a failed
  // connection. From the next line on, the disconnect is this function's duty.
  if (!peripheral) co_return fail(peripheral.error());

  log_serial("commission_device: waiting for LIVE", *serial);
  co_await pause(timings.live_wait);
  auto identity = co_await ble::read_factory_dev_eui(*peripheral, timings.identity_read);
  if (!identity) {
    co_await ble::disconnect_peripheral(*peripheral);
    co_return fail(fmt::format("Could not read factory DevEUI from the sensor: {}. Commission requires the physical "
                               "factory EUI — it will not invent one.",
                               identity.error().to_string()));
  }
  // An all-zero or all-0xFF DevEUI is a sensor that lost its identity: never registered.
  if (is_blank_eui(*identity)) {
    co_await ble::disconnect_peripheral(*peripheral);
    co_return fail("Could not read factory DevEUI from the sensor: it reported a blank identity");
  }
  const std::string factory_dev_eui = proto::hex_encode(*identity);
  log_identity(*serial, factory_dev_eui);

  RunSecrets secrets;
  // A failure here ends the run before anything is registered.
  if (!crypto::fill_random(secrets.key)) {
    co_await ble::disconnect_peripheral(*peripheral);
    co_return fail("Cannot generate an application key: the system's random source failed");
  }
  secrets.key_hex = proto::hex_encode(secrets.key);
  // The body carries the hex form of `secrets.key`, the same key that is written to the sensor
  // below, so the two sides match.
  secrets.body = request_body(*serial, factory_dev_eui, secrets.key_hex, "vm-" + hex, *force_rotate, link_token.text);
  secrets.authorization = "Bearer " + daemon->token;
  http::ClientRequest request;
  request.method = "POST";
  request.url = daemon->base_url + std::string(commission_route);
  request.headers.add("Authorization", secrets.authorization);
  request.headers.add("Content-Type", "application/json");
  request.body = secrets.body;
  auto response = co_await client->request(std::move(request));
  // An oversized answer is kept apart because the daemon was reached in that case, and the
  // sentence about an unreachable daemon would mislead.
  if (!response && response.error().kind != http::ClientError::Kind::TooLarge) {
    co_await ble::disconnect_peripheral(*peripheral);
    co_return fail(fmt::format("Cannot reach Edge daemon at {}. Is Edge Server running? ({})", shown_url(daemon->base_url),
                               response.error().to_string()));
  }
  if (!response) {
    // Only a 2xx body can outgrow the cap (longer error bodies are cut at it).
    co_await ble::disconnect_peripheral(*peripheral);
    co_return fail("Edge daemon returned an invalid commission response: " + response.error().to_string());
  }
  // 202 is the one status taken as success; even a 200 goes to the failure sentence.
  if (response->status != 202) {
    co_await ble::disconnect_peripheral(*peripheral);
    co_return fail(commission_failure_sentence(response->status, response->body, has_link_token));
  }
  auto reply = read_daemon_commission_body(response->body);
  if (!reply) {
    co_await ble::disconnect_peripheral(*peripheral);
    co_return fail("Edge daemon returned an invalid commission response: " + shown_detail(reply.error()));
  }
  std::string registered = reply->dev_eui;
  // Lower-cased to compare with the hex text made from the sensor's bytes, so a reply that spells
  // the DevEUI in capitals still matches.
  std::transform(registered.begin(), registered.end(), registered.begin(), json::ascii_lower);
  // Stops before the key write: a sensor given keys for an entry under another DevEUI could not
  // join with them.
  if (registered != factory_dev_eui) {
    co_await ble::disconnect_peripheral(*peripheral);
    co_return fail(fmt::format("ChirpStack registered DevEUI {} which does not match factory DevEUI {}",
                               shown_detail(reply->dev_eui), factory_dev_eui));
  }

  bool keys_written = false;
  // In the other case the daemon kept the keys it had. Writing the new one would then leave the
  // sensor and the network with different keys, so the new key is dropped.
  if (reply->keys_created || reply->keys_rotated || *force_rotate) {
    log::info(target, "commission_device: writing CHIRPSTACK_EXT profile over BLE");
    const auto join_eui = system_join_eui();
    auto written = co_await ble::write_lora_network_profile(*peripheral, chirpstack_kind, join_eui, secrets.key);
    // Attempted only if the profile write succeeded, so `written` holds the first error of the two
    // steps.
    if (written) written = co_await ble::write_lora_sub_band(*peripheral, first_sub_band);
    // Comes before the result is examined, so success and failure share one disconnect.
    co_await ble::disconnect_peripheral(*peripheral);
    if (!written) co_return fail("BLE LoRa profile write failed: " + written.error().to_string());
    // Reached only when both the profile and the sub-band were written.
    keys_written = true;
    log::info(target, "commission_device: sensor profile written");
  } else {
    co_await ble::disconnect_peripheral(*peripheral);
    log::info(target, "commission_device: ChirpStack keys already present; left sensor OTAA keys unchanged");
  }
  auto answer = commission_result(*reply, keys_written);
  // Given back once the sensor is disconnected and the answer is complete, since nothing after
  // this uses the radio.
  ble::release_radio_lease(std::move(*lease));
  co_return answer;
}

}  // namespace

// Fields are checked in a fixed order and the first failure ends the read, so the error concerns
// the first bad field. A half-filled result is not returned.
expected<DaemonCommissionBody, std::string> read_daemon_commission_body(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return make_unexpected(parsed.error().to_string());
  const auto& body = *parsed;
  if (!body.is_object()) return make_unexpected(invalid_type_text(body, "struct DaemonCommissionBody"));
  DaemonCommissionBody out;
  auto serial = reply_field(body, "serial_number", true);
  if (!serial) return make_unexpected(std::move(serial.error()));
  // The first dereference opens the expected, the second the pointer to the field. A required
  // field that is missing has already been returned as an error, so the pointer is set.
  const auto& number = **serial;
  if (!number.is_number_integer()) return make_unexpected(invalid_type_text(number, "u32"));
  // The range is tested in the type the parser stored, because a huge unsigned number read as
  // signed could turn negative. 4294967295 passes; 4294967296 and -1 are refused.
  const bool fits = number.is_number_unsigned()
                        ? number.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                        : number.get<std::int64_t>() >= 0 &&
                              number.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
  if (!fits) return make_unexpected(invalid_value_text(number, "u32"));
  // The cast loses nothing, as the value is now known to lie between 0 and 4294967295.
  out.serial_number = static_cast<std::uint32_t>(number.get<std::int64_t>());
  if (auto read = read_reply_text(body, "dev_eui", out.dev_eui); !read) return make_unexpected(std::move(read.error()));
  if (auto read = read_reply_text(body, "application_id", out.application_id); !read) {
    return make_unexpected(std::move(read.error()));
  }
  if (auto read = read_reply_text(body, "device_profile_id", out.device_profile_id); !read) {
    return make_unexpected(std::move(read.error()));
  }
  if (auto read = read_reply_flag(body, "chirpstack_provisioned", true, out.chirpstack_provisioned); !read) {
    return make_unexpected(std::move(read.error()));
  }
  if (auto read = read_reply_flag(body, "keys_created", false, out.keys_created); !read) {
    return make_unexpected(std::move(read.error()));
  }
  if (auto read = read_reply_flag(body, "keys_already_present", false, out.keys_already_present); !read) {
    return make_unexpected(std::move(read.error()));
  }
  if (auto read = read_reply_flag(body, "keys_rotated", false, out.keys_rotated); !read) {
    return make_unexpected(std::move(read.error()));
  }
  auto linked = reply_field(body, "linked_user_id", false);
  if (!linked) return make_unexpected(std::move(linked.error()));
  // A null pointer means the field is absent. Absent and JSON null both leave the user unset,
  // while any other value that is not a string is an error.
  if (*linked != nullptr && !(*linked)->is_null()) {
    if (!(*linked)->is_string()) return make_unexpected(invalid_type_text(**linked, "a string"));
    out.linked_user_id = (*linked)->get<std::string>();
  }
  if (auto read = read_reply_text(body, "join_eui", out.join_eui); !read) return make_unexpected(std::move(read.error()));
  return out;
}

// Prepares text from the daemon for a sentence: control characters are dropped, broken bytes
// replaced, and the result cut at the limit. An "a", a line feed and a "b" come out as "ab".
std::string shown_detail(std::string_view text) {
  std::string out;
  std::size_t characters = 0;
  // Only characters that reach the output count, so dropped ones use up none of the limit. The cut
  // falls between characters, not inside a UTF-8 sequence.
  for (std::size_t i = 0; i < text.size() && characters < detail_limit;) {
    const std::size_t length = json::utf8_sequence_length(text, i);
    if (length == 0) {
      // A broken sequence is shown as the replacement character.
      out += "\xEF\xBF\xBD";
      ++characters;
      // Moves on by one byte, so a valid sequence right after a broken byte is still read. Two
      // broken bytes in a row give two replacement characters.
      ++i;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    // Covers line feed and tab as well as DEL, which keeps the detail on one line.
    const bool c0 = length == 1 && (lead < 0x20 || lead == 0x7F);
    // U+0080 to U+009F are encoded as C2 80 to C2 9F. C2 A0, the no-break space, is the first one
    // kept.
    const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (!c0 && !c1) {
      out.append(text.substr(i, length));
      ++characters;
    }
    // Also steps over a dropped control character; without this the loop would not end.
    i += length;
  }
  return out;
}

std::string commission_failure_sentence(unsigned status, std::string_view body, bool link_token_sent) {
  // The detail is the reply's error member if there is one, else the whole body, else a text made
  // from the status. It is cleaned and cut after that choice, so all three sources are treated
  // alike.
  std::string detail = reply_error_member(body).value_or(std::string(body));
  if (detail.empty()) detail = "Edge commission failed with HTTP " + status_with_reason(status);
  detail = shown_detail(detail);
  switch (status) {
    case 401:
      // A 401 has two readings: with a link token sent it is put down to the user's session,
      // without one to the daemon's API token. The second sentence leaves the detail out.
      if (link_token_sent) return "Edge Server did not accept your session: " + detail;
      return "Edge daemon rejected the API token. Restart Edge Server so it can rotate an insecure api.token, or set "
             "VELLMOR_DAEMON_API_TOKEN.";
    case 409:
      return "Sensor is linked to another account: " + detail;
    case 503:
      return "Edge ChirpStack is not ready for commissioning: " + detail +
             ". Open Edge Server setup → ChirpStack, create an API key, then try again.";
    default:
      return "Edge commission failed: " + detail;
  }
}

namespace {

constexpr std::array commission_entries = {
    task_command("commission_device", commission_device),
};

}  // namespace

std::span<const CommandEntry> commission_commands() { return commission_entries; }

}  // namespace vellmor::desktop
