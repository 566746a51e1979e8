#include "vellmor/http/url.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <cctype>
#include <memory>

namespace vellmor::http {
namespace {

std::string url_part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  std::string lower;
  for (const char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost" || lower == "::1" || lower == "[::1]") return true;
  in_addr address{};
  if (::inet_pton(AF_INET, lower.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

bool has_user_info(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  const std::string owned(text);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  return !url_part(url.get(), CURLUPART_USER).empty() || !url_part(url.get(), CURLUPART_PASSWORD).empty();
}

expected<void, std::string> check_service_url(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  const std::string owned(text);
  // Without CURLU_GUESS_SCHEME a URL without a scheme is refused: it must be absolute.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return make_unexpected(std::string("is not an absolute URL"));
  }
  std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string host = url_part(url.get(), CURLUPART_HOST);
  if (host.empty()) return make_unexpected(std::string("has no host"));
  if (scheme == "https") return {};
  if (scheme == "http") {
    if (is_loopback_host(host)) return {};
    return make_unexpected(std::string("must use https (plain http is allowed only for a loopback host)"));
  }
  return make_unexpected(std::string("must be an http or https URL"));
}

}  // namespace vellmor::http
