// The single insert and the bulk upsert against a real PostgreSQL readings database.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "state_support.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/pg/connect_options.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/readings/ingest.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"
#include "vellmor/timescale_api/spine/router.hpp"

namespace vellmor::timescale_api {
namespace {

using namespace std::chrono_literals;
using Handler = boost::asio::awaitable<http::Response> (*)(SharedState, http::Request);
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The wording is PostgreSQL's own for an upsert that meets the same row twice. The two literals
// join into one string, compared with the whole reply body, so spacing and key order count too.
constexpr std::string_view kRepeatedPairReply =
    R"({"success":false,"error":"ON CONFLICT DO UPDATE command cannot affect row a second time",)"
    R"("errorCode":"BULK_INSERT_FAILED"})";
// Unlike the other bulk refusals about single readings, this one carries no errorCode. It is
// paired with status 403.
constexpr std::string_view kUnauthorizedReply =
    R"({"success":false,"error":"bulk payload contains an unauthorized serial number"})";

// Midnight UTC on 1 March 2024. A fixed base lets expected times be written out: 6900 seconds
// later is 01:55:00. It also lies more than 30 days back, so readings near it queue no refresh
// window.
const pg::Timestamp kBase = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};

// Builds the JSON text of one reading. `rest` is spliced in unescaped after a comma, so it must
// hold at least one complete member and no leading comma. The doubled braces are how fmt writes a
// literal brace.
std::string reading(std::int64_t serial, pg::Timestamp time, std::string_view rest = R"("source":"test")") {
  return fmt::format(R"({{"serial_number":{},"time":"{}",{}}})", serial, format_instant_millis(time), rest);
}

// The elements are joined as they stand, without checking, which lets tests slip a malformed
// reading in among good ones. An empty vector gives {"readings":[]}.
std::string bulk_body(const std::vector<std::string>& readings) {
  return fmt::format(R"({{"readings":[{}]}})", fmt::join(readings, ","));
}

// n readings of seven serial numbers, each at its own second after kBase.
std::vector<std::string> numbered_readings(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Serials repeat every seven readings, but the second differs each time, so no (serial, time)
    // pair occurs twice in a request. Reading 6900 gets serial 1000 + 6900 % 7 = 1005, source
    // s6900 and air_temp 6900.5, the row the chunk test looks up.
    out.push_back(reading(1000 + static_cast<std::int64_t>(i % 7), kBase + std::chrono::seconds(i),
                          fmt::format(R"("source":"s{}","air_temp":{}.5,"co2":null)", i, i)));
  }
  return out;
}

