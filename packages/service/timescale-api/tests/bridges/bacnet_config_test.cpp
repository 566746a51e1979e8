// The BACnet bridge configuration routes and the one-time column additions, against a real
// PostgreSQL readings database.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "state_support.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/bridges/bridge_config.hpp"
#include "vellmor/timescale_api/spine/router.hpp"

namespace vellmor::timescale_api {
namespace {

// Compared as a whole string, so the key order and the absence of spaces count as much as the
// values. The default device_id 3145729 lies inside the accepted range 0-4194303.
constexpr std::string_view kDefaultData =
    R"({"success":true,"data":{"zones":[],"device_profiles":[],"exports":[],"device_name":"Vellmor-BACnet","device_id":3145729,"updated_at":null}})";
constexpr std::string_view kNoFields = R"({"success":false,"error":"No fields to update"})";
// Sent with two statuses: 400 when a given value does not convert and 500 when the store fails. A
// test that means one of them has to check the status or the log as well as the body.
constexpr std::string_view kUpdateFailed = R"({"success":false,"error":"Failed to update config"})";
constexpr std::string_view kFetchFailed = R"({"success":false,"error":"Failed to fetch config"})";
// In SQL a NULL operand of || makes the whole result NULL, which is why updated_at enters as the
// boolean of an IS NOT NULL test. The exports column is added by the first request, so a test on a
// fresh database must send one before it runs this query.
constexpr std::string_view kRow =
    "SELECT zones::text || '|' || device_profiles::text || '|' || exports::text || '|' || device_name || '|' || "
    "device_id || '|' || (updated_at IS NOT NULL)::text FROM bacnet_config";
// string_agg over no rows gives NULL, which the tests see as an empty string while none of the
// columns exist. The ORDER BY makes the joined list comparable with a fixed string.
constexpr std::string_view kAddedColumns =
    "SELECT string_agg(table_name || '.' || column_name, ',' ORDER BY table_name, column_name) FROM "
    "information_schema.columns WHERE column_name IN ('exports','av_count','ao_count','bo_count')";

// Joins the entries in the order given and escapes nothing, so field names and messages must hold
// no quotes or backslashes. Because replies are compared with it as text, the order of the entries
// is part of what is tested.
std::string errors_body(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string body = R"({"success":false,"errors":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) body += ',';
    body += R"({"field":")" + entries[i].first + R"(","message":")" + entries[i].second + R"("})";
  }
  return body + "]}";
}

// Calls the handlers directly, without the router, against a database made for the test. The
// members are initialised in the order they are declared: state_ is built from io_ and url_, and
// database_ is cut from url_, so these must stay above their users.
class BacnetConfigTest : public ::testing::Test {
 protected:
  http::Response get() { return io_.run(get_bacnet_config(state_, http::Request{})); }
  // A null `body` stands for a request without a JSON body.
  http::Response put(std::string_view body) {
    // The handler finds the body as a ParsedJson extension, so the text is parsed here and put
    // into the request by hand. Without that extension the request counts as having no JSON body.
    http::Request request;
    request.method = "PUT";
    request.target = "/api/v1/bacnet/config";
    if (body != "null") {
      // A body that does not parse marks the test as failed but does not stop it; a default Value
      // is sent in its place.
      auto value = json::parse_lenient(body);
      EXPECT_TRUE(value.has_value()) << body;
      request.extensions.insert(ParsedJson{value.value_or(json::Value())});
    }
    return io_.run(put_bacnet_config(state_, std::move(request)));
  }
  // Goes to the database beside the handlers, so a test can prepare or inspect rows independently
  // of them. A failed statement is reported and yields an empty string.
  std::string sql(std::string_view statement) {
    auto out = testing::shared_pg().sql(statement, database_);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
    return out.value_or("");
  }
  // A new state has its own bacnet_columns flag but uses the same database, which is how a test
  // can stand in for a restarted service.
  SharedState new_state() { return testing::make_state(io_.executor(), url_); }

