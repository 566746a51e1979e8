#pragma once

// A Kyz controller obeys commands over BLE only on an authorized link. authorize_controller_link
// authorizes one connection, trying in turn a bond this user already authorized, a claim
// attestation (pairing only), and a cloud proof; without a cloud project, the pairing window's
// bond. Proofs are remembered per user and serial in kyz-ble-authorized-bonds.json so the next
// link needs no cloud call. Tokens, nonces, proofs and challenges are never logged and are wiped
// once used.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/app_data_dir.hpp"
#include "vellmor/ble/central.hpp"
#include "vellmor/ble/cloud_authorization.hpp"
#include "vellmor/ble/error.hpp"
#include "vellmor/core/controller_identity.hpp"
#include "vellmor/edge_config/service_config.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::device_authorization {

// How a link was authorized; the numbers and names are those of the logs.
enum class LinkAuthMethod : std::uint8_t { AuthorizedBond = 0, Proof = 1, WindowBond = 2 };
std::string_view link_auth_method_name(LinkAuthMethod method);

struct ControllerLinkSettings {
  // The folder of the bonds file: the desktop's data directory unless a test names another.
  std::function<expected<std::filesystem::path, std::string>()> data_dir = ble::app_data_dir;
  // The cloud's functions endpoint with {region} and {project} in it; empty: the build's (the
  // same endpoint the maintenance authorization calls).
  std::string cloud_functions_base;
  // Of the proof request.
  std::chrono::milliseconds proof_timeout{10'000};
};

// --- the bonds file

inline constexpr std::string_view authorized_bonds_file_name = "kyz-ble-authorized-bonds.json";
inline constexpr std::size_t authorized_bonds_max_bytes = 65'536;

struct AuthorizedBond {
  // The bond generation the controller advertised when this user's proof was accepted.
  std::optional<std::uint8_t> bond_gen;
  friend bool operator==(const AuthorizedBond&, const AuthorizedBond&) = default;
};
// Keyed "user:SERIAL" (serial as 8 upper-case hex digits), sorted by key bytes.
using AuthorizedBonds = std::map<std::string, AuthorizedBond>;

std::string bond_key(std::string_view user_id, std::uint32_t serial);

// The data directory joined with the file name, or the data directory's error text.
expected<std::filesystem::path, std::string> authorized_bonds_path(const ControllerLinkSettings& settings = {});

// Any fault (too large, not JSON, wrong shape, bond_gen out of range or given twice) gives none.
std::optional<AuthorizedBonds> parse_authorized_bonds(std::string_view text);
// Two-space indented JSON, one member per key: {"bond_gen": number or null}.
std::string render_authorized_bonds(const AuthorizedBonds& bonds);
// A file that is missing, unreadable or damaged reads as no bonds.
AuthorizedBonds load_authorized_bonds(const std::filesystem::path& path);
// Creates the missing folders (0700), then replaces the file (0600) through a staged file beside it.
expected<void, std::string> save_authorized_bonds(const std::filesystem::path& path, const AuthorizedBonds& bonds);
// Adds or replaces one bond: the file is read, changed and saved under its state-file lock (this
// process's and an flock beside it), so that no other bond is lost to a command or program that
// records at the same time. A damaged file is kept aside first; an unreadable one fails the call.
expected<void, std::string> record_authorized_bond(const std::filesystem::path& path, const std::string& key,
                                                   AuthorizedBond bond);

// --- the user and the cloud

// The "user_id" (else "sub") claim of the token's payload, trimmed; the signature is not checked:
// the id only selects the remembered bond, the token itself goes to the cloud.
std::optional<std::string> token_user_id(std::string_view access_token);

// Standard alphabet, white space around and trailing "=" optional; none for anything else.
std::optional<std::vector<std::uint8_t>> base64_decode_standard(std::string_view text);

struct CloudFunctionTarget {
  std::optional<std::string> project;  // trimmed; none when absent or blank
  std::string region;                  // trimmed; "us-central1" when absent or blank
  friend bool operator==(const CloudFunctionTarget&, const CloudFunctionTarget&) = default;
};
CloudFunctionTarget cloud_function_target(const std::optional<edge::StorageConfig>& storage);

// --- the claim made during pairing

enum class ClaimFailureKind : std::uint8_t { PressPairingButton, Refused, Unreachable, Other };
struct ClaimFailure {
  ClaimFailureKind kind = ClaimFailureKind::Other;
  std::string text;
  // "Press the Controller's pairing button, then try again.", "claim refused: {}",
  // "cloud unreachable: {}" (Other shows as "claim refused: {}" too).
  std::string display_text() const;
  friend bool operator==(const ClaimFailure&, const ClaimFailure&) = default;
};

struct ClaimOutcome {
  std::optional<std::string> claim_token;
  std::optional<core::KyzDeviceIdentityResponse> identity;
  bool claimed = false;
};

// Shared by pairing and the link authorization; each takes the lock only to store or read.
class ClaimSlot {
 public:
  void store(ClaimOutcome outcome);
  ClaimOutcome read() const;

