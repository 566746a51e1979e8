// The Modbus bridge configuration routes against a real PostgreSQL readings database.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <utility>

#include "state_support.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/bridges/bridge_config.hpp"

namespace vellmor::timescale_api {
namespace modbus_config_test {

// Drives the GET and PUT handlers of the bridge configuration and checks both the reply and the
// stored row. GET serves the row, or an empty default document when there is none; PUT writes only
// the members its body names and creates the row if needed. Tests put the table into the state
// they need by direct SQL, then call the handlers.
constexpr std::string_view kAssignmentsError =
    R"({"field":"device_assignments","message":"must be an object mapping device names to block indices"})";
constexpr std::string_view kProfilesError = R"({"field":"device_profiles","message":"must be an array"})";
// updated_at is reduced to set or not set because its value changes with each run. A NULL in
// either document column would turn the whole result NULL.
constexpr std::string_view kRow =
    "SELECT device_assignments::text || '|' || device_profiles::text || '|' || (updated_at IS NOT NULL)::text FROM "
    "modbus_config";

class ModbusConfigTest : public ::testing::Test {
 protected:
  http::Response get() { return io_.run(get_modbus_config(state_, http::Request{})); }
  // A null `body` stands for a request without a JSON body.
  http::Response put(std::string_view body) {
    http::Request request;
    request.method = "PUT";
    request.target = "/api/v1/modbus/config";
    // The marker text is not parsed; the request simply carries no ParsedJson, unlike a body of {}
    // or [].
    if (body != "null") {
      auto value = json::parse_lenient(body);
      EXPECT_TRUE(value.has_value()) << body;
      request.extensions.insert(ParsedJson{value.value_or(json::Value())});
    }
    return io_.run(put_modbus_config(state_, std::move(request)));
  }
  std::string sql(std::string_view statement) {
    auto out = testing::shared_pg().sql(statement, database_);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
    return out.value_or("");
  }

  // Members are built in this order and destroyed in reverse: state_ needs the executor and the
  // url, and must go before the threads it runs on.
  fixtures::IoThreads io_;
  std::string url_ = testing::fresh_readings_database("modbus_config");
  std::string database_ = url_.substr(url_.rfind('/') + 1);
  SharedState state_ = testing::make_state(io_.executor(), url_);
};

TEST_F(ModbusConfigTest, ServesTheDefaultDocumentWithoutARow) {
  sql("DELETE FROM modbus_config");
  const auto reply = get();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"success":true,"data":{"device_assignments":{},"device_profiles":[],"updated_at":null}})");
}

TEST_F(ModbusConfigTest, PutThenGetServesWhatWasStored) {
  // The unknown member x is ignored; it neither fails the request nor turns up in the GET.
  EXPECT_EQ(put(R"({"device_assignments":{"sensor-a":3,"b":0.5},"device_profiles":[{"name":"p"}],"x":1})").body,
            R"({"success":true})");
  const auto reply = get();
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // JSONB puts shorter keys first, so b precedes sensor-a although it was sent second. The time
  // varies, so only its shape is checked: milliseconds and a closing Z.
  const std::regex expected(
      R"(\{"success":true,"data":\{"device_assignments":\{"b":0\.5,"sensor-a":3\},"device_profiles":\[\{"name":"p"\}\],)"
      R"("updated_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\}\})");
  EXPECT_TRUE(std::regex_match(reply.body, expected)) << reply.body;

  // One key leaves the other column as it was.
  sql("UPDATE modbus_config SET updated_at = NULL");
  EXPECT_EQ(put(R"({"device_profiles":[]})").body, R"({"success":true})");
  // updated_at was set to NULL just before, so the final true can only come from this PUT. The
  // spaces after the colons are the database's own.
  EXPECT_EQ(sql(kRow), R"({"b": 0.5, "sensor-a": 3}|[]|true)");
}

TEST_F(ModbusConfigTest, APutOnAMissingRowCreatesIt) {
  sql("DELETE FROM modbus_config");
  EXPECT_EQ(put(R"({"device_assignments":{"d":1}})").body, R"({"success":true})");
  // The member that was not sent gets its empty default, [] here.
  EXPECT_EQ(sql(kRow), R"({"d": 1}|[]|true)");
}

// A member sent as null counts as sent and fails its type check, and errors follow a fixed order,
// assignments first, even when the body has them reversed. One good member does not save a body
// with a bad one. Bodies without a known key, including arrays and no body at all, get the "No
// fields" answer.
TEST_F(ModbusConfigTest, RefusesBadMembersAndBodiesWithoutAKey) {
  struct Case {
    std::string_view body;
    std::string reply;
  };
  const std::string errors = R"({"success":false,"errors":[)";
  const std::string no_fields = R"({"success":false,"error":"No fields to update"})";
  const Case cases[] = {
      {R"({"device_assignments":[]})", errors + std::string(kAssignmentsError) + "]}"},
      {R"({"device_profiles":{}})", errors + std::string(kProfilesError) + "]}"},
      {R"({"device_profiles":null,"device_assignments":null})",
       errors + std::string(kAssignmentsError) + "," + std::string(kProfilesError) + "]}"},
      {R"({"device_assignments":"a","device_profiles":[]})", errors + std::string(kAssignmentsError) + "]}"},
      {"{}", no_fields},
      {R"({"devices":{}})", no_fields},
      {"[]", no_fields},
      {"null", no_fields},
  };
  const std::string before = sql(kRow);
  for (const auto& c : cases) {
    const auto reply = put(c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
  // The same text as before the loop: none of the refused bodies changed a document or removed the
  // row.
  EXPECT_EQ(sql(kRow), before);
}

// Covers two ways for a read to fail: a NULL where a document must be, which needs the NOT NULL
// rule dropped first, and a missing table, which also fails the PUT.
TEST_F(ModbusConfigTest, StoreAndReadFailuresAre500) {
  fixtures::LogCapture logs;
  sql("ALTER TABLE modbus_config ALTER COLUMN device_profiles DROP NOT NULL; "
      "UPDATE modbus_config SET device_profiles = NULL");
  EXPECT_EQ(get().body, R"({"success":false,"error":"Failed to fetch config"})");
  sql("DROP TABLE modbus_config");
  const auto stored = put(R"({"device_profiles":[]})");
  EXPECT_EQ(stored.status, 500u);
  EXPECT_EQ(stored.body, R"({"success":false,"error":"Failed to update config"})");
  const auto fetched = get();
  EXPECT_EQ(fetched.status, 500u);
  EXPECT_EQ(fetched.body, R"({"success":false,"error":"Failed to fetch config"})");

  // One event from the NULL column and one from the dropped table; the failed PUT logs under its
  // own message.
  ASSERT_EQ(logs.events("modbus config fetch failed").size(), 2u);
  const auto update = logs.events("modbus config update failed");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0]["fields"]["error"], "relation \"modbus_config\" does not exist");
}

}  // namespace modbus_config_test
}  // namespace vellmor::timescale_api
