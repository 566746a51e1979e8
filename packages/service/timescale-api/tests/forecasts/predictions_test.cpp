// Forecast conversion, the row upsert and the two /api/v1/predictions routes against a real
// PostgreSQL readings database.
#include "vellmor/timescale_api/forecasts/predictions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "state_support.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/json/stringify.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/spine/router.hpp"

namespace vellmor::timescale_api {
namespace predictions_test {

// Checks forecasts at three depths: converting JSON to PredictionParams, which needs no database,
// then the upsert and query functions, then the two route handlers, called directly or through the
// router. Most input starts as kBaseItem, and item_with swaps or drops members, so a case names
// just what it changes. The route fixture builds one service state over one database and lets a
// test post through the service, then look at the table with plain SQL. A row must be posted with
// an expires_at still in the future before a GET can return it.
json::Value parse(std::string_view text) {
  auto value = json::parse_lenient(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// A complete forecast object; `overrides` replace (or, given as "-", remove) members of it.
constexpr std::string_view kBaseItem =
    R"({"id":"p-1","serial_number":101,"parameter":"soil_vwc","zone_id":"z1","is_zone_average":false,)"
    R"("timestamps":[1700000000000,"1700003600000"],"mean":[30.5,"31"],"ci_lower":[29,30],"ci_upper":[32,33],)"
    R"("model_params":{"order":[1,0,2]},"dryback_rate":0.25,"threshold_times":{"low":"1700003600000"},)"
    R"("generated_at":1699990000000,"expires_at":"1700090000000","horizon_hours":24})";

// Each override value is JSON text that goes through parse, so a string needs its own quotes: `5`
// sets a number while `"5"` with quotes sets a string. A lone "-" is not JSON, so it can serve as
// the removal mark without hiding a real value. The base is parsed afresh on each call, so one
// case cannot change the input of another.
json::Value item_with(std::vector<std::pair<std::string, std::string>> overrides,
                      std::string_view base = kBaseItem) {
  json::Value item = parse(base);
  for (auto& [name, text] : overrides) {
    const std::string& key = name;  // clang 14 cannot capture a structured binding
    if (text == "-") {
      auto& members = item.as_object();
      // Removing a name that the object does not hold erases nothing and raises no failure, so a
      // misspelt name would leave the base object as it was.
      std::erase_if(members, [&key](const auto& member) { return member.first == key; });
    } else {
      item.set(key, parse(text));
    }
  }
  return item;
}

// The "<converted>" text stands in for success, so a bad item that is wrongly accepted shows up as
// a plain mismatch of strings, and error() is not read from a result that holds a value.
std::string conversion_error(const json::Value& item) {
  auto converted = prediction_params_from_json(item);
  return converted ? std::string("<converted>") : converted.error().message;
}

TEST(PredictionParamsFromJson, ConvertsACompleteObject) {
  // With no overrides the base object itself is converted. It mixes numbers with numeric strings:
  // the second timestamp, the second mean and expires_at are strings, and they must come out equal
  // to the plain numbers listed below.
  const auto converted = prediction_params_from_json(item_with({}));
  ASSERT_TRUE(converted) << converted.error().message;
  PredictionParams expected;
  expected.id = "p-1";
  expected.serial_number = 101;
  expected.parameter = "soil_vwc";
  expected.zone_id = "z1";
  expected.is_zone_average = false;
  expected.timestamps = {1700000000000, 1700003600000};
  expected.mean = {30.5, 31};
  expected.ci_lower = {29, 30};
  expected.ci_upper = {32, 33};
  // model_params and threshold_times stay JSON. The "1700003600000" inside threshold_times
  // therefore remains a string, while the same text inside timestamps becomes an integer.
  expected.model_params = parse(R"({"order":[1,0,2]})");
  expected.dryback_rate = 0.25;
  expected.threshold_times = parse(R"({"low":"1700003600000"})");
  expected.generated_at = 1699990000000;
  expected.expires_at = 1700090000000;
  expected.horizon_hours = 24;
  EXPECT_EQ(*converted, expected);
}

TEST(PredictionParamsFromJson, AcceptsTheLooseFormsOfEachMember) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> overrides;
    // Receives the converted params and asserts on the member its case changed. It returns void
    // because the ASSERT macros contain a bare return and would not compile in a function with a
    // result.
    std::function<void(const PredictionParams&)> check;
  };
  // The accepted forms depend on the member. A numeric 12.0 is a valid serial, and the string
  // "-9007199254740993", which is -(2^53 + 1) and has no exact double, must survive to the last
  // digit. False, 0, "" and a missing model_params become {}, but an empty array is kept as an
  // array. For threshold_times, 0 and a missing member become nullopt. A missing or null
  // horizon_hours becomes 0.
  const Case cases[] = {
      {{{"serial_number", R"("123")"}}, [](const auto& p) { EXPECT_EQ(p.serial_number, 123); }},
      {{{"serial_number", "12.0"}}, [](const auto& p) { EXPECT_EQ(p.serial_number, 12); }},
      {{{"serial_number", R"("-9007199254740993")"}},
       [](const auto& p) { EXPECT_EQ(p.serial_number, INT64_C(-9007199254740993)); }},
      {{{"serial_number", "null"}}, [](const auto& p) { EXPECT_EQ(p.serial_number, std::nullopt); }},
      {{{"zone_id", "null"}}, [](const auto& p) { EXPECT_EQ(p.zone_id, std::nullopt); }},
      {{{"is_zone_average", R"("true")"}}, [](const auto& p) { EXPECT_TRUE(p.is_zone_average); }},
      {{{"is_zone_average", R"("false")"}}, [](const auto& p) { EXPECT_FALSE(p.is_zone_average); }},
      {{{"is_zone_average", "true"}}, [](const auto& p) { EXPECT_TRUE(p.is_zone_average); }},
      {{{"model_params", "false"}}, [](const auto& p) { EXPECT_EQ(p.model_params, json::Value::object()); }},
      {{{"model_params", "0"}}, [](const auto& p) { EXPECT_EQ(p.model_params, json::Value::object()); }},
      {{{"model_params", R"("")"}}, [](const auto& p) { EXPECT_EQ(p.model_params, json::Value::object()); }},
      {{{"model_params", "-"}}, [](const auto& p) { EXPECT_EQ(p.model_params, json::Value::object()); }},
      {{{"model_params", "[]"}}, [](const auto& p) { EXPECT_EQ(p.model_params, json::Value::array()); }},
      {{{"threshold_times", "0"}}, [](const auto& p) { EXPECT_EQ(p.threshold_times, std::nullopt); }},
      {{{"threshold_times", "-"}}, [](const auto& p) { EXPECT_EQ(p.threshold_times, std::nullopt); }},
      {{{"threshold_times", R"("x")"}}, [](const auto& p) { EXPECT_EQ(p.threshold_times, json::Value("x")); }},
      {{{"timestamps", "[]"}, {"mean", "[]"}},
       [](const auto& p) {
         EXPECT_TRUE(p.timestamps.empty());
         EXPECT_TRUE(p.mean.empty());
       }},
      {{{"mean", R"(["Infinity", 1e400, "-2.5e1"])"}},
       [](const auto& p) {
         // The size is asserted first because indexing past the end of the vector would be
         // undefined. 1e400 is beyond the range of a double and is read as infinity, not refused,
         // and "-2.5e1" gives -25.
         ASSERT_EQ(p.mean.size(), 3u);
         EXPECT_TRUE(std::isinf(p.mean[0]));
         EXPECT_TRUE(std::isinf(p.mean[1]));
         EXPECT_EQ(p.mean[2], -25.0);
       }},
      {{{"dryback_rate", R"("0.5")"}}, [](const auto& p) { EXPECT_EQ(p.dryback_rate, 0.5); }},
      {{{"dryback_rate", "null"}}, [](const auto& p) { EXPECT_EQ(p.dryback_rate, std::nullopt); }},
      {{{"generated_at", R"("+42")"}}, [](const auto& p) { EXPECT_EQ(p.generated_at, 42); }},
      {{{"horizon_hours", "-"}}, [](const auto& p) { EXPECT_EQ(p.horizon_hours, 0); }},
      {{{"horizon_hours", "null"}}, [](const auto& p) { EXPECT_EQ(p.horizon_hours, 0); }},
      {{{"horizon_hours", R"("48")"}}, [](const auto& p) { EXPECT_EQ(p.horizon_hours, 48); }},
      {{{"horizon_hours", "-2147483648"}}, [](const auto& p) { EXPECT_EQ(p.horizon_hours, INT32_MIN); }},
  };
  for (const auto& c : cases) {
    const json::Value item = item_with(c.overrides);
    const auto converted = prediction_params_from_json(item);
    // This has to be an ASSERT, because the next line dereferences the result. A failure ends the
    // whole loop, so the message prints the item to show which case stopped it.
    ASSERT_TRUE(converted) << json::json_stringify(item) << ": " << converted.error().message;
    c.check(*converted);
  }
}

TEST(PredictionParamsFromJson, RefusesEachBadMemberWithItsMessage) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> overrides;
    std::string message;
  };
  // A missing member and a member of the wrong kind can fail differently: generated_at reports
  // "invalid replacement" when absent but "not a valid bigint" when null. Null is fine for
  // serial_number, yet leaving that member out is an error. "9223372036854775808" is 2^63, one
  // more than a 64-bit signed integer holds. For horizon_hours, 2.5 fails as a bigint, while
  // 99999999999 is a good bigint that is too large for the 32-bit limit of 2147483647.
  const Case cases[] = {
      {{{"serial_number", "-"}}, "invalid replacement: serial_number"},
      {{{"serial_number", R"("12.0")"}}, "value is not a valid bigint"},
      {{{"serial_number", "12.5"}}, "value is not a valid bigint"},
      {{{"serial_number", R"(" 12")"}}, "value is not a valid bigint"},
      {{{"serial_number", R"("9223372036854775808")"}}, "value is not a valid bigint"},
      {{{"serial_number", "9223372036854775807"}}, "value is not a valid bigint"},  // 2^63 as a double
      {{{"serial_number", "true"}}, "value is not a valid bigint"},
      {{{"zone_id", "-"}}, "invalid replacement: zone_id"},
      {{{"zone_id", "5"}}, "invalid replacement: zone_id"},
      {{{"is_zone_average", "-"}}, "invalid replacement: is_zone_average"},
      {{{"is_zone_average", R"("TRUE")"}}, "invalid replacement: is_zone_average"},
      {{{"is_zone_average", "1"}}, "invalid replacement: is_zone_average"},
      {{{"is_zone_average", "null"}}, "invalid replacement: is_zone_average"},
      {{{"id", "-"}}, "invalid replacement: id"},
      {{{"id", "7"}}, "invalid replacement: id"},
      {{{"parameter", "null"}}, "invalid replacement: parameter"},
      {{{"timestamps", "-"}}, "invalid bigint array replacement"},
      {{{"timestamps", R"("1,2")"}}, "invalid bigint array replacement"},
      {{{"timestamps", "[1, 1.5]"}}, "value is not a valid bigint"},
      {{{"timestamps", "[null]"}}, "value is not a valid bigint"},
      {{{"mean", "-"}}, "invalid float array replacement"},
      {{{"mean", "[1, null]"}}, "null is not valid in this float array"},
      {{{"mean", "[true]"}}, "value is not a valid double"},
      {{{"ci_lower", "{}"}}, "invalid float array replacement"},
      {{{"ci_lower", R"(["x"])"}}, "value is not a valid double"},
      {{{"ci_upper", "-"}}, "invalid float array replacement"},
      {{{"ci_upper", "[null]"}}, "null is not valid in this float array"},
      {{{"dryback_rate", "-"}}, "invalid replacement: dryback_rate"},
      {{{"dryback_rate", R"(" 0.5")"}}, "value is not a valid double"},
      {{{"dryback_rate", "false"}}, "value is not a valid double"},
      {{{"generated_at", "-"}}, "invalid replacement: generated_at"},
      {{{"generated_at", "null"}}, "value is not a valid bigint"},
      {{{"expires_at", "-"}}, "invalid replacement: expires_at"},
      {{{"expires_at", R"("1e3")"}}, "value is not a valid bigint"},
      {{{"horizon_hours", "2.5"}}, "invalid input syntax for type bigint"},
      {{{"horizon_hours", R"("12h")"}}, "invalid input syntax for type bigint"},
      {{{"horizon_hours", R"("99999999999")"}}, "integer out of range"},
      {{{"horizon_hours", "2147483648"}}, "integer out of range"},
      // The first failing member decides; later ones are not looked at.
      {{{"serial_number", "-"}, {"id", "-"}}, "invalid replacement: serial_number"},
      {{{"zone_id", "1"}, {"is_zone_average", "1"}}, "invalid replacement: zone_id"},
      {{{"id", "-"}, {"timestamps", "-"}}, "invalid replacement: id"},
      {{{"ci_upper", "-"}, {"dryback_rate", "-"}, {"expires_at", "-"}}, "invalid float array replacement"},
      {{{"generated_at", "-"}, {"expires_at", "-"}, {"horizon_hours", "2.5"}}, "invalid replacement: generated_at"},
  };
  for (const auto& c : cases) {
    const json::Value item = item_with(c.overrides);
    // EXPECT lets the remaining cases run after a mismatch, so one run reports all the messages
    // that differ.
    EXPECT_EQ(conversion_error(item), c.message) << json::json_stringify(item);
  }
  // Arrays, null, strings and numbers share one message, which names no member because there is no
  // object to look into.
  for (const auto* not_object : {"[]", "null", R"("p")", "1"}) {
    EXPECT_EQ(conversion_error(parse(not_object)), "prediction must be an object") << not_object;
  }
}

