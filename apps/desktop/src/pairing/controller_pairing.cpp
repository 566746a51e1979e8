/*
 * Links one controller over BLE, settles whether the signed-in account holds it, and answers with
 * JSON. pair_kyz_controller reads and checks the arguments, link_and_claim holds the radio lease
 * and the connection, and handshake authorizes, claims and builds the answer on that connection.
 * The claim steps share one ClaimAttestation, whose outcome carries the identity, the claim token
 * and the claimed flag to the answer. The serial check and the maintenance guard come before the
 * radio is touched, and secrets are wiped at the points where they are handed on.
 */
#include "controller_pairing.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/cloud_function.hpp"
#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/core/device_kind.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/device_authorization/controller_link.hpp"
#include "vellmor/device_authorization/maintenance.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/log/logger.hpp"

#include "../ble_commands/controller_steps.hpp"
#include "../edge_sensor_link/link_values.hpp"
#include "pairing_link.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
namespace auth = device_authorization;
using auth::ClaimFailure;
using auth::ClaimFailureKind;

// The reason claim_function gives when the token is missing or blank, or the storage settings
// yield no project.
constexpr std::string_view sign_in_text = "sign in to Vellmor Cloud to link this Controller";
// Returned when the attestation on a remembered bond ended without an error but left the outcome
// unclaimed.
constexpr std::string_view not_a_member_text =
    "kyz-link-error:claim-window-required: this account is not a member and no claim attestation was available";

// White space is trimmed first, so a token of three spaces counts as no token at all.
bool blank(std::string_view text) { return json::trim_unicode_white_space(text).empty(); }

struct PairingArguments {
  // Kept at 64 bits until check_controller_serial has passed it: cut to 32 bits any earlier,
  // 4294967297 would become serial 1 and name another controller.
  std::int64_t serial = 0;
  // The page's claim challenge and the access token are secrets: wiped when they go.
  WipedText claim_challenge;
  // Tells a challenge that was not given from one given as empty text.
  bool has_claim_challenge = false;
  WipedText token;
  std::optional<std::string> time_zone;
  bool bond_only = false;
};

// Overwrites the string inside the call's own JSON through a reference, since wiping a copy would
// leave the original in the call. Arguments that are not an object, a missing key and a value that
// is not a string are left as they are.
void wipe_argument(CommandCall& call, std::string_view key) {
  if (!call.args.is_object()) return;
  if (auto it = call.args.find(key); it != call.args.end() && it->is_string()) {
    crypto::secure_wipe(it->get_ref<std::string&>());
  }
}

// An optional text argument moved into `out`, the call's copy wiped.
Status take_optional_secret(CommandCall& call, std::string_view key, WipedText& out, bool& given) {
  // Two layers: the outer one fails when the argument is refused, the inner one is empty when it
  // was not given.
  auto text = ArgumentReader(call).optional_text(key);
  if (!text) return make_unexpected(std::move(text.error()));
  given = text->has_value();
  if (given) {
    out.text = std::move(**text);
    // Moving a short std::string copies characters out of its inline buffer and may leave them
    // behind, so the source is wiped as well.
    crypto::secure_wipe(**text);
  }
  wipe_argument(call, key);
  return {};
}

// Stops at the first refused argument and leaves `out` partly filled. The caller then drops it,
// which also wipes a secret already taken.
Status read_pairing_arguments(CommandCall& call, PairingArguments& out) {
  ArgumentReader args(call);
  auto serial = args.integer("serialNumber");
  if (!serial) return make_unexpected(std::move(serial.error()));
  out.serial = *serial;
  if (auto taken = take_optional_secret(call, "claimChallenge", out.claim_challenge, out.has_claim_challenge); !taken) {
    return taken;
  }
  // Needed only for the call and not passed on: unlike the challenge, the token goes to the
  // maintenance guard as plain text whether or not it was given.
  bool has_token = false;
  if (auto taken = take_optional_secret(call, "accessToken", out.token, has_token); !taken) return taken;
  auto time_zone = args.optional_text("timezone");
  if (!time_zone) return make_unexpected(std::move(time_zone.error()));
  out.time_zone = std::move(*time_zone);
  // A boolean; absent or null reads as false.
  constexpr std::string_view bond_only_key = "bondOnly";
  if (call.args.is_object()) {
    if (auto it = call.args.find(bond_only_key); it != call.args.end() && !it->is_null()) {
      // Nothing is converted: the text "true" or the number 1 is refused, not read as a boolean.
      if (!it->is_boolean()) return make_unexpected(args.refusal(bond_only_key, invalid_type_text(*it, "a boolean")));
      out.bond_only = it->get<bool>();
    }
  }
  return {};
}

