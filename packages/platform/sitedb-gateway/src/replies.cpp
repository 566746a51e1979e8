/*
 * Builds the JSON replies of the gateway, giving errors one common shape with code, details, hint
 * and message. error_reply takes these from the caller, while database_error_reply derives status
 * and fields from a pg::Error. Both serialise through dump and finish in json_reply, which expects
 * a body that is already JSON text.
 */
#include "replies.hpp"

#include <nlohmann/json.hpp>

#include "vellmor/log/logger.hpp"

namespace vellmor::sitedb_gateway {

namespace {

nlohmann::json text_or_null(std::string_view text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(text));
}

// The replace handler substitutes invalid UTF-8, where the default would throw while an error is
// being reported.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

unsigned status_of(const pg::Error& error) {
  if (error.kind != pg::ErrorKind::Server) {
    return error.kind == pg::ErrorKind::Connection || error.kind == pg::ErrorKind::PoolTimeout ? 503 : 500;
  }
  const std::string_view state = error.sqlstate;
  // The exact codes must be tested before the class prefixes: 23505 gives 409, while 23502 falls
  // through to the "23" prefix and gives 400.
  if (state == "23505" || state == "23503") return 409;
  if (state == "42501") return 403;
  if (state.starts_with("22") || state.starts_with("23") || state.starts_with("42") || state == "P0001") return 400;
  return 500;
}

}  // namespace

http::Response json_reply(unsigned status, std::string body) {
  return http::Response(status, "application/json; charset=utf-8", std::move(body));
}

http::Response error_reply(unsigned status, std::string_view code, std::string_view message) {
  const nlohmann::json body{{"code", std::string(code)}, {"details", nullptr}, {"hint", nullptr},
                            {"message", std::string(message)}};
  return json_reply(status, dump(body));
}

http::Response database_error_reply(const pg::Error& error) {
  const unsigned status = status_of(error);
  // Only statuses from 500 up are logged; a constraint violation answered with 409 goes to the
  // client without a log entry.
  if (status >= 500) {
    log::warn("vellmor_sitedb_gateway", "database request failed",
              {{"kind", pg::to_string(error.kind)}, {"error", error.message}});
  }
  // Errors that carry no SQLSTATE use the name of their kind as the code, so the field is not left
  // blank.
  const nlohmann::json body{{"code", error.sqlstate.empty() ? std::string(pg::to_string(error.kind)) : error.sqlstate},
                            {"details", text_or_null(error.detail)},
                            {"hint", text_or_null(error.hint)},
                            {"message", error.message}};
  return json_reply(status, dump(body));
}

}  // namespace vellmor::sitedb_gateway
