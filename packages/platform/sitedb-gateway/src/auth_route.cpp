#include <nlohmann/json.hpp>

#include "replies.hpp"
#include "state.hpp"

namespace vellmor::sitedb_gateway {

boost::asio::awaitable<http::Response> current_user_route(Gateway::State& state, const http::Request& request) {
  if (request.method != "GET") co_return error_reply(405, "method_not_allowed", "the current user is read with GET");
  const std::string_view token = bearer_token(request);
  if (token.empty()) co_return error_reply(401, "no_authorization", "a bearer session token is required");
  // Sessions are kept by the token's hash; the token itself never reaches a table.
  auto result = co_await state.pool.query(
      "SELECT u.id::text, u.email, s.expires_at > now() FROM auth.sessions s JOIN auth.users u ON u.id = s.user_id "
      "WHERE s.token_sha256 = sha256(convert_to($1, 'UTF8'))",
      pg::Params().text(token));
  if (!result) co_return database_error_reply(result.error());
  if (result->row_count() == 0) co_return error_reply(401, "bad_jwt", "invalid session token");
  auto id = result->get<std::string>(0, 0);
  auto email = result->get_optional<std::string>(0, 1);
  auto alive = result->get<bool>(0, 2);
  if (!id || !email || !alive) co_return error_reply(500, "internal", "unreadable session row");
  if (!*alive) co_return error_reply(403, "session_expired", "the session has expired");
  nlohmann::json user{{"id", *id}, {"aud", "authenticated"}, {"role", "authenticated"}};
  user["email"] = *email ? nlohmann::json(**email) : nlohmann::json(nullptr);
  co_return json_reply(200, user.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vellmor::sitedb_gateway
