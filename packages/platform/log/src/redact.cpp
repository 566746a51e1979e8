#include "vellmor/log/redact.hpp"

#include <algorithm>

namespace vellmor::log {

std::string redact_url_userinfo(std::string_view url) {
  // The authority follows "scheme://" and ends at the path, query or fragment; its user-info
  // ends at the last '@' (a sloppy password may hold an unescaped '@' of its own).
  const auto scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const auto at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string redacted(url.substr(0, authority));
  redacted += "***";
  redacted += url.substr(authority + at);
  return redacted;
}

}  // namespace vellmor::log
