/*
 * Gives a controller a fresh LoRaWAN key and follows it until it joins the network. After the
 * installer's consent, the daemon address, the HTTP client and the radio switch frames are
 * prepared before the BLE link is opened. On the link the controller's identity is verified, the
 * key is registered with the daemon, written to the controller in one checked transfer, and the
 * radio is switched over. The order decides what a failure leaves behind, and the error sentences
 * say which state was reached. The link is then dropped, and the join status is polled over HTTP
 * while the radio lease is still held.
 */
#include "controller_provision.hpp"

#include <array>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/controller_config_push.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/core/controller_identity.hpp"
#include "vellmor/core/join_eui.hpp"
#include "vellmor/crypto/random.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/edge_commission/controller_inventory.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/proto/crc32.hpp"
#include "vellmor/proto/hex.hpp"
#include "vellmor/protocol/bulk_transfer.hpp"
#include "vellmor/protocol/managed_command.hpp"

#include "../commission/commission_device.hpp"
#include "../commission/daemon_reply.hpp"
#include "../commission/daemon_target.hpp"
#include "controller_steps.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
using Frames = std::vector<std::vector<std::uint8_t>>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view target = "vellmor_desktop_lib::ble_commands";
// Lines about the key transfer itself go out under this second target, so they can be filtered
// apart from the command's own lines.
constexpr std::string_view transfer_target = "vellmor_core::ble::controller_provision";
constexpr std::string_view commission_route = "/api/v1/devices/commission";
// Ends in a slash because the DevEUI is appended directly as the last path segment.
constexpr std::string_view join_status_route = "/api/v1/devices/lora-join-status/";
constexpr std::string_view controller_profile = "Vellmor Kyz Controller (Class C)";
constexpr std::uint8_t lora_keys_opcode = 0x25;
// The 8-byte join EUI followed by the 16-byte application key.
constexpr std::size_t join_identity_size = 24;

// What the run keeps of the daemon's commission answer.
struct DaemonBody {
  std::string application_id;
  std::string device_profile_id;
  bool keys_rotated = false;
};

struct JoinStatusBody {
  bool joined = false;
  // Empty when the reply has no address or a null one. An empty string is kept as it came and
  // sorted out by poll_join.
  std::optional<std::string> dev_addr;
};

// What the radio part hands on to the join poll.
struct Registered {
  std::string dev_eui;
  DaemonBody body;
};

// What the poll loop ends with. The address is set only together with joined, and the message is
// filled in after the loop from both of them and the last failure.
struct JoinOutcome {
  bool joined = false;
  std::optional<std::string> dev_addr;
  std::string message;
};

// Secrets of one run, wiped whatever path it takes.
struct RunSecrets {
  ble::AppKey key{};
  std::string key_hex;
  // The whole registration request as text, which contains the key in hex and so needs wiping as
  // much as the key.
  std::string body;
  std::string authorization;
  Frames frames;
  RunSecrets() = default;
  // Copying is deleted, which also leaves the type without a move: a second object would hold
  // secrets of its own. The declared copy constructor suppresses the implicit default one, hence
  // the explicit default above.
  RunSecrets(const RunSecrets&) = delete;
  RunSecrets& operator=(const RunSecrets&) = delete;
  // As a local of provision_connected this runs at each co_return after its declaration, so the
  // error paths need no wiping code of their own. A new secret of the run belongs in this struct
  // and in this list.
  ~RunSecrets() {
    crypto::secure_wipe(key);
    crypto::secure_wipe(key_hex);
    crypto::secure_wipe(body);
    crypto::secure_wipe(authorization);
    for (auto& frame : frames) crypto::secure_wipe(frame);
  }
};

// Outside the coroutines: g++ 12 cannot keep a field list's initializer list in a coroutine frame.
void log_verified(std::int64_t serial, const std::string& dev_eui) {
  log::info(target, "provision_kyz_lora: verified controller identity + DevEUI",
            {{"serial", serial}, {"dev_eui", dev_eui}});
}
void log_failed(std::int64_t serial, const std::string& sentence) {
  log::warn(target, fmt::format("provision_kyz_lora failed for {}: {}", serial, sentence));
}
void log_persisted(const ble::TransferOutcome& outcome) {
  log::info(transfer_target, "controller persisted new LoRa join identity",
            {{"transfer_id", outcome.transfer_id}, {"passes", outcome.passes}});
}
void log_poll_failed(const std::string& dev_eui, const std::string& error) {
  log::warn(target, "lora-join-status poll failed", {{"dev_eui", dev_eui}, {"error", error}});
}
void log_joined_without_address(const std::string& dev_eui) {
  log::warn(target, "lora-join-status reported joined without a DevAddr", {{"dev_eui", dev_eui}});
}
void log_provisioned(std::int64_t serial, const std::string& dev_eui, bool joined) {
  log::info(target, "provision_kyz_lora: controller provisioned",
            {{"serial", serial}, {"dev_eui", dev_eui}, {"joined", joined}});
}

