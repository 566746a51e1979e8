// The bridges' heartbeat routes against a real PostgreSQL readings database, and the bridge
// routes through the real binary with scoped keys.
#include "vellmor/timescale_api/bridges/bridge_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state_support.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/redis_server.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"

namespace vellmor::timescale_api {
namespace bridge_status_test {

using Handler = boost::asio::awaitable<http::Response> (*)(SharedState, http::Request);

constexpr std::string_view kStored = R"({"success":true})";
// Goes out with 400 for a value that does not convert and with 500 for a store failure, so the
// tests check the status or the log level to tell them apart.
constexpr std::string_view kUpdateFailed = R"({"success":false,"error":"Failed to update status"})";
constexpr std::string_view kFetchFailed = R"({"success":false,"error":"Failed to fetch status"})";
// concat_ws leaves out NULL arguments, so a NULL column shortens the result instead of showing as
// an empty place. The av, ao and bo counters are added by the first BACnet request, which has to
// come before this query. The final boolean prints as "t".
constexpr std::string_view kBacnetRow =
    "SELECT concat_ws('|', object_count, ai_count, av_count, ao_count, bi_count, bo_count, stale_devices::text, "
    "uptime_secs, last_heartbeat IS NOT NULL) FROM bacnet_status";
// Register_count comes first here, as in the served document, although the reports in the tests
// name device_count first.
constexpr std::string_view kModbusRow =
    "SELECT concat_ws('|', register_count, device_count, stale_devices::text, uptime_secs, map_version, "
    "last_heartbeat IS NOT NULL) FROM modbus_status";

// The GET body with its heartbeat cut off, after checking the heartbeat's form.
std::string without_heartbeat(const std::string& body) {
  // Anchored at the end and including both closing braces, so the heartbeat must be the last
  // field. The cut takes the braces with it, which is why the expected strings stop before "}}".
  // Being static, the pattern is compiled once.
  static const std::regex heartbeat(R"(,"last_heartbeat":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\}\}$)");
  std::smatch match;
  // The returned text cannot equal an expected document, so the caller's comparison fails and
  // prints the whole body.
  if (!std::regex_search(body, match, heartbeat)) return "no heartbeat in " + body;
  return body.substr(0, static_cast<std::size_t>(match.position(0)));
}

// Calls a handler through its pointer, without routing or key checks, on a database made for the
// test. The members are initialised in the order they are declared: state_ needs io_ and url_, and
// database_ is cut from url_.
class BridgeStatusTest : public ::testing::Test {
 protected:
  // A null `body` stands for a request without a JSON body.
  http::Response call(Handler handler, std::string_view body = "null") {
    // Method and target stay unset, because the handler pointer already selects the route.
    http::Request request;
    if (body != "null") {
      auto value = json::parse_lenient(body);
      EXPECT_TRUE(value.has_value()) << body;
      // The handlers read the body from this extension, so it has to be inserted by hand when they
      // are called directly. After a failed parse a default Value goes in and the test continues,
      // already marked as failed.
      request.extensions.insert(ParsedJson{value.value_or(json::Value())});
    }
    return io_.run(handler(state_, std::move(request)));
  }
  // Reads and changes rows beside the handlers. A failed statement is reported and yields an empty
  // string.
  std::string sql(std::string_view statement) {
    auto out = testing::shared_pg().sql(statement, database_);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
    return out.value_or("");
  }

