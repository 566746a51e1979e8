/*
 * Authorizes one BLE connection to a controller through a ladder of awaited steps, and keeps the
 * bonds file that lets a later link skip the cloud. authorize_controller_link first picks the
 * route: with edge_window set, or without a cloud project, a single bond challenge decides.
 * Otherwise it tries a remembered bond, runs the claim if pairing supplied one, reads a nonce, has
 * the cloud answer it with a proof and writes that proof back. Failures travel as
 * ControllerLinkError and become the user's sentence only at the end. Secrets are held by scope
 * guards, so early returns wipe them too.
 */
#include "vellmor/device_authorization/controller_link.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/cloud_function.hpp"
#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/core/device_kind.hpp"
#include "vellmor/crypto/base64.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/device_authorization/maintenance.hpp"
#include "vellmor/edge_trust/private_file.hpp"
#include "vellmor/files/atomic_write.hpp"
#include "vellmor/files/read_file.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/proto/hex.hpp"

namespace vellmor::device_authorization {

namespace {
// Named apart: this file shares a unity batch with the maintenance authorization.
namespace link_impl {

namespace asio = boost::asio;

constexpr std::string_view log_target = "vellmor_device_authorization::controller_link";
// Sent alone as a one-byte record. The controller's acceptance of the write is the whole answer;
// nothing is read back.
constexpr std::uint8_t bond_challenge = 0x53;  // "S"
// Leads the record that carries the cloud's proof; the proof bytes follow in the same write.
constexpr std::uint8_t proof_record = 0x50;    // "P"
// The copy into ble::ControllerNonce relies on this length check for its bounds.
constexpr std::size_t nonce_bytes = 16;
// The whole answer becomes the claim token, so 17 bytes travel to the cloud as 34 hex digits.
constexpr std::size_t claim_answer_bytes = 17;
constexpr std::string_view sign_in_text = "sign in to Vellmor Cloud to link this Controller";
constexpr std::string_view reopen_window_text =
    ". Open the controller's pairing window (button or `linkopen`) and try again";

// Zeroing has to come before clear(), which only sets the length to zero and would leave the old
// characters in the buffer.
void wipe(std::string& text) {
  crypto::secure_wipe(text);
  text.clear();
}
void wipe(std::vector<std::uint8_t>& bytes) {
  crypto::secure_wipe(bytes);
  bytes.clear();
}

// Zeroes what it watches when the call ends, whichever way it ends.
struct WipeOnExit {
  // Both pointers are borrowed, so the watched object must be declared before the guard and
  // outlive it. Inside a coroutine the guard lives in the frame and also runs when the frame is
  // destroyed while suspended. A wiped optional stays engaged and holds an empty string.
  std::optional<std::string>* text = nullptr;
  std::vector<std::uint8_t>* bytes = nullptr;
  ~WipeOnExit() {
    if (text && *text) wipe(**text);
    if (bytes) wipe(*bytes);
  }
};

// Watches the expected rather than the client inside it: authorize_controller_link sets up the
// guard while the expected still holds an error and may assign a client later. Whether there is a
// token to wipe is decided at destruction.
struct ClientWipe {
  expected<ble::CloudFunctionClient, ControllerLinkError>* client = nullptr;
  ~ClientWipe() {
    if (client && *client) wipe((*client)->bearer_token);
  }
};

bool blank(std::string_view text) { return json::trim_unicode_white_space(text).empty(); }

std::string trimmed(std::string_view text) { return std::string(json::trim_unicode_white_space(text)); }

// Touches A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// unchanged.
std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string ascii_upper(std::string text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Duplicate keys keep their last value, as a map reader would.
json::StrictOptions last_value_wins() {
  json::StrictOptions options;
  options.refuse_duplicates_in = [](std::string_view) { return false; };
  return options;
}

// The URL of the proof function at the project's endpoint.
expected<std::string, std::string> proof_function_url(const CloudFunctionTarget& target,
                                                      const ControllerLinkSettings& settings) {
  // Dereferences the project unchecked. The ladder gets here only after its Edge branch has
  // returned for a target without one.
  return cloud_function_endpoint(settings.cloud_functions_base, *target.project, target.region,
                                 ble::authorize_function_name);
}

// A refused URL and a client that cannot be built both become a cloud error made by refused(), so
// the user gets the general authorization sentence with the reason, without a code for the front
// end.
expected<ble::CloudFunctionClient, ControllerLinkError> proof_client(const CloudFunctionTarget& target,
                                                                      const ControllerLinkSettings& settings,
                                                                      std::string_view token) {
  auto url = proof_function_url(target, settings);
  if (!url) return make_unexpected(ControllerLinkError::cloud(ble::CloudAuthorizationError::refused(url.error())));
  auto made = ble::make_cloud_function_client(std::move(*url), token, settings.proof_timeout);
  if (!made) return make_unexpected(ControllerLinkError::cloud(ble::CloudAuthorizationError::refused(made.error())));
  return std::move(*made);
}

// Serves display_text only. Refused and Other end in the same kind, so in display_text the two
// differ by their text alone; code that must tell them apart has to look at the ClaimFailure
// itself.
ble::ClaimError as_ble_claim_error(const ClaimFailure& failure) {
  switch (failure.kind) {
    case ClaimFailureKind::PressPairingButton:
      return {ble::ClaimError::Kind::NoClaimPossible, failure.text};
    case ClaimFailureKind::Unreachable:
      return {ble::ClaimError::Kind::Unreachable, failure.text};
    case ClaimFailureKind::Refused:
    case ClaimFailureKind::Other:
      break;
  }
  return {ble::ClaimError::Kind::Refused, failure.text};
}

// The code is matched by the front end, so its spelling is part of the interface. For example,
// code "offline" with text "x" gives "kyz-link-error:offline: x".
std::string coded(std::string_view code, const std::string& text) {
  return fmt::format("kyz-link-error:{}: {}", code, text);
}

// Logging lives outside the coroutines: g++ 12 cannot keep a field list in a coroutine frame.
void log_authorized(std::string_view message, const std::string& serial, LinkAuthMethod method) {
  log::info(log_target, message, {{"serial", serial}, {"method", link_auth_method_name(method)}});
}

// The sentence of a failed ladder, and its log line.
std::string ladder_failure(const ControllerLinkError& error, bool remembered, const ClaimAttestation* attestation) {
  // A cloud denial reads differently during pairing: if no claim was stored, the user is asked for
  // the claim window instead of being told that access is denied. A null outcome slot counts as no
  // claim. Example: an attestation without a challenge passes and leaves claimed false, so an
  // AccessDenied on the proof then returns claim_window_required_text.
  const auto* cloud = error.cloud_error();
  if (cloud && cloud->kind() == ble::CloudAuthorizationError::Kind::AccessDenied && attestation &&
      !(attestation->outcome && attestation->outcome->read().claimed)) {
    log::warn(log_target, "Controller BLE proof refused with no claim made");
    return std::string(claim_window_required_text);
  }
  log::warn(log_target, "Controller BLE authorization failed: " + error.display_text());
  return describe_link_error(error, remembered);
}

// Failures are logged and dropped, because by now the controller has accepted the proof and the
// link stands. A bond that was not recorded costs the next link another proof, nothing more.
void record_bond(const ControllerLinkSettings& settings, const std::string& key, std::optional<std::uint8_t> bond_gen) {
  auto path = authorized_bonds_path(settings);
  if (!path) {
    log::warn(log_target, "could not record the authorized Controller bond: " + path.error());
    return;
  }
  if (auto saved = record_authorized_bond(*path, key, AuthorizedBond{bond_gen}); !saved) {
    log::warn(log_target, "could not record the authorized Controller bond: " + saved.error());
  }
}

// The parentheses matter: braces would pick the initializer-list constructor and make two bytes, 1
// and the value.
ble::Bytes one_byte(std::uint8_t value) { return ble::Bytes(1, value); }

}  // namespace link_impl
}  // namespace

std::string_view link_auth_method_name(LinkAuthMethod method) {
  // There is no default case, so a compiler with switch warnings on points here when an enumerator
  // is added.
  switch (method) {
    case LinkAuthMethod::AuthorizedBond:
      return "AuthorizedBond";
    case LinkAuthMethod::Proof:
      return "Proof";
    case LinkAuthMethod::WindowBond:
      return "WindowBond";
  }
  return "AuthorizedBond";
}

// --- the bonds file

std::string bond_key(std::string_view user_id, std::uint32_t serial) {
  return fmt::format("{}:{}", user_id, core::controller_serial_text(serial));
}

expected<std::filesystem::path, std::string> authorized_bonds_path(const ControllerLinkSettings& settings) {
  // An empty std::function would throw std::bad_function_call when called, so it falls back to the
  // standard directory.
  auto dir = settings.data_dir ? settings.data_dir() : ble::app_data_dir();
  if (!dir) return make_unexpected(std::move(dir.error()));
  return *dir / authorized_bonds_file_name;
}

std::optional<AuthorizedBonds> parse_authorized_bonds(std::string_view text) {
  // Holds for callers that pass text directly, not just for those that read the file under the
  // same cap. 65,536 bytes still pass.
  if (text.size() > authorized_bonds_max_bytes) return std::nullopt;
  json::StrictOptions options;
  // Only within one bond; a bond key given twice keeps its last value.
  options.refuse_duplicates_in = [](std::string_view pointer) { return !pointer.empty(); };
  auto document = json::parse_strict(text, options);
  if (!document || !document->is_object()) return std::nullopt;
  AuthorizedBonds bonds;
  for (const auto& [key, value] : document->items()) {
    if (!value.is_object()) return std::nullopt;
    AuthorizedBond bond;
    // A missing bond_gen and an explicit null both leave the optional empty, which stands for a
    // bond recorded while the controller advertised no generation.
    if (auto gen = value.find("bond_gen"); gen != value.end() && !gen->is_null()) {
      // The JSON library keeps signed and unsigned numbers apart, hence two branches with the same
      // range. 255 passes; 256, -1, 3.0 and "3" each void the whole document, not just their own
      // entry.
      if (gen->is_number_unsigned() && gen->get<std::uint64_t>() <= 255) {
        bond.bond_gen = static_cast<std::uint8_t>(gen->get<std::uint64_t>());
      } else if (gen->is_number_integer() && gen->get<std::int64_t>() >= 0 && gen->get<std::int64_t>() <= 255) {
        bond.bond_gen = static_cast<std::uint8_t>(gen->get<std::int64_t>());
      } else {
        return std::nullopt;
      }
    }
    bonds[key] = bond;
  }
  return bonds;
}

std::string render_authorized_bonds(const AuthorizedBonds& bonds) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const auto& [key, bond] : bonds) {
    // ordered_json keeps insertion order, so the text follows the map's sorted keys and equal
    // bonds render to equal text. The null written for a missing generation is what
    // parse_authorized_bonds reads back as none.
    document[key]["bond_gen"] = bond.bond_gen ? nlohmann::ordered_json(*bond.bond_gen) : nlohmann::ordered_json(nullptr);
  }
  return document.dump(2);
}

