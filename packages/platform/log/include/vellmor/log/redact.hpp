#pragma once

#include <string>
#include <string_view>

namespace vellmor::log {

// The URL with any user-info of its authority replaced: "mqtt://user:pass@host:1883/t" gives
// "mqtt://***@host:1883/t". Text without user-info comes back unchanged. Use it before a URL
// goes into a log line or an error text.
std::string redact_url_userinfo(std::string_view url);

}  // namespace vellmor::log