  fixtures::IoThreads io_;
  std::string url_ = testing::fresh_readings_database("bacnet_config");
  // The database name is whatever follows the last slash of the URL.
  std::string database_ = url_.substr(url_.rfind('/') + 1);
  SharedState state_ = new_state();
};

TEST_F(BacnetConfigTest, ServesTheDefaultDocumentWithoutARow) {
  sql("DELETE FROM bacnet_config");
  const auto reply = get();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, kDefaultData);
  EXPECT_EQ(reply.headers.get("content-type"), "application/json");
}

TEST_F(BacnetConfigTest, PutThenGetServesWhatWasStored) {
  // Device_id is sent as the text "12" and comes back as the number 12, and the unknown key
  // "ignored" is dropped without an error.
  const auto stored = put(
      R"({"zones":[{"name":"Bay 1","abbreviation":"B1","device_names":["s-1","s-2"]}],)"
      R"("device_profiles":[{"name":"p","unit_map":{"x":62}}],)"
      R"("exports":[{"id":"e1","name":"Set","target":"native_mstp","fields":["vpd"]}],)"
      R"("device_name":"Greenhouse 𝔸","device_id":"12","ignored":true})");
  EXPECT_EQ(stored.status, 200u);
  EXPECT_EQ(stored.body, R"({"success":true})");

  const auto reply = get();
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // jsonb keeps objects with shorter keys first.
  const std::regex expected(
      R"(\{"success":true,"data":\{"zones":\[\{"name":"Bay 1","abbreviation":"B1","device_names":\["s-1","s-2"\]\}\],)"
      R"("device_profiles":\[\{"name":"p","unit_map":\{"x":62\}\}\],)"
      R"("exports":\[\{"id":"e1","name":"Set","fields":\["vpd"\],"target":"native_mstp"\}\],)"
      R"("device_name":"Greenhouse 𝔸","device_id":12,"updated_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\}\})");
  // regex_match has to cover the whole body, so an extra or missing field fails it. A pattern is
  // needed because updated_at changes with each run.
  EXPECT_TRUE(std::regex_match(reply.body, expected)) << reply.body;
}

TEST_F(BacnetConfigTest, APutChangesOnlyTheColumnsItGives) {
  ASSERT_EQ(put(R"({"zones":[],"device_name":"First","device_id":7})").status, 200u);
  // Clearing the time first lets the final "true" show that the second PUT set updated_at again.
  // The name "First" and the id 7 must survive, since that PUT gives only device_profiles.
  sql("UPDATE bacnet_config SET updated_at = NULL");
  ASSERT_EQ(put(R"({"device_profiles":[{"name":"p"}]})").status, 200u);
  EXPECT_EQ(sql(kRow), R"([]|[{"name": "p"}]|[]|First|7|true)");
}

TEST_F(BacnetConfigTest, APutOnAMissingRowCreatesItWithTheDefaultsForTheRest) {
  sql("DELETE FROM bacnet_config");
  ASSERT_EQ(put(R"({"device_id":99})").body, R"({"success":true})");
  EXPECT_EQ(sql(kRow), "[]|[]|[]|Vellmor-BACnet|99|true");
  const auto reply = get();
  // Cuts the body before the changing time. If the key were absent, find would return npos, substr
  // would keep the whole body and the comparison would fail.
  EXPECT_EQ(reply.body.substr(0, reply.body.find("\"updated_at\"")),
            R"({"success":true,"data":{"zones":[],"device_profiles":[],"exports":[],"device_name":"Vellmor-BACnet","device_id":99,)");
}