// Fit for lookups only. Saving this result back could replace a file that was merely unreadable
// with an empty one, which is why record_authorized_bond does its own read and tells the causes
// apart.
AuthorizedBonds load_authorized_bonds(const std::filesystem::path& path) {
  auto text = files::read_file(path, authorized_bonds_max_bytes);
  if (!text) return {};
  return parse_authorized_bonds(*text).value_or(AuthorizedBonds{});
}

expected<void, std::string> record_authorized_bond(const std::filesystem::path& path, const std::string& key,
                                                   AuthorizedBond bond) {
  // Read again under the lock: the ladder took its copy before the proof, and another command or
  // instance may have recorded a bond since.
  auto lock = edge_trust::StateFileLock::acquire(path);
  // The lock must stay held until the save has finished; it is released when the function returns.
  if (!lock) return make_unexpected(std::move(lock.error()));
  AuthorizedBonds bonds;
  auto text = files::read_file(path, authorized_bonds_max_bytes);
  std::optional<AuthorizedBonds> read = text ? parse_authorized_bonds(*text) : std::nullopt;
  // The save below replaces the whole file, so going on with an empty map is allowed only when the
  // file is missing or has been kept aside. Text that does not parse, or a file over the size cap
  // (EFBIG), is damaged. Example: an entry with bond_gen 256 makes the parse fail, the old file is
  // kept, and the new file holds just the new bond.
  if (read) {
    bonds = std::move(*read);
  } else if (text || text.error().code == EFBIG) {
    // If the damaged file cannot be kept, the call fails before anything overwrites it.
    if (auto kept = edge_trust::keep_damaged_state_file(path); !kept) return make_unexpected(std::move(kept.error()));
  } else if (!text.error().not_found()) {
    // Unreadable is not empty: the other bonds stay.
    return make_unexpected(text.error().to_string());
  }
  bonds[key] = bond;
  return save_authorized_bonds(path, bonds);
}