TEST(PredictionParamsFromJson, AListIsConvertedAllOrNothing) {
  json::Array items = {item_with({{"id", R"("a")"}}), item_with({{"id", R"("b")"}})};
  const auto both = prediction_params_from_json(items);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].id, "a");
  EXPECT_EQ((*both)[1].id, "b");

  // The list now holds two good items followed by two bad ones with different faults. The expected
  // message belongs to the third item (mean), not the fourth (id), so the first failing item
  // decides, and the two good ones are not handed back as a partial result.
  items.push_back(item_with({{"mean", "-"}}));
  items.push_back(item_with({{"id", "-"}}));
  const auto failed = prediction_params_from_json(items);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "invalid float array replacement");
}

// Milliseconds since the Unix epoch, the same scale as expires_at, so offsets can be added
// directly: now_millis() + 3'600'000 is one hour ahead.
std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// GoogleTest constructs a new fixture object for each test, so the member initialisers give each
// test its own state and a fresh database, and a test may count rows without clearing up after
// another. The post and get helpers call the handlers directly, so no API key is checked on that
// path.
class PredictionRoutesTest : public ::testing::Test {
 protected:
  http::Response post(const json::Value& body) {
    http::Request request;
    request.method = "POST";
    request.target = "/api/v1/predictions";
    // The handler takes its JSON from this extension and not from request.body, which stays empty
    // here. Calling it directly therefore means supplying the parsed value by hand; in the router
    // test the layers in front of the handler do that from the body text.
    request.extensions.insert(ParsedJson{body});
    return io_.run(post_predictions(state_, std::move(request)));
  }
  http::Response post_items(std::vector<json::Value> items) {
    json::Value body = json::Value::object();
    // The order of the items is kept, which matters to the tests where the first bad item or row
    // decides the outcome.
    body.set("predictions", json::Value(json::Array(std::move(items))));
    return post(body);
  }
  http::Response get(std::string_view query) {
    http::Request request;
    request.method = "GET";
    // The caller passes the query with its own leading "?", so an empty string gives a target with
    // no query part at all.
    request.target = fmt::format("/api/v1/predictions{}", query);
    return io_.run(get_predictions(state_, std::move(request)));
  }