// EXPECT is used because ASSERT cannot return from a function with a result. A text that does not
// parse fails the test, and the caller carries on with a default value.
json::Value parse(std::string_view text) {
  auto value = json::parse_lenient(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// Calls the handlers directly, without the router and its layers, and checks the outcome by SQL in
// the same database. GoogleTest builds a new fixture object for each test, so the database and the
// state are set up anew each time and counts such as "0" can be exact.
class IngestTest : public ::testing::Test {
 protected:
  // Stands in for the router: it fills in the request, runs the handler's coroutine on io_ and
  // hands back its response. The target follows from comparing function pointers, so a handler
  // other than bulk_ingest gets the single-insert path.
  http::Response call(Handler handler, json::Value body, const HeaderList& headers = {}) {
    http::Request request;
    request.method = "POST";
    request.target = handler == &bulk_ingest ? "/api/v1/data/bulk" : "/api/v1/data";
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    // The handlers take the body from this extension. request.body stays empty here, so
    // content-type handling is left to the routed tests.
    request.extensions.insert(ParsedJson{std::move(body)});
    return io_.run(handler(state_, std::move(request)));
  }
  // The text is parsed before the call, so this helper exercises the handler's reading of a
  // generic JSON value, not the body layer's direct reading into rows.
  http::Response bulk(std::string_view body, const HeaderList& headers = {}) {
    return call(&bulk_ingest, parse(body), headers);
  }

  // Runs outside the service's pool, so it sees only what the service has committed. Results are
  // plain text: columns parted by '|', rows by a newline, booleans as t or f. A failing statement
  // fails the test and yields an empty string.
  std::string sql(std::string_view statement) {
    auto out = testing::shared_pg().sql(statement, database_);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
    return out.value_or("");
  }
  std::string stored_count() { return sql("SELECT count(*) FROM vellmor_data"); }

  // Records every insert statement on the readings table: its transaction and the rows it inserted.
  void log_statements() {
    // A statement-level trigger fires once per INSERT, and the transition table new_rows holds the
    // rows of that statement alone. The log row is written in the same transaction as the insert,
    // so a rollback removes it as well. The serial id keeps the order of the statements.
    sql(R"(CREATE TABLE ingest_statements (id bigserial PRIMARY KEY, txid bigint NOT NULL, rows bigint NOT NULL);
CREATE FUNCTION log_ingest_statement() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO ingest_statements (txid, rows) SELECT txid_current(), count(*) FROM new_rows;
  RETURN NULL;
END $$;
CREATE TRIGGER log_ingest AFTER INSERT ON vellmor_data REFERENCING NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION log_ingest_statement();)");
  }

  // Keeps the refresh worker from starting, so that queued windows stay in `pending`.
  void hold_refresh_worker() {
    // The flag makes the queue look as if a worker were already at it, and it stays set for the
    // rest of the test. Handlers run on other threads, hence the lock.
    std::lock_guard lock(state_->refresh_queue.mutex);
    state_->refresh_queue.running = true;
  }
  // Empties the queue while reading it, so that in a loop each case sees only the windows its own
  // request added.
  std::vector<RefreshWindow> take_pending() {
    std::lock_guard lock(state_->refresh_queue.mutex);
    return std::exchange(state_->refresh_queue.pending, {});
  }

  // Members are built in the order of declaration: state_ needs the executor of io_ and the URL,
  // and database_ is cut from url_. Destruction runs backwards, so io_ outlives the fixture's hold
  // on the state.
  fixtures::IoThreads io_;
  std::string url_ = testing::fresh_readings_database("ingest");
  std::string database_ = url_.substr(url_.rfind('/') + 1);
  SharedState state_ = testing::make_state(io_.executor(), url_);
};

// Pins the chunk size at 3000 rows per statement, and that the chunks share one transaction.
TEST_F(IngestTest, BulkStoresAStatementPerChunkInOneTransaction) {
  log_statements();
  struct Case {
    std::size_t readings;
    std::string statement_rows;
  };
  // 3000 fills one statement exactly, 3001 spills a single row into a second, and 7000 splits into
  // 3000, 3000 and 1000.
  for (const auto& c : {Case{3000, "3000"}, Case{3001, "3000\n1"}, Case{7000, "3000\n3000\n1000"}}) {
    SCOPED_TRACE(c.readings);
    // TRUNCATE leaves the id sequence running. That does no harm, since the ids are used for
    // ordering only.
    sql("TRUNCATE vellmor_data, ingest_statements");
    const auto reply = bulk(bulk_body(numbered_readings(c.readings)));
    EXPECT_EQ(reply.status, 201u);
    // The count in the reply covers the whole request, not the last chunk: 7000, not 1000.
    EXPECT_EQ(reply.body, fmt::format(R"({{"success":true,"count":{}}})", c.readings));
    EXPECT_EQ(sql("SELECT rows FROM ingest_statements ORDER BY id"), c.statement_rows);
    // One distinct transaction id over all logged statements is what makes a later failure able to
    // undo earlier chunks.
    EXPECT_EQ(sql("SELECT count(DISTINCT txid) FROM ingest_statements"), "1");
    EXPECT_EQ(stored_count(), std::to_string(c.readings));
  }
  // The values land in their columns, typed.
  EXPECT_EQ(sql("SELECT serial_number, source, air_temp, co2 IS NULL, time = '2024-03-01 01:55:00+00' "
                "FROM vellmor_data WHERE source = 's6900'"),
            "1005|s6900|6900.5|t|t");
}

// With 3001 readings the first statement succeeds with 3000 rows and the second fails on its only
// row. Everything the first did has to vanish, including its refresh window.
TEST_F(IngestTest, BulkRollsBackWhenTheDatabaseRefusesALaterChunk) {
  log_statements();
  // This has to come before the request. Otherwise a worker could drain the queue, and an empty
  // `pending` would prove nothing.
  hold_refresh_worker();
  // Recent enough to be back-filled had it been stored; the 3001st reading's source holds a NUL,
  // which the database refuses in the second statement.
  const pg::Timestamp start = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()) - 2h;
  // All readings share serial 7 and lie one millisecond apart, so the pairs are distinct. The last
  // is three seconds after `start`, still well over an hour old.
  std::vector<std::string> readings;
  for (std::int64_t i = 0; i < 3001; ++i) {
    readings.push_back(reading(7, start + std::chrono::milliseconds(i),
                               i == 3000 ? R"("source":"bad\u0000source")" : R"("source":"ok")"));
  }
  const auto reply = bulk(bulk_body(readings));
  // The same errorCode comes with 400 when the service refuses a reading's content, and with 500
  // here, where the database refused it.
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, R"({"success":false,"error":"invalid byte sequence for encoding \"UTF8\": 0x00",)"
                        R"("errorCode":"BULK_INSERT_FAILED"})");
  EXPECT_EQ(stored_count(), "0");
  // The trigger did log the first chunk, but inside the transaction that was rolled back.
  EXPECT_EQ(sql("SELECT count(*) FROM ingest_statements"), "0");
  EXPECT_TRUE(take_pending().empty());

  // The pool is fit for the next request.
  readings.pop_back();
  // Without the bad last reading the same 3000 go through. A pooled connection left inside the
  // failed transaction would refuse further statements, so this shows that the rollback was
  // completed.
  EXPECT_EQ(bulk(bulk_body(readings)).status, 201u);
  EXPECT_EQ(stored_count(), "3000");
}

