#pragma once

#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::http {

// Whether `url` names a service this system may call: an absolute http or https URL with a
// host, plain http only to a loopback host (localhost, 127.0.0.0/8, ::1). The error says what is
// wrong without repeating the URL, which may carry credentials.
expected<void, std::string> check_service_url(std::string_view url);

// localhost, 127.0.0.0/8 or ::1 (with or without brackets); letter case is ignored.
bool is_loopback_host(std::string_view host);

// Whether the URL names a user (and perhaps a password) before its host; false when it does not
// parse.
bool has_user_info(std::string_view url);

// Every byte but the unreserved ones (letters, digits, '-', '.', '_', '~') as %XX, so that a value
// keeps its meaning in a path or a query (a comma travels as %2C).
std::string percent_encode(std::string_view text);

}  // namespace vellmor::http