 private:
  mutable std::mutex mutex_;
  ClaimOutcome outcome_;
};

struct ClaimAttestation {
  ble::PeripheralHandle peripheral;
  std::uint64_t serial = 0;
  // 16 bytes when given.
  std::optional<std::vector<std::uint8_t>> claim_challenge;
  // The claim function's client, or why none could be made (a blank token or no cloud project:
  // Refused "sign in to Vellmor Cloud to link this Controller").
  expected<ble::CloudFunctionClient, ClaimFailure> claim_function = make_unexpected(ClaimFailure{});
  std::optional<std::string> time_zone;
  std::shared_ptr<ClaimSlot> outcome = std::make_shared<ClaimSlot>();
};

// --- the ladder

class ControllerLinkError {
 public:
  enum class Kind : std::uint8_t { Link, Nonce, Cloud, ProofRefused, Claim, WindowBondRefused };

  static ControllerLinkError link(ble::BleError e) { return {Kind::Link, std::move(e)}; }
  static ControllerLinkError nonce(std::size_t length) { return {Kind::Nonce, length}; }
  static ControllerLinkError cloud(ble::CloudAuthorizationError e) { return {Kind::Cloud, std::move(e)}; }
  static ControllerLinkError proof_refused(ble::BleError e) { return {Kind::ProofRefused, std::move(e)}; }
  static ControllerLinkError claim(ClaimFailure e) { return {Kind::Claim, std::move(e)}; }
  static ControllerLinkError window_bond_refused(ble::BleError e) { return {Kind::WindowBondRefused, std::move(e)}; }

  Kind kind() const { return kind_; }
  // Set for Link, ProofRefused and WindowBondRefused.
  const ble::BleError* ble_error() const { return std::get_if<ble::BleError>(&payload_); }
  const ble::CloudAuthorizationError* cloud_error() const { return std::get_if<ble::CloudAuthorizationError>(&payload_); }
  const ClaimFailure* claim_failure() const { return std::get_if<ClaimFailure>(&payload_); }
  // "Controller issued a 15-byte nonce, wanted 16", "no access to this Controller", ...
  std::string display_text() const;

 private:
  using Payload = std::variant<ble::BleError, std::size_t, ble::CloudAuthorizationError, ClaimFailure>;
  ControllerLinkError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

// The user's sentence; "kyz-link-error:{code}: ..." where the web front end must react.
// `remembered`: a remembered bond was in play for this link.
std::string describe_link_error(const ControllerLinkError& error, bool remembered);

inline constexpr std::string_view claim_window_required_text =
    "kyz-link-error:claim-window-required: authorizeKyzBle refused and no claim attestation was available";

struct ControllerLinkRequest {
  // The signed-in user's bearer token, as the maintenance guard returned it.
  std::optional<std::string> access_token;
  std::uint64_t serial = 0;
  // The shared state's storage target, copied under its lock (none: not initialized).
  std::optional<edge::StorageConfig> storage;
  // Connected, services discovered.
  ble::PeripheralHandle peripheral;
  // What the controller advertises (its bond_gen).
  std::optional<std::uint8_t> bond_gen;
  // Asks for the pairing window's bond at once.
  bool edge_window = false;
  // Given only by pairing; borrowed for the call.
  const ClaimAttestation* claim_attestation = nullptr;
  ControllerLinkSettings settings;
};

// Once per connection, before the first command; the caller holds the radio lease and the
// connection, and disconnects on failure. The error is the user's sentence.
boost::asio::awaitable<expected<LinkAuthMethod, std::string>> authorize_controller_link(ControllerLinkRequest request);

// The claim step: attest the challenge, read the identity, have the cloud claim the controller.
// An answer the web link can make up for later is logged and passes.
boost::asio::awaitable<expected<void, ControllerLinkError>> run_claim_attestation(const ClaimAttestation& attestation);

// Reads the Device Info of the linked controller and checks it names the serial.
boost::asio::awaitable<expected<core::KyzDeviceIdentityResponse, ControllerLinkError>> read_linked_identity(
    const ble::PeripheralHandle& peripheral, std::uint64_t serial);

// True when the cloud claimed the controller.
boost::asio::awaitable<expected<bool, ClaimFailure>> send_claim_request(const ble::CloudFunctionClient& claim_function,
                                                                       const core::KyzDeviceIdentityResponse& identity,
                                                                       std::optional<std::string> time_zone,
                                                                       std::optional<std::string> claim_token);

// How a claim function's answer is classified (status code and body).
expected<bool, ClaimFailure> classify_claim_answer(unsigned status, std::string_view body);

}  // namespace vellmor::device_authorization