  // Runs outside the service's pool, straight against this test's database, so what it reports
  // does not rest on the code being tested. A failed statement is recorded as a test failure and
  // then yields an empty string, so the caller carries on.
  std::string sql(std::string_view statement) {
    auto out = testing::shared_pg().sql(statement, database_);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
    return out.value_or("");
  }
  // string_agg over no rows gives NULL, which coalesce turns into "", so an empty table compares
  // equal to an empty string. Sorting by id makes the text independent of insertion order.
  std::string stored_ids() { return sql("SELECT coalesce(string_agg(id, ',' ORDER BY id), '') FROM predictions"); }

  // A forecast that expires `expires_in_ms` from now.
  static json::Value forecast(std::string id, std::string serial, std::string parameter,
                              std::int64_t expires_in_ms = 3'600'000) {
    // The id and parameter are wrapped in quotes without escaping, so they must not contain quotes
    // or backslashes. The serial goes in bare and becomes a JSON number. A negative offset gives a
    // forecast that has already expired.
    return item_with({{"id", fmt::format(R"("{}")", id)},
                      {"serial_number", serial},
                      {"parameter", fmt::format(R"("{}")", parameter)},
                      {"expires_at", std::to_string(now_millis() + expires_in_ms)}});
  }

  // Declaration order matters here. The initialisers run from top to bottom, so url_ must exist
  // before database_ and state_ read it, and io_ must come before the state that uses its
  // executor. Destruction runs the other way, so the state goes before the threads it runs on.
  fixtures::IoThreads io_;
  std::string url_ = testing::fresh_readings_database("predictions");
  // Takes what follows the last slash, so the URL has to end in the database name.
  std::string database_ = url_.substr(url_.rfind('/') + 1);
  SharedState state_ = testing::make_state(io_.executor(), url_, [](ApiSettings& s) {
    s.api_key = "predictions-test-key";
    s.scoped_keys = {{"functions-key", ApiScope::Functions}, {"ingest-key", ApiScope::Ingest}};
  });
};

