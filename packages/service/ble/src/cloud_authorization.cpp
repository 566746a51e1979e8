#include "vellmor/ble/cloud_authorization.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "vellmor/crypto/base64.hpp"
#include "vellmor/http/client.hpp"

namespace vellmor::ble {

namespace {

constexpr std::string_view default_region = "us-central1";

std::string ascii_upper(std::string text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// At most `cap` bytes of a cloud text, cut before a UTF-8 sequence that would not fit.
std::string cut(std::string_view text, std::size_t cap = cloud_echo_cap) {
  if (text.size() <= cap) return std::string(text);
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

bool valid_project_id(std::string_view id) {
  if (id.size() < 6 || id.size() > 30) return false;
  if (id.front() < 'a' || id.front() > 'z' || id.back() == '-') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Lower-case words joined by "-", the last one ending in digits: us-central1, europe-west3.
bool valid_region(std::string_view region) {
  if (region.empty() || region.size() > 40) return false;
  if (!std::isdigit(static_cast<unsigned char>(region.back()))) return false;
  if (region.front() < 'a' || region.front() > 'z') return false;
  bool previous_hyphen = false;
  for (char c : region) {
    const bool hyphen = c == '-';
    if (!hyphen && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9')) return false;
    if (hyphen && previous_hyphen) return false;
    previous_hyphen = hyphen;
  }
  return region.find('-') != std::string_view::npos;
}

// Builds "scheme://host/path" with libcurl's URL API, so that nothing in the parts can change
// the URL's structure.
expected<std::string, std::string> build_url(const std::string& host, const std::string& path) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return make_unexpected(std::string("cannot build the cloud function URL"));
  if (curl_url_set(url.get(), CURLUPART_SCHEME, "https", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return make_unexpected(std::string("cannot build the cloud function URL"));
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) {
    return make_unexpected(std::string("cannot build the cloud function URL"));
  }
  std::string out(text);
  curl_free(text);
  return out;
}

std::string part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

bool loopback_host(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == "localhost" || host == "[::1]" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The charset parameter of a content type, lower-cased; empty when none is named.
std::string charset_of(std::string_view content_type) {
  std::string lower(content_type);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  auto value = std::string_view(lower).substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// The body as UTF-8 text: Latin-1 bodies are converted, anything else is taken as UTF-8.
std::string body_text(std::string_view content_type, std::string_view body) {
  const auto charset = charset_of(content_type);
  if (charset != "iso-8859-1" && charset != "latin1" && charset != "us-ascii") return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (unsigned char c : body) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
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

expected<std::string, std::string> cloud_function_url(std::string_view project_id, std::string_view region) {
  const auto r = trim(region).empty() ? default_region : trim(region);
  if (!valid_project_id(project_id)) return make_unexpected(std::string("cloud project id is not valid"));
  if (!valid_region(r)) return make_unexpected(std::string("cloud region is not valid"));
  return build_url(fmt::format("{}-{}.cloudfunctions.net", r, project_id), "/" + std::string(authorize_function_name));
}

expected<void, std::string> check_function_url(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  const std::string owned(text);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) {
    return make_unexpected(std::string("cloud function URL is not valid"));
  }
  const auto scheme = part(url.get(), CURLUPART_SCHEME);
  if (!part(url.get(), CURLUPART_USER).empty())
    return make_unexpected(std::string("cloud function URL must not carry credentials"));
  if (scheme == "https") return {};
  if (scheme == "http" && loopback_host(part(url.get(), CURLUPART_HOST))) return {};
  return make_unexpected(std::string("cloud function URL must use https"));
}

expected<CloudFunctionClient, std::string> make_cloud_function_client(std::string url, std::string_view bearer_token,
                                                                      std::chrono::milliseconds timeout) {
  if (auto checked = check_function_url(url); !checked) return make_unexpected(checked.error());
  http::ClientOptions options;
  options.request_timeout = timeout;
  options.max_response_bytes = cloud_answer_cap;
  options.workers = 1;
  auto client = http::HttpClient::create(std::move(options));
  if (!client) return make_unexpected("HTTP client: " + client.error().text);
  return CloudFunctionClient{std::make_shared<http::HttpClient>(std::move(*client)), std::move(url),
                             std::string(trim(bearer_token))};
}

expected<AuthorizationProof, CloudAuthorizationError> classify_cloud_answer(unsigned status,
                                                                            std::string_view content_type,
                                                                            std::string_view body) {
  const bool success = status >= 200 && status <= 299;
  const auto text = body_text(content_type, body);
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded())
    return make_unexpected(CloudAuthorizationError::refused(fmt::format("HTTP {}: not JSON", status)));
  if (!value.is_object()) {
    if (success) return make_unexpected(CloudAuthorizationError::refused("answer carried no proof"));
    return make_unexpected(CloudAuthorizationError::refused(fmt::format("HTTP {}", status)));
  }
  if (auto error = value.find("error"); error != value.end()) {
    std::string code;
    std::string message;
    if (error->is_object()) {
      if (auto s = error->find("status"); s != error->end() && s->is_string()) code = s->get<std::string>();
      if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
    }
    code = ascii_upper(std::move(code));
    if (code == "FAILED_PRECONDITION") return make_unexpected(CloudAuthorizationError::key_not_provisioned());
    if (code == "PERMISSION_DENIED") return make_unexpected(CloudAuthorizationError::access_denied());
    if (code == "UNAVAILABLE" || code == "DEADLINE_EXCEEDED") {
      return make_unexpected(CloudAuthorizationError::unreachable(cut(message)));
    }
    return make_unexpected(CloudAuthorizationError::refused(cut(code) + ": " + cut(message)));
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
  if (decoded->size() != 16)
    return make_unexpected(CloudAuthorizationError::refused(fmt::format("proof is {} bytes", decoded->size())));
  AuthorizationProof out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

boost::asio::awaitable<expected<AuthorizationProof, CloudAuthorizationError>> authorize_controller_via_cloud(
    const CloudFunctionClient& client, std::string serial, ControllerNonce nonce) {
  nlohmann::ordered_json body;
  body["data"]["serial"] = serial;
  body["data"]["nonce"] = crypto::encode_base64(nonce);
  http::ClientRequest request;
  request.method = "POST";
  request.url = client.url;
  request.headers.set("Authorization", "Bearer " + client.bearer_token);
  request.headers.set("Content-Type", "application/json");
  request.body = body.dump();
  auto answer = co_await client.http->request(std::move(request));
  if (!answer) co_return make_unexpected(CloudAuthorizationError::unreachable(answer.error().text));
  const auto content_type = answer->headers.get("Content-Type").value_or("");
  co_return classify_cloud_answer(answer->status, content_type, answer->body);
}

}  // namespace vellmor::ble