// Without a service configuration there is no storage, and handshake goes on with an empty value
// for both the function target and the link request.
std::optional<edge::StorageConfig> storage_target(const ServiceState& state) {
  if (auto config = state.service_config->copy()) return std::move(config->storage);
  return std::nullopt;
}

// The claim function's client, or why there is none; the link authorization reports it only if
// it needs the cloud.
expected<ble::CloudFunctionClient, ClaimFailure> claim_function(const DesktopApp& app,
                                                                const auth::CloudFunctionTarget& target,
                                                                const std::optional<std::string>& token) {
  if (!token || blank(*token) || !target.project) {
    return make_unexpected(ClaimFailure{ClaimFailureKind::Refused, std::string(sign_in_text)});
  }
  auto client = firebase_function_client(*target.project, target.region, *token,
                                         app.settings.authorization.cloud_functions_base);
  // An endpoint that cannot be formed also counts as Refused, but keeps its own error text instead
  // of the sign-in text.
  if (!client) return make_unexpected(ClaimFailure{ClaimFailureKind::Refused, std::move(client.error())});
  return std::move(*client);
}

// Zeroes the attestation's challenge and bearer token however the pairing ends.
struct AttestationWipe {
  auth::ClaimAttestation* attestation;
  ~AttestationWipe() {
    if (attestation->claim_challenge) crypto::secure_wipe(*attestation->claim_challenge);
    if (attestation->claim_function) crypto::secure_wipe(attestation->claim_function->bearer_token);
  }
};

// The claim without a token, on a link that rests on a bond this desktop remembers: the cloud
// confirms the signed-in account still holds the controller, else the controller attests.
asio::awaitable<Status> claim_remembered_bond(const auth::ClaimAttestation& attestation) {
  // Read before the request because the request carries the identity. Each outcome stored below
  // reuses it.
  auto identity = co_await auth::read_linked_identity(attestation.peripheral, attestation.serial);
  if (!identity) co_return make_unexpected(auth::describe_link_error(identity.error(), true));
  auto claimed = co_await auth::send_claim_request(*attestation.claim_function, *identity, attestation.time_zone,
                                                   std::nullopt);
  // Both must hold: the call went through, and its answer was true.
  if (claimed && *claimed) {
    attestation.outcome->store(auth::ClaimOutcome{std::nullopt, std::move(*identity), true});
    co_return Status{};
  }
  // A call that went through but answered false becomes Other, so it takes the warning path at the
  // end and not the attestation.
  ClaimFailure failure = claimed ? ClaimFailure{ClaimFailureKind::Other, "answer did not report success"}
                                 : std::move(claimed.error());
  // Only these two kinds lead to an attestation; other failures leave the bond unclaimed for now.
  if (failure.kind == ClaimFailureKind::Refused || failure.kind == ClaimFailureKind::PressPairingButton) {
    log::info(pairing_log_target, "remembered bond is no longer a member; attesting on the same link");
    auto attested = co_await auth::run_claim_attestation(attestation);
    if (!attested) co_return make_unexpected(auth::describe_link_error(attested.error(), true));
    // An attestation without an error is not yet a claim, so the flag in the outcome decides.
    if (!attestation.outcome->read().claimed) co_return make_unexpected(std::string(not_a_member_text));
    co_return Status{};
  }
  log::warn(pairing_log_target,
            fmt::format("no-token claim after 'S' failed ({}); the web link retries", failure.display_text()));
  // Unclaimed, but the identity was read and checked: no second read.
  attestation.outcome->store(auth::ClaimOutcome{std::nullopt, std::move(*identity), false});
  // Success although nothing was claimed: the link itself stands, and the final answer says so
  // with "claimed": false.
  co_return Status{};
}