  fixtures::IoThreads io_;
  std::string url_ = testing::fresh_readings_database("bridge_status");
  std::string database_ = url_.substr(url_.rfind('/') + 1);
  SharedState state_ = testing::make_state(io_.executor(), url_);
};

TEST_F(BridgeStatusTest, BacnetReportIsStoredAndServed) {
  // bo_count arrives as text and is stored as the number 1. The uptime 9007199254740993 is 2^53 +
  // 1, which a double would round to 9007199254740992, so it is sent and served as a string and
  // must keep its last digit.
  const auto reply = call(&post_bacnet_status,
                          R"({"object_count":12,"ai_count":5,"av_count":2,"ao_count":1,"bi_count":3,"bo_count":"1",)"
                          R"("stale_devices":["s-1","s-2"],"uptime_secs":"9007199254740993"})");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, kStored);
  EXPECT_EQ(sql(kBacnetRow), "12|5|2|1|3|1|{s-1,s-2}|9007199254740993|t");
  const auto served = call(&get_bacnet_status);
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(without_heartbeat(served.body),
            R"({"success":true,"data":{"object_count":12,"ai_count":5,"av_count":2,"ao_count":1,"bi_count":3,)"
            R"("bo_count":1,"stale_devices":["s-1","s-2"],"uptime_secs":"9007199254740993")");
}

TEST_F(BridgeStatusTest, AReportRewritesEveryColumn) {
  // Fills several columns with values other than the defaults, so the first case can show them
  // falling back: ai_count goes from 9 to 0 although the report does not mention it.
  ASSERT_EQ(call(&post_bacnet_status, R"({"object_count":9,"ai_count":9,"stale_devices":["x"],"uptime_secs":50})").body,
            kStored);
  // Without this the first case could not show that a report sets the heartbeat, since the report
  // above has already done so.
  sql("UPDATE bacnet_status SET last_heartbeat = NULL");
  struct Case {
    std::string_view body;
    std::string row;
  };
  // A report replaces the whole row, unlike a config PUT, which keeps the columns it does not
  // give. Absent and null counts become 0, and an array or an absent body acts as an empty report.
  // Uptime may be negative, which the counts may not. The last case uses the largest 32-bit count
  // and the smallest 64-bit uptime.
  const Case cases[] = {
      {R"({"object_count":"7"})", "7|0|0|0|0|0|{}|0|t"},
      {R"({"uptime_secs":-5,"ai_count":null})", "0|0|0|0|0|0|{}|-5|t"},
      {"{}", "0|0|0|0|0|0|{}|0|t"},
      {"[1,2]", "0|0|0|0|0|0|{}|0|t"},
      {"null", "0|0|0|0|0|0|{}|0|t"},
      {R"({"object_count":2147483647,"uptime_secs":"-9223372036854775808"})",
       "2147483647|0|0|0|0|0|{}|-9223372036854775808|t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(&post_bacnet_status, c.body).body, kStored) << c.body;
    EXPECT_EQ(sql(kBacnetRow), c.row) << c.body;
  }
}

TEST_F(BridgeStatusTest, StaleDeviceNamesSurviveTheRoundTrip) {
  // Each name has something that PostgreSQL's array text form must quote or could misread: quotes,
  // backslashes, commas, braces, an empty item, or the word NULL, which unquoted would mean a null
  // item. The backslashes in the raw string are JSON escapes, so the first name is quote"d once
  // parsed.
  const std::string body =
      R"({"stale_devices":["quote\"d","back\\slash","com,ma","{brace}","","NULL","sp ace","ü 𝔸"]})";
  ASSERT_EQ(call(&post_bacnet_status, body).body, kStored);
  const auto served = call(&get_bacnet_status);
  EXPECT_NE(served.body.find(
                R"("stale_devices":["quote\"d","back\\slash","com,ma","{brace}","","NULL","sp ace","ü 𝔸"])"),
            std::string::npos)
      << served.body;
}

