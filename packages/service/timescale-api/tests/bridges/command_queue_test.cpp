// The controller command queue route against real PostgreSQL: a readings database and a
// controller database on one server, and once through the service binary.
#include "vellmor/timescale_api/bridges/command_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "state_support.hpp"
#include "vellmor/fixtures/controller_database.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/redis_server.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"

namespace vellmor::timescale_api {
namespace {

using namespace std::chrono_literals;

// Most tests build a request, hand it to the handler coroutine and compare the exact reply text
// with the rows the database then holds. The handler finds its database through the shared state:
// the controller pool where one is set, otherwise the readings pool. Bad bodies answer 400,
// missing tables 503, an unusable channel 200 with a mismatch, and a database failure 500 with one
// logged error. Each fixture test gets its own pair of databases, so tables can be renamed,
// dropped or given triggers without touching another test. The last test repeats the path over
// HTTP, where the API key is checked as well.
constexpr std::string_view kMismatch = R"({"success":true,"accepted":false,"reason":"CAPABILITY_MISMATCH"})";
constexpr std::string_view kSchemaMissing =
    R"({"success":false,"error":"kyz_command_queue schema is not installed for this API database"})";
constexpr std::string_view kEnqueueFailed = R"({"success":false,"error":"Failed to enqueue command"})";

// Rows picked for the lookup edges: ctrl-1 has channels 0 to 2, so channel 3 passes validation and
// still finds nothing; one id carries spaces at both ends; ctrl-3 holds the same word in two
// letter cases.
constexpr std::string_view kChannels =
    "INSERT INTO kyz_channels (device_id, ch, device_type) VALUES ('ctrl-1', 0, 'relay'), ('ctrl-1', 1, 'relay'), "
    "('ctrl-1', 2, 'dimmer'), (' ctrl-2 ', 1, 'relay'), ('ctrl-3', 0, 'unconfigured'), ('ctrl-3', 1, 'UNCONFIGURED')";
// Folds the whole queue into one string, a line per row in id order. string_agg over no rows is
// NULL, so coalesce turns an empty queue into "", which the tests compare with. A row with a NULL
// in one of these columns would concatenate to NULL and be left out of the result.
constexpr std::string_view kQueueRows =
    "SELECT coalesce(string_agg(id || '|' || device_id || '|' || command::text || '|' || source || '|' || status, "
    "E'\\n' ORDER BY id), '') FROM kyz_command_queue";

// Names the database prefix_pid_counter, for example cmdq_controller_4242_0: the pid keeps test
// processes on one server apart, the counter keeps calls within a process apart. It throws on
// failure because the fixture calls it from a member initializer, where a gtest ASSERT cannot be
// used.
std::string fresh_controller_database(std::string_view prefix) {
  static std::atomic<int> counter{0};
  const std::string name = fmt::format("{}_{}_{}", prefix, ::getpid(), counter++);
  auto url = fixtures::create_controller_database(testing::shared_pg(), name);
  if (!url) throw std::runtime_error(url.error().to_string());
  return *url;
}

// Takes what follows the last slash, so a url ending in /cmdq_1 gives cmdq_1. Parameters after the
// name would stay in the result, so the url must end with the database name.
std::string database_of(const std::string& url) { return url.substr(url.rfind('/') + 1); }

// Throws when the url does not parse. A url that parses but names a missing database still gives a
// pool, which the unreachable-database test relies on.
pg::Pool pool_for(boost::asio::any_io_executor executor, const std::string& url) {
  auto connect = pg::ConnectOptions::parse(url);
  if (!connect) throw std::runtime_error(connect.error().to_string());
  pg::PoolOptions options;
  // Bounds the wait for a connection, so a test against a database that cannot be reached ends in
  // seconds.
  options.acquire_timeout = 3s;
  return pg::Pool(std::move(executor), std::move(*connect), options);
}

// The answer to a body whose failing members are `fields`, with their fixed messages.
std::string field_errors(const std::vector<std::string_view>& fields) {
  // The views point at string literals, which live as long as the program, so the static map never
  // holds a dangling key or message.
  static const std::map<std::string_view, std::string_view> messages = {
      {"device_id", "must be a non-empty string"},
      {"source", "must be lora, ble, or rs485"},
      {"command.type", "must be output_on, output_off, or output_level"},
      {"command.payload.ch", "must be an integer in range 0-3"},
      {"command.payload.value", "must be a number in range 0-100"},
  };
  std::string list;
  for (const auto field : fields) {
    // A comma goes before each entry but the first, so one field gives a list without commas.
    if (!list.empty()) list += ',';
    // `at` throws for a field name that is not in the map, so a misspelt name in a case stops the
    // test instead of producing an empty message. Doubled braces are fmt's way to write a literal
    // brace.
    list += fmt::format(R"({{"field":"{}","message":"{}"}})", field, messages.at(field));
  }
  return fmt::format(R"({{"success":false,"errors":[{}]}})", list);
}

// Fixture with a readings database and a controller database per test, and a state whose
// controller pool is set. Tests that need another state build their own and call post_to; the rest
// use post.
class CommandQueueTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the controller database exists by the time the channels
  // go in.
  void SetUp() override { controller_sql(kChannels); }