// An upsert replaces the whole row and does not merge: the second request omits humidity, so the
// stored 2 turns into NULL. An update counts in the reply just like an insert.
TEST_F(IngestTest, RepeatedReadingReplacesEveryColumn) {
  const auto first = bulk(bulk_body({reading(42, kBase, R"("source":"a","air_temp":1,"humidity":2)")}));
  const auto second = bulk(bulk_body({reading(42, kBase, R"("source":"b","air_temp":3)")}));
  for (const auto* reply : {&first, &second}) {
    EXPECT_EQ(reply->status, 201u);
    EXPECT_EQ(reply->body, R"({"success":true,"count":1})");
  }
  // A single line of output also shows that no second row was stored for the pair.
  EXPECT_EQ(sql("SELECT source, air_temp, humidity IS NULL FROM vellmor_data"), "b|3|t");
}

// PostgreSQL raises this error only when one statement meets a row twice. A repeat in a later
// statement would simply update the row, so the case across chunks needs a check over the whole
// request, answering with the same words.
TEST_F(IngestTest, RepeatedPairInOneRequestStoresNothing) {
  struct Case {
    const char* name;
    std::size_t readings;
    std::size_t repeat_at;  // the reading that repeats reading 0
  };
  // Index 3000 is the first reading of the second chunk, while reading 0 sits in the first.
  for (const auto& c : {Case{"same chunk", 2, 1}, Case{"across chunks", 3001, 3000}}) {
    SCOPED_TRACE(c.name);
    auto readings = numbered_readings(c.readings);
    // Reading 0 has serial 1000 at kBase. Only that pair is repeated; the source differs, which
    // shows that the other columns play no part.
    readings[c.repeat_at] = reading(1000, kBase, R"("source":"again")");
    const auto reply = bulk(bulk_body(readings));
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, kRepeatedPairReply);
    EXPECT_EQ(stored_count(), "0");
  }
  // A millisecond apart is another reading.
  const auto reply = bulk(bulk_body({reading(1, kBase), reading(1, kBase + 1ms)}));
  EXPECT_EQ(reply.status, 201u);
  EXPECT_EQ(stored_count(), "2");
}