TEST_F(PredictionRoutesTest, StoredForecastsComeBackInTheAnswerForm) {
  // One value is shared by both items and the expected body, because a second clock reading could
  // differ by some milliseconds and break the exact text comparison.
  const std::int64_t expires = now_millis() + 3'600'000;
  // Carries the values that are hard to send back: 9007199254740993 is 2^53 + 1 and would lose its
  // last digit as a double, and 1e400 and "-Infinity" have no JSON number form.
  const json::Value full = item_with({{"expires_at", fmt::format(R"("{}")", expires)},
                                      {"timestamps", R"(["9007199254740993", -1])"},
                                      {"mean", R"([1.5, 1e400, "-Infinity"])"},
                                      {"dryback_rate", "1e400"}});
  const json::Value minimal = item_with({{"id", R"("p-0")"},
                                         {"serial_number", R"("102")"},
                                         {"parameter", R"("air_temp")"},
                                         {"zone_id", "null"},
                                         {"is_zone_average", R"("true")"},
                                         {"model_params", "0"},
                                         {"threshold_times", "0"},
                                         {"dryback_rate", "null"},
                                         {"horizon_hours", "-"},
                                         {"expires_at", std::to_string(expires)}});
  // The item with serial 102 is posted first, but the reply below must start with serial 101, so
  // the order of the answer cannot come from the order of insertion.
  const auto posted = post_items({minimal, full});
  EXPECT_EQ(posted.status, 201u);
  EXPECT_EQ(posted.body, R"({"success":true,"count":2})");

  // Serial 999 has no forecast and simply adds no row; it does not turn the request into an error.
  const auto reply = get("?serialNumbers=102,101,999");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.headers.get("content-type"), "application/json");
  // The 64-bit values (serial_number, timestamps, generated_at, expires_at) come back as strings,
  // so no digits are lost, while horizon_hours is a plain number. Infinite means and the infinite
  // dryback_rate are written as null. In the format string doubled braces stand for single ones,
  // and {0} puts the same expiry into both rows.
  EXPECT_EQ(reply.body,
            fmt::format(R"({{"success":true,"data":[)"
                        R"({{"id":"p-1","serial_number":"101","parameter":"soil_vwc","zone_id":"z1",)"
                        R"("is_zone_average":false,"timestamps":["9007199254740993","-1"],"mean":[1.5,null,null],)"
                        R"("ci_lower":[29,30],"ci_upper":[32,33],"model_params":{{"order":[1,0,2]}},)"
                        R"("dryback_rate":null,"threshold_times":{{"low":"1700003600000"}},)"
                        R"("generated_at":"1699990000000","expires_at":"{0}","horizon_hours":24}},)"
                        R"({{"id":"p-0","serial_number":"102","parameter":"air_temp","zone_id":null,)"
                        R"("is_zone_average":true,"timestamps":["1700000000000","1700003600000"],"mean":[30.5,31],)"
                        R"("ci_lower":[29,30],"ci_upper":[32,33],"model_params":{{}},"dryback_rate":null,)"
                        R"("threshold_times":null,"generated_at":"1699990000000","expires_at":"{0}",)"
                        R"("horizon_hours":0}}]}})",
                        expires));
  // What the table holds for the loose forms: {} and NULL, horizon 0, infinities kept.
  EXPECT_EQ(sql("SELECT model_params::text || '|' || coalesce(threshold_times::text, 'NULL') || '|' || "
                "horizon_hours FROM predictions WHERE id = 'p-0'"),
            "{}|NULL|0");
  // The table still holds the infinities, so the nulls in the reply arise when the row is written
  // out as JSON and not when it is stored.
  EXPECT_EQ(sql("SELECT mean::text || '|' || dryback_rate FROM predictions WHERE id = 'p-1'"),
            "{1.5,Infinity,-Infinity}|Infinity");
}

