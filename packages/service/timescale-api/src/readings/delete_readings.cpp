/*
 * Deletes the readings of one serial within an inclusive time range and replies with the number of
 * rows removed. The body is checked for its three fields, the JSON type of the serial picks one of
 * two statements, and the dates are converted before anything is sent to the database. Input
 * refused on the way gets 400, while an error from the statement itself gets 500.
 */
#include "vellmor/timescale_api/readings/delete_readings.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "vellmor/timescale_api/spine/app_error.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/spine/coercions.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {
namespace {

// The server reads the serial text itself, so a string refuses what bigint refuses and a number
// compares by value (12.5 matches nothing rather than failing).
constexpr std::string_view kDeleteBySerialText =
    "DELETE FROM vellmor_data WHERE serial_number=$1::text::bigint AND time >= $2 AND time <= $3";
// Here PostgreSQL converts the column to numeric for the comparison, so a plain bigint index on
// serial_number cannot serve this match.
constexpr std::string_view kDeleteBySerialNumber =
    "DELETE FROM vellmor_data WHERE serial_number=$1::text::numeric AND time >= $2 AND time <= $3";

// Presence follows JavaScript truthiness: null, false, 0 and "" count as missing. A numeric serial
// of 0 is therefore answered with "required", whereas the string "0" passes.
bool present_and_truthy(const json::Value& body, std::string_view key) {
  const json::Value* value = body.find(key);
  return value != nullptr && js_truthy(*value);
}

}  // namespace

boost::asio::awaitable<expected<std::uint64_t, pg::Error>> execute_statement(pg::Pool& pool, std::string sql,
                                                                            pg::Params params) {
  co_return co_await pool.execute(std::move(sql), std::move(params));
}

boost::asio::awaitable<http::Response> delete_readings(std::shared_ptr<AppState> state, http::Request request) {
  const json::Value body = take_parsed_json(request);
  // The later dereferences of find for these three keys rely on this check, so it has to stay
  // ahead of them.
  if (!body.is_object() || !present_and_truthy(body, "serialNumber") || !present_and_truthy(body, "fromDate") ||
      !present_and_truthy(body, "toDate")) {
    co_return error_response(400, "serialNumber, fromDate, and toDate required");
  }

  const json::Value& serial = *body.find("serialNumber");
  std::string serial_text;
  std::string_view statement;
  // A string goes to the server unchanged, so a malformed one is refused by the cast there and
  // ends in the 500 branch. Other truthy types, such as true or an array, stop here with 400.
  if (serial.is_string()) {
    serial_text = serial.as_string();
    statement = kDeleteBySerialText;
  } else if (serial.is_number()) {
    serial_text = js_number_to_string(serial.as_number().value);
    statement = kDeleteBySerialNumber;
  } else {
    co_return error_response(400, "invalid input syntax for type bigint");
  }

  // The fields are known to be present, so an empty result means a value that does not convert to
  // a date.
  const std::optional<Instant> from = js_date_from_value(*body.find("fromDate"));
  const std::optional<Instant> to = js_date_from_value(*body.find("toDate"));
  if (!from || !to) co_return error_response(400, "invalid input syntax for type timestamp");

  pg::Params params;
  // The order of the calls matches $1 to $3, which both statements share; that is why one binding
  // serves either of them.
  params.text(serial_text).timestamptz(pg::Timestamp(*from)).timestamptz(pg::Timestamp(*to));
  auto deleted = co_await execute_statement(state->pool, std::string(statement), std::move(params));
  if (!deleted) {
    co_return error_response_or_default(500, db_error_text(AppError(std::move(deleted.error()))), "Delete failed");
  }

  // Matching no rows is not an error: the reply is still 200, with a count of zero.
  json::Value reply = json::Value::object();
  reply.set("success", true);
  put_count_entry(reply, "deletedCount", *deleted);
  co_return json_response(200, reply);
}

}  // namespace vellmor::timescale_api