// Faults in the shape of the body are answered without an errorCode. Once there is a non-empty
// array, a fault in one reading carries BULK_INSERT_FAILED. Both are 400.
TEST_F(IngestTest, BulkRefusesUnreadableBodies) {
  struct Case {
    const char* name;
    json::Value body;
    std::string_view reply;
  };
  const std::string ok = reading(5, kBase);
  // A null value stands for a request whose body was not parsed as JSON. In the case without time,
  // two good readings come first, and they must not be stored either.
  const Case cases[] = {
      {"no JSON content type", json::Value(nullptr), R"({"success":false,"error":"readings must be an array"})"},
      {"empty JSON body", parse("{}"), R"({"success":false,"error":"readings must be an array"})"},
      {"top-level array", parse("[]"), R"({"success":false,"error":"readings must be an array"})"},
      {"readings an object", parse(R"({"readings":{}})"), R"({"success":false,"error":"readings must be an array"})"},
      {"empty readings", parse(R"({"readings":[]})"), R"({"success":false,"error":"readings array is empty"})"},
      {"third reading without time",
       parse(bulk_body({ok, reading(6, kBase), R"({"serial_number":7,"source":"x"})"})),
       R"({"success":false,"error":"time cannot be null","errorCode":"BULK_INSERT_FAILED"})"},
      {"reading not an object", parse(R"({"readings":[5]})"),
       R"({"success":false,"error":"sensor reading must be an object","errorCode":"BULK_INSERT_FAILED"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call(&bulk_ingest, c.body);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, c.reply);
  }
  // The unreadable reading answers before the user-ingest check would refuse serial 99.
  const auto reply = bulk(bulk_body({reading(99, kBase), R"({"serial_number":true})"}),
                          {{"x-vellmor-auth-mode", "user-ingest"}, {"x-vellmor-authorized-serials", "12"}});
  // Serial 99 is not in the list "12" and alone would earn a 403. The 400 shows that all readings
  // are read before any serial is checked, so moving the check forward would change the reply.
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, R"({"success":false,"error":"value is not a valid bigint","errorCode":"BULK_INSERT_FAILED"})");
  // Nothing is truncated between the cases, so this one count covers all of them.
  EXPECT_EQ(stored_count(), "0");
}

// With neither header the request is unrestricted. As soon as one is present, both are needed: the
// exact mode text and a valid list that names every serial in the body.
TEST_F(IngestTest, UserIngestHeaders) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::vector<std::int64_t> serials;
    bool allowed;
  };
  const auto user = [](std::string serials) {
    return HeaderList{{"x-vellmor-auth-mode", "user-ingest"}, {"x-vellmor-authorized-serials", std::move(serials)}};
  };
  // Serial 12 plus 5001 to 5199 makes exactly 200 pieces, the most a list may have. Adding 6000
  // makes 201, and then even the listed 12 is refused.
  std::string pieces_200 = "12";
  for (int i = 1; i < 200; ++i) pieces_200 += fmt::format(",{}", 5000 + i);
  // In "0012, 34 ,,56" blanks around a piece and leading zeros are dropped and the empty piece is
  // skipped, leaving 12, 34 and 56. A malformed piece spoils the whole list: "12a,12" does not
  // admit 12, and a piece of only a blank counts as malformed. The limit of twenty digits includes
  // leading zeros.
  const Case cases[] = {
      {"neither header", {}, {35}, true},
      {"serials only", {{"x-vellmor-authorized-serials", "35"}}, {35}, false},
      {"mode only", {{"x-vellmor-auth-mode", "user-ingest"}}, {35}, false},
      {"mode in other case", {{"x-vellmor-auth-mode", "User-Ingest"}, {"x-vellmor-authorized-serials", "35"}}, {35},
       false},
      {"mode with a blank", {{"x-vellmor-auth-mode", "user-ingest "}, {"x-vellmor-authorized-serials", "35"}}, {35},
       false},
      {"listed serials", user("0012, 34 ,,56"), {12, 34, 56, 12}, true},
      {"one serial not listed", user("0012, 34 ,,56"), {12, 35}, false},
      {"tabs trimmed", user("\t12\t,\t34"), {34}, true},
      {"zeros only stand for 0", user("000"), {0}, true},
      {"twenty digits", user("00000000000000000012"), {12}, true},
      {"twenty-one digits", user("000000000000000000012,12"), {12}, false},
      {"a piece with a letter", user("12a,12"), {12}, false},
      {"a sign is no digit", user("+12"), {12}, false},
      {"a negative serial", user("12"), {-12}, false},
      {"a blank piece", user("12, ,34"), {12}, false},
      {"no pieces", user(",,"), {12}, false},
      {"empty value", user(""), {12}, false},
      {"200 pieces", user(pieces_200), {12}, true},
      {"201 pieces", user(pieces_200 + ",6000"), {12}, false},
      {"control byte", user("12,\x01"), {12}, false},
      {"byte 0x7F", user("12,\x7F"), {12}, false},
      {"non-ASCII byte", user("12,\xC3\xA9"), {12}, false},
      {"names in any case", {{"X-Vellmor-Auth-Mode", "user-ingest"}, {"X-VELLMOR-AUTHORIZED-SERIALS", "12"}}, {12},
       true},
      {"first mode value counts",
       {{"x-vellmor-auth-mode", "user-ingest"}, {"x-vellmor-auth-mode", "other"}, {"x-vellmor-authorized-serials", "12"}},
       {12},
       true},
      {"first serials value counts",
       {{"x-vellmor-auth-mode", "user-ingest"}, {"x-vellmor-authorized-serials", "99"},
        {"x-vellmor-authorized-serials", "12"}},
       {12},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each allowed case compares the total row count with its own number of serials, so rows of
    // earlier cases must be gone.
    sql("TRUNCATE vellmor_data");
    std::vector<std::string> readings;
    for (std::size_t i = 0; i < c.serials.size(); ++i) {
      // The list {12, 34, 56, 12} names 12 twice. A second of its own for each reading keeps that
      // from being refused as a repeated pair.
      readings.push_back(reading(c.serials[i], kBase + std::chrono::seconds(i)));
    }
    const auto reply = bulk(bulk_body(readings), c.headers);
    if (c.allowed) {
      EXPECT_EQ(reply.status, 201u) << reply.body;
      EXPECT_EQ(stored_count(), std::to_string(c.serials.size()));
    } else {
      // One serial outside the list refuses the request as a whole: with {12, 35} the permitted 12
      // is not stored either.
      EXPECT_EQ(reply.status, 403u);
      EXPECT_EQ(reply.body, kUnauthorizedReply);
      EXPECT_EQ(stored_count(), "0");
    }
  }
}

