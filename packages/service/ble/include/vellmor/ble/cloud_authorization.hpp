#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/cloud_function.hpp"
#include "vellmor/ble/error.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::http {
class HttpClient;
}

namespace vellmor::ble {

using AuthorizationProof = std::array<std::uint8_t, 16>;
using ControllerNonce = std::array<std::uint8_t, 16>;

class CloudAuthorizationError {
 public:
  enum class Kind : std::uint8_t { KeyNotProvisioned, AccessDenied, Unreachable, Refused };

  static CloudAuthorizationError key_not_provisioned() { return {Kind::KeyNotProvisioned, {}}; }
  static CloudAuthorizationError access_denied() { return {Kind::AccessDenied, {}}; }
  static CloudAuthorizationError unreachable(std::string text) { return {Kind::Unreachable, std::move(text)}; }
  static CloudAuthorizationError refused(std::string text) { return {Kind::Refused, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string to_string() const;
  friend bool operator==(const CloudAuthorizationError&, const CloudAuthorizationError&) = default;

 private:
  CloudAuthorizationError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// What one call of the controller's authorization function needs. The client's options should
// bound the request (10 s) and the answer (64 KiB); make_cloud_function_client sets both.
struct CloudFunctionClient {
  std::shared_ptr<http::HttpClient> http;
  std::string url;
  std::string bearer_token;
};

inline constexpr std::string_view authorize_function_name = "authorizeKyzBle";

// The client for one request: 10-second time-out, 64 KiB answer cap, the token trimmed.
expected<CloudFunctionClient, std::string> make_cloud_function_client(
    std::string url, std::string_view bearer_token, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends the serial and nonce; the 16-byte proof or why not. Nothing is retried.
boost::asio::awaitable<expected<AuthorizationProof, CloudAuthorizationError>> authorize_controller_via_cloud(
    const CloudFunctionClient& client, std::string serial, ControllerNonce nonce);

// How an answer of the function is classified: status code, content type and body.
expected<AuthorizationProof, CloudAuthorizationError> classify_cloud_answer(unsigned status, std::string_view content_type,
                                                                             std::string_view body);

// The claim step's failures, as the authorization shows them.
struct ClaimError {
  enum class Kind : std::uint8_t { NoClaimPossible, Refused, Unreachable };
  Kind kind = Kind::NoClaimPossible;
  std::string text;
  std::string to_string() const;
};

// The controller link authorization's error, carrying the failure of its step.
class ControllerAuthError {
 public:
  enum class Kind : std::uint8_t { Ble, NonceLength, Cloud, ProofRefused, Claim, WindowBondRefused };

  static ControllerAuthError ble(BleError e) { return ControllerAuthError(Kind::Ble, std::move(e)); }
  static ControllerAuthError nonce_length(std::size_t length) { return ControllerAuthError(Kind::NonceLength, length); }
  static ControllerAuthError cloud(CloudAuthorizationError e) { return ControllerAuthError(Kind::Cloud, std::move(e)); }
  static ControllerAuthError proof_refused(BleError e) { return ControllerAuthError(Kind::ProofRefused, std::move(e)); }
  static ControllerAuthError claim(ClaimError e) { return ControllerAuthError(Kind::Claim, std::move(e)); }
  static ControllerAuthError window_bond_refused(BleError e) {
    return ControllerAuthError(Kind::WindowBondRefused, std::move(e));
  }

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  using Payload = std::variant<BleError, std::size_t, CloudAuthorizationError, ClaimError>;
  ControllerAuthError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

}  // namespace vellmor::ble