TEST_F(BacnetConfigTest, ValidationReportsEveryEntryInOrderAndWritesNothing) {
  // One character over the limit of 64.
  const std::string long_name(65, 'n');
  // The character lies outside the Basic Multilingual Plane: one code point, two UTF-16 units,
  // four UTF-8 bytes. Thirty-two of them make 64 units, and the "x" added in the cases makes 65,
  // which is refused although it is only 33 code points. The limit therefore counts UTF-16 units.
  const std::string astral_32 = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "𝔸";
    return s;
  }();
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> errors;
  };
  const std::pair<std::string, std::string> kId{"device_id", "must be an integer in range 0-4194303"};
  const std::pair<std::string, std::string> kName{"device_name", "must be 1-64 characters"};
  // Errors follow a fixed order whatever the order of the body: device_id, device_name, zones,
  // device_profiles, exports. The last case sends them reversed to show it. An entry that is no
  // object, such as 5 in zones, gets the errors of an entry with all its fields absent. In exports
  // an absent target is not reported, while a null or wrongly cased one is.
  const Case cases[] = {
      {R"({"device_id":4194304})", {kId}},
      {R"({"device_id":1.5})", {kId}},
      {R"({"device_id":-1})", {kId}},
      {R"({"device_id":"abc"})", {kId}},
      {R"({"device_id":true})", {kId}},
      {R"({"device_id":false})", {kId}},
      {R"({"device_id":null})", {kId}},
      {R"({"device_id":""})", {kId}},
      {R"({"device_id":"  "})", {kId}},
      {R"({"device_id":[5]})", {kId}},
      {R"({"device_id":{}})", {kId}},
      {R"({"device_name":""})", {kName}},
      {R"({"device_name":null})", {kName}},
      {R"({"device_name":[null]})", {kName}},
      {R"({"device_name":")" + long_name + R"("})", {kName}},
      {R"({"device_name":")" + astral_32 + R"(x"})", {kName}},
      {R"({"zones":{}})", {{"zones", "must be an array"}}},
      {R"({"zones":[{"name":"A"},5]})",
       {{"zones[0].abbreviation", "must be a non-empty string"},
        {"zones[0].device_names", "must be an array of strings"},
        {"zones[1].name", "must be a non-empty string"},
        {"zones[1].abbreviation", "must be a non-empty string"},
        {"zones[1].device_names", "must be an array of strings"}}},
      {R"({"zones":[{"name":"","abbreviation":"a","device_names":["x",1]}]})",
       {{"zones[0].name", "must be a non-empty string"}, {"zones[0].device_names", "must be an array of strings"}}},
      {R"({"device_profiles":"p"})", {{"device_profiles", "must be an array"}}},
      {R"({"exports":null})", {{"exports", "must be an array"}}},
      {R"({"exports":[{"id":"e","name":"n","target":"bacnet_mstp","fields":"vpd"}]})",
       {{"exports[0].target", "must be edge_ip or native_mstp"}, {"exports[0].fields", "must be an array"}}},
      {R"({"exports":[{"id":"e","name":"n","target":"EDGE_IP","device_names":{},"zones":1}]})",
       {{"exports[0].target", "must be edge_ip or native_mstp"},
        {"exports[0].device_names", "must be an array"},
        {"exports[0].zones", "must be an array"}}},
      {R"({"exports":[{"name":"n","target":null},"x"]})",
       {{"exports[0].id", "must be a non-empty string"},
        {"exports[0].target", "must be edge_ip or native_mstp"},
        {"exports[1].id", "must be a non-empty string"},
        {"exports[1].name", "must be a non-empty string"}}},
      {R"({"exports":{},"device_profiles":1,"zones":"z","device_name":"","device_id":-3})",
       {kId, kName, {"zones", "must be an array"}, {"device_profiles", "must be an array"},
        {"exports", "must be an array"}}},
  };
  ASSERT_EQ(get().status, 200u);  // adds the exports column read below
  // Taken once before the loop and compared after it, so a refused body that wrote to one of these
  // columns would show up.
  const std::string before = sql(kRow);
  for (const auto& c : cases) {
    const auto reply = put(c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    EXPECT_EQ(reply.body, errors_body(c.errors)) << c.body;
  }
  EXPECT_EQ(sql(kRow), before);
}