TEST_F(PredictionRoutesTest, RowsSortBySerialThenParameterAndExpiredOnesAreHidden) {
  // The rows go in out of order. "gone" belongs to a requested serial but expired one millisecond
  // before it was built, and "other" is still valid but has a serial that is not requested.
  ASSERT_EQ(post_items({forecast("b-vwc", "202", "vwc"), forecast("a-vpd", "101", "vpd"),
                  forecast("a-air", "101", "air_temp"), forecast("gone", "101", "humidity", -1),
                  forecast("other", "303", "vpd")})
                .status,
            201u);
  const auto reply = get("?serialNumbers=202,101");
  ASSERT_EQ(reply.status, 200u);
  // Copies the member on purpose of lifetime: find points into the temporary returned by parse,
  // which is destroyed at the end of this statement, so keeping the pointer would leave it
  // dangling.
  const json::Value data = *parse(reply.body).find("data");
  std::vector<std::string> ids;
  for (const auto& row : data.as_array()) ids.push_back(row.find("id")->as_string());
  // Within serial 101, air_temp sorts before vpd, and serial 202 follows, although it was both
  // posted and requested first.
  EXPECT_EQ(ids, (std::vector<std::string>{"a-air", "a-vpd", "b-vwc"}));
  EXPECT_EQ(stored_ids(), "a-air,a-vpd,b-vwc,gone,other");  // hidden, not deleted
}