TEST_F(BridgeStatusTest, ValidationCollectsEveryEntryInOrder) {
  struct Case {
    Handler handler;
    std::string_view body;
    std::string_view errors;
  };
  // Errors come in the validator's fixed order, not that of the body: the second case sends
  // bi_count before bo_count and gets bo_count first, and the last sends map_version first and
  // gets it third. A null stale_devices is an error, whereas a null count is accepted as 0.
  const Case cases[] = {
      {&post_bacnet_status, R"({"object_count":-1,"stale_devices":["a",3]})",
       R"([{"field":"object_count","message":"must be a non-negative integer"},)"
       R"({"field":"stale_devices","message":"must be an array of strings"}])"},
      {&post_bacnet_status, R"({"ai_count":2.5,"bi_count":-1,"bo_count":-1})",
       R"([{"field":"ai_count","message":"must be a non-negative integer"},)"
       R"({"field":"bo_count","message":"must be a non-negative integer"},)"
       R"({"field":"bi_count","message":"must be a non-negative integer"}])"},
      {&post_bacnet_status, R"({"av_count":"x","ao_count":"Infinity","stale_devices":null})",
       R"([{"field":"av_count","message":"must be a non-negative integer"},)"
       R"({"field":"ao_count","message":"must be a non-negative integer"},)"
       R"({"field":"stale_devices","message":"must be an array of strings"}])"},
      {&post_modbus_status, R"({"map_version":-2,"device_count":{},"register_count":0.1,"stale_devices":"a"})",
       R"([{"field":"register_count","message":"must be a non-negative integer"},)"
       R"({"field":"device_count","message":"must be a non-negative integer"},)"
       R"({"field":"map_version","message":"must be a non-negative integer"},)"
       R"({"field":"stale_devices","message":"must be an array of strings"}])"},
  };
  ASSERT_EQ(call(&get_bacnet_status).status, 200u);  // adds the counters read below
  // Both rows are recorded because the cases address both bridges.
  const std::string bacnet = sql(kBacnetRow);
  const std::string modbus = sql(kModbusRow);
  for (const auto& c : cases) {
    const auto reply = call(c.handler, c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    EXPECT_EQ(reply.body, R"({"success":false,"errors":)" + std::string(c.errors) + "}") << c.body;
  }
  EXPECT_EQ(sql(kBacnetRow), bacnet);
  EXPECT_EQ(sql(kModbusRow), modbus);
}

TEST_F(BridgeStatusTest, ValuesThatDoNotConvertAreRefusedAndNothingIsWritten) {
  fixtures::LogCapture logs;
  struct Case {
    Handler handler;
    std::string_view body;
  };
  // These values pass the field checks, so the reply is the general update error, not a list of
  // fields. They fail on conversion: 2147483648 is one more than a 32-bit signed integer holds,
  // and "1.0" and " 12" are not plain integer text. The config route, by contrast, accepts spaces
  // around device_id.
  const Case cases[] = {
      {&post_bacnet_status, R"({"object_count":2147483648})"},
      {&post_bacnet_status, R"({"object_count":true})"},
      {&post_bacnet_status, R"({"uptime_secs":"abc"})"},
      {&post_bacnet_status, R"({"uptime_secs":" 12"})"},
      {&post_bacnet_status, R"({"bo_count":"1.0"})"},
      {&post_modbus_status, R"({"map_version":4294967296})"},
      {&post_modbus_status, R"({"uptime_secs":1.5})"},
      {&post_modbus_status, R"({"register_count":[1]})"},
  };
  ASSERT_EQ(call(&get_bacnet_status).status, 200u);  // adds the counters read below
  const std::string bacnet = sql(kBacnetRow);
  const std::string modbus = sql(kModbusRow);
  for (const auto& c : cases) {
    const auto reply = call(c.handler, c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    EXPECT_EQ(reply.body, kUpdateFailed) << c.body;
  }
  EXPECT_EQ(sql(kBacnetRow), bacnet);
  EXPECT_EQ(sql(kModbusRow), modbus);
  const auto events = logs.events("bacnet status update failed");
  // Five of the eight cases go to the BACnet handler. The indexes below follow the order of the
  // cases: 0 is the count out of range and 2 is the uptime "abc".
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0]["fields"]["error"], "integer out of range");
  EXPECT_EQ(events[2]["fields"]["error"], "invalid input syntax for type bigint");
  const auto modbus_events = logs.events("modbus status update failed");
  EXPECT_EQ(modbus_events.size(), 3u);
  // The caller's mistake, not a failure of ours.
  for (const auto& list : {events, modbus_events}) {
    for (const auto& event : list) EXPECT_EQ(event["level"], "WARN") << event.dump();
  }
}