const char* plan_name(const ble::ResumePlan& plan) {
  return plan.kind == ble::ResumePlan::Kind::Full ? "Full" : "Resume";
}
const char* action_name(ble::RecoveryAction action) {
  switch (action) {
    case ble::RecoveryAction::ResumeNow: return "ResumeNow";
    case ble::RecoveryAction::Backoff: return "Backoff";
    case ble::RecoveryAction::Reconnect: return "Reconnect";
  }
  // Reached only by a value outside the three named actions; it keeps the function from ending
  // without a return.
  return "Backoff";
}

// One progress record as the debug line shows it.
std::string describe(const ble::TransferProgress& record) {
  namespace p = ble::progress;
  // The last branch takes whatever record type isn't named above it. A new record type therefore
  // needs its own branch: without one it fails to compile, or, if it has a transfer_id, is printed
  // as Committed. Doubled braces in the formats print as single ones.
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, p::PassStarted>) {
          return fmt::format("PassStarted {{ plan: {}, held_bytes: {}, frames: {}, pass: {}, max_passes: {}, "
                             "transfer_id: {} }}",
                             plan_name(r.plan), r.plan.held_bytes, r.frames, r.pass, r.max_passes, r.transfer_id);
        } else if constexpr (std::is_same_v<R, p::FrameSent>) {
          return fmt::format("FrameSent {{ index: {}, frames_total: {}, bytes: {}, delivered_bytes: {}, total_len: {} }}",
                             r.index, r.frames_total, r.bytes, r.delivered_bytes, r.total_len);
        } else if constexpr (std::is_same_v<R, p::WriteFailed>) {
          return fmt::format("WriteFailed {{ index: {}, frames_total: {}, reason: \"{}\", elapsed_ms: {}, "
                             "delivered_bytes: {}, total_len: {} }}",
                             r.index, r.frames_total, r.reason, r.elapsed_ms, r.delivered_bytes, r.total_len);
        } else if constexpr (std::is_same_v<R, p::DeviceDroppedTransfer>) {
          return fmt::format("DeviceDroppedTransfer {{ idle_ms: {}, delivered_bytes: {}, total_len: {} }}", r.idle_ms,
                             r.delivered_bytes, r.total_len);
        } else if constexpr (std::is_same_v<R, p::Recovering>) {
          return fmt::format("Recovering {{ action: {}, delay_ms: {}, remaining_passes: {} }}", action_name(r.action),
                             std::chrono::duration_cast<std::chrono::milliseconds>(r.delay).count(),
                             r.remaining_passes);
        } else {
          return fmt::format("Committed {{ transfer_id: {} }}", r.transfer_id);
        }
      },
      record);
}

// Handed to the transfer as its progress sink. The text has indexes, sizes, timings and failure
// reasons, but not the bytes of a frame, which would include the key.
void log_progress(const ble::TransferProgress& record) {
  log::debug(transfer_target, "lora_keys_set transfer", {{"event", describe(record)}});
}

// The nested lists become JSON objects because each inner element is a pair starting with a
// string; adding an element of another shape would turn that level into an array.
nlohmann::json radio_switch_command() {
  return {{"type", "radio_mode_set"}, {"payload", {{"owner", "lorawan"}, {"user_pinned", true}}}};
}

std::string commission_body(std::int64_t serial, const std::string& dev_eui, const std::string& key_hex,
                            const std::string& name) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["serial_number"] = serial;
  body["dev_eui"] = dev_eui;
  body["app_key"] = key_hex;
  body["name"] = name;
  // Set on every run, in line with the dialog's statement that provisioning again rotates the key.
  body["force_rotate"] = true;
  body["device_profile_name"] = controller_profile;
  std::string text = body.dump();
  // The JSON object has its own copy of the key, wiped here through a reference to the stored
  // string, after dump has used it. The returned text still contains the key, and wiping that is
  // up to the caller.
  crypto::secure_wipe(body["app_key"].get_ref<std::string&>());
  return text;
}