TEST_F(BacnetConfigTest, AcceptsTheEdgesOfTheRanges) {
  const std::string name_64(64, 'n');
  std::string astral_32;
  for (int i = 0; i < 32; ++i) astral_32 += "𝔸";
  // The order matters for the last check: "listed" is the last name stored and " 12 " the last id,
  // and the exports case touches neither. The cases also show that spaces around a numeric id are
  // ignored, that a list of one string serves as a name, and that a single space counts as
  // non-empty.
  const std::string cases[] = {
      R"({"device_id":0})",
      R"({"device_id":4194303})",
      R"({"device_id":" 12 "})",
      R"({"device_name":")" + name_64 + R"("})",
      R"({"device_name":")" + astral_32 + R"("})",
      R"({"device_name":["listed"]})",
      R"({"exports":[{"id":"e","name":" ","target":"edge_ip","fields":[],"device_names":[],"zones":[]}]})",
  };
  for (const auto& body : cases) EXPECT_EQ(put(body).body, R"({"success":true})") << body;
  EXPECT_EQ(sql("SELECT device_name || '|' || device_id FROM bacnet_config"), "listed|12");
}

TEST_F(BacnetConfigTest, RefusesBodiesWithoutAnUpdatableKey) {
  // Arrays have no top-level keys to update, even when an element holds "zones", so they are
  // treated like an empty object or an absent body.
  for (const std::string_view body : {"{}", R"({"foo":1})", "[]", R"([{"zones":[]}])", "null"}) {
    const auto reply = put(body);
    EXPECT_EQ(reply.status, 400u) << body;
    EXPECT_EQ(reply.body, kNoFields) << body;
  }
}

TEST_F(BacnetConfigTest, ANameThatIsNoTextIsRefusedAndNothingIsWritten) {
  ASSERT_EQ(get().status, 200u);
  fixtures::LogCapture logs;
  const std::string before = sql(kRow);
  // These values get past the field checks and fail later, when the name is turned into text. The
  // reply is therefore the general update error with status 400, not a list of field errors. The
  // last body shows that a valid zones beside the bad name does not rescue the request.
  for (const std::string_view body : {R"({"device_name":["a","b"]})", R"({"device_name":5})",
                                      R"({"device_name":true})", R"({"device_name":{},"zones":[]})"}) {
    const auto reply = put(body);
    EXPECT_EQ(reply.status, 400u) << body;
    EXPECT_EQ(reply.body, kUpdateFailed) << body;
  }
  EXPECT_EQ(sql(kRow), before);
  const auto events = logs.events("bacnet config update failed");
  // An ASSERT, because events[0] is read below.
  ASSERT_EQ(events.size(), 4u);
  // The caller's mistake, not a failure of ours.
  for (const auto& event : events) EXPECT_EQ(event["level"], "WARN") << event.dump();
  EXPECT_EQ(events[0]["fields"]["error"], "invalid text replacement");
}

TEST_F(BacnetConfigTest, AddsTheColumnsOnceOnFirstUse) {
  // Proves that a fresh database lacks the four columns, so their later presence comes from the
  // request.
  EXPECT_EQ(sql(kAddedColumns), "");
  EXPECT_FALSE(state_->bacnet_columns.done());
  EXPECT_EQ(get().status, 200u);
  EXPECT_TRUE(state_->bacnet_columns.done());
  // One step adds columns to both bacnet_config and bacnet_status, so trouble with either table
  // fails the config routes.
  EXPECT_EQ(sql(kAddedColumns),
            "bacnet_config.exports,bacnet_status.ao_count,bacnet_status.av_count,bacnet_status.bo_count");
  // The row that was already there receives an empty array in the new column, not NULL.
  EXPECT_EQ(sql("SELECT exports::text FROM bacnet_config"), "[]");

  // Once done, this state never runs them again: the dropped column stays dropped.
  sql("ALTER TABLE bacnet_config DROP COLUMN exports");
  EXPECT_EQ(get().body, kFetchFailed);
  EXPECT_EQ(put(R"({"zones":[]})").body, kUpdateFailed);
  // The new state runs the additions again. Only exports is gone at this point and the three
  // counters still exist, so the step has to cope with columns that are already there.
  state_ = new_state();
  EXPECT_EQ(get().status, 200u);
}