TEST_F(BridgeStatusTest, ModbusReportIsStoredAndServed) {
  struct Case {
    std::string_view body;
    std::string row;
  };
  // An absent or null map_version is stored as 1, while the other numbers fall back to 0. Text
  // such as "2" is converted.
  const Case cases[] = {
      {R"({"device_count":4,"register_count":400,"stale_devices":["m"],"uptime_secs":86400,"map_version":3})",
       "400|4|{m}|86400|3|t"},
      {R"({"map_version":null})", "0|0|{}|0|1|t"},
      {R"({"map_version":"2"})", "0|0|{}|0|2|t"},
      {"null", "0|0|{}|0|1|t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(&post_modbus_status, c.body).body, kStored) << c.body;
    EXPECT_EQ(sql(kModbusRow), c.row) << c.body;
  }
  ASSERT_EQ(call(&post_modbus_status, R"({"device_count":4,"register_count":400,"uptime_secs":86400})").body, kStored);
  const auto served = call(&get_modbus_status);
  EXPECT_EQ(served.status, 200u);
  // The uptime was sent as a number but is served as a string, as on the BACnet route. The omitted
  // stale_devices and map_version appear as an empty list and 1.
  EXPECT_EQ(without_heartbeat(served.body),
            R"({"success":true,"data":{"register_count":400,"device_count":4,"stale_devices":[],)"
            R"("uptime_secs":"86400","map_version":1)");
}

TEST_F(BridgeStatusTest, ServesDefaultsWithoutARowAndCreatesTheRowOnReport) {
  // Both tables start with a row, so it has to be removed to reach the defaults.
  sql("DELETE FROM bacnet_status; DELETE FROM modbus_status");
  // Here uptime_secs is the bare number 0, while a value read from a row is served as a string. A
  // client has to accept both forms.
  EXPECT_EQ(call(&get_bacnet_status).body,
            R"({"success":true,"data":{"object_count":0,"ai_count":0,"av_count":0,"ao_count":0,"bi_count":0,)"
            R"("bo_count":0,"stale_devices":[],"uptime_secs":0,"last_heartbeat":null}})");
  EXPECT_EQ(call(&get_modbus_status).body,
            R"({"success":true,"data":{"register_count":0,"device_count":0,"stale_devices":[],"uptime_secs":0,)"
            R"("map_version":1,"last_heartbeat":null}})");

  // The report has to insert the row as well as update it; an update alone would change nothing in
  // an empty table.
  EXPECT_EQ(call(&post_bacnet_status, R"({"ai_count":1})").body, kStored);
  EXPECT_EQ(sql(kBacnetRow), "0|1|0|0|0|0|{}|0|t");
  EXPECT_EQ(call(&post_modbus_status, R"({"device_count":2})").body, kStored);
  EXPECT_EQ(sql(kModbusRow), "0|2|{}|0|1|t");
}

TEST_F(BridgeStatusTest, NullColumnsAreServedAsNull) {
  ASSERT_EQ(call(&get_bacnet_status).status, 200u);  // adds the counters
  // A NULL in an existing row is passed on as null and not replaced by the default, so a null
  // stale_devices stays distinct from an empty list. The untouched counters still read 0.
  sql("UPDATE bacnet_status SET object_count = NULL, stale_devices = NULL, uptime_secs = NULL, last_heartbeat = NULL");
  EXPECT_EQ(call(&get_bacnet_status).body,
            R"({"success":true,"data":{"object_count":null,"ai_count":0,"av_count":0,"ao_count":0,"bi_count":0,)"
            R"("bo_count":0,"stale_devices":null,"uptime_secs":null,"last_heartbeat":null}})");
  sql("UPDATE modbus_status SET map_version = NULL, stale_devices = NULL");
  // No Modbus report has been sent to this database, so last_heartbeat is null without being
  // cleared. The stored uptime of 0 appears as the string "0".
  EXPECT_EQ(call(&get_modbus_status).body,
            R"({"success":true,"data":{"register_count":0,"device_count":0,"stale_devices":null,"uptime_secs":"0",)"
            R"("map_version":null,"last_heartbeat":null}})");
}

TEST_F(BridgeStatusTest, StoreAndReadFailuresAre500) {
  fixtures::LogCapture logs;
  ASSERT_EQ(call(&get_bacnet_status).status, 200u);
  // 4294967296 is 2^32 and would turn into 0 if cut to 32 bits, so the read must fail rather than
  // serve a wrong count.
  sql("ALTER TABLE bacnet_status ALTER COLUMN ai_count TYPE bigint; UPDATE bacnet_status SET ai_count = 4294967296");
  EXPECT_EQ(call(&get_bacnet_status).body, kFetchFailed);
  // A NULL inside the array fails the read, although a column that is NULL as a whole is served as
  // null.
  sql("UPDATE modbus_status SET stale_devices = '{a,NULL}'");
  EXPECT_EQ(call(&get_modbus_status).body, kFetchFailed);

  sql("DROP TABLE bacnet_status; DROP TABLE modbus_status");
  // The empty report is valid, so the missing table is the only cause of failure, and the status
  // is 500 where a bad value gets 400.
  for (const Handler handler : {&post_bacnet_status, &post_modbus_status}) {
    const auto reply = call(handler, "{}");
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, kUpdateFailed);
  }
  for (const Handler handler : {&get_bacnet_status, &get_modbus_status}) {
    const auto reply = call(handler);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, kFetchFailed);
  }
  const auto update = logs.events("bacnet status update failed");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0]["fields"]["error"], "relation \"bacnet_status\" does not exist");
  // Store failures are logged as errors, while values that do not convert are logged as warnings.
  EXPECT_EQ(update[0]["level"], "ERROR");
  EXPECT_EQ(logs.events("modbus status update failed").size(), 1u);
  // One event from the value that could not be read and one from the dropped table; the Modbus
  // count below adds up the same way.
  EXPECT_EQ(logs.events("bacnet status fetch failed").size(), 2u);
  EXPECT_EQ(logs.events("modbus status fetch failed").size(), 2u);
}