expected<DaemonBody, std::string> read_daemon_body(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return make_unexpected(parsed.error().to_string());
  // The type is checked before the members are looked up, so a reply such as an array gets a
  // sentence about its type. The first member that can't be read ends the reading.
  if (!parsed->is_object()) return make_unexpected(invalid_type_text(*parsed, "struct DaemonBody"));
  DaemonBody out;
  if (auto read = read_reply_text(*parsed, "application_id", out.application_id); !read) return make_unexpected(read.error());
  if (auto read = read_reply_text(*parsed, "device_profile_id", out.device_profile_id); !read) {
    return make_unexpected(read.error());
  }
  if (auto read = read_reply_flag(*parsed, "keys_rotated", false, out.keys_rotated); !read) {
    return make_unexpected(read.error());
  }
  return out;
}

expected<JoinStatusBody, std::string> read_join_status_body(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return make_unexpected(parsed.error().to_string());
  if (!parsed->is_object()) return make_unexpected(invalid_type_text(*parsed, "struct JoinStatusBody"));
  JoinStatusBody out;
  if (auto read = read_reply_flag(*parsed, "joined", true, out.joined); !read) return make_unexpected(read.error());
  auto address = reply_field(*parsed, "dev_addr", false);
  if (!address) return make_unexpected(address.error());
  // Three cases: a missing member comes as a null pointer and, like a JSON null, leaves the
  // address empty; a string is taken; another type is an error. The pointer test must stay first,
  // as the second one dereferences it.
  if (*address != nullptr && !(*address)->is_null()) {
    if (!(*address)->is_string()) return make_unexpected(invalid_type_text(**address, "a string"));
    out.dev_addr = (*address)->get<std::string>();
  }
  return out;
}

// The DevEUI checks before anything is registered; on success the serial as the request's name.
expected<std::string, std::string> check_dev_eui(std::int64_t serial, const std::string& dev_eui) {
  // Tested ahead of the block so that a missing factory identity gets its own advice. An empty
  // string would pass all_of and land here too.
  if (std::all_of(dev_eui.begin(), dev_eui.end(), [](char c) { return c == '0'; })) {
    return make_unexpected(std::string("Controller reports an all-zero DevEUI; its factory identity is missing. Re-run "
                                       "factory provisioning before LoRa provisioning."));
  }
  const std::string_view block = core::kMakerOui36;
  // The length test has to come first: this form of std::equal reads as many characters from the
  // DevEUI as the block has. An OUI-36 is 36 bits, that is nine of the sixteen hex digits, and
  // letter case is ignored.
  const bool in_block = dev_eui.size() >= block.size() &&
                        std::equal(block.begin(), block.end(), dev_eui.begin(), [](char a, char b) {
                          return json::ascii_lower(a) == json::ascii_lower(b);
                        });
  if (!in_block) {
    return make_unexpected(fmt::format(
        "Controller DevEUI {} is outside the Vellmor OUI-36 block ({}); refusing to provision a foreign identity",
        dev_eui, block));
  }
  // Last comes the match between serial and DevEUI; the device id it yields is registered as the
  // device's name.
  auto identity = edge::check_controller_identity(static_cast<std::uint64_t>(serial), dev_eui);
  if (!identity) return make_unexpected(identity.error().to_string());
  return identity->device_id;
}

std::string registration_failure(const http::ClientResponse& response) {
  // The daemon's own error text is preferred, and the HTTP status stands in when the body has
  // none.
  const auto reason = reply_error_member(response.body)
                          .value_or("Edge commission failed with HTTP " + status_with_reason(response.status));
  return "Edge ChirpStack registration failed: " + shown_detail(reason);
}

// For failures after the registration and before the key is confirmed on the controller, when the
// two sides hold different keys. Another run draws a new key and sends it to both, which brings
// them together again.
std::string key_write_failure(const std::string& error) {
  return fmt::format(
      "ChirpStack now holds a new key but the controller write failed: {}. Run Provision LoRa again to converge.", error);
}

// Differs from the sentence above because the keys already match at this point; only the radio
// mode is left to change.
std::string radio_switch_failure(const std::string& error) {
  return fmt::format("Keys are registered and persisted, but the LORAWAN radio-mode switch failed: {}. Switch the radio "
                     "manually (radio lorawan) or re-run provisioning.",
                     error);
}

