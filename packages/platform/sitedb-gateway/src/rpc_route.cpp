/*
 * Answers a call of a database function by running one SELECT over it and passing on the JSON text
 * that Postgres builds. Each body key is matched to an argument of the function and its value
 * bound as a parameter, so the SQL text holds names and types from the Function alone. The
 * function's result kind then picks the SELECT around the call, and with it the shape of the
 * reply.
 */
#include <string>

#include <nlohmann/json.hpp>

#include "replies.hpp"
#include "state.hpp"
#include "vellmor/json/strict_reader.hpp"

namespace vellmor::sitedb_gateway {

namespace {

// The number 60 becomes the text 60. The string "F1" stays F1 for a text argument but keeps its
// quotes for jsonb, where bare F1 would not parse. Invalid UTF-8 is replaced, since a strict dump
// would throw.
std::string argument_text(const nlohmann::json& value, std::string_view type) {
  // A JSON string is the text itself, unless the argument takes JSON.
  if (value.is_string() && type != "json" && type != "jsonb") return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

boost::asio::awaitable<http::Response> rpc_route(Gateway::State& state, const http::Request& request,
                                                 const Function& function) {
  if (request.method != "POST") co_return error_reply(405, "method_not_allowed", "functions are called with POST");
  if (request.has_query()) co_return error_reply(400, "bad_request", "a function call takes no query");
  nlohmann::json arguments = nlohmann::json::object();
  if (!request.body.empty()) {
    if (!has_json_body_type(request)) {
      co_return error_reply(415, "unsupported_media_type", "the body must be application/json");
    }
    auto body = json::parse_strict(request.body);
    if (!body) co_return error_reply(400, "bad_request", "body is not JSON: " + body.error().to_string());
    if (!body->is_object()) co_return error_reply(400, "bad_request", "the arguments must be a JSON object");
    arguments = std::move(*body);
  }

  pg::Params params;
  std::string call = "public." + quote_identifier(function.name) + "(";
  for (const auto& item : arguments.items()) {
    const Column* argument = function.argument(item.key());
    if (argument == nullptr) {
      co_return error_reply(400, "bad_request",
                            "function '" + function.name + "' has no argument '" + item.key() + "'");
    }
    // A JSON null is passed as SQL NULL, while a key left out is not in the call at all, so the
    // function's own default applies.
    if (item.value().is_null()) {
      params.null();
    } else {
      params.text_format(argument_text(item.value(), argument->type));
    }
    // The parameter is bound before its number is read, so the first argument gets $1 and no
    // comma.
    if (params.size() > 1) call += ", ";
    call += quote_identifier(argument->name) + " => $" + std::to_string(params.size()) + "::" + argument->type;
  }
  call += ")";

  std::string sql;
  switch (function.returns) {
    // The sub-select makes r a row also when the function has a single result column.
    case Returns::Set: sql = "SELECT coalesce(json_agg(r), '[]')::text FROM (SELECT * FROM " + call + ") AS r"; break;
    case Returns::Row: sql = "SELECT row_to_json(r)::text FROM (SELECT * FROM " + call + ") AS r"; break;
    case Returns::Scalar: sql = "SELECT to_json(" + call + ")::text"; break;
  }
  auto result = co_await state.pool.query(std::move(sql), std::move(params));
  if (!result) co_return database_error_reply(result.error());
  // The row count is tested first because is_null needs a row to look at. No row and SQL NULL both
  // answer null.
  if (result->row_count() == 0 || result->is_null(0, 0)) co_return json_reply(200, "null");
  auto body = result->get<std::string>(0, 0);
  if (!body) co_return error_reply(500, "internal", body.error().to_string());
  co_return json_reply(200, std::move(*body));
}

}  // namespace vellmor::sitedb_gateway