  // The handler itself; a "null" body stands for a request the body layer parsed nothing of.
  http::Response post(std::string_view body) { return post_to(state_, body); }
  // Takes the state as a parameter so a test can swap the pools while the request stays the same.
  // It calls the handler directly, without routing or key checks.
  http::Response post_to(const SharedState& state, std::string_view body) {
    http::Request request;
    request.method = "POST";
    request.target = "/api/v1/bacnet/commands";
    // The text null is a marker here and is never parsed: the request goes out without a
    // ParsedJson extension, which differs from one holding an empty object.
    if (body != "null") {
      auto value = json::parse_lenient(body);
      // EXPECT, not ASSERT, because this function returns a value. After a parse failure the test
      // is already marked failed and goes on with a default value.
      EXPECT_TRUE(value.has_value()) << body;
      request.extensions.insert(ParsedJson{value ? std::move(*value) : json::Value()});
    }
    return io_.run(enqueue_controller_command(state, std::move(request)));
  }

  // Talks to the server directly, not through the pools under test. A failed statement marks the
  // test failed and returns "", so an empty result alone does not prove an empty queue; the
  // recorded failure tells the two apart.
  std::string sql(std::string_view statement, const std::string& database) {
    auto out = testing::shared_pg().sql(statement, database);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
    return out.value_or("");
  }
  std::string controller_sql(std::string_view statement) { return sql(statement, database_of(controller_url_)); }
  // How the database itself writes `json` as JSONB.
  std::string as_jsonb(std::string_view json) {
    // The JSON is pasted between single quotes, so it must not contain one. The database reorders
    // and spaces members: {"type":"output_on","payload":{"ch":1},"note":"x"} comes back as
    // {"note": "x", "type": "output_on", "payload": {"ch": 1}}, shorter keys first. Expected text
    // therefore has to take the same trip as the stored command.
    return controller_sql(fmt::format("SELECT '{}'::jsonb::text", json));
  }

