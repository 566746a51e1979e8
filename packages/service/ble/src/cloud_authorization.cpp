/*
 * Obtains a 16-byte authorization proof for a Controller from a cloud function and sorts failures
 * into typed errors. make_cloud_function_client checks the URL and bundles it with an HTTP client
 * and a bearer token; authorize_controller_via_cloud posts the serial and nonce through that
 * bundle, then hands status, content type and body to classify_cloud_answer, which does no I/O of
 * its own. The to_string methods at the top turn the error kinds into text, with
 * ControllerAuthError wrapping the Bluetooth, cloud and claim errors.
 */
#include "vellmor/ble/cloud_authorization.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "vellmor/crypto/base64.hpp"
#include "vellmor/http/client.hpp"

namespace vellmor::ble {

namespace {

std::string ascii_upper(std::string text) {
  for (auto& c : text) {
    // A range check, unlike toupper, does not depend on the locale; bytes outside a-z pass
    // unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Returns a view into the caller's text, so the result must not outlive it. Text of white space
// alone comes back empty.
std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The charset parameter of a content type, lower-cased; empty when none is named.
std::string charset_of(std::string_view content_type) {
  std::string lower(content_type);
  // The cast matters where char is signed: tolower is undefined for negative values other than
  // EOF.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  // For text/plain; Charset="ISO-8859-1"; v=1 the cut at the next ";" and the trim leave the
  // quoted name, and dropping the quotes gives iso-8859-1. With no ";" after the value, find
  // returns npos and substr keeps the rest.
  auto value = std::string_view(lower).substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// The body as UTF-8 text: Latin-1 bodies are converted, anything else is taken as UTF-8.
std::string body_text(std::string_view content_type, std::string_view body) {
  const auto charset = charset_of(content_type);
  // US-ASCII can share the conversion, since its bytes lie below 0x80 and are copied unchanged.
  if (charset != "iso-8859-1" && charset != "latin1" && charset != "us-ascii") return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (unsigned char c : body) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // A Latin-1 byte is its own code point, at most 0xFF, so two UTF-8 bytes suffice: 0xE9
      // becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Standard base64 with the trailing "=" signs optional.
std::optional<std::vector<std::uint8_t>> decode_proof(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string padded(text);
  // One character left over carries 6 bits, less than a byte, so no padding can make that length
  // valid. Other lengths are padded back: 16 bytes take 22 characters, and two "=" bring them to
  // 24.
  if (padded.size() % 4 == 1) return std::nullopt;
  while (padded.size() % 4 != 0) padded.push_back('=');
  auto decoded = crypto::decode_base64(padded);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

std::string CloudAuthorizationError::to_string() const {
  switch (kind_) {
    case Kind::KeyNotProvisioned:
      return "Controller key not provisioned";
    case Kind::AccessDenied:
      return "no access to this Controller";
    case Kind::Unreachable:
      return "cloud unreachable: " + text_;
    case Kind::Refused:
      return "cloud refused: " + text_;
  }
  // Reached when kind_ matches no case above; the text is then reported as a refusal.
  return "cloud refused: " + text_;
}

std::string ClaimError::to_string() const {
  switch (kind) {
    case Kind::NoClaimPossible:
      return "Press the Controller's pairing button, then try again.";
    case Kind::Refused:
      return "claim refused: " + text;
    case Kind::Unreachable:
      return "cloud unreachable: " + text;
  }
  return "claim refused: " + text;
}

// kind_ decides which alternative of payload_ is read, so the two must agree; std::get throws on a
// mismatch.
std::string ControllerAuthError::to_string() const {
  switch (kind_) {
    case Kind::Ble:
      return std::get<BleError>(payload_).to_string();
    case Kind::NonceLength:
      return fmt::format("Controller issued a {}-byte nonce, wanted {}", std::get<std::size_t>(payload_), 16);
    case Kind::Cloud:
      return std::get<CloudAuthorizationError>(payload_).to_string();
    case Kind::ProofRefused:
      return "Controller refused the authorization proof: " + std::get<BleError>(payload_).to_string();
    case Kind::Claim:
      return std::get<ClaimError>(payload_).to_string();
    case Kind::WindowBondRefused:
      return "Controller refused the window bond: " + std::get<BleError>(payload_).to_string();
  }
  return {};
}

expected<CloudFunctionClient, std::string> make_cloud_function_client(std::string url, std::string_view bearer_token,
                                                                      std::chrono::milliseconds timeout) {
  // Must come before url is moved into the result below.
  if (auto checked = check_function_url(url); !checked) return make_unexpected(checked.error());
  http::ClientOptions options;
  options.request_timeout = timeout;
  options.max_response_bytes = cloud_answer_cap;
  options.workers = 1;
  auto client = http::HttpClient::create(std::move(options));
  if (!client) return make_unexpected("HTTP client: " + client.error().text);
  // Copies of the returned value share one HTTP client through the shared_ptr. Trimming keeps a
  // stray newline around the token out of the Authorization header.
  return CloudFunctionClient{std::make_shared<http::HttpClient>(std::move(*client)), std::move(url),
                             std::string(trim(bearer_token))};
}

// Checks run from the outside in: JSON, object, error member, HTTP status, then the proof itself.
// The first that fails decides the error.
expected<AuthorizationProof, CloudAuthorizationError> classify_cloud_answer(unsigned status,
                                                                            std::string_view content_type,
                                                                            std::string_view body) {
  const bool success = status >= 200 && status <= 299;
  const auto text = body_text(content_type, body);
  // With exceptions switched off, malformed JSON yields a discarded value instead of a throw.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded())
    return make_unexpected(CloudAuthorizationError::refused(fmt::format("HTTP {}: not JSON", status)));
  if (!value.is_object()) {
    if (success) return make_unexpected(CloudAuthorizationError::refused("answer carried no proof"));
    return make_unexpected(CloudAuthorizationError::refused(fmt::format("HTTP {}", status)));
  }
  // Looked at before the HTTP status, so an error member in a 200 answer still means failure, and
  // a 403 whose body names a known status gets the more exact kind.
  if (auto error = value.find("error"); error != value.end()) {
    std::string code;
    std::string message;
    if (error->is_object()) {
      // The type checks keep get from throwing; a missing or non-string field leaves the text
      // empty.
      if (auto s = error->find("status"); s != error->end() && s->is_string()) code = s->get<std::string>();
      if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
    }
    code = ascii_upper(std::move(code));
    if (code == "FAILED_PRECONDITION") return make_unexpected(CloudAuthorizationError::key_not_provisioned());
    if (code == "PERMISSION_DENIED") return make_unexpected(CloudAuthorizationError::access_denied());
    if (code == "UNAVAILABLE" || code == "DEADLINE_EXCEEDED") {
      return make_unexpected(CloudAuthorizationError::unreachable(http::cut_error_body(message, cloud_echo_cap)));
    }
    // Both texts come from the remote side, so each is cut to cloud_echo_cap before it goes into
    // the error.
    return make_unexpected(CloudAuthorizationError::refused(http::cut_error_body(code, cloud_echo_cap) + ": " +
                                                            http::cut_error_body(message, cloud_echo_cap)));
  }
  if (!success) return make_unexpected(CloudAuthorizationError::refused(fmt::format("HTTP {}", status)));
  auto result = value.find("result");
  if (result == value.end() || !result->is_object()) {
    return make_unexpected(CloudAuthorizationError::refused("answer carried no proof"));
  }
  auto proof = result->find("proof");
  if (proof == result->end() || !proof->is_string()) {
    return make_unexpected(CloudAuthorizationError::refused("answer carried no proof"));
  }
  auto decoded = decode_proof(proof->get_ref<const std::string&>());
  if (!decoded) return make_unexpected(CloudAuthorizationError::refused("answer carried no proof"));
  // The copy below does no bounds check, so the length is settled here.
  if (decoded->size() != 16)
    return make_unexpected(CloudAuthorizationError::refused(fmt::format("proof is {} bytes", decoded->size())));
  AuthorizationProof out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

// client is taken by reference and must stay alive until the coroutine finishes; serial and nonce
// are held by value.
boost::asio::awaitable<expected<AuthorizationProof, CloudAuthorizationError>> authorize_controller_via_cloud(
    const CloudFunctionClient& client, std::string serial, ControllerNonce nonce) {
  nlohmann::ordered_json body;
  // Indexing creates the nested object on first use, and ordered_json keeps insertion order:
  // {"data":{"serial":...,"nonce":...}}.
  body["data"]["serial"] = serial;
  body["data"]["nonce"] = crypto::encode_base64(nonce);
  http::ClientRequest request;
  request.method = "POST";
  request.url = client.url;
  request.headers.set("Authorization", "Bearer " + client.bearer_token);
  request.headers.set("Content-Type", "application/json");
  request.body = body.dump();
  auto answer = co_await client.http->request(std::move(request));
  // No HTTP answer came at all. An answer with any status, even 500, goes to classify_cloud_answer
  // instead.
  if (!answer) co_return make_unexpected(CloudAuthorizationError::unreachable(answer.error().text));
  const auto content_type = answer->headers.get("Content-Type").value_or("");
  co_return classify_cloud_answer(answer->status, content_type, answer->body);
}

}  // namespace vellmor::ble