// A join wins over earlier failures. The failure counts only if the last poll failed: after one
// failed poll and one good answer without a join, the text is the plain waiting one.
std::string join_message(const JoinOutcome& outcome, const std::optional<std::string>& last_failure) {
  if (outcome.joined) return outcome.dev_addr ? fmt::format("Joined (DevAddr {})", *outcome.dev_addr) : "Joined";
  if (last_failure) return fmt::format("Keys written, join status unavailable: {} — retry status", *last_failure);
  return "Keys written, waiting for join — retry status";
}

std::string provision_result(std::int64_t serial, const Registered& registered, const JoinOutcome& join) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["serialNumber"] = serial;
  out["devEui"] = registered.dev_eui;
  out["joinEui"] = core::kSystemJoinEui;
  out["applicationId"] = registered.body.application_id;
  out["deviceProfileId"] = registered.body.device_profile_id;
  out["keysRotated"] = registered.body.keys_rotated;
  out["joined"] = join.joined;
  if (join.dev_addr) {
    out["devAddr"] = *join.dev_addr;
  } else {
    // An explicit null keeps the member in the answer when there is no address.
    out["devAddr"] = nullptr;
  }
  out["joinMessage"] = join.message;
  // Success means the key is registered and written and the radio switched. The join may still be
  // pending, which joined and joinMessage tell.
  out["success"] = true;
  return out.dump();
}

// The identity reads, the registration, the key transfer and the radio switch on the connected,
// authorized controller; the first failure's sentence.
asio::awaitable<expected<Registered, std::string>> provision_connected(const DesktopApp& app,
                                                                       const ble::PeripheralHandle& peripheral,
                                                                       std::int64_t serial, http::HttpClient& client,
                                                                       const DaemonApiTarget& daemon,
                                                                       const Frames& radio_frames) {
  using Result = expected<Registered, std::string>;
  auto info = co_await ble::read_characteristic(peripheral, ble::controller::service, ble::controller::device_info);
  if (!info) co_return Result(make_unexpected("Controller Device Info read failed: " + info.error().to_string()));
  auto identity = core::parse_kyz_device_info(*info);
  if (!identity) co_return Result(make_unexpected(identity.error().to_string()));
  // Nothing has been registered or written yet, so a controller with another serial is turned away
  // without a trace on either side.
  if (auto verified = core::verify_controller_identity(*identity, serial, std::nullopt); !verified) {
    co_return Result(make_unexpected(verified.error().to_string()));
  }

  // The same characteristic is read again for the DevEUI, and this read has its own failure
  // sentence.
  auto again = co_await ble::read_characteristic(peripheral, ble::controller::service, ble::controller::device_info);
  if (!again) co_return Result(make_unexpected("Controller DevEUI read failed: " + again.error().to_string()));
  auto eui = read_controller_dev_eui(*again);
  if (!eui) {
    co_return Result(make_unexpected("Controller DevEUI read failed: " + ble::BleError::ble(eui.error()).to_string()));
  }
  Registered registered;
  // Encoding the parsed bytes again gives one plain spelling of the DevEUI, however the controller
  // wrote it. The registration, the poll URL and the answer all use this one.
  registered.dev_eui = proto::hex_encode(*eui);
  auto name = check_dev_eui(serial, registered.dev_eui);
  if (!name) co_return Result(make_unexpected(std::move(name.error())));
  log_verified(serial, registered.dev_eui);

  // Declared before the first secret exists, so each later exit wipes what has been filled in so
  // far.
  RunSecrets secrets;
  // Each run draws a new key; a failed draw ends the run before the daemon has heard of it.
  if (auto drawn = crypto::fill_random(secrets.key); !drawn) {
    co_return Result(make_unexpected("Cannot generate an application key: " + std::string(crypto::to_string(drawn.error()))));
  }
  secrets.key_hex = proto::hex_encode(secrets.key);
  secrets.body = commission_body(serial, registered.dev_eui, secrets.key_hex, *name);
  secrets.authorization = "Bearer " + daemon.token;
  http::ClientRequest request;
  request.method = "POST";
  request.url = daemon.base_url + std::string(commission_route);
  request.headers.add("Authorization", secrets.authorization);
  request.headers.add("Content-Type", "application/json");
  request.body = secrets.body;
  auto response = co_await client.request(std::move(request));
  // The request's copies of the body and the header went with it.
  if (!response && response.error().kind == http::ClientError::Kind::TooLarge) {
    // Only a 2xx body can outgrow the cap (longer error bodies are cut at it).
    co_return Result(make_unexpected("Edge daemon returned an invalid response: " + response.error().to_string()));
  }
  // The oversized body was handled above because it proves that the daemon did answer; the errors
  // left here are reported as not reaching it.
  if (!response) {
    co_return Result(make_unexpected(fmt::format("Cannot reach Edge daemon at {}. Is Edge Server running? ({})",
                                                 shown_url(daemon.base_url), response.error().to_string())));
  }
  // Only 202 counts as registered. Another 2xx status is treated as a failure as well.
  if (response->status != 202) co_return Result(make_unexpected(registration_failure(*response)));
  auto body = read_daemon_body(response->body);
  if (!body) co_return Result(make_unexpected("Edge daemon returned an invalid response: " + shown_detail(body.error())));
  registered.body = std::move(*body);

  // The network server holds the new key from here on.
  auto id = crypto::random_u32();
  if (!id) co_return Result(make_unexpected(key_write_failure("transfer id could not be drawn: " + std::string(crypto::to_string(id.error())))));
  // The transfer id is the low byte of the random number: 0x1234ABCD gives 0xCD, or 205.
  secrets.frames = lora_keys_frames(static_cast<std::uint8_t>(*id & 0xFFu), system_join_eui(), secrets.key);
  auto plan = ble::build_config_frame(secrets.frames);
  if (!plan) co_return Result(make_unexpected(key_write_failure(plan.error().to_string())));
  auto link = ble::ble_config_transfer_link(peripheral, app.settings.controller_provision.connect_attempts);
  const ble::TransferProgressSink sink = log_progress;
  // The plan is moved in, and a good outcome means the controller has stored the new identity.
  // Each failure up to here carries the sentence about the two keys.
  auto outcome = co_await ble::run_config_transfer(std::move(*plan), *link, app.settings.controller_provision.transfer,
                                                   sink);
  if (!outcome) co_return Result(make_unexpected(key_write_failure(outcome.error().to_string())));
  log_persisted(*outcome);

  // The switch comes after the key is stored, so a failed transfer leaves the radio mode as it
  // was. The frames go out in order and the first failed write stops them.
  for (const auto& frame : radio_frames) {
    auto written = co_await ble::write_characteristic(peripheral, frame, ble::controller::service,
                                                      ble::controller::command_channel);
    if (!written) co_return Result(make_unexpected(radio_switch_failure(written.error().to_string())));
  }
  co_return Result(std::move(registered));
}

