/*
 * Reduces URLs to scheme, host and port with libcurl's parser, so that two of them can be compared
 * by origin whatever their path. Scheme and host are lowercased and a default port is filled in
 * before the comparison.
 */
#include "vellmor/sensor_sync/origin.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include <fmt/format.h>

namespace vellmor::sensor_sync {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::optional<UrlOrigin> parse_url_origin(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  const std::string owned(text);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlOrigin origin;
  origin.scheme = lower(part(url.get(), CURLUPART_SCHEME));
  origin.host = lower(part(url.get(), CURLUPART_HOST));
  // The flag supplies the scheme's usual port, so an https URL without a port equals one with port
  // 443. A scheme for which libcurl knows no port needs an explicit one, or the URL is refused.
  const std::string port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (origin.host.empty() || port.empty()) return std::nullopt;
  origin.port = static_cast<std::uint16_t>(std::stoul(port));
  return origin;
}

std::string edge_origin_string(const UrlOrigin& origin) {
  const bool default_port = (origin.scheme == "http" && origin.port == 80) || (origin.scheme == "https" && origin.port == 443);
  if (default_port) return fmt::format("{}://{}", origin.scheme, origin.host);
  return fmt::format("{}://{}:{}", origin.scheme, origin.host, origin.port);
}

bool urls_share_origin(std::string_view a, std::string_view b) {
  const auto x = parse_url_origin(a);
  const auto y = parse_url_origin(b);
  // A URL that does not parse matches nothing, not even itself.
  return x && y && *x == *y;
}

}  // namespace vellmor::sensor_sync
