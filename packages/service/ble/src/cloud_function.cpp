/*
 * Builds the HTTPS URL of a cloud function from its parts and checks function URLs that are given
 * whole. cloud_function_url validates the project id and region before build_url assembles the
 * string through libcurl; check_function_url is a separate entry for a complete URL. Failures come
 * back as readable text.
 */
#include "vellmor/ble/cloud_function.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "vellmor/http/url.hpp"

namespace vellmor::ble {

namespace {

constexpr std::string_view default_region = "us-central1";

// The result points into the caller's text and is empty when there is nothing but white space.
std::string_view trim_region(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Accepts 6 to 30 characters from a-z, 0-9 and "-", starting with a letter and not ending in "-":
// demo-12 passes, 1demo-12 and demo-12- do not.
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
    // Refuses an empty word between hyphens, as in us--central1.
    if (hyphen && previous_hyphen) return false;
    previous_hyphen = hyphen;
  }
  // At least two words are needed, so central1 alone is refused.
  return region.find('-') != std::string_view::npos;
}

// Builds "scheme://host/path" with libcurl's URL API, so that nothing in the parts can change
// the URL's structure.
expected<std::string, std::string> build_url(const std::string& host, const std::string& path) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return make_unexpected(std::string("cannot build the cloud function URL"));
  // The path is percent-encoded as it is set, so a space in the function name becomes %20.
  if (curl_url_set(url.get(), CURLUPART_SCHEME, "https", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return make_unexpected(std::string("cannot build the cloud function URL"));
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) {
    return make_unexpected(std::string("cannot build the cloud function URL"));
  }
  // libcurl allocated the text, so it is copied first and then released with curl_free.
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

expected<std::string, std::string> cloud_function_url(std::string_view project_id, std::string_view region,
                                                      std::string_view function_name, std::string_view domain) {
  // An empty or blank region selects the default; another value is used trimmed.
  const auto r = trim_region(region).empty() ? default_region : trim_region(region);
  if (!valid_project_id(project_id)) return make_unexpected(std::string("cloud project id is not valid"));
  if (!valid_region(r)) return make_unexpected(std::string("cloud region is not valid"));
  // Region us-central1 and project demo-12 give a host beginning with us-central1-demo-12,
  // followed by the domain.
  return build_url(fmt::format("{}-{}.{}", r, project_id, domain), "/" + std::string(function_name));
}

expected<void, std::string> check_function_url(std::string_view url) {
  if (auto checked = http::check_service_url(url); !checked) {
    // The checker's message is appended to this phrase, so it has to read as its continuation.
    return make_unexpected("cloud function URL " + checked.error());
  }
  if (http::has_user_info(url)) return make_unexpected(std::string("cloud function URL must not carry credentials"));
  return {};
}

}  // namespace vellmor::ble