// Readings in the future or older than 30 days are ignored. If the oldest of the rest is at least
// an hour old, one window is queued from the earliest to the latest of them; otherwise none is.
TEST_F(IngestTest, BackfilledRowsQueueTheirSpan) {
  hold_refresh_worker();
  // A negative age puts a reading in the future, as now - (-1 day) is tomorrow.
  constexpr std::chrono::days kDay{1};
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> ages;  // how long before now each reading was taken
    std::optional<std::pair<std::size_t, std::size_t>> window;  // earliest and latest reading
  };
  // The numbers in a window are indexes into `ages`. For {1min, -1 day, 40 days, 2h} the second
  // and third drop out, leaving 2h as earliest (index 3) and 1min as latest (index 0). The 3590s
  // case leaves ten seconds for the request to be handled before the reading turns an hour old.
  const Case cases[] = {
      {"all within the last hour", {1min, 30min}, std::nullopt},
      {"just under an hour", {3590s}, std::nullopt},
      {"an hour", {3600s}, std::pair{0u, 0u}},
      {"two hours and a minute ago", {2h, 1min}, std::pair{0u, 1u}},
      {"order plays no part", {1min, -kDay, 40 * kDay, 2h}, std::pair{3u, 0u}},
      {"the only recent reading", {40 * kDay, 2h, -kDay}, std::pair{1u, 1u}},
      {"only older than 30 days", {31 * kDay, 40 * kDay}, std::nullopt},
      {"only future", {-kDay, -1h}, std::nullopt},
      {"inside the 30 days", {30 * kDay - 1min, 31 * kDay}, std::pair{0u, 0u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Readings are sent with millisecond precision. Without the rounding, the window read back
    // would differ from `times` by the lost fraction.
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    std::vector<pg::Timestamp> times;
    std::vector<std::string> readings;
    for (const auto age : c.ages) {
      times.push_back(now - age);
      readings.push_back(reading(1, times.back()));
    }
    const auto reply = bulk(bulk_body(readings));
    EXPECT_EQ(reply.status, 201u) << reply.body;
    // There is no waiting here: the window has to be in the queue by the time the reply is out.
    const auto pending = take_pending();
    if (c.window) {
      // An ASSERT, because the next line indexes the first element.
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(pending[0], (RefreshWindow{times[c.window->first], times[c.window->second]}));
    } else {
      EXPECT_TRUE(pending.empty());
    }
  }
}

// Known members come back in the order of the body, then the remaining columns as null. The
// unknown "extra" is dropped, the serial is answered as a string, the time is cut to milliseconds,
// and the humidity text "48.5" becomes a number.
TEST_F(IngestTest, SingleInsertAnswersTheStoredRowInTheBodysKeyOrder) {
  const auto body = parse(
      R"({"time":"2024-05-01T12:00:00.123456Z","extra":true,"serial_number":305419896,"source":"lora","co2":400,)"
      R"("humidity":"48.5"})");
  const auto reply = call(&insert_reading, body);
  EXPECT_EQ(reply.status, 201u);
  EXPECT_EQ(reply.body,
            R"({"success":true,"data":{"time":"2024-05-01T12:00:00.123Z","serial_number":"305419896",)"
            R"("source":"lora","co2":400,"humidity":48.5,"air_temp":null,"vpd":null,"cal_vwc":null,"cal_ec":null,)"
            R"("raw_vwc":null,"raw_ec":null,"battery_level":null,"soil_vwc":null,"bulk_ec":null,"pore_ec":null,)"
            R"("soil_temp":null,"rssi":null,"snr":null}})");
  EXPECT_EQ(sql("SELECT serial_number, source, co2, humidity FROM vellmor_data"), "305419896|lora|400|48.5");

  // No conflict clause: the same pair again is the database's unique violation, without a code.
  const auto again = call(&insert_reading, body);
  // The bulk route would have replaced the row and answered 201 for the same reading.
  EXPECT_EQ(again.status, 500u);
  EXPECT_EQ(again.body, R"({"success":false,"error":"duplicate key value violates unique constraint )"
                        R"(\"vellmor_data_serial_number_time_key\""})");
}