TEST_F(PredictionRoutesTest, ARowExpiringAtTheCurrentMillisecondIsNotServed) {
  const std::int64_t now = now_millis();
  auto at = prediction_params_from_json(item_with({{"expires_at", std::to_string(now)}}));
  ASSERT_TRUE(at);
  // Writes and reads go through the storage functions here, not the routes, because the query
  // function takes the current time as an argument and the boundary can be hit to the millisecond.
  ASSERT_TRUE(io_.run(upsert_prediction_rows(state_->pool, {*at})));
  // The serials are passed as the text of a PostgreSQL array, "{101}". If the query fails, 99 is
  // returned, which matches neither of the expected counts and avoids reading a result that holds
  // no rows.
  const auto query = [&](std::int64_t now_ms) {
    auto rows = io_.run(query_unexpired_predictions(state_->pool, "{101}", now_ms));
    EXPECT_TRUE(rows) << rows.error().to_string();
    return rows ? rows->size() : 99u;
  };
  // A row is served while expires_at is strictly greater than the given time. With expires_at
  // equal to now, asking at now - 1 finds it, and asking at now or later does not.
  EXPECT_EQ(query(now - 1), 1u);
  EXPECT_EQ(query(now), 0u);
  EXPECT_EQ(query(now + 1), 0u);
}

TEST_F(PredictionRoutesTest, AnUpsertOfAnExistingIdRefreshesTheForecastButKeepsItsIdentity) {
  ASSERT_EQ(post_items({forecast("same", "101", "soil_vwc")}).status, 201u);
  // Changes every member except id, so each column shows whether the second write reached it.
  json::Value again = item_with({{"id", R"("same")"},
                                 {"serial_number", "202"},
                                 {"parameter", R"("vpd")"},
                                 {"zone_id", "null"},
                                 {"is_zone_average", "true"},
                                 {"timestamps", "[5]"},
                                 {"mean", "[9.5]"},
                                 {"ci_lower", "[9]"},
                                 {"ci_upper", "[10]"},
                                 {"model_params", R"({"v":2})"},
                                 {"dryback_rate", "null"},
                                 {"threshold_times", "null"},
                                 {"generated_at", "7"},
                                 {"expires_at", std::to_string(now_millis() + 7'200'000)},
                                 {"horizon_hours", "12"}});
  ASSERT_EQ(post_items({again}).status, 201u);
  EXPECT_EQ(sql("SELECT count(*) FROM predictions"), "1");
  // serial_number, parameter, zone_id and is_zone_average keep their first values (101, soil_vwc,
  // z1, f), while the other columns listed take the second. concat_ws skips NULL arguments, so
  // without coalesce the later fields would shift to the left. expires_at is left out because it
  // depends on the clock. The space in {"v": 2} is how PostgreSQL prints jsonb.
  EXPECT_EQ(sql("SELECT concat_ws('|', serial_number, parameter, coalesce(zone_id, 'NULL'), is_zone_average, "
                "timestamps, mean, ci_lower, ci_upper, model_params, coalesce(dryback_rate::text, 'NULL'), "
                "coalesce(threshold_times::text, 'NULL'), generated_at, horizon_hours) FROM predictions"),
            R"(101|soil_vwc|z1|f|{5}|{9.5}|{9}|{10}|{"v": 2}|NULL|NULL|7|12)");
  // The row is still found under its original serial 101. Serial 202 from the second post was not
  // stored, so asking for it gives an empty list with success true.
  const auto served = parse(get("?serialNumbers=101").body);
  EXPECT_EQ(served.find("data")->as_array().size(), 1u);
  EXPECT_EQ(get("?serialNumbers=202").body, R"({"success":true,"data":[]})");
}

