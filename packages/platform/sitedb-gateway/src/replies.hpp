#pragma once

#include <string>
#include <string_view>

#include "vellmor/http/response.hpp"
#include "vellmor/pg/error.hpp"

namespace vellmor::sitedb_gateway {

http::Response json_reply(unsigned status, std::string body);
// {"code": ..., "details": null, "hint": null, "message": ...}
http::Response error_reply(unsigned status, std::string_view code, std::string_view message);
// The server's own code and texts; integrity violations 409, bad input 400, a lost database 503.
http::Response database_error_reply(const pg::Error& error);

}  // namespace vellmor::sitedb_gateway