// One join-status request: the body, or the sentence of a failed poll.
asio::awaitable<expected<JoinStatusBody, std::string>> poll_join_once(http::HttpClient& client, const std::string& url,
                                                                      const std::string& authorization) {
  using Result = expected<JoinStatusBody, std::string>;
  http::ClientRequest request;
  request.url = url;
  request.headers.add("Authorization", authorization);
  auto response = co_await client.request(std::move(request));
  // Kept apart from the failed requests below, since an answer did arrive and was only too long.
  if (!response && response.error().kind == http::ClientError::Kind::TooLarge) {
    co_return Result(make_unexpected("invalid join-status body: " + response.error().to_string()));
  }
  if (!response) co_return Result(make_unexpected("request failed: " + response.error().to_string()));
  // Any 2xx will do here, unlike the registration, which insists on 202.
  if (response->status < 200 || response->status > 299) {
    co_return Result(make_unexpected(
        fmt::format("HTTP {}: {}", status_with_reason(response->status), shown_detail(response->body))));
  }
  auto body = read_join_status_body(response->body);
  if (!body) co_return Result(make_unexpected("invalid join-status body: " + shown_detail(body.error())));
  co_return Result(std::move(*body));
}

// Polls until the network server reports the join or the deadline passes; never fails.
asio::awaitable<JoinOutcome> poll_join(const ControllerProvisionSettings& settings, http::HttpClient& client,
                                       const DaemonApiTarget& daemon, const std::string& dev_eui) {
  const std::string url = daemon.base_url + std::string(join_status_route) + dev_eui;
  std::string authorization = "Bearer " + daemon.token;
  // The steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto deadline = Clock::now() + settings.join_deadline;
  JoinOutcome outcome;
  std::optional<std::string> last_failure;
  for (;;) {
    auto polled = co_await poll_join_once(client, url, authorization);
    // A failed poll is logged and remembered but doesn't end the loop, so a short outage of the
    // daemon is ridden out until the deadline.
    if (!polled) {
      log_poll_failed(dev_eui, polled.error());
      last_failure = std::move(polled.error());
    } else if (polled->joined) {
      outcome.joined = true;
      // An empty address counts as none: the join is still reported, without a DevAddr, and the
      // oddity is logged.
      if (polled->dev_addr && !polled->dev_addr->empty()) {
        outcome.dev_addr = std::move(polled->dev_addr);
      } else {
        log_joined_without_address(dev_eui);
      }
      break;
    } else {
      // A good answer clears the older failure, so the final message describes the latest state.
      last_failure.reset();
    }
    // Checked after the poll, so at least one request is made even with a deadline of zero, and
    // the last may fall past it. With a deadline of 10 s, a pause of 4 s and instant answers,
    // polls run at 0, 4, 8 and 12 s.
    if (Clock::now() >= deadline) break;
    co_await pause(settings.join_poll_pause);
  }
  // This copy of the token is outside RunSecrets and is wiped by hand. The loop is left only by
  // break, so this line is reached; a co_return inside the loop would skip it.
  crypto::secure_wipe(authorization);
  outcome.message = join_message(outcome, last_failure);
  co_return outcome;
}