// Takes no lock of its own. A caller that changes existing bonds must hold the state-file lock
// from its read to the end of this call, as record_authorized_bond does.
expected<void, std::string> save_authorized_bonds(const std::filesystem::path& path, const AuthorizedBonds& bonds) {
  // Has to come first, because the staged file is created in this folder.
  if (auto made = ble::create_private_folders(path.parent_path()); !made) return make_unexpected(made.error());
  const std::string stem = std::string(authorized_bonds_file_name) + ".tmp.";
  auto written = files::atomic_replace(path, render_authorized_bonds(bonds), 0600, files::FolderCheck::None, stem);
  if (!written) return make_unexpected(written.error().to_string());
  return {};
}

// --- the user and the cloud

std::optional<std::vector<std::uint8_t>> base64_decode_standard(std::string_view text) {
  text = json::trim_unicode_white_space(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // After whole groups of four, a single leftover character carries 6 bits, less than one byte, so
  // such a length cannot be valid.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  // Puts back the padding that was stripped or never sent. "QUI" has 3 characters, so (4 - 3) % 4
  // = 1 sign is added and "QUI=" decodes to "AB". The outer % 4 turns the 4 of a complete length
  // into 0.
  padded.append((4 - padded.size() % 4) % 4, '=');
  auto decoded = crypto::decode_base64(padded);
  // This copy may hold a token's payload, so it is wiped before the result is even looked at.
  link_impl::wipe(padded);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<std::string> token_user_id(std::string_view access_token) {
  const auto token = json::trim_unicode_white_space(access_token);
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(first_dot + 1);
  // Takes what lies between the first and second dot. Without a second dot, find gives npos and
  // substr takes the rest.
  std::string payload(rest.substr(0, rest.find('.')));
  // JWT segments use the URL-safe alphabet; mapping '-' to '+' and '_' to '/' gives the standard
  // one that the decoder expects, so "a-_b" becomes "a+/b".
  std::replace(payload.begin(), payload.end(), '-', '+');
  std::replace(payload.begin(), payload.end(), '_', '/');
  auto bytes = base64_decode_standard(payload);
  link_impl::wipe(payload);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  link_impl::wipe(*bytes);
  auto claims = json::parse_strict(text, link_impl::last_value_wins());
  link_impl::wipe(text);
  if (!claims || !claims->is_object()) return std::nullopt;
  // The order sets the preference. A user_id that is absent, blank or not a string falls through
  // to sub; the result becomes part of the bond key, so changing the order would orphan recorded
  // bonds.
  for (const char* name : {"user_id", "sub"}) {
    auto found = claims->find(name);
    if (found != claims->end() && found->is_string() && !link_impl::blank(found->get_ref<const std::string&>())) {
      return link_impl::trimmed(found->get_ref<const std::string&>());
    }
  }
  return std::nullopt;
}

CloudFunctionTarget cloud_function_target(const std::optional<edge::StorageConfig>& storage) {
  // The missing project is a signal: it sends authorize_controller_link down the Edge route. A
  // blank id must therefore stay none and not become an empty string.
  CloudFunctionTarget target{std::nullopt, "us-central1"};
  if (!storage) return target;
  if (storage->firebase_project_id && !link_impl::blank(*storage->firebase_project_id)) {
    target.project = link_impl::trimmed(*storage->firebase_project_id);
  }
  if (storage->firebase_region && !link_impl::blank(*storage->firebase_region)) {
    target.region = link_impl::trimmed(*storage->firebase_region);
  }
  return target;
}

// --- the claim

std::string ClaimFailure::display_text() const { return link_impl::as_ble_claim_error(*this).to_string(); }

void ClaimSlot::store(ClaimOutcome outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = std::move(outcome);
}

ClaimOutcome ClaimSlot::read() const {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is still held; a returned reference would let the caller read
  // the outcome without it.
  return outcome_;
}

// Looks at the body's error member before the HTTP status, so a 403 whose error status is
// PERMISSION_DENIED is Refused or PressPairingButton and not a bare "HTTP 403". An error member
// fails the claim even under a 200. Success needs a 2xx status and a result whose success is true.
expected<bool, ClaimFailure> classify_claim_answer(unsigned status, std::string_view body) {
  using link_impl::ascii_upper;
  const auto cut = [](std::string_view text) { return http::cut_error_body(text, ble::cloud_echo_cap); };
  // With the last argument false, malformed JSON gives a discarded value instead of an exception.
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) {
    return make_unexpected(ClaimFailure{ClaimFailureKind::Other, fmt::format("HTTP {}: not JSON", status)});
  }
  if (value.is_object()) {
    if (auto error = value.find("error"); error != value.end()) {
      std::string code;
      std::string message;
      // An error that is not an object, such as a plain string, leaves both texts empty and ends
      // as Other.
      if (error->is_object()) {
        if (auto s = error->find("status"); s != error->end() && s->is_string()) code = s->get<std::string>();
        if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
      }
      code = ascii_upper(std::move(code));
      if (code == "UNAVAILABLE" || code == "DEADLINE_EXCEEDED") {
        return make_unexpected(ClaimFailure{ClaimFailureKind::Unreachable, cut(message)});
      }
      if (code == "PERMISSION_DENIED") {
        // rfind with position 0 tries only the start of the text, so this is a prefix test. The
        // message is the one thing that separates a missing button press from other denials, and
        // its case is ignored.
        if (link_impl::ascii_lower(message).rfind("press the controller's pairing button", 0) == 0) {
          return make_unexpected(ClaimFailure{ClaimFailureKind::PressPairingButton, cut(message)});
        }
        return make_unexpected(ClaimFailure{ClaimFailureKind::Refused, cut(message)});
      }
      return make_unexpected(ClaimFailure{ClaimFailureKind::Other, cut(code) + ": " + cut(message)});
    }
  }
  if (status < 200 || status > 299) {
    return make_unexpected(ClaimFailure{ClaimFailureKind::Other, fmt::format("HTTP {}", status)});
  }
  if (value.is_object()) {
    auto result = value.find("result");
    if (result != value.end() && result->is_object()) {
      auto success = result->find("success");
      // The type check comes first because get<bool>() throws on other types; a string "true" or
      // the number 1 does not count as success.
      if (success != result->end() && success->is_boolean() && success->get<bool>()) return true;
    }
  }
  return make_unexpected(ClaimFailure{ClaimFailureKind::Other, "answer did not report success"});
}

boost::asio::awaitable<expected<bool, ClaimFailure>> send_claim_request(const ble::CloudFunctionClient& claim_function,
                                                                       const core::KyzDeviceIdentityResponse& identity,
                                                                       std::optional<std::string> time_zone,
                                                                       std::optional<std::string> claim_token) {
  // The parameter is this call's own copy of the token; the caller has to wipe the one it passed
  // from.
  link_impl::WipeOnExit token_wipe{&claim_token};
  nlohmann::ordered_json body;
  body["data"]["deviceId"] = identity.device_id;
  body["data"]["serial"] = identity.serial;
  const auto put = [&body](const char* key, const std::optional<std::string>& value) {
    // Absent or blank values leave their key out of the body, so the cloud never gets an empty
    // string for them.
    if (value && !link_impl::blank(*value)) body["data"][key] = link_impl::trimmed(*value);
  };
  put("timezone", time_zone);
  put("devEui", identity.dev_eui);
  put("claimToken", claim_token);
  http::ClientRequest request;
  request.method = "POST";
  request.url = claim_function.url;
  request.headers.set("Authorization", "Bearer " + claim_function.bearer_token);
  request.headers.set("Content-Type", "application/json");
  request.body = body.dump();
  // The tree's copy is wiped before the wait for the cloud, but after dump(), or the request would
  // carry an empty token. The contains check is needed because put skips a blank token, and
  // get_ref would throw on the null that indexing creates.
  if (body["data"].contains("claimToken")) link_impl::wipe(body["data"]["claimToken"].get_ref<std::string&>());
  auto answer = co_await claim_function.http->request(std::move(request));
  // Without an answer there is no status or body to classify. Unreachable later gives the user the
  // "offline" code.
  if (!answer) co_return make_unexpected(ClaimFailure{ClaimFailureKind::Unreachable, answer.error().text});
  co_return classify_claim_answer(answer->status, answer->body);
}

boost::asio::awaitable<expected<core::KyzDeviceIdentityResponse, ControllerLinkError>> read_linked_identity(
    const ble::PeripheralHandle& peripheral, std::uint64_t serial) {
  auto raw = co_await ble::read_characteristic(peripheral, ble::controller::service, ble::controller::device_info);
  // Only the failed read is a link error. Device Info that arrives but does not parse, or fails
  // the serial check, becomes a Claim error, whose sentence carries no advice to reopen the
  // pairing window.
  if (!raw) co_return make_unexpected(ControllerLinkError::link(std::move(raw.error())));
  auto identity = core::parse_kyz_device_info(*raw);
  if (!identity) {
    ClaimFailure failure{ClaimFailureKind::Other, identity.error().message};
    co_return make_unexpected(ControllerLinkError::claim(std::move(failure)));
  }
  // Clamps before the signed cast. Serials of up to 32 bits pass unchanged, and larger ones become
  // 0x100000000, one past the largest serial. Without the clamp, a value with all 64 bits set
  // would turn into -1.
  const auto selected = static_cast<std::int64_t>(std::min<std::uint64_t>(serial, 0x1'0000'0000ULL));
  if (auto verified = core::verify_controller_identity(*identity, selected, std::nullopt); !verified) {
    ClaimFailure failure{ClaimFailureKind::Other, verified.error().message};
    co_return make_unexpected(ControllerLinkError::claim(std::move(failure)));
  }
  co_return std::move(*identity);
}

boost::asio::awaitable<expected<void, ControllerLinkError>> run_claim_attestation(const ClaimAttestation& attestation) {
  // Passing without a challenge leaves the outcome slot untouched, so its claimed flag stays as it
  // was and ladder_failure can still tell that no claim was made.
  if (!attestation.claim_challenge) {
    log::info(link_impl::log_target, "pairing claim: no challenge; the web link claims after the proof");
    co_return expected<void, ControllerLinkError>{};
  }
  const auto claim_uuid = ble::parse_attestation_uuid(ble::controller::claim_attestation_text);
  if (!claim_uuid) {
    co_return make_unexpected(ControllerLinkError::link(ble::BleError::ble(std::string(ble::invalid_attestation_uuid_text))));
  }
  // The attestation is borrowed and const, so the guard can wipe only this copy.
  ble::Bytes challenge = *attestation.claim_challenge;
  link_impl::WipeOnExit challenge_wipe{nullptr, &challenge};
  auto written = co_await ble::write_characteristic(attestation.peripheral, challenge, ble::controller::service, *claim_uuid);
  if (!written) co_return make_unexpected(ControllerLinkError::link(std::move(written.error())));
  // The answer is read from the characteristic the challenge was written to, so the write has to
  // complete first.
  auto answer = co_await ble::read_characteristic(attestation.peripheral, ble::controller::service, *claim_uuid);
  if (!answer) co_return make_unexpected(ControllerLinkError::link(std::move(answer.error())));
  link_impl::WipeOnExit answer_wipe{nullptr, &*answer};
  // The length is tested first, so back() is not reached on an empty answer. The last byte must be
  // 0 to 3.
  if (answer->size() != link_impl::claim_answer_bytes || answer->back() > 3) {
    log::warn(link_impl::log_target,
              fmt::format("Controller claim attestation answered {} bytes, wanted 17; the web link claims after the proof",
                          answer->size()));
    co_return expected<void, ControllerLinkError>{};
  }
  std::optional<std::string> claim_token = proto::hex_encode(*answer);
  link_impl::WipeOnExit token_wipe{&claim_token};

  auto identity = co_await read_linked_identity(attestation.peripheral, attestation.serial);
  if (!identity) co_return make_unexpected(std::move(identity.error()));
  // A missing sign-in or project counts only here, once there is a token to send; the paths that
  // passed above never needed the client.
  if (!attestation.claim_function) co_return make_unexpected(ControllerLinkError::claim(attestation.claim_function.error()));
  auto claimed = co_await send_claim_request(*attestation.claim_function, *identity, attestation.time_zone, claim_token);
  if (!claimed) co_return make_unexpected(ControllerLinkError::claim(std::move(claimed.error())));
  if (!*claimed) {
    ClaimFailure failure{ClaimFailureKind::Other, "answer did not report success"};
    co_return make_unexpected(ControllerLinkError::claim(std::move(failure)));
  }
  log::info(link_impl::log_target, "Controller claimed before the proof");
  // Stored only after the cloud has agreed, so a slot filled here with claimed true also holds the
  // token and the identity. The slot gets its own copy of the token, since the guard wipes the
  // local one on return.
  if (attestation.outcome) attestation.outcome->store(ClaimOutcome{*claim_token, std::move(*identity), true});
  co_return expected<void, ControllerLinkError>{};
}

// --- the ladder

std::string ControllerLinkError::display_text() const {
  // std::get throws on a type mismatch, so each case must name the type its factory stored. Link,
  // ProofRefused and WindowBondRefused all hold a BleError, and only kind_ tells them apart.
  switch (kind_) {
    case Kind::Link:
      return ble::ControllerAuthError::ble(std::get<ble::BleError>(payload_)).to_string();
    case Kind::Nonce:
      return ble::ControllerAuthError::nonce_length(std::get<std::size_t>(payload_)).to_string();
    case Kind::Cloud:
      return ble::ControllerAuthError::cloud(std::get<ble::CloudAuthorizationError>(payload_)).to_string();
    case Kind::ProofRefused:
      return ble::ControllerAuthError::proof_refused(std::get<ble::BleError>(payload_)).to_string();
    case Kind::Claim:
      return std::get<ClaimFailure>(payload_).display_text();
    case Kind::WindowBondRefused:
      return ble::ControllerAuthError::window_bond_refused(std::get<ble::BleError>(payload_)).to_string();
  }
  return {};
}

std::string describe_link_error(const ControllerLinkError& error, bool remembered) {
  using Kind = ControllerLinkError::Kind;
  using CloudKind = ble::CloudAuthorizationError::Kind;
  // The accessors return null for a payload of another type; the dereferences rely on the
  // factories pairing each kind with its payload. Cases that break out of the switch end in the
  // general sentence at the bottom.
  switch (error.kind()) {
    case Kind::Link:
      return core::classify_pairing_error(
          "Controller link failed: " + error.ble_error()->to_string() + std::string(link_impl::reopen_window_text),
          remembered);
    case Kind::WindowBondRefused:
      return core::classify_pairing_error(
          error.display_text() + std::string(link_impl::reopen_window_text) +
              ". A Controller whose radio is set to Sidewalk needs Vellmor Cloud to link it",
          remembered);
    case Kind::Cloud:
      switch (error.cloud_error()->kind()) {
        case CloudKind::KeyNotProvisioned:
          return link_impl::coded("key-not-provisioned", error.display_text());
        case CloudKind::AccessDenied:
          return link_impl::coded("access-denied", error.display_text());
        case CloudKind::Unreachable:
          return link_impl::coded("offline", error.display_text());
        case CloudKind::Refused:
          break;
      }
      break;
    case Kind::Claim:
      switch (error.claim_failure()->kind) {
        case ClaimFailureKind::Unreachable:
          return link_impl::coded("offline", error.display_text());
        case ClaimFailureKind::PressPairingButton:
          return link_impl::coded("claim-window-required", error.display_text());
        // Refused shows its bare text, while Other goes through display_text and keeps that
        // prefix: "no" gives "Controller claim failed: no", but "HTTP 500" gives "Controller claim
        // failed: claim refused: HTTP 500".
        case ClaimFailureKind::Refused:
          return "Controller claim failed: " + error.claim_failure()->text;
        case ClaimFailureKind::Other:
          return "Controller claim failed: " + error.display_text();
      }
      break;
    case Kind::Nonce:
    case Kind::ProofRefused:
      break;
  }
  return "Controller authorization failed: " + error.display_text();
}

boost::asio::awaitable<expected<LinkAuthMethod, std::string>> authorize_controller_link(ControllerLinkRequest request) {
  using link_impl::log_target;
  link_impl::WipeOnExit token_wipe{&request.access_token};
  // Must precede the narrowing cast: 0x1F1A0B2D4 would otherwise be cut to 0xF1A0B2D4 and name
  // another controller.
  if (request.serial > 0xFFFF'FFFFULL) co_return make_unexpected(std::string("Controller serial number is invalid"));
  const auto serial32 = static_cast<std::uint32_t>(request.serial);
  const std::string serial_text = core::controller_serial_text(serial32);
  // Refers into the by-value parameter, which lives in the coroutine frame and so stays valid
  // across the waits.
  const auto& peripheral = request.peripheral;
  const auto target = cloud_function_target(request.storage);

  // This route ends here either way: a refusal does not fall back to a proof, and success records
  // no bond. The bonds file has not been read yet, hence the false for remembered.
  if (request.edge_window || !target.project) {
    auto accepted = co_await ble::write_security_control(peripheral, link_impl::one_byte(link_impl::bond_challenge));
    if (!accepted) {
      log::warn(log_target, "Controller window bond refused: " + accepted.error().to_string());
      co_return make_unexpected(
          describe_link_error(ControllerLinkError::window_bond_refused(std::move(accepted.error())), false));
    }
    log::info(log_target, "auth: Controller accepted 'S' on a window bond (Edge)");
    link_impl::log_authorized("Controller BLE link authorized (Edge)", serial_text, LinkAuthMethod::WindowBond);
    co_return LinkAuthMethod::WindowBond;
  }

  const auto user = request.access_token ? token_user_id(*request.access_token) : std::nullopt;
  const auto bonds_path = authorized_bonds_path(request.settings);
  // Without a data directory there are simply no remembered bonds, and the link goes on to the
  // proof.
  const AuthorizedBonds bonds = bonds_path ? load_authorized_bonds(*bonds_path) : AuthorizedBonds{};
  const std::string key = user ? bond_key(*user, serial32) : std::string();
  // A token that yields no user id matches nothing, so the empty key is never looked up.
  const auto known = user ? bonds.find(key) : bonds.end();
  // Compares two optionals, so a bond recorded without a generation matches a controller that
  // advertises none. A recorded 4 against an advertised 5 does not match: the link takes the
  // proof, and recording it then replaces the 4 with 5.
  const bool remembered = known != bonds.end() && known->second.bond_gen == request.bond_gen;

  // Made now, used only if the proof is needed: a missing sign-in must not stop the bonds first.
  expected<ble::CloudFunctionClient, ControllerLinkError> client =
      make_unexpected(ControllerLinkError::cloud(ble::CloudAuthorizationError::refused(std::string(link_impl::sign_in_text))));
  link_impl::ClientWipe client_wipe{&client};
  if (request.access_token && !link_impl::blank(*request.access_token)) {
    client = link_impl::proof_client(target, request.settings, *request.access_token);
  }

  // A refusal here is not final, the ladder goes on to the claim and the proof. remembered stays
  // true, so a later failure can still be described as one with a bond in play.
  if (remembered) {
    auto accepted = co_await ble::write_security_control(peripheral, link_impl::one_byte(link_impl::bond_challenge));
    if (accepted) {
      log::info(log_target, "auth: Controller accepted 'S' from an authorized bond");
      link_impl::log_authorized("Controller BLE link authorized", serial_text, LinkAuthMethod::AuthorizedBond);
      co_return LinkAuthMethod::AuthorizedBond;
    }
    log::warn(log_target, fmt::format("auth: 'S' refused ({}); falling back to a proof", accepted.error().to_string()));
  }

  if (request.claim_attestation) {
    auto claimed = co_await run_claim_attestation(*request.claim_attestation);
    if (!claimed) co_return make_unexpected(link_impl::ladder_failure(claimed.error(), remembered, request.claim_attestation));
  }

  auto nonce_read = co_await ble::read_security_control(peripheral);
  if (!nonce_read) {
    co_return make_unexpected(link_impl::ladder_failure(ControllerLinkError::link(std::move(nonce_read.error())),
                                                        remembered, request.claim_attestation));
  }
  // Set up after the error check, because the expected holds bytes to point at only on success.
  link_impl::WipeOnExit nonce_wipe{nullptr, &*nonce_read};
  if (nonce_read->size() != link_impl::nonce_bytes) {
    co_return make_unexpected(link_impl::ladder_failure(ControllerLinkError::nonce(nonce_read->size()), remembered,
                                                        request.claim_attestation));
  }
  // The reason kept since the client was made surfaces here, so a failed claim, a broken link or a
  // wrong nonce length is reported ahead of a missing sign-in.
  if (!client) co_return make_unexpected(link_impl::ladder_failure(client.error(), remembered, request.claim_attestation));
  ble::ControllerNonce nonce{};
  std::copy(nonce_read->begin(), nonce_read->end(), nonce.begin());
  auto proof = co_await ble::authorize_controller_via_cloud(*client, serial_text, nonce);
  // Wiped as soon as the cloud call is over, before its result is checked; the bytes read from the
  // controller are left to their guard.
  crypto::secure_wipe(nonce);
  if (!proof) {
    co_return make_unexpected(link_impl::ladder_failure(ControllerLinkError::cloud(std::move(proof.error())), remembered,
                                                        request.claim_attestation));
  }
  // Fills the buffer with the tag and then overwrites everything after byte 0, so a proof of 32
  // bytes would give a 33-byte record.
  ble::Bytes record(1 + proof->size(), link_impl::proof_record);
  std::copy(proof->begin(), proof->end(), record.begin() + 1);
  crypto::secure_wipe(*proof);
  link_impl::WipeOnExit record_wipe{nullptr, &record};
  auto accepted = co_await ble::write_security_control(peripheral, record);
  if (!accepted) {
    co_return make_unexpected(link_impl::ladder_failure(ControllerLinkError::proof_refused(std::move(accepted.error())),
                                                        remembered, request.claim_attestation));
  }
  log::info(log_target, "auth: Controller accepted the cloud proof");
  // Recorded only after the controller has accepted the proof, with the generation it advertised
  // for this link. Without a user id there is no key, so nothing is stored and the link still
  // succeeds.
  if (user) link_impl::record_bond(request.settings, key, request.bond_gen);
  link_impl::log_authorized("Controller BLE link authorized", serial_text, LinkAuthMethod::Proof);
  co_return LinkAuthMethod::Proof;
}

}  // namespace vellmor::device_authorization
