// The delete route and the statement runner against a real PostgreSQL readings database.
#include "vellmor/timescale_api/readings/delete_readings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "state_support.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/spine/router.hpp"

namespace vellmor::timescale_api {
namespace delete_readings_test {

// One message covers a missing or falsy field of the three, so the reply does not tell which one
// was at fault.
constexpr std::string_view kRequired = R"({"success":false,"error":"serialNumber, fromDate, and toDate required"})";
// Carries no quoted value, unlike the database's own message, which ends in the refused text. That
// difference, along with 400 against 500, shows whether the handler or the database refused the
// serial.
constexpr std::string_view kBadBigint = R"({"success":false,"error":"invalid input syntax for type bigint"})";
constexpr std::string_view kBadTimestamp = R"({"success":false,"error":"invalid input syntax for type timestamp"})";

// Serial 1234 at the two bounds of the usual window, inside it and just outside on both sides;
// serial 99 inside it.
constexpr std::string_view kSeed =
    "TRUNCATE vellmor_data; INSERT INTO vellmor_data (serial_number, time, source) VALUES "
    "(1234, '2024-04-30 23:59:59.999+00', 't'), (1234, '2024-05-01 00:00:00+00', 't'), "
    "(1234, '2024-05-01 01:00:00+00', 't'), (1234, '2024-05-01 02:00:00+00', 't'), "
    "(1234, '2024-05-01 02:00:00.001+00', 't'), (99, '2024-05-01 01:00:00+00', 't')";
// Folds the whole table into one string, so a single comparison shows which rows survived. The
// explicit UTC conversion keeps the text independent of the session's time zone, and milliseconds
// are printed because two seeded rows miss the window by just one. Serials sort as numbers, which
// puts 99 before 1234.
constexpr std::string_view kRowsLeft =
    "SELECT string_agg(serial_number || '@' || to_char(time AT TIME ZONE 'UTC', 'DD HH24:MI:SS.MS'), ',' "
    "ORDER BY serial_number, time) FROM vellmor_data";
const std::string kAllRows =
    "99@01 01:00:00.000,1234@30 23:59:59.999,1234@01 00:00:00.000,1234@01 01:00:00.000,1234@01 02:00:00.000,"
    "1234@01 02:00:00.001";
// The rows at 00:00, 01:00 and 02:00 are gone, so both bounds are inclusive. The two rows one
// millisecond outside remain, and so does serial 99 inside the window.
const std::string kWindowDeleted = "99@01 01:00:00.000,1234@30 23:59:59.999,1234@01 02:00:00.001";

// A fragment without braces, meant to be formatted into a body after the serial field.
constexpr std::string_view kWindow = R"("fromDate":"2024-05-01T00:00:00Z","toDate":"2024-05-01T02:00:00Z")";

// The doubled braces are fmt's escape for literal ones; the inner pair takes the number.
std::string deleted(int n) { return fmt::format(R"({{"success":true,"deletedCount":{}}})", n); }

// Bad text is recorded as a test failure and yields a default value, so the caller can go on
// without a check of its own.
json::Value parse(std::string_view text) {
  auto value = json::parse_lenient(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// Gives each test a database of its own. call() runs the handler without the router, and sql()
// prepares and inspects the same database directly.
class DeleteReadingsTest : public ::testing::Test {
 protected:
  // The handler itself; a null `body` stands for a request without the JSON content type.
  http::Response call(std::string_view body) {
    http::Request request;
    request.method = "DELETE";
    request.target = "/api/v1/data";
    // With the router bypassed nothing parses a body, so the parsed value is attached by hand. The
    // text "null" attaches nothing at all instead of a JSON null.
    if (body != "null") request.extensions.insert(ParsedJson{parse(body)});
    return io_.run(delete_readings(state_, std::move(request)));
  }

  std::string sql(std::string_view statement) {
    auto out = testing::shared_pg().sql(statement, database_);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
    return out.value_or("");
  }

  // The order of these members matters: database_ is cut out of url_, and state_ is built from io_
  // and url_, so those must be initialised first.
  fixtures::IoThreads io_;
  std::string url_ = testing::fresh_readings_database("delete");
  // Takes what follows the last slash, so the URL has to end in the database name.
  std::string database_ = url_.substr(url_.rfind('/') + 1);
  // The master key and the two scoped keys matter just to the router test; call() sends no key.
  SharedState state_ = testing::make_state(io_.executor(), url_, [](ApiSettings& s) {
    s.api_key = "delete-test-key";
    s.scoped_keys = {{"ingest-key", ApiScope::Ingest}, {"functions-key", ApiScope::Functions}};
  });
};

TEST_F(DeleteReadingsTest, DeletesOneSerialBetweenInclusiveBounds) {
  struct Case {
    const char* label;
    std::string body;
    unsigned status;
    std::string reply;
    std::string left;
  };
  // 1714521600000 milliseconds is 2024-05-01T00:00:00Z, and 04:00 at offset +02:00 is 02:00 UTC,
  // so the third case covers the usual window. A JSON number that is no bigint matches nothing and
  // gives 200 with a count of 0, while the same 12.5 as text reaches the database and gives 500.
  const Case cases[] = {
      {"serial as a number", fmt::format(R"({{"serialNumber":1234,{}}})", kWindow), 200, deleted(3), kWindowDeleted},
      {"serial as a text", fmt::format(R"({{"serialNumber":"1234",{}}})", kWindow), 200, deleted(3), kWindowDeleted},
      {"from as milliseconds, to as a date-time with offset",
       R"({"serialNumber":1234,"fromDate":1714521600000,"toDate":"2024-05-01T04:00:00+02:00"})", 200, deleted(3),
       kWindowDeleted},
      {"fractional number matches no bigint", fmt::format(R"({{"serialNumber":12.5,{}}})", kWindow), 200, deleted(0),
       kAllRows},
      {"number beyond 2^64", fmt::format(R"({{"serialNumber":1e21,{}}})", kWindow), 200, deleted(0), kAllRows},
      {"dates the wrong way round",
       R"({"serialNumber":1234,"fromDate":"2024-05-01T02:00:00Z","toDate":"2024-05-01T00:00:00Z"})", 200, deleted(0),
       kAllRows},
      {"fractional text refused by the database", fmt::format(R"({{"serialNumber":"12.5",{}}})", kWindow), 500,
       R"({"success":false,"error":"invalid input syntax for type bigint: \"12.5\""})", kAllRows},
      {"word refused by the database", fmt::format(R"({{"serialNumber":"abc",{}}})", kWindow), 500,
       R"({"success":false,"error":"invalid input syntax for type bigint: \"abc\""})", kAllRows},
  };
  for (const auto& c : cases) {
    // The seed truncates first, so a case does not depend on what the previous one deleted.
    sql(kSeed);
    const auto reply = call(c.body);
    EXPECT_EQ(reply.status, c.status) << c.label;
    EXPECT_EQ(reply.body, c.reply) << c.label;
    EXPECT_EQ(sql(kRowsLeft), c.left) << c.label;
  }
}

TEST_F(DeleteReadingsTest, RefusesBadParametersWith400BeforeTouchingTheTable) {
  struct Case {
    std::string body;
    std::string_view reply;
  };
  // The cases also fix the order of the checks. Falsy values come first and count as missing, even
  // a fromDate of 0, which would be a valid time in milliseconds. The serial's type comes next:
  // with serial true and "yesterday" together, the bigint message wins. Dates come last, and 9e15
  // is refused although it is a number.
  const Case cases[] = {
      {"null", kRequired},
      {"[]", kRequired},
      {"{}", kRequired},
      {R"({"serialNumber":1234,"fromDate":"2024-05-01T00:00:00Z"})", kRequired},
      {fmt::format(R"({{"serialNumber":0,{}}})", kWindow), kRequired},
      {fmt::format(R"({{"serialNumber":"",{}}})", kWindow), kRequired},
      {fmt::format(R"({{"serialNumber":null,{}}})", kWindow), kRequired},
      {fmt::format(R"({{"serialNumber":false,{}}})", kWindow), kRequired},
      {R"({"serialNumber":1234,"fromDate":0,"toDate":"2024-05-01T02:00:00Z"})", kRequired},
      {fmt::format(R"({{"serialNumber":true,{}}})", kWindow), kBadBigint},
      {fmt::format(R"({{"serialNumber":[1234],{}}})", kWindow), kBadBigint},
      {fmt::format(R"({{"serialNumber":{{"n":1234}},{}}})", kWindow), kBadBigint},
      {R"({"serialNumber":true,"fromDate":"yesterday","toDate":"2024-05-01T02:00:00Z"})", kBadBigint},
      {R"({"serialNumber":1234,"fromDate":"yesterday","toDate":"2024-05-01T02:00:00Z"})", kBadTimestamp},
      {R"({"serialNumber":"1234","fromDate":"2024-05-01T00:00:00Z","toDate":{}})", kBadTimestamp},
      {R"({"serialNumber":1234,"fromDate":"2024-05-01T00:00:00Z","toDate":9e15})", kBadTimestamp},
  };
  // Seeding once is enough because no case may delete anything; the check after the loop would
  // show a row lost in any of them.
  sql(kSeed);
  for (const auto& c : cases) {
    const auto reply = call(c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
  EXPECT_EQ(sql(kRowsLeft), kAllRows);
}

TEST_F(DeleteReadingsTest, ASecondIdenticalRequestDeletesNothing) {
  sql(kSeed);
  const std::string body = fmt::format(R"({{"serialNumber":"1234",{}}})", kWindow);
  EXPECT_EQ(call(body).body, deleted(3));
  // Nothing is left in the window, and that is still a success with a count of 0, so a client can
  // repeat the request.
  EXPECT_EQ(call(body).body, deleted(0));
  EXPECT_EQ(sql(kRowsLeft), kWindowDeleted);
}

TEST_F(DeleteReadingsTest, OnlyTheMasterKeyReachesTheRouteThroughTheRouter) {
  const auto handler = build_router(state_);
  const auto send = [&](std::string_view key) {
    http::Request request;
    request.method = "DELETE";
    request.target = "/api/v1/data";
    // Here the body travels as raw text and the router has to parse it, which needs the JSON
    // content type; call() attaches the parsed value itself.
    request.headers.add("content-type", "application/json");
    if (!key.empty()) request.headers.add("x-api-key", std::string(key));
    request.body = fmt::format(R"({{"serialNumber":1234,{}}})", kWindow);
    return io_.run(handler(std::move(request)));
  };
  sql(kSeed);
  // Both keys are configured but lack the right to this route, hence 403; a request without a key
  // gets 401.
  for (const auto* key : {"ingest-key", "functions-key"}) {
    const auto refused = send(key);
    EXPECT_EQ(refused.status, 403u) << key;
    EXPECT_EQ(refused.body, R"({"error":"API key not allowed for this route"})") << key;
  }
  EXPECT_EQ(send("").status, 401u);
  // Has to come before the master key's request, whose deletion would hide rows removed by a
  // refused one.
  EXPECT_EQ(sql(kRowsLeft), kAllRows);

  const auto reply = send("delete-test-key");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, deleted(3));
  EXPECT_EQ(reply.headers.get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(sql(kRowsLeft), kWindowDeleted);
}

TEST_F(DeleteReadingsTest, ExecuteStatementGivesTheAffectedRowsOrTheServerError) {
  sql(kSeed);
  pg::Params params;
  // Parameters bind by position: 1234 is $1 and "moved" is $2, although $2 appears first in the
  // statement.
  params.int8(1234).text("moved");
  const auto updated = io_.run(
      execute_statement(state_->pool, "UPDATE vellmor_data SET source=$2 WHERE serial_number=$1", std::move(params)));
  ASSERT_TRUE(updated) << updated.error().to_string();
  // The seed has five rows for 1234, and this statement has no time window, so the two rows
  // outside the usual bounds count as well.
  EXPECT_EQ(*updated, 5u);
  EXPECT_EQ(sql("SELECT count(*) FROM vellmor_data WHERE source = 'moved'"), "5");

  const auto failed = io_.run(execute_statement(state_->pool, "UPDATE no_such_table SET x=1", {}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_server_error());
  // PostgreSQL's code for an undefined table. The error reaches the caller as a value with its
  // SQLSTATE intact, not as an exception.
  EXPECT_EQ(failed.error().sqlstate, "42P01");
}

// Does not use the fixture, whose database has the readings table; the delete must fail in the
// server for the message to appear.
TEST(DeleteReadingsFailure, ADatabaseFailureIs500WithItsMessage) {
  // A database without the readings table.
  const std::string url = testing::fresh_empty_database("delete_empty");
  fixtures::IoThreads io;
  {
    // The inner block lets go of the state while io still exists, since the state was built on its
    // executor.
    const auto state = testing::make_state(io.executor(), url);
    http::Request request;
    request.method = "DELETE";
    request.target = "/api/v1/data";
    request.extensions.insert(ParsedJson{parse(fmt::format(R"({{"serialNumber":1234,{}}})", kWindow))});
    const auto reply = io.run(delete_readings(state, std::move(request)));
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, R"({"success":false,"error":"relation \"vellmor_data\" does not exist"})");
  }
}

}  // namespace delete_readings_test
}  // namespace vellmor::timescale_api