asio::awaitable<CommandAnswer> provision_kyz_lora(const DesktopApp& app, CommandCall& call) {
  ControllerRequest request;
  if (auto read = read_controller_arguments(call, request); !read) co_return fail(read.error());
  if (auto checked = check_controller_serial(request.serial); !checked) co_return fail(checked.error());
  if (auto allowed = check_controller_maintenance(request); !allowed) co_return fail(allowed.error());

  const auto hex = serial_hex(request.serial);
  std::string title("Provision LoRa on the controller?");
  std::string button("Provision LoRa");
  std::string message = fmt::format(
      "Desktop will generate a new LoRaWAN key for {}, register the controller in Edge ChirpStack, and write the key to "
      "the controller over Bluetooth. Re-provisioning rotates the key. Continue?",
      hex);
  auto confirmed = co_await confirm_in_native_dialog(app.shell, std::move(title), std::move(message), std::move(button));
  if (!confirmed) co_return fail(confirmed.error());

  // Resolved only after consent but before the radio is used, so a missing daemon fails without a
  // scan.
  auto daemon = resolve_daemon_api_target();
  if (!daemon) co_return fail(daemon.error());
  const auto& settings = app.settings.controller_provision;
  // One client serves both the registration and the polls, and so the same timeouts apply to each
  // request.
  auto client = daemon_client(settings.connect_timeout, settings.request_timeout);
  if (!client) co_return fail("Cannot initialize provisioning client: " + client.error().to_string());

  const auto radio_command = radio_switch_command();
  const auto transport = std::string("ble");
  // Encoded ahead of the connection: an encoding error found later would come after the key had
  // been registered and written.
  auto radio_frames = protocol::encode_managed_command(radio_command, transport, 0, std::nullopt);
  if (!radio_frames) co_return fail("radio_mode_set encode failed: " + radio_frames.error());

  // A refused link is a failure after the connection: logged like the later ones.
  const auto serial = request.serial;
  // Filled by position, so the values must follow the order of the plan's fields. The zero stands
  // where the firmware update passes its settle time. The callback captures the serial by value
  // and doesn't depend on this frame.
  const ControllerLinkPlan plan{settings.scan_window,    settings.scan_attempts, settings.connect_attempts,
                                std::chrono::milliseconds(0), "Controller not found: ", true,
                                [serial](const std::string& sentence) { log_failed(serial, sentence); }};
  auto link = co_await open_controller(app, request, plan);
  if (!link) co_return fail(link.error());

  // The client, the daemon target and the frames are passed by reference and live in this frame,
  // which stays suspended until the awaited call is done.
  auto registered = co_await provision_connected(app, link->peripheral, request.serial, *client, *daemon, *radio_frames);
  // Done before the result is examined, so success and failure both free the controller.
  co_await ble::disconnect_peripheral(link->peripheral);
  if (!registered) {
    log_failed(request.serial, registered.error());
    // One of two release points: this one for a failed run, the other after the poll. A new return
    // between them needs its own.
    ble::release_radio_lease(std::move(link->lease));
    co_return fail(registered.error());
  }

  // The radio stays leased through the poll although the controller is already let go.
  auto join = co_await poll_join(settings, *client, *daemon, registered->dev_eui);
  log_provisioned(request.serial, registered->dev_eui, join.joined);
  auto answer = provision_result(request.serial, *registered, join);
  ble::release_radio_lease(std::move(link->lease));
  co_return answer;
}

}  // namespace