TEST_F(BridgeStatusTest, AFailedColumnAdditionFailsTheReportUntilItSucceeds) {
  // The status routes do not serve this table, but the shared column additions alter it too, so
  // hiding it makes a BACnet report fail.
  sql("ALTER TABLE bacnet_config RENAME TO bacnet_config_away");
  EXPECT_EQ(call(&post_bacnet_status, R"({"ai_count":1})").body, kUpdateFailed);
  EXPECT_EQ(call(&get_bacnet_status).body, kFetchFailed);
  sql("ALTER TABLE bacnet_config_away RENAME TO bacnet_config");
  // The same state tries the additions again and succeeds. av_count is one of the columns they
  // add, so storing it shows that they ran.
  EXPECT_EQ(call(&post_bacnet_status, R"({"av_count":4})").body, kStored);
  EXPECT_EQ(sql(kBacnetRow), "0|0|4|0|0|0|{}|0|t");
}

TEST(TextArrays, DecodeRefusesMalformedValues) {
  // PostgreSQL's binary array header is three 32-bit integers: number of dimensions, null flag and
  // element type. Zero dimensions means an empty array, with nothing after the header.
  const std::string empty(12, '\0');
  // The fallback {"x"} differs from the expected empty list, so a failed decode cannot pass for an
  // empty array. The next check uses an empty fallback for the same reason.
  EXPECT_EQ(decode_text_array(empty).value_or(std::vector<std::string>{"x"}), std::vector<std::string>{});
  // One dimension of one item "ab", element type text (25), lower bound 1.
  const std::string one("\0\0\0\1\0\0\0\0\0\0\0\x19\0\0\0\1\0\0\0\1\0\0\0\2ab", 26);
  EXPECT_EQ(decode_text_array(one).value_or(std::vector<std::string>{}), std::vector<std::string>{"ab"});
  // In order: an item one byte shorter than its stated length, a byte left over at the end, a
  // header cut off after 4 bytes, two dimensions, and an item of length -1, which marks a null.
  for (const std::string& bad : {one.substr(0, 25), one + "x", std::string("\0\0\0\1", 4),
                                 std::string("\0\0\0\2\0\0\0\0\0\0\0\x19", 12),
                                 std::string("\0\0\0\1\0\0\0\1\0\0\0\x19\0\0\0\1\0\0\0\1\xff\xff\xff\xff", 24)}) {
    EXPECT_FALSE(decode_text_array(bad).has_value()) << bad.size();
  }
}