  // Declared first so that it is destroyed last: the state and its pools run on this executor and
  // must be gone before it. The two urls come before state_ because its initializer reads them.
  fixtures::IoThreads io_;
  std::string readings_url_ = testing::fresh_readings_database("cmdq_readings");
  std::string controller_url_ = fresh_controller_database("cmdq_controller");
  // make_state gets the readings url only; the controller pool is added afterwards. Leaving that
  // step out is how another test gets a state that falls back to the readings database.
  SharedState state_ = [this] {
    auto state = testing::make_state(io_.executor(), readings_url_);
    state->controller_pool.emplace(pool_for(io_.executor(), controller_url_));
    return state;
  }();
};

// The reply lists failures in a fixed order: device_id, source, command.type, channel, level.
// Source may be absent, as {} shows with two errors, but a null source is refused. The payload
// rules depend on a known type, so command.type never appears together with a payload error, and
// the level is checked for output_level only. With an empty id, source usb, channel 9 and level
// 101, four errors come back at once.
TEST_F(CommandQueueTest, RefusesBadBodiesWithEveryFailingMemberInOrderAndWritesNothing) {
  struct Case {
    const char* body;
    // In the order the reply must list them, since the whole body text is compared.
    std::vector<std::string_view> fields;
  };
  const Case cases[] = {
      // Not an object: no source rule runs.
      {"[]", {"device_id", "command.type"}},
      {"null", {"device_id", "command.type"}},
      {"{}", {"device_id", "command.type"}},
      {R"({"device_id":"   ","command":{"type":"output_on","payload":{"ch":0}}})", {"device_id"}},
      {R"({"device_id":7,"command":{"type":"output_on","payload":{"ch":0}}})", {"device_id"}},
      {R"({"device_id":"ctrl-1","source":null,"command":{"type":"output_on","payload":{"ch":0}}})", {"source"}},
      {R"({"device_id":"ctrl-1","source":"LoRa","command":{"type":"output_on","payload":{"ch":0}}})", {"source"}},
      {R"({"device_id":"ctrl-1","source":" ble","command":{"type":"output_on","payload":{"ch":0}}})", {"source"}},
      // An unknown or missing type runs no channel rule, whatever the payload holds.
      {R"({"device_id":"ctrl-1","command":{"type":"output_toggle","payload":{"ch":9}}})", {"command.type"}},
      {R"({"device_id":"ctrl-1","command":{"payload":{"ch":9}}})", {"command.type"}},
      {R"({"device_id":"ctrl-1","command":"output_on"})", {"command.type"}},
      {R"({"device_id":"ctrl-1","command":{"type":["output_on"],"payload":{"ch":0}}})", {"command.type"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_on","payload":{"ch":4}}})", {"command.payload.ch"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_on","payload":{"ch":-1}}})", {"command.payload.ch"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_on","payload":{"ch":1.5}}})", {"command.payload.ch"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_on","payload":{"ch":1e400}}})", {"command.payload.ch"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_on","payload":{"ch":"x"}}})", {"command.payload.ch"}},
      // The channel and the level are JSON numbers only.
      {R"({"device_id":"ctrl-1","command":{"type":"output_on","payload":{"ch":"2"}}})", {"command.payload.ch"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_on","payload":{"ch":true}}})", {"command.payload.ch"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_on","payload":{"ch":null}}})", {"command.payload.ch"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_on","payload":{}}})", {"command.payload.ch"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_on","payload":[0]}})", {"command.payload.ch"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_off"}})", {"command.payload.ch"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_level","payload":{"ch":2,"value":100.5}}})",
       {"command.payload.value"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_level","payload":{"ch":2,"value":-0.1}}})",
       {"command.payload.value"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_level","payload":{"ch":2,"value":"abc"}}})",
       {"command.payload.value"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_level","payload":{"ch":2,"value":"50"}}})",
       {"command.payload.value"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_level","payload":{"ch":2,"value":null}}})",
       {"command.payload.value"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_level","payload":{"ch":2,"value":1e400}}})",
       {"command.payload.value"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_level","payload":{"ch":2}}})", {"command.payload.value"}},
      {R"({"device_id":"ctrl-1","command":{"type":"output_level"}})", {"command.payload.ch", "command.payload.value"}},
      {R"({"device_id":"","source":"usb","command":{"type":"output_level","payload":{"ch":9,"value":101}}})",
       {"device_id", "source", "command.payload.ch", "command.payload.value"}},
      {R"({"source":1,"command":{"type":"dim"}})", {"device_id", "source", "command.type"}},
  };
  for (const auto& c : cases) {
    const auto reply = post(c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    EXPECT_EQ(reply.body, field_errors(c.fields)) << c.body;
  }
  // One look after the loop covers all the cases: a row written by an earlier one would still be
  // there.
  EXPECT_EQ(controller_sql(kQueueRows), "");
}

// Checks the reply, the id and the stored row for bodies that pass. Without a source the row says
// lora. Members beside command, such as bacnet, are not stored, while extra members inside command
// are kept.
TEST_F(CommandQueueTest, QueuesAPendingRowWithTheCheckedNumbersNormalized) {
  struct Case {
    const char* body;
    const char* device_id;
    // JSONB keeps the trailing zeros of a fraction, so 12.50 or 2.0 stored as sent would read back
    // that way and fail against 12.5 or 2. The comparison thus shows that the normalized number
    // was written.
    const char* stored_command;  // as JSON; compared as the database writes it
    const char* source;
  };
  const Case cases[] = {
      {R"({"device_id":"ctrl-1","command":{"type":"output_level","payload":{"ch":2,"value":100}},)"
       R"("bacnet":{"object_type":"analog-output","instance":3,"value":100}})",
       "ctrl-1", R"({"type":"output_level","payload":{"ch":2,"value":100}})", "lora"},
      // Written 2.0, 5e1, -0.0 and 12.50: stored as the values that were checked, not as the text sent.
      {R"({"device_id":"ctrl-1","source":"ble","command":{"type":"output_level","payload":{"ch":2.0,"value":5e1}}})",
       "ctrl-1", R"({"type":"output_level","payload":{"ch":2,"value":50}})", "ble"},
      {R"({"device_id":"ctrl-1","command":{"type":"output_level","payload":{"ch":-0.0,"value":12.50}}})", "ctrl-1",
       R"({"type":"output_level","payload":{"ch":0,"value":12.5}})", "lora"},
      // The level of an on/off command is neither checked nor changed; other members stay.
      {R"({"device_id":"ctrl-1","source":"rs485","command":{"type":"output_on","payload":{"ch":1,"value":500},)"
       R"("note":"from bms"}})",
       "ctrl-1", R"({"type":"output_on","payload":{"ch":1,"value":500},"note":"from bms"})", "rs485"},
      {R"({"device_id":"ctrl-1","command":{"type":"output_off","payload":{"ch":1.0,"value":"abc"}}})", "ctrl-1",
       R"({"type":"output_off","payload":{"ch":1,"value":"abc"}})", "lora"},
      // Looked up and stored with the spaces it was sent with.
      {R"({"device_id":" ctrl-2 ","command":{"type":"output_on","payload":{"ch":1}}})", " ctrl-2 ",
       R"({"type":"output_on","payload":{"ch":1}})", "lora"},
  };
  // Grows into the same newline-joined form that kQueueRows returns, so one comparison at the end
  // checks content, order and the absence of extra rows.
  std::string expected_rows;
  for (const auto& c : cases) {
    const auto reply = post(c.body);
    // ASSERT, because without a queued row the id read next would belong to an earlier case or be
    // NULL.
    ASSERT_EQ(reply.status, 200u) << c.body << "\n" << reply.body;
    // Nothing else writes to this database, so the highest id is the row just queued. The reply
    // must carry it as a JSON string, not a number.
    const std::string id = controller_sql("SELECT max(id) FROM kyz_command_queue");
    EXPECT_EQ(reply.body, fmt::format(R"({{"success":true,"accepted":true,"queue_id":"{}"}})", id)) << c.body;
    if (!expected_rows.empty()) expected_rows += '\n';
    expected_rows += fmt::format("{}|{}|{}|{}|pending", id, c.device_id, as_jsonb(c.stored_command), c.source);
  }
  EXPECT_EQ(controller_sql(kQueueRows), expected_rows);
  // Nothing of it went to the readings database.
  EXPECT_EQ(sql("SELECT to_regclass('public.kyz_command_queue') IS NULL", database_of(readings_url_)), "t");
}

// A channel that cannot take the command is a normal answer: status 200 and success true, with
// accepted false. The cases are an unknown device, a known device without that channel, an id that
// differs only in spaces, an unconfigured channel, and an id holding a NUL character.
TEST_F(CommandQueueTest, MissingOrUnconfiguredChannelIsACapabilityMismatch) {
  // PostgreSQL text cannot hold a NUL, so the last id can match no row. It must come out as a
  // mismatch, neither as a database error nor as ctrl-1 by being cut at the NUL.
  const char* bodies[] = {
      R"({"device_id":"ctrl-9","command":{"type":"output_on","payload":{"ch":0}}})",
      R"({"device_id":"ctrl-1","command":{"type":"output_on","payload":{"ch":3}}})",
      // Looked up exactly as sent: the stored id has spaces, this one has none.
      R"({"device_id":"ctrl-2","command":{"type":"output_on","payload":{"ch":1}}})",
      R"({"device_id":"ctrl-3","command":{"type":"output_level","payload":{"ch":0,"value":10}}})",
      R"({"device_id":"ctrl-1\u0000","command":{"type":"output_on","payload":{"ch":0}}})",
  };
  for (const char* body : bodies) {
    const auto reply = post(body);
    EXPECT_EQ(reply.status, 200u) << body;
    EXPECT_EQ(reply.body, kMismatch) << body;
  }
  EXPECT_EQ(controller_sql(kQueueRows), "");

  // Only the exact text "unconfigured" refuses; any other type passes, whatever the command.
  const auto other = post(R"({"device_id":"ctrl-3","command":{"type":"output_level","payload":{"ch":1,"value":10}}})");
  EXPECT_EQ(other.status, 200u);
  // Looks for the fragment only, since the queue id does not matter here. Channel 1 of ctrl-3 is
  // stored in capitals, so acceptance shows that the comparison is case-sensitive.
  EXPECT_NE(other.body.find(R"("accepted":true)"), std::string::npos) << other.body;
}

// Takes away one table at a time, because either one missing must give the 503 and not the 500 of
// a failed query.
TEST_F(CommandQueueTest, AnswersUnavailableWhenATableOfTheQueueIsMissing) {
  constexpr const char* kBody = R"({"device_id":"ctrl-1","command":{"type":"output_on","payload":{"ch":0}}})";
  controller_sql("ALTER TABLE kyz_channels RENAME TO kyz_channels_old");
  auto reply = post(kBody);
  EXPECT_EQ(reply.status, 503u);
  EXPECT_EQ(reply.body, kSchemaMissing);

  // Puts the channels back first, so the queue table is the only thing missing for the second
  // request.
  controller_sql("ALTER TABLE kyz_channels_old RENAME TO kyz_channels; DROP TABLE kyz_command_queue");
  reply = post(kBody);
  EXPECT_EQ(reply.status, 503u);
  EXPECT_EQ(reply.body, kSchemaMissing);
}

TEST_F(CommandQueueTest, WithoutAControllerDatabaseTheReadingsDatabaseIsUsed) {
  constexpr const char* kBody = R"({"device_id":"ctrl-1","command":{"type":"output_on","payload":{"ch":0}}})";
  // No controller pool is set on this state. The fixture's controller database exists and has both
  // tables, so a 503 here can only come from looking in the readings database.
  const SharedState readings_only = testing::make_state(io_.executor(), readings_url_);
  auto reply = post_to(readings_only, kBody);
  EXPECT_EQ(reply.status, 503u);
  EXPECT_EQ(reply.body, kSchemaMissing);

  // The same tables in the readings database take the command.
  const std::string readings = database_of(readings_url_);
  // Holds just the columns the route needs. The insert has no column list and so follows the order
  // of the CREATE; bigserial starts at 1, hence queue_id "1" below.
  sql("CREATE TABLE kyz_channels (device_id text, ch integer, device_type text); "
      "INSERT INTO kyz_channels VALUES ('ctrl-1', 0, 'relay'); "
      "CREATE TABLE kyz_command_queue (id bigserial, device_id text, command jsonb, source text, status text)",
      readings);
  // The same state as before the tables existed, so an earlier "missing" answer must not stick:
  // the next request has to find the new tables.
  reply = post_to(readings_only, kBody);
  EXPECT_EQ(reply.body, R"({"success":true,"accepted":true,"queue_id":"1"})");
  EXPECT_EQ(sql("SELECT device_id || ' ' || status FROM kyz_command_queue", readings), "ctrl-1 pending");
  EXPECT_EQ(controller_sql(kQueueRows), "");
}

// The cases build on each other and must run in this order. The first creates the function and the
// trigger; the second replaces only the function body, so the trigger now returns NULL and
// PostgreSQL skips the insert without an error; the third drops the trigger and makes ch a text
// column, so comparing it with an integer fails in the lookup while both tables still exist.
TEST_F(CommandQueueTest, DatabaseFailuresAnswer500AndNameTheFailingStep) {
  constexpr const char* kBody = R"({"device_id":"ctrl-1","command":{"type":"output_on","payload":{"ch":0}}})";
  struct Case {
    const char* label;
    std::string setup;
    const char* message;
    const char* step;
    const char* error;  // part of the logged error
  };
  const Case cases[] = {
      {"insert refused by a trigger",
       "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'queue is frozen'; "
       "END $$; CREATE TRIGGER frozen BEFORE INSERT ON kyz_command_queue FOR EACH ROW EXECUTE FUNCTION refuse()",
       "controller command enqueue failed", "insert", "queue is frozen"},
      // A trigger that drops the row silently must not pass for a queued command.
      {"insert skipped by a trigger",
       "CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$",
       "controller command enqueue failed", "insert", "no row"},
      {"channel lookup refused",
       "DROP TRIGGER frozen ON kyz_command_queue; ALTER TABLE kyz_channels ALTER COLUMN ch TYPE text",
       "controller command enqueue failed", "channel lookup", "operator does not exist"},
  };
  for (const auto& c : cases) {
    controller_sql(c.setup);
    // Opened after the setup and anew for each case, so the count below covers this request alone.
    fixtures::LogCapture capture;
    const auto reply = post(kBody);
    EXPECT_EQ(reply.status, 500u) << c.label;
    EXPECT_EQ(reply.body, kEnqueueFailed) << c.label;
    const auto events = capture.events(c.message);
    // ASSERT guards the events[0] reads that follow, and the exact count means a failure is logged
    // once, not at several levels.
    ASSERT_EQ(events.size(), 1u) << c.label;
    EXPECT_EQ(events[0]["level"], "ERROR") << c.label;
    EXPECT_EQ(events[0]["fields"]["step"], c.step) << c.label;
    EXPECT_NE(events[0]["fields"]["error"].get<std::string>().find(c.error), std::string::npos)
        << c.label << ": " << events[0].dump();
  }
  // Neither the refused nor the skipped insert, nor the failed lookup, left a row behind.
  EXPECT_EQ(controller_sql(kQueueRows), "");
}

// A schema check that cannot run is not the same as a missing schema: it answers 500 and logs its
// own message, where absent tables answer 503.
TEST_F(CommandQueueTest, UnreachableControllerDatabaseFailsTheSchemaCheck) {
  auto state = testing::make_state(io_.executor(), readings_url_);
  // The url parses, so the pool is built without complaint and the missing database shows up only
  // as a failed request.
  state->controller_pool.emplace(pool_for(io_.executor(), testing::shared_pg().url("no_such_database")));
  fixtures::LogCapture capture;
  const auto reply = post_to(state, R"({"device_id":"ctrl-1","command":{"type":"output_on","payload":{"ch":0}}})");
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, kEnqueueFailed);
  const auto events = capture.events("controller schema availability check failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "ERROR");
  // The logged error has to name the database, so that an operator can tell which of the two
  // connections failed.
  EXPECT_NE(events[0]["fields"]["error"].get<std::string>().find("no_such_database"), std::string::npos)
      << events[0].dump();
  // The superuser's password never reaches the log.
  EXPECT_EQ(capture.count_containing(testing::shared_pg().password()), 0u);
}

// Through the binary: the bacnet key reaches the route and the row lands in the controller
// database named by CONTROLLER_DATABASE_URL.
TEST(CommandQueueServiceTest, BacnetKeyQueuesIntoTheControllerDatabase) {
  auto redis = fixtures::RedisServer::start();
  ASSERT_TRUE(redis.has_value());
  const std::string readings_url = testing::fresh_readings_database("cmdq_service_readings");
  const std::string controller_url = fresh_controller_database("cmdq_service_controller");
  const std::string controller = database_of(controller_url);
  // Without a column list the values follow the table's own column order, so this relies on
  // device_id, ch and device_type coming first.
  ASSERT_TRUE(testing::shared_pg().sql("INSERT INTO kyz_channels VALUES ('ctrl-1', 2, 'dimmer')", controller));

  // Chosen before the start because the service is told its port through the environment.
  const std::uint16_t port = fixtures::pick_free_port();
  auto process = fixtures::ServiceProcess::start({VELLMOR_TIMESCALE_API_BIN,
                                                  {},
                                                  {{"PORT", std::to_string(port)},
                                                   {"DATABASE_URL", readings_url},
                                                   {"CONTROLLER_DATABASE_URL", controller_url},
                                                   {"REDIS_URL", (*redis)->url()},
                                                   {"API_KEY", "master-key-for-tests"},
                                                   {"API_KEY_BACNET", "bacnet-key"},
                                                   {"API_KEY_WEB", "web-key"},
                                                   {"DB_POOL_MIN", "0"}}});
  ASSERT_TRUE(process.has_value()) << process.error();
  // Requests sent before the service listens would be refused, so the test waits here and shows
  // the process's error output if the port never opens.
  ASSERT_TRUE((*process)->wait_for_port(port, 30s)) << (*process)->err();

  // An absent key sends no x-api-key header at all, which is a different case from sending a key
  // that is not allowed.
  const auto post = [port](std::optional<std::string> key) {
    fixtures::HttpCall call;
    call.method = "POST";
    call.url = fmt::format("http://127.0.0.1:{}/api/v1/bacnet/commands", port);
    call.headers = {"content-type: application/json"};
    if (key) call.headers.push_back("x-api-key: " + *key);
    call.body = R"({"device_id":"ctrl-1","source":"lora","command":{"type":"output_level",)"
                R"("payload":{"ch":2,"value":42.5}},)"
                R"("bacnet":{"object_type":"analog-output","instance":7,"value":42.5}})";
    auto reply = fixtures::http_call(call);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
    // A failed call yields a default reply after marking the test failed, so the lambda always has
    // something to return.
    return reply.value_or(fixtures::HttpReply{});
  };

  // No key gives 401, a valid key of another client gives 403, and only then does the bacnet key
  // get through.
  EXPECT_EQ(post(std::nullopt).status, 401);
  EXPECT_EQ(post("web-key").status, 403);
  const auto queued = post("bacnet-key");
  EXPECT_EQ(queued.status, 200);
  EXPECT_EQ(queued.headers.at("content-type"), "application/json; charset=utf-8");
  // Id 1 also shows that the two refused calls never reached the insert, since PostgreSQL does not
  // hand out a sequence number twice, even after a rollback.
  EXPECT_EQ(queued.body, R"({"success":true,"accepted":true,"queue_id":"1"})");
  // The ->> operator returns the level as text, 42.5. The result must match exactly, so a second
  // row would fail it too.
  EXPECT_EQ(testing::shared_pg().sql(
                "SELECT device_id || ' ' || (command->'payload'->>'value') || ' ' || source || ' ' || status "
                "FROM kyz_command_queue",
                controller),
            "ctrl-1 42.5 lora pending");
}

}  // namespace
}  // namespace vellmor::timescale_api