expected<ble::Eui, std::string> read_controller_dev_eui(std::span<const std::uint8_t> value) {
  // Cuts the value at the first zero byte, so padding behind the JSON doesn't spoil the strict
  // parse. Without a zero byte the whole value is used.
  const auto end = std::find(value.begin(), value.end(), std::uint8_t{0});
  const std::string_view text(reinterpret_cast<const char*>(value.data()), static_cast<std::size_t>(end - value.begin()));
  auto parsed = json::parse_strict(text);
  if (!parsed) return make_unexpected(std::string("Controller Device Info returned invalid JSON"));
  const auto field = parsed->is_object() ? parsed->find("dev_eui") : parsed->end();
  // The object test is repeated first so that the iterator is only used on an object. A missing
  // member and one that isn't a string get the same sentence.
  if (!parsed->is_object() || field == parsed->end() || !field->is_string()) {
    return make_unexpected(std::string(
        "Controller Device Info has no dev_eui field — the controller firmware is too old for LoRa provisioning"));
  }
  const auto digits = proto::filter_hex_digits(field->get_ref<const std::string&>());
  // Counted after the filter, so separators between the digits don't matter:
  // 00-11-22-33-44-55-66-77 has 16 digits. A shorter or longer value is refused, which the fixed
  // indexing below relies on.
  if (digits.size() != 16) {
    return make_unexpected(fmt::format("Controller Device Info dev_eui is not 16 hex chars (got {})", digits.size()));
  }
  ble::Eui eui{};
  for (std::size_t i = 0; i < eui.size(); ++i) {
    // Two digits make one byte, in the order written: "A5" becomes 165, and the first pair goes to
    // eui[0]. The filter above leaves hex digits only, so stoul has no reason to throw.
    eui[i] = static_cast<std::uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
  }
  return eui;
}

Frames lora_keys_frames(std::uint8_t transfer_id, const ble::Eui& join_eui, const ble::AppKey& key) {
  std::array<std::uint8_t, join_identity_size> body{};
  std::copy(join_eui.begin(), join_eui.end(), body.begin());
  // The key follows the EUI directly: bytes 0 to 7 are the EUI, 8 to 23 the key.
  std::copy(key.begin(), key.end(), body.begin() + join_eui.size());
  const auto begin = protocol::encode_transfer_begin(transfer_id, lora_keys_opcode, 0, body.size());
  // Room for the header plus the 24 bytes of the body, so the whole identity fits in a single data
  // frame.
  std::vector<std::uint8_t> data(protocol::kTransferDataHeaderSize + body.size());
  const auto data_size = protocol::encode_transfer_data(body, 0, transfer_id, data);
  const auto commit = protocol::encode_transfer_commit(transfer_id, body.size(), proto::crc32_ieee(body));
  // The checksum above needs the body, so the wipe can't come earlier; placed here, it covers both
  // returns below.
  crypto::secure_wipe(body);
  Frames frames;
  // The sizes are fixed and within the encoders' bounds; an empty list is refused by the plan.
  if (!begin || !data_size || !commit) {
    // The data frame may already hold the key, and on this path nobody else would wipe it.
    crypto::secure_wipe(data);
    return frames;
  }
  frames.emplace_back(begin->begin(), begin->end());
  // Moved, not copied, so no second buffer with the key stays behind. The caller keeps the frames
  // in RunSecrets, which wipes them. The order begin, data, commit is the order of the transfer.
  frames.push_back(std::move(data));
  frames.emplace_back(commit->begin(), commit->end());
  return frames;
}

namespace {

constexpr std::array controller_provision_entries = {
    task_command("provision_kyz_lora", provision_kyz_lora),
};

}  // namespace

// Refers to the constexpr table above, which lives as long as the program, so callers may keep the
// span.
std::span<const CommandEntry> controller_provision_commands() { return controller_provision_entries; }

}  // namespace vellmor::desktop
