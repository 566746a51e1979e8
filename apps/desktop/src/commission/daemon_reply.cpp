/*
 * Builds the HTTP client for calls to the Edge daemon and takes the JSON replies apart field by
 * field. reply_field looks a member up; the text and flag readers add the type check and write
 * their out parameter only on success, so a refused field leaves the caller's value untouched. The
 * other helpers turn an error body, a status or the base URL into text fit for a message.
 */
#include "daemon_reply.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vellmor/core/join_eui.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/json/strict_reader.hpp"

namespace vellmor::desktop {

expected<http::HttpClient, http::ClientError> daemon_client(std::chrono::milliseconds connect_timeout,
                                                            std::chrono::milliseconds request_timeout) {
  http::ClientOptions options;
  options.connect_timeout = connect_timeout;
  options.request_timeout = request_timeout;
  options.follow_redirects = false;
  options.max_response_bytes = daemon_reply_cap;
  options.cut_long_error_bodies = true;
  // The daemon is on this computer or the site's network: a proxy would only see its token.
  options.use_proxy = false;
  options.workers = 1;
  return http::HttpClient::create(std::move(options));
}

ReplyField reply_field(const nlohmann::json& body, const char* key, bool required) {
  const auto it = body.find(key);
  if (it == body.end()) {
    if (required) return make_unexpected(fmt::format("missing field `{}`", key));
    return static_cast<const nlohmann::json*>(nullptr);
  }
  // Points into body, so the parsed document must outlive the result.
  return &*it;
}

expected<void, std::string> read_reply_text(const nlohmann::json& body, const char* key, std::string& out) {
  auto found = reply_field(body, key, true);
  if (!found) return make_unexpected(std::move(found.error()));
  if (!(*found)->is_string()) return make_unexpected(invalid_type_text(**found, "a string"));
  out = (*found)->get<std::string>();
  return {};
}

expected<void, std::string> read_reply_flag(const nlohmann::json& body, const char* key, bool required, bool& out) {
  auto found = reply_field(body, key, required);
  if (!found) return make_unexpected(std::move(found.error()));
  // Null here means the key is absent; an explicit JSON null is a real member and is refused by
  // the type check below.
  if (*found == nullptr) return {};
  if (!(*found)->is_boolean()) return make_unexpected(invalid_type_text(**found, "a boolean"));
  out = (*found)->get<bool>();
  return {};
}

std::optional<std::string> reply_error_member(std::string_view body) {
  // A body that is not strict JSON, such as an HTML error page, gives no text instead of a
  // failure.
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("error");
  if (it == parsed->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string status_with_reason(unsigned status) {
  const auto phrase = http::standard_reason_phrase(status);
  return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

std::string shown_url(std::string url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto authority = scheme_end + 3;
  const auto authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  // Searching back from the end of the authority finds its last @, so an @ inside a password goes
  // too and one in the path is ignored. For me:pw@host starting at index 7, the @ is at 12 and six
  // characters are erased, leaving host.
  const auto at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at != std::string::npos && at >= authority) url.erase(authority, at + 1 - authority);
  return url;
}

// The build checks that the setting is 16 hex digits.
ble::Eui system_join_eui() {
  ble::Eui eui{};
  const std::string_view text = core::kSystemJoinEui;
  // Two hex digits make one byte, in reading order: 0A at positions 2 and 3 puts 10 in eui[1].
  for (std::size_t i = 0; i < eui.size() && 2 * i + 1 < text.size(); ++i) {
    eui[i] = static_cast<std::uint8_t>(std::stoul(std::string(text.substr(2 * i, 2)), nullptr, 16));
  }
  return eui;
}

}  // namespace vellmor::desktop