TEST_F(BacnetConfigTest, ConcurrentFirstRequestsAllSucceed) {
  std::vector<std::thread> callers;
  // Sized before the threads start and never resized. Each thread writes only its own element, so
  // no lock is needed, and the joins make the values readable afterwards.
  std::vector<unsigned> statuses(6);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // Even indexes read and odd ones write, so both handlers race for the first column addition.
    callers.emplace_back([&, i] { statuses[i] = (i % 2 == 0 ? get() : put(R"({"device_id":5})")).status; });
  }
  for (auto& caller : callers) caller.join();
  for (const unsigned status : statuses) EXPECT_EQ(status, 200u);
  EXPECT_TRUE(state_->bacnet_columns.done());
}

TEST_F(BacnetConfigTest, AFailedColumnAdditionIsTriedAgainByTheNextRequest) {
  fixtures::LogCapture logs;
  // The config routes do not serve this table, but the column additions need it, so hiding it
  // makes them fail.
  sql("ALTER TABLE bacnet_status RENAME TO bacnet_status_away");
  EXPECT_EQ(get().body, kFetchFailed);
  EXPECT_EQ(put(R"({"device_id":5})").body, kUpdateFailed);
  // A failed attempt must not count as done, or the next request would go on without the columns.
  EXPECT_FALSE(state_->bacnet_columns.done());
  const auto fetch = logs.events("bacnet config fetch failed");
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0]["fields"]["error"], "relation \"bacnet_status\" does not exist");
  EXPECT_EQ(logs.events("bacnet config update failed").size(), 1u);

  sql("ALTER TABLE bacnet_status_away RENAME TO bacnet_status");
  // The same state_ succeeds here, so recovery needs no restart.
  EXPECT_EQ(put(R"({"device_id":5})").body, R"({"success":true})");
  EXPECT_TRUE(state_->bacnet_columns.done());
  EXPECT_EQ(sql(kAddedColumns),
            "bacnet_config.exports,bacnet_status.ao_count,bacnet_status.av_count,bacnet_status.bo_count");
}

TEST_F(BacnetConfigTest, StoreAndReadFailuresAre500) {
  fixtures::LogCapture logs;
  // Completes the column additions while the tables are intact, so the failures below come from
  // the data or the dropped table.
  ASSERT_EQ(get().status, 200u);
  // A NULL name in an existing row is a read failure; the defaults are served only when there is
  // no row.
  sql("ALTER TABLE bacnet_config ALTER COLUMN device_name DROP NOT NULL; UPDATE bacnet_config SET device_name = NULL");
  EXPECT_EQ(get().body, kFetchFailed);
  // Restores the name first, so only the id can cause this failure. 4294967296 is 2^32 and would
  // become 0 if cut to 32 bits, so the read has to fail instead of serving a wrong id.
  sql("UPDATE bacnet_config SET device_name = 'n'; ALTER TABLE bacnet_config ALTER COLUMN device_id TYPE bigint; "
      "UPDATE bacnet_config SET device_id = 4294967296");
  EXPECT_EQ(get().body, kFetchFailed);
  EXPECT_EQ(logs.events("bacnet config fetch failed").size(), 2u);

  sql("DROP TABLE bacnet_config");
  const auto reply = put(R"({"device_name":"x"})");
  // The same body comes with 400 for a bad name, so the status is what marks this as a store
  // failure.
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, kUpdateFailed);
  const auto update = logs.events("bacnet config update failed");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0]["fields"]["error"], "relation \"bacnet_config\" does not exist");
  const auto fetch = get();
  EXPECT_EQ(fetch.status, 500u);
  EXPECT_EQ(fetch.body, kFetchFailed);
}

}  // namespace
}  // namespace vellmor::timescale_api
