/*
 * Answers the gateway's user routes from the `auth` tables. One route finds the user behind a
 * bearer session token; the other lists, creates and updates users, picking the handler by path
 * and method. Handlers check their input first, then run a single statement with bound parameters.
 * Apart from the session route, the database itself builds the JSON record, which is passed on as
 * text. The handlers keep no state of their own and share only the pool in `state`.
 */
#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "vellmor/json/strict_reader.hpp"
#include "vellmor/sitedb_gateway/query.hpp"

#include "replies.hpp"
#include "state.hpp"

namespace vellmor::sitedb_gateway {

// A missing or unknown token gives 401, a known but expired one 403. Expiry is judged in the query
// by the database's clock, so the gateway's own clock plays no part.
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
  // Two layers for the email: the outer one says whether the column could be read, the inner one
  // whether it was null. A null email is a valid row and is answered as null.
  if (!id || !email || !alive) co_return error_reply(500, "internal", "unreadable session row");
  if (!*alive) co_return error_reply(403, "session_expired", "the session has expired");
  nlohmann::json user{{"id", *id}, {"aud", "authenticated"}, {"role", "authenticated"}};
  user["email"] = *email ? nlohmann::json(**email) : nlohmann::json(nullptr);
  // Invalid UTF-8 is replaced in the output; the default handler would throw instead.
  co_return json_reply(200, user.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vellmor::sitedb_gateway

namespace vellmor::sitedb_gateway {

namespace {

using boost::asio::awaitable;

// The user record as the authentication service answers it.
constexpr std::string_view kUserRecord =
    "json_build_object('id', u.id::text, 'aud', 'authenticated', 'role', 'authenticated', 'email', u.email, "
    "'user_metadata', u.user_metadata, 'created_at', u.created_at)";

// Reads an optional count from 1 to `most`, giving `fallback` when the key is absent. With `most`
// 1000, "50" is read as 50, while "0", "1001", "5x", "-1" and an empty value are errors.
expected<unsigned, std::string> count_parameter(const std::vector<QueryPair>& pairs, std::string_view key,
                                                unsigned fallback, unsigned most) {
  unsigned value = fallback;
  bool seen = false;
  for (const auto& pair : pairs) {
    if (pair.key != key) continue;
    // A repeated key is an error even with equal values, so neither one silently wins.
    if (seen) return make_unexpected(std::string(key) + " given twice");
    seen = true;
    const auto [end, ec] = std::from_chars(pair.value.data(), pair.value.data() + pair.value.size(), value);
    // `from_chars` stops at the first character that is not a digit, so the end must be compared
    // as well: "5x" would otherwise pass as 5. A number too large for `unsigned` is reported
    // through `ec`.
    if (pair.value.empty() || ec != std::errc() || end != pair.value.data() + pair.value.size() || value == 0 ||
        value > most) {
      return make_unexpected(std::string(key) + " must be a count from 1 to " + std::to_string(most));
    }
  }
  return value;
}

awaitable<http::Response> list_users(Gateway::State& state, const http::Request& request) {
  auto pairs = parse_query(request.query());
  if (!pairs) co_return error_reply(400, "bad_request", pairs.error());
  auto page = count_parameter(*pairs, "page", 1, 1000000);
  auto per_page = count_parameter(*pairs, "per_page", 50, 1000);
  if (!page || !per_page) co_return error_reply(400, "bad_request", !page ? page.error() : per_page.error());
  // The inner query cuts the page before the records are gathered into one array. Ordering by id
  // after the creation time keeps pages stable when times are equal. `json_agg` over no rows is
  // null, so a page past the end needs the `coalesce` to answer an empty list. Page 3 with 50 per
  // page skips (3 - 1) * 50 = 100 rows; pages start at 1, so the subtraction cannot wrap.
  auto result = co_await state.pool.query(
      "SELECT json_build_object('aud', 'authenticated', 'users', coalesce(json_agg(" + std::string(kUserRecord) +
          " ORDER BY u.created_at, u.id), '[]'))::text FROM (SELECT * FROM auth.users ORDER BY created_at, id "
          "LIMIT $1::int8 OFFSET $2::int8) u",
      pg::Params().int8(*per_page).int8(static_cast<std::int64_t>(*page - 1) * *per_page));
  if (!result) co_return database_error_reply(result.error());
  auto body = result->get<std::string>(0, 0);
  if (!body) co_return error_reply(500, "internal", body.error().to_string());
  co_return json_reply(200, std::move(*body));
}

// Carries the status in the body too, as a number beside the error code and the message.
http::Response auth_error(unsigned status, std::string_view code, std::string_view message) {
  nlohmann::json body{{"code", status}, {"error_code", code}, {"msg", message}};
  return json_reply(status, body.dump());
}

// Reads the members a create or an update may carry; the password is kept only as its hash.
struct UserFields {
  std::optional<std::string> email;
  std::optional<std::string> password;
  std::optional<std::string> metadata;  // JSON text
};

// Checks the types and leaves absent members unset, so that callers can tell them from given ones.
// A member not known here is an error, not ignored, so a misspelt name cannot pass as a successful
// change.
expected<UserFields, std::string> user_fields(const http::Request& request) {
  auto body = json::parse_strict(request.body);
  if (!body) return make_unexpected("body is not JSON: " + body.error().to_string());
  if (!body->is_object()) return make_unexpected(std::string("the body must be a JSON object"));
  UserFields fields;
  for (const auto& [key, value] : body->items()) {
    if (key == "email" || key == "password") {
      if (!value.is_string()) return make_unexpected(key + " must be a text");
      (key == "email" ? fields.email : fields.password) = value.get<std::string>();
    } else if (key == "user_metadata") {
      if (!value.is_object()) return make_unexpected(std::string("user_metadata must be an object"));
      fields.metadata = value.dump();
    } else if (key != "email_confirm") {
      // `email_confirm` is accepted with any value and has no effect.
      return make_unexpected("unsupported member '" + key + "'");
    }
  }
  return fields;
}

// Turns the result of a create or an update into the reply. Both statements return the finished
// record in their first column; no row means that the update's id matched no user.
awaitable<http::Response> user_reply(pg::Result& result) {
  if (result.row_count() == 0) co_return auth_error(404, "user_not_found", "User not found");
  auto body = result.get<std::string>(0, 0);
  if (!body) co_return error_reply(500, "internal", body.error().to_string());
  co_return json_reply(200, std::move(*body));
}

awaitable<http::Response> create_user(Gateway::State& state, const http::Request& request) {
  auto fields = user_fields(request);
  if (!fields) co_return auth_error(400, "validation_failed", fields.error());
  // Only a create insists on an email; `user_fields` accepts a body without one.
  if (!fields->email || fields->email->empty()) co_return auth_error(400, "validation_failed", "email is required");
  auto result = co_await state.pool.query(
      "WITH u AS (INSERT INTO auth.users (email, password_sha256, user_metadata) VALUES ($1::text, "
      "CASE WHEN $2::text IS NULL THEN NULL ELSE sha256(convert_to($2::text, 'UTF8')) END, "
      "coalesce($3::jsonb, '{}')) RETURNING *) SELECT " + std::string(kUserRecord) + "::text FROM u",
      pg::Params().text(*fields->email).text(fields->password.value_or("")).text(fields->metadata.value_or("{}")));
  if (!result) {
    // SQLSTATE 23505 is PostgreSQL's unique violation. It is answered as a taken email, so another
    // unique constraint on this table would be reported as that too.
    if (result.error().sqlstate == "23505") {
      co_return auth_error(422, "email_exists", "A user with this email address has already been registered");
    }
    co_return database_error_reply(result.error());
  }
  co_return co_await user_reply(*result);
}

// A body without a password leaves the stored hash alone, because the statement reads an empty
// text as "keep". Metadata is merged by top-level key: {"a":1,"b":2} updated with {"b":3} becomes
// {"a":1,"b":3}, and an absent member merges an empty object, which changes nothing.
awaitable<http::Response> update_user(Gateway::State& state, const http::Request& request, std::string_view id) {
  auto fields = user_fields(request);
  if (!fields) co_return auth_error(400, "validation_failed", fields.error());
  // Not a UUID: no such user, never a database error.
  auto result = co_await state.pool.query(
      "WITH u AS (UPDATE auth.users SET email = coalesce($2::text, email), "
      "password_sha256 = CASE WHEN $3::text = '' THEN password_sha256 ELSE sha256(convert_to($3::text, 'UTF8')) END, "
      "user_metadata = user_metadata || $4::jsonb WHERE id::text = $1::text RETURNING *) "
      "SELECT " + std::string(kUserRecord) + "::text FROM u",
      pg::Params().text(id).text(fields->email.value_or("")).text(fields->password.value_or("")).text(
          fields->metadata.value_or("{}")));
  if (!result) co_return database_error_reply(result.error());
  co_return co_await user_reply(*result);
}

}  // namespace

awaitable<http::Response> admin_users_route(Gateway::State& state, const http::Request& request) {
  constexpr std::string_view base = "/auth/v1/admin/users";
  const std::string_view path = request.path();
  if (path == base) {
    if (request.method == "GET") co_return co_await list_users(state, request);
    if (request.method == "POST") co_return co_await create_user(state, request);
    co_return error_reply(405, "method_not_allowed", "users are listed with GET and created with POST");
  }
  // Skips the base and the "/" behind it. Only paths that begin with both may be routed here:
  // `substr` throws when the start lies past the end.
  const std::string_view id = path.substr(base.size() + 1);
  if (request.method != "PUT") co_return error_reply(405, "method_not_allowed", "a user is updated with PUT");
  co_return co_await update_user(state, request, id);
}

}  // namespace vellmor::sitedb_gateway