// What the service itself refuses is a 400, what the database refuses a 500. Unlike the bulk
// route, neither carries an errorCode.
TEST_F(IngestTest, SingleInsertFailures) {
  struct Case {
    const char* name;
    json::Value body;
    unsigned status;
    std::string_view reply;
  };
  // An empty object is faulted for serial_number first. The numeric time 0 is accepted, since the
  // last two cases get past it: one to the source check, the other to the database.
  const Case cases[] = {
      {"no JSON content type", json::Value(nullptr), 400,
       R"({"success":false,"error":"sensor reading must be an object"})"},
      {"empty JSON body", parse("{}"), 400, R"({"success":false,"error":"serial_number cannot be null"})"},
      {"no source", parse(R"({"serial_number":1,"time":0})"), 400,
       R"({"success":false,"error":"source is not a valid string"})"},
      {"source refused by the database", parse(R"({"serial_number":1,"time":0,"source":"\u0000"})"), 500,
       R"({"success":false,"error":"invalid byte sequence for encoding \"UTF8\": 0x00"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call(&insert_reading, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  EXPECT_EQ(stored_count(), "0");
}

// Refused inserts leave a warning with the database's text, at most one a second, whose counts add
// up to the failed requests; the readings themselves stay out of the log.
TEST_F(IngestTest, RefusedInsertsAreWarnedAboutOnceASecondWithTheirCount) {
  // Has to exist before the first request, whose warning is logged at once.
  fixtures::LogCapture logs;
  // An air_temp of -555.5 breaks this constraint, so the service accepts the reading and the
  // database refuses it. The odd value is easy to search for in the log afterwards.
  sql("ALTER TABLE vellmor_data ADD CONSTRAINT plausible_air_temp CHECK (air_temp > -100)");
  const auto implausible = [](int i) {
    return reading(1017, kBase + std::chrono::seconds(i), R"("source":"lab","air_temp":-555.5)");
  };
  constexpr int kEach = 40;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kEach; ++i) {
    // The good reading of serial 1016 shares the request with a bad one and is rolled back with
    // it, which the count of "0" after the loop confirms. Each pass makes two failures, one per
    // route, so 80 in all.
    ASSERT_EQ(bulk(bulk_body({reading(1016, kBase), implausible(i)})).status, 500u);
    ASSERT_EQ(call(&insert_reading, parse(implausible(i))).status, 500u);
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(stored_count(), "0");

  // What the last second held back comes out by itself, with no further failure.
  const auto counted = [&] {
    std::uint64_t sum = 0;
    for (const auto& line : logs.events("readings insert failed")) sum += line["fields"].value("count", std::uint64_t{0});
    return sum;
  };
  // The remaining counts arrive from a flush in the background, so the test polls, and the
  // deadline keeps a missing flush from hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (counted() < 2 * kEach && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // The loop ends at 80 or more; the exact comparison also catches failures counted twice.
  EXPECT_EQ(counted(), 2u * kEach);
  // The log is examined only after the background flush has ended, so no line can be added in
  // between.
  testing::wait_until_idle(*state_, "the flush did not end");

  const auto lines = logs.events("readings insert failed");
  // Cut to whole seconds. A run of 2.4 seconds allows warnings at about 0, 1 and 2 seconds and one
  // from the final flush: 2 + 2 = 4.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
  // The first warning stands for one failure only, so the other 79 need at least one more line.
  EXPECT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 2);
  for (const auto& line : lines) {
    EXPECT_EQ(line["level"], "WARN");
    // Both routes report the same cause, so their failures share one count.
    EXPECT_EQ(line["fields"]["cause"], "23514");
    EXPECT_EQ(line["fields"]["error"],
              "new row for relation \"vellmor_data\" violates check constraint \"plausible_air_temp\"");
  }
  EXPECT_EQ(lines.front()["fields"]["count"], 1);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("555"), std::string::npos) << "a reading in " << line;
}

// Needs no database, so it does without the fixture. The state is built although nothing is
// expected to listen on the chosen port; the failure shows only when a request wants a connection.
TEST(IngestUnreachableDatabase, AnswersTheConnectionFailure) {
  fixtures::IoThreads io;
  pg::PoolOptions options;
  // The short limits bound how long each request can wait for a connection.
  options.acquire_timeout = 3s;
  options.connect_timeout = 1s;
  const auto state = testing::make_state(
      io.executor(), fmt::format("postgres://postgres:x@127.0.0.1:{}/none", fixtures::pick_free_port()), {}, options);
  http::Request bulk_request;
  bulk_request.extensions.insert(ParsedJson{parse(bulk_body({reading(1, kBase)}))});
  const auto bulk_reply = io.run(bulk_ingest(state, std::move(bulk_request)));
  EXPECT_EQ(bulk_reply.status, 500u);
  const auto bulk_json = parse(bulk_reply.body);
  // The connection message is not fixed here, so the reply is parsed and not compared as text. The
  // ASSERT guards the pointer used next.
  ASSERT_NE(bulk_json.find("errorCode"), nullptr) << bulk_reply.body;
  EXPECT_EQ(bulk_json.find("errorCode")->as_string(), "CONNECTION_ERROR") << bulk_reply.body;

  http::Request insert_request;
  insert_request.extensions.insert(ParsedJson{parse(reading(1, kBase))});
  const auto insert_reply = io.run(insert_reading(state, std::move(insert_request)));
  EXPECT_EQ(insert_reply.status, 500u);
  const auto insert_json = parse(insert_reply.body);
  // The single insert reports the same error text but leaves out the code, as it does for its
  // other failures.
  EXPECT_EQ(insert_json.find("errorCode"), nullptr) << insert_reply.body;
  EXPECT_EQ(insert_json.find("error")->as_string(), bulk_json.find("error")->as_string());
}

// A POST through the router and its layers, with the key of the router's state.
class RoutedIngestTest : public IngestTest {
 protected:
  // The base class has already made a state without this key. It is replaced first and the router
  // built afterwards, because the router has to take the state that holds the key. Both use url_,
  // so the SQL helpers look at the same database.
  RoutedIngestTest() {
    state_ = testing::make_state(io_.executor(), url_, [](ApiSettings& s) { s.api_key = "ingest-test-key"; });
    handler_ = build_router(state_);
  }

  // The body goes in as raw text, so the body layer decides by content type what to do with it.
  // Passing nullopt leaves the header out altogether.
  http::Response post(std::string path, std::optional<std::string> content_type, std::string body) {
    http::Request request;
    request.method = "POST";
    request.target = std::move(path);
    request.headers.add("x-api-key", "ingest-test-key");
    if (content_type) request.headers.add("content-type", *content_type);
    request.body = std::move(body);
    return io_.run(handler_(std::move(request)));
  }

  http::Handler handler_;
};

TEST_F(RoutedIngestTest, RoutesThroughTheLayers) {
  // The query names serial 1 only, yet both readings are stored: serialNumbers does not restrict a
  // bulk insert.
  const auto stored = post("/api/v1/data/bulk?serialNumbers=1", "application/json",
                           bulk_body({reading(1, kBase), reading(2, kBase)}));
  EXPECT_EQ(stored.status, 201u);
  EXPECT_EQ(stored.body, R"({"success":true,"count":2})");
  // An empty body sent as JSON gets the same answer as an empty object.
  const auto empty = post("/api/v1/data/bulk", "application/json", "");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.body, R"({"success":false,"error":"readings must be an array"})");
  // Without a content type the valid reading is never parsed, and the handler answers as it does
  // for a null value.
  const auto untyped = post("/api/v1/data", std::nullopt, reading(3, kBase));
  EXPECT_EQ(untyped.status, 400u);
  EXPECT_EQ(untyped.body, R"({"success":false,"error":"sensor reading must be an object"})");
  const auto single = post("/api/v1/data", "application/json", reading(3, kBase));
  EXPECT_EQ(single.status, 201u);
  // Two from the bulk request and one from the single insert. Had the untyped request stored
  // serial 3, the last insert would have failed on the unique pair.
  EXPECT_EQ(stored_count(), "3");
}