TEST_F(PredictionRoutesTest, UpsertCountsTheRowsGivenAndStopsAtTheFirstDatabaseError) {
  auto rows = prediction_params_from_json(json::Array{forecast("u1", "1", "a"), forecast("u2", "1", "b")});
  ASSERT_TRUE(rows);
  const auto written = io_.run(upsert_prediction_rows(state_->pool, *rows));
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, 2u);
  // A second write of the same ids still counts the rows given.
  const auto rewritten = io_.run(upsert_prediction_rows(state_->pool, *rows));
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten, 2u);
  // An empty list is a success with count 0 at this level; it is the POST route that refuses an
  // empty predictions array.
  const auto none = io_.run(upsert_prediction_rows(state_->pool, {}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);

  // jsonb refuses a NUL character: the row before it stays, the one after is not tried.
  sql("TRUNCATE predictions");
  // The middle item passes conversion, since model_params is kept as JSON, and fails only when
  // PostgreSQL receives it. That is why the answer is 500 and not the 400 of a conversion error.
  const auto reply = post_items({forecast("first", "1", "a"),
                           item_with({{"id", R"("bad")"}, {"model_params", R"({"k":"\u0000"})"}}),
                           forecast("third", "1", "c")});
  EXPECT_EQ(reply.status, 500u);
  const json::Value body = parse(reply.body);
  EXPECT_EQ(body.find("success")->as_bool(), false);
  // Looks for one word of the server's message and not the full text, so the test does not depend
  // on its exact wording.
  EXPECT_NE(body.find("error")->as_string().find("Unicode"), std::string::npos) << reply.body;
  // "first" survives the later failure, so the rows are not written as one all-or-nothing
  // transaction. A client that gets a 500 may have had part of its list stored.
  EXPECT_EQ(stored_ids(), "first");
}

TEST_F(PredictionRoutesTest, PostRefusesBadBodiesAndStoresNothing) {
  struct Case {
    json::Value body;
    std::string reply;
  };
  // A body that is not an object, a missing member, a value that is not an array and an empty
  // array all get this one reply. A non-empty array goes on to conversion and gets that step's
  // message.
  const std::string required = R"({"success":false,"error":"predictions array required"})";
  const Case cases[] = {
      {json::Value(), required},
      {parse("[]"), required},
      {parse("{}"), required},
      {parse(R"({"predictions":[]})"), required},
      {parse(R"({"predictions":{}})"), required},
      {parse(R"({"predictions":"x"})"), required},
      {parse(R"({"predictions":[1]})"), R"({"success":false,"error":"prediction must be an object"})"},
  };
  for (const auto& c : cases) {
    const auto reply = post(c.body);
    EXPECT_EQ(reply.status, 400u) << reply.body;
    EXPECT_EQ(reply.body, c.reply);
  }
  // A second item that fails conversion leaves the first unstored as well.
  const auto reply = post_items({forecast("ok", "1", "a"), item_with({{"horizon_hours", R"("99999999999")"}})});
  // 99999999999 does not fit a 32-bit integer, so the second item fails to convert. The whole list
  // is converted before the first insert, which is why the good first item leaves no row, unlike a
  // failure inside the database.
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, R"({"success":false,"error":"integer out of range"})");
  EXPECT_EQ(stored_ids(), "");
}