// Reads, parses and checks the device information against the requested serial. An identity that
// fails the check is never returned, so the answer cannot describe another controller.
asio::awaitable<expected<core::KyzDeviceIdentityResponse, std::string>> read_identity(
    const ble::PeripheralHandle& peripheral, std::int64_t serial) {
  using Result = expected<core::KyzDeviceIdentityResponse, std::string>;
  auto raw = co_await ble::read_characteristic(peripheral, ble::controller::service, ble::controller::device_info);
  if (!raw) co_return Result(make_unexpected("Controller Device Info read failed: " + raw.error().to_string()));
  auto identity = core::parse_kyz_device_info(*raw);
  if (!identity) co_return Result(make_unexpected(std::move(identity.error().message)));
  if (auto verified = core::verify_controller_identity(*identity, serial, std::nullopt); !verified) {
    co_return Result(make_unexpected(std::move(verified.error().message)));
  }
  co_return Result(std::move(*identity));
}

// Authorization, claim and identity on the connected controller.
asio::awaitable<CommandAnswer> handshake(const DesktopApp& app, const PairingArguments& args,
                                         const std::optional<std::string>& token, const PairingPeripheral& linked) {
  const auto serial = static_cast<std::uint32_t>(args.serial);
  auto storage = storage_target(app.state);
  // Worked out while `storage` still has its value; the link request takes it by move further
  // down.
  const auto target = auth::cloud_function_target(storage);

  auth::ClaimAttestation attestation;
  // Declared after the attestation, so it is destroyed first, while its pointer is still valid.
  // Swapping the two declarations would make it wipe an object that is already gone.
  AttestationWipe attestation_wipe{&attestation};
  attestation.peripheral = linked.peripheral;
  attestation.serial = serial;
  // Text that does not parse leaves the challenge unset, and the pairing goes on as if none had
  // been given.
  if (args.has_claim_challenge) {
    if (auto challenge = parse_claim_challenge(args.claim_challenge.text)) {
      attestation.claim_challenge = std::vector<std::uint8_t>(challenge->begin(), challenge->end());
      // The vector holds its own copy, which AttestationWipe zeroes; this clears the parsed array.
      crypto::secure_wipe(*challenge);
    }
  }
  attestation.claim_function = claim_function(app, target, token);
  attestation.time_zone = args.time_zone;

  auth::ControllerLinkRequest link;
  link.access_token = token;
  link.serial = serial;
  link.storage = std::move(storage);
  link.peripheral = linked.peripheral;
  link.bond_gen = linked.bond_gen;
  link.edge_window = args.bond_only;
  // A plain pointer into this coroutine's frame: the attestation must stay alive until the
  // authorization has been awaited. It also keeps the outcome readable here after the request has
  // been moved away.
  link.claim_attestation = &attestation;
  link.settings.cloud_functions_base = app.settings.authorization.cloud_functions_base;
  auto method = co_await auth::authorize_controller_link(std::move(link));
  // A short token may stay behind in the moved-from text.
  if (link.access_token) crypto::secure_wipe(*link.access_token);
  if (!method) co_return fail(std::move(method.error()));

  // With a remembered bond but no client, the claim is skipped and the pairing still answers.
  if (*method == auth::LinkAuthMethod::AuthorizedBond && attestation.claim_function) {
    auto claimed = co_await claim_remembered_bond(attestation);
    if (!claimed) co_return fail(std::move(claimed.error()));
  }
  // Read only now because claim_remembered_bond may have just stored a new outcome. The controller
  // is asked for its identity only if no earlier step left one.
  auto outcome = attestation.outcome->read();
  if (!outcome.identity) {
    auto identity = co_await read_identity(linked.peripheral, args.serial);
    if (!identity) co_return fail(std::move(identity.error()));
    outcome.identity = std::move(*identity);
  }
  auto answer = pairing_result_json(*outcome.identity, outcome.claim_token, outcome.claimed);
  // The answer has its own copy of the claim token by now.
  if (outcome.claim_token) crypto::secure_wipe(*outcome.claim_token);
  co_return answer;
}