// The bridges' routes through the real binary: each scoped key reaches its bridge's routes only.
TEST(BridgeRoutesOverTheWire, ScopedKeysReachTheirBridgeRoutes) {
  using namespace std::chrono_literals;
  auto redis = fixtures::RedisServer::start();
  ASSERT_TRUE(redis.has_value());
  const std::string url = testing::fresh_readings_database("bridge_wire");
  // The port is chosen before the start because the service receives it through PORT and the calls
  // below build their URLs from it.
  const std::uint16_t port = fixtures::pick_free_port();
  // One unrestricted key and three scoped ones, each with its own value, so a reply can be traced
  // to the scope of the key that was sent.
  std::map<std::string, std::string> env{{"DATABASE_URL", url},          {"REDIS_URL", (*redis)->url()},
                                         {"API_KEY", "bridge-master"},   {"API_KEY_BACNET", "bacnet-key"},
                                         {"API_KEY_MODBUS", "modbus-key"}, {"API_KEY_WEB", "web-key"},
                                         {"DB_POOL_MIN", "0"},           {"PORT", std::to_string(port)}};
  auto process = fixtures::ServiceProcess::start({VELLMOR_TIMESCALE_API_BIN, {}, std::move(env)});
  ASSERT_TRUE(process.has_value());
  // Nothing may be sent before the service listens, and without it the remaining checks mean
  // nothing, so this is an ASSERT.
  ASSERT_TRUE((*process)->wait_for_port(port, 30s)) << (*process)->err();

  // A call that gets no reply is reported and returns a default HttpReply, so the remaining
  // requests still run.
  const auto send = [&](std::string method, std::string path, std::string key,
                        std::optional<std::string> body = std::nullopt) {
    fixtures::HttpCall call;
    call.method = std::move(method);
    call.url = "http://127.0.0.1:" + std::to_string(port) + path;
    call.headers = {"x-api-key: " + key, "content-type: application/json"};
    call.body = std::move(body);
    auto reply = fixtures::http_call(call);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
    return reply.value_or(fixtures::HttpReply{});
  };

  const std::string report =
      R"({"object_count":3,"ai_count":1,"av_count":0,"ao_count":1,"bi_count":0,"bo_count":1,"stale_devices":["d"],"uptime_secs":3600})";
  EXPECT_EQ(send("POST", "/api/v1/bacnet/status", "bacnet-key", report).status, 200);
  EXPECT_EQ(send("POST", "/api/v1/modbus/status", "modbus-key", R"({"device_count":1,"register_count":10})").status,
            200);
  const auto config = send("GET", "/api/v1/bacnet/config", "bacnet-key");
  EXPECT_EQ(config.status, 200);
  // rfind with position 0 tests only the start of the body, so this is a prefix check that leaves
  // out the changing fields.
  EXPECT_EQ(config.body.rfind(R"({"success":true,"data":{"zones":[])", 0), 0u) << config.body;
  EXPECT_EQ(send("GET", "/api/v1/modbus/config", "modbus-key").status, 200);
  // The web key may write the BACnet config but not the Modbus one, which is among the refused
  // requests below; the master key writes that one here.
  EXPECT_EQ(send("PUT", "/api/v1/bacnet/config", "web-key", R"({"device_name":"Wire"})").status, 200);
  EXPECT_EQ(send("PUT", "/api/v1/modbus/config", "bridge-master", R"({"device_profiles":[]})").status, 200);

  struct Refused {
    std::string method;
    std::string path;
    std::string key;
  };
  // Besides the other bridge's routes, a bridge key is refused the opposite direction on its own:
  // it may post its status but not read it, and read its config but not write it.
  const Refused refused[] = {
      {"GET", "/api/v1/bacnet/status", "bacnet-key"},  {"PUT", "/api/v1/bacnet/config", "bacnet-key"},
      {"POST", "/api/v1/modbus/status", "bacnet-key"}, {"GET", "/api/v1/modbus/status", "modbus-key"},
      {"PUT", "/api/v1/modbus/config", "modbus-key"},  {"GET", "/api/v1/bacnet/config", "modbus-key"},
      {"PUT", "/api/v1/modbus/config", "web-key"},
  };
  // The "{}" is a valid Modbus report and would get 200 from that handler, and an empty BACnet
  // config PUT would get 400, so 403 shows that the key was turned away first.
  for (const auto& r : refused) EXPECT_EQ(send(r.method, r.path, r.key, "{}").status, 403) << r.method << r.path;

  // Read with the master key because the BACnet key may not read status. The values are those of
  // the report posted above, with the uptime now a string.
  const auto status = send("GET", "/api/v1/bacnet/status", "bridge-master");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(without_heartbeat(status.body),
            R"({"success":true,"data":{"object_count":3,"ai_count":1,"av_count":0,"ao_count":1,"bi_count":0,)"
            R"("bo_count":1,"stale_devices":["d"],"uptime_secs":"3600")");
  // The name written with the web key is read back with the bridge key, so both scopes work on the
  // same stored config.
  const auto stored = send("GET", "/api/v1/bacnet/config", "bacnet-key");
  EXPECT_NE(stored.body.find(R"("device_name":"Wire")"), std::string::npos) << stored.body;
}

}  // namespace bridge_status_test
}  // namespace vellmor::timescale_api