TEST_F(PredictionRoutesTest, GetReadsSerialNumbersTheScriptWay) {
  // The serials are 101, 0 and 5, so the ids that come back reveal which numbers a query string
  // was read as.
  ASSERT_EQ(post_items({forecast("s101", "101", "a"), forecast("s0", "0", "a"), forecast("s5", "5", "a")}).status, 201u);
  struct Case {
    std::string query;
    unsigned status;
    std::vector<std::string> ids;
  };
  // The parameter is split at commas and each piece is read as a number after trimming. "101,word"
  // keeps 101 and drops the word, "," is two empty pieces that both read as 0, and "5e0" is 5.
  // Repeated parameters are combined. 1.5 and Infinity are numbers, so they pass this filter and
  // fail later as bigint values, which gives 500 and not 400.
  const Case cases[] = {
      {"?serialNumbers=101,word", 200, {"s101"}},
      {"?serialNumbers=%20101%20", 200, {"s101"}},
      {"?serialNumbers=,", 200, {"s0"}},  // empty pieces read as 0
      {"?serialNumbers=", 200, {"s0"}},
      {"?serialNumbers=5e0", 200, {"s5"}},
      {"?serialNumbers=5&serialNumbers=101", 200, {"s5", "s101"}},
      {"?serialNumbers=1.5", 500, {}},
      {"?serialNumbers=Infinity", 500, {}},
  };
  for (const auto& c : cases) {
    const auto reply = get(c.query);
    EXPECT_EQ(reply.status, c.status) << c.query << ": " << reply.body;
    // A failed reply is checked for success being false, and the loop moves on because there is no
    // list of rows to compare.
    if (c.status != 200) {
      EXPECT_EQ(parse(reply.body).find("success")->as_bool(), false) << c.query;
      continue;
    }
    const json::Value body = parse(reply.body);
    std::vector<std::string> ids;
    for (const auto& row : body.find("data")->as_array()) ids.push_back(row.find("id")->as_string());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  EXPECT_EQ(get("?serialNumbers=1.5").body,
            R"({"success":false,"error":"invalid input syntax for type bigint: \"1.5\""})");
  // Here no number is left once the unreadable pieces are dropped, or the parameter is absent, so
  // the reply is 400. Compare "?serialNumbers=" above, where the empty piece counts as 0 and the
  // request succeeds.
  for (const auto* query : {"", "?serialNumbers=abc", "?serialNumbers=a,b", "?other=101"}) {
    const auto reply = get(query);
    EXPECT_EQ(reply.status, 400u) << query;
    EXPECT_EQ(reply.body, R"({"success":false,"error":"serialNumbers required"})") << query;
  }
}

TEST_F(PredictionRoutesTest, TheRouterAdmitsScopedKeysOnlyWhereTheirScopeListsTheRoute) {
  const auto handler = build_router(state_);
  // Sends raw body text with a content type and a key header through the full handler, so key
  // checks and JSON parsing run as they would for a real request, with no ParsedJson put in by
  // hand.
  const auto send = [&](std::string_view method, std::string_view key, std::string body) {
    http::Request request;
    request.method = std::string(method);
    request.target = method == "GET" ? "/api/v1/predictions?serialNumbers=101" : "/api/v1/predictions";
    if (method == "POST") request.headers.add("content-type", "application/json");
    request.headers.add("x-api-key", std::string(key));
    request.body = std::move(body);
    return io_.run(handler(std::move(request)));
  };
  const std::string body =
      fmt::format(R"({{"predictions":[{}]}})", json::json_stringify(forecast("routed", "101", "soil_vwc")));
  // The refused POST comes first, while the table is still empty, so the check after it shows that
  // the request was stopped before anything was written. After the master key's POST that check
  // would prove nothing.
  EXPECT_EQ(send("POST", "functions-key", body).status, 403u);
  EXPECT_EQ(stored_ids(), "");
  EXPECT_EQ(send("POST", "predictions-test-key", body).status, 201u);
  EXPECT_EQ(stored_ids(), "routed");
  // The two scoped keys differ in what they open: the ingest key may not read forecasts, while the
  // functions key may read them but, as shown above, not post them.
  EXPECT_EQ(send("GET", "ingest-key", "").status, 403u);
  const auto served = send("GET", "functions-key", "");
  EXPECT_EQ(served.status, 200u);
  EXPECT_NE(served.body.find(R"("id":"routed")"), std::string::npos) << served.body;
}

TEST(PredictionRoutesFailure, ADatabaseWithoutTheTableAnswers500WithTheServerMessage) {
  const std::string url = testing::fresh_empty_database("predictions_empty");
  fixtures::IoThreads io;
  {
    // The inner block ends the life of the state before the io object that supplied its executor
    // goes away.
    const auto state = testing::make_state(io.executor(), url);
    http::Request get;
    get.method = "GET";
    get.target = "/api/v1/predictions?serialNumbers=1";
    const auto read = io.run(get_predictions(state, std::move(get)));
    EXPECT_EQ(read.status, 500u);
    EXPECT_EQ(read.body, R"({"success":false,"error":"relation \"predictions\" does not exist"})");

    http::Request post;
    post.method = "POST";
    post.target = "/api/v1/predictions";
    json::Value body = json::Value::object();
    // The unchanged base item converts without error, so the failure can come only from the
    // missing table. Its expires_at lies in the past, which does not matter for a write.
    body.set("predictions", json::Value(json::Array{item_with({})}));
    post.extensions.insert(ParsedJson{std::move(body)});
    const auto written = io.run(post_predictions(state, std::move(post)));
    EXPECT_EQ(written.status, 500u);
    EXPECT_EQ(written.body, R"({"success":false,"error":"relation \"predictions\" does not exist"})");
  }
}

}  // namespace predictions_test
}  // namespace vellmor::timescale_api