// Lease, search, connection and handshake; the controller is disconnected and the lease released
// before the answer.
asio::awaitable<CommandAnswer> link_and_claim(const DesktopApp& app, const PairingArguments& args,
                                              const std::optional<std::string>& token) {
  const auto& settings = app.settings.ble;
  auto lease = co_await ble::acquire_radio_lease(settings.lease_wait, app.state.foreground_lock, settings.lock_path);
  if (!lease) co_return fail(std::move(lease.error()));
  PairingLinkTexts texts;
  texts.not_found = "Controller not found: ";
  auto linked = co_await connect_for_pairing(settings, static_cast<std::uint32_t>(args.serial), std::move(texts));
  // Only the lease has to be given back here, as a failed connection leaves no peripheral to
  // disconnect.
  if (!linked) {
    ble::release_radio_lease(std::move(*lease));
    co_return fail(std::move(linked.error()));
  }
  // The answer is held, not returned at once, so a failed handshake passes through the same
  // clean-up as a good one. The disconnection comes first, while the lease still covers the radio.
  auto answer = co_await handshake(app, args, token, *linked);
  co_await ble::disconnect_peripheral(linked->peripheral);
  ble::release_radio_lease(std::move(*lease));
  co_return answer;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parse_claim_challenge(std::string_view text) {
  // The same 32 hexadecimal digits an application key is typed as.
  auto parsed = parse_app_key_hex(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

expected<ble::CloudFunctionClient, std::string> firebase_function_client(std::string_view project,
                                                                         std::string_view region,
                                                                         std::string_view access_token,
                                                                         std::string_view functions_base) {
  // The URL comes first, so a refused project or region ends here before the access token goes
  // into a client.
  auto url = auth::cloud_function_endpoint(functions_base, project, region, claim_function_name);
  if (!url) return make_unexpected(std::move(url.error()));
  return ble::make_cloud_function_client(std::move(*url), access_token, std::chrono::seconds(10));
}

std::string pairing_result_json(const core::KyzDeviceIdentityResponse& identity,
                                const std::optional<std::string>& claim_token, bool claimed) {
  // ordered_json keeps the keys in the order they are added. The plain json type would sort them
  // and put "claimToken" before "success".
  nlohmann::ordered_json reported;
  reported["device_id"] = identity.device_id;
  reported["serial"] = identity.serial;
  reported["hw_rev"] = identity.hw_rev;
  reported["fw_version"] = identity.fw_version;
  reported["mode"] = identity.mode;
  reported["provisioned"] = identity.provisioned;
  // A missing value is written as null, so the key is present either way. Both branches are
  // wrapped because a conditional expression needs one common type.
  reported["dev_eui"] = identity.dev_eui ? nlohmann::ordered_json(*identity.dev_eui) : nlohmann::ordered_json(nullptr);
  reported["adv"] = identity.adv ? nlohmann::ordered_json(*identity.adv) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json out;
  out["success"] = true;
  out["identity"] = std::move(reported);
  out["claimToken"] = claim_token ? nlohmann::ordered_json(*claim_token) : nlohmann::ordered_json(nullptr);
  out["claimed"] = claimed;
  return out.dump();
}

asio::awaitable<CommandAnswer> pair_kyz_controller(const DesktopApp& app, CommandCall& call) {
  PairingArguments args;
  if (auto read = read_pairing_arguments(call, args); !read) co_return fail(std::move(read.error()));
  if (auto checked = check_controller_serial(args.serial); !checked) co_return fail(std::move(checked.error()));
  const auto name = core::controller_advertised_name(static_cast<std::uint32_t>(args.serial));
  // Nothing has been scanned yet, so the guard gets the name worked out from the serial, not one a
  // device advertised.
  auto guarded = core::check_controller_maintenance_request(name, args.serial, args.token.text);
  if (!guarded) co_return fail(std::move(guarded.error().message));
  // From here on the token the guard passed on, or none.
  std::optional<std::string> token = std::move(*guarded);
  if (*guarded) crypto::secure_wipe(**guarded);
  crypto::secure_wipe(args.token.text);

  log::info(pairing_log_target, fmt::format("pair_kyz_controller: starting link for serial {}", args.serial));
  auto answer = co_await link_and_claim(app, args, token);
  // Runs before the answer is looked at, so the token is wiped after a failure too.
  if (token) crypto::secure_wipe(*token);
  if (answer) {
    log::info(pairing_log_target, fmt::format("pair_kyz_controller: link handshake succeeded for {}", args.serial));
  } else {
    log::warn(pairing_log_target,
              fmt::format("pair_kyz_controller: link handshake failed for {}: {}", args.serial, answer.error()));
  }
  co_return answer;
}

}  // namespace vellmor::desktop