// Plain bodies are read straight into rows by the body layer, others parsed whole: both ways
// must store the same columns and give the same refusals.
TEST_F(RoutedIngestTest, PlainAndGenericBodiesAgree) {
  const auto post_bulk = [&](std::string body) { return post("/api/v1/data/bulk", "application/json", std::move(body)); };
  // `note` is appended straight after the rssi value, so it must be empty or begin with a comma.
  // With i = 2 the rssi reads -92 and the air_temp 2.25.
  const auto readings = [](std::int64_t first_serial, std::string_view note) {
    std::vector<std::string> out;
    for (std::int64_t i = 0; i < 3; ++i) {
      out.push_back(reading(first_serial + i, kBase + std::chrono::seconds(i),
                            fmt::format(R"("source":"s{}","air_temp":{}.25,"vpd":1.5,"co2":null,"rssi":-9{}{})", i,
                                        i, i, note)));
    }
    return out;
  };
  // The unknown member sends the second body the generic way.
  const auto plain = post_bulk(bulk_body(readings(100, "")));
  const auto generic = post_bulk(bulk_body(readings(200, R"(,"note":{"x":1})")));
  EXPECT_EQ(plain.status, 201u);
  EXPECT_EQ(plain.body, R"({"success":true,"count":3})");
  EXPECT_EQ(generic.body, plain.body);
  // Serials 100 to 102 and 200 to 202 both come down to 0 to 2 modulo 100, so the two results can
  // be compared as text, row by row.
  EXPECT_EQ(sql("SELECT serial_number % 100, time, source, air_temp, vpd, co2, rssi FROM vellmor_data "
                "WHERE serial_number < 200 ORDER BY 1"),
            sql("SELECT serial_number % 100, time, source, air_temp, vpd, co2, rssi FROM vellmor_data "
                "WHERE serial_number >= 200 ORDER BY 1"));
  // Three rows from each way. This also rules out that the comparison above matched two empty
  // results.
  EXPECT_EQ(stored_count(), "6");

  // A plain body with a repeated pair, and one with a reading the generic way refuses.
  const auto repeated = post_bulk(bulk_body({reading(300, kBase), reading(300, kBase)}));
  EXPECT_EQ(repeated.status, 400u);
  EXPECT_NE(repeated.body.find("ON CONFLICT DO UPDATE command cannot affect row a second time"), std::string::npos)
      << repeated.body;
  // The serial 5.5 and the time "x" are both unreadable; the refusal names the serial. The good
  // reading ahead of it is not stored.
  const auto refused = post_bulk(bulk_body({reading(301, kBase), R"({"serial_number":5.5,"time":"x","source":"y"})"}));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_NE(refused.body.find("value is not a valid bigint"), std::string::npos) << refused.body;
  EXPECT_EQ(stored_count(), "6");
}

}  // namespace
}  // namespace vellmor::timescale_api
