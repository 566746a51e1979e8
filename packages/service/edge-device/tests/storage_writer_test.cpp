// The readings bulk writer against a scripted peer (every reply case) and the real time-series
// API over PostgreSQL.
#include "vellmor/edge_device/storage_writer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/fixtures/scripted_api.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/fixtures/timescale_api.hpp"
#include "vellmor/protocol/sensor_reading.hpp"

namespace vellmor::edge {
namespace storage_writer_test {

using namespace std::chrono_literals;
using fixtures::StubAnswer;
using nlohmann::json;
constexpr const char* kRoute = "/api/v1/data/bulk";

// Makes n rows one minute apart, so no two rows of a call share a time. Row i carries a vpd of i
// thousandths, which lets a sum over stored rows reveal a lost or doubled one. With first_second
// 60, row 0 lies one minute after the default start, so rows from separate calls can be joined
// without equal times.
std::vector<SensorReading> rows(std::size_t n, std::int64_t serial = 7, std::int64_t first_second = 0) {
  std::vector<SensorReading> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].serial_number = serial;
    out[i].time = ble::ReadingTime{std::chrono::sys_seconds(std::chrono::seconds(1'765'000'000 + first_second +
                                                                                  static_cast<std::int64_t>(i) * 60)),
                                   0};
    out[i].source = "ble-desktop";
    out[i].air_temp = 20.0 + static_cast<double>(i) / 100;
    out[i].vpd = static_cast<double>(i) / 1000;
  }
  return out;
}

// The last field is false for a peer that answers; the deadline test sets it to true for one that
// stays silent.
StubAnswer reply(unsigned status, std::string body) { return {status, std::move(body), {}, false}; }
// Doubled braces are fmt's escape for literal ones: confirms(3) gives {"success":true,"count":3}.
StubAnswer confirms(std::size_t n) { return reply(200, fmt::format(R"({{"success":true,"count":{}}})", n)); }

class StorageWriterTest : public ::testing::Test {
 protected:
  // Runs the upload to its end on the io threads and hands back the confirmed row count. Tests
  // that do not care about time get the writer's own deadline.
  expected<std::uint64_t, BleError> insert(const StorageWriter& writer, const std::vector<SensorReading>& rs,
                                           std::chrono::steady_clock::duration deadline = bulk_insert_deadline) {
    return io.run(insert_readings(writer, rs, deadline));
  }
  fixtures::ScriptedApi api;
  fixtures::IoThreads io{2};
};

TEST_F(StorageWriterTest, BatchesOfAThousandInOrderWithTheDaemonsHeaders) {
  struct Case {
    std::size_t rows;
    std::vector<std::size_t> batches;
  };
  // The sizes sit around the limit of 1000: 1000 rows still fit one request, 1001 need a second
  // one for a single row, and no rows means no request at all.
  const Case cases[] = {{0, {}}, {1, {1}}, {1000, {1000}}, {1001, {1000, 1}}, {2500, {1000, 1000, 500}}};
  // Both trailing slashes have to go, because the route starts with its own and would otherwise be
  // joined to a doubled one.
  const auto writer = new_storage_writer(api.url("//"), "daemon-key");
  EXPECT_EQ(writer.base_url, api.url(""));
  // The peer keeps its requests across the cases, so this marks where the current case's requests
  // start.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    std::vector<StubAnswer> answers;
    for (auto n : c.batches) answers.push_back(confirms(n));
    if (!answers.empty()) api.script(kRoute, answers);
    const auto rs = rows(c.rows);
    auto confirmed = insert(writer, rs);
    ASSERT_TRUE(confirmed) << confirmed.error().to_string();
    EXPECT_EQ(*confirmed, c.rows);
    const auto requests = api.requests();
    // Must be fatal: the loop below indexes the requests by batch number and would run past the
    // end if one were missing.
    ASSERT_EQ(requests.size() - seen, c.batches.size()) << c.rows;
    std::size_t first = 0;
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      const auto& r = requests[seen + i];
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, kRoute) << "no query without a bearer token";
      EXPECT_EQ(r.headers.get("content-type"), "application/json");
      EXPECT_EQ(r.headers.get("x-api-key"), "daemon-key");
      EXPECT_FALSE(r.headers.contains("authorization"));
      // Compares with the serialised slice of the input, so both the order of rows and the batch
      // borders are checked. For 2500 rows the slices start at 0, 1000 and 2000.
      EXPECT_EQ(r.body, protocol::bulk_body_json(std::span(&rs[first], c.batches[i])));
      first += c.batches[i];
    }
    seen = requests.size();
  }
}

TEST_F(StorageWriterTest, AnEmptyOrMissingKeyIsNotSent) {
  // This one script answers the uploads of both passes below.
  api.script(kRoute, {confirms(1)});
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto writer = new_storage_writer(api.url(), key);
    // An empty key is turned into no key when the writer is built, so sending needs only one check
    // and no blank header goes out.
    EXPECT_FALSE(writer.api_key);
    ASSERT_TRUE(insert(writer, rows(1)));
    EXPECT_FALSE(api.requests().back().headers.contains("x-api-key"));
  }
}

TEST_F(StorageWriterTest, ABearerTokenNamesTheBatchSerialsInTheQuery) {
  api.script(kRoute, {confirms(3)});
  auto writer = new_storage_writer(api.url("/"), std::nullopt);
  writer.bearer_token = "user-token";
  // Serials 9, 10 and 9 again at different times, so the query has both a duplicate and an order
  // to settle.
  auto rs = rows(1, 9);
  rs.push_back(rows(1, 10, 60).front());
  rs.push_back(rows(1, 9, 120).front());
  ASSERT_TRUE(insert(writer, rs));
  const auto sent = api.requests().back();
  // Serial 9 is named once although it has two rows, and the comma is percent-encoded. 10 stands
  // before 9, which is text order rather than numeric or arrival order.
  EXPECT_EQ(sent.target, std::string(kRoute) + "?serialNumbers=10%2C9");
  EXPECT_EQ(sent.headers.get("authorization"), "Bearer user-token");
}

TEST_F(StorageWriterTest, RepliesThatDoNotConfirmEveryRow) {
  struct Case {
    // One answer per request the peer should see; the upload has to stop at the first bad one,
    // which the request count verifies.
    std::vector<StubAnswer> answers;
    std::string error;  // a prefix when it ends in a space
    std::size_t requests;
    ble::BleError::Kind kind = ble::BleError::Kind::Storage;
  };
  // 8 MiB of error page, a three-byte character across its 512th byte.
  const std::string page = std::string(511, 'a') + "\xe2\x82\xac" + std::string(8 * 1024 * 1024, 'b');
  // The upload is 1500 rows, so batch 1 has 1000 and batch 2 has 500. The error page is cut at 512
  // bytes, but that would split the three-byte character, so 511 remain. The padded reply is valid
  // JSON with trailing spaces, so only its size can fail it. A count must be a non-negative
  // integer, not a string or fraction, and success must be the boolean true, not 1. Status 201
  // gets as far as the body check.
  const Case cases[] = {
      {{reply(502, page)}, "storage error: bulk insert returned 502: " + std::string(511, 'a'), 1},
      {{reply(200, R"({"success":true,"count":1000})" + std::string(64 * 1024, ' '))},
       "HTTP request failed: response body larger than 65536 bytes", 1, ble::BleError::Kind::Http},
      {{confirms(999)}, "storage error: bulk insert batch 1 confirmed 999 of 1000 readings", 1},
      {{confirms(1000), confirms(1)}, "storage error: bulk insert batch 2 confirmed 1 of 500 readings", 2},
      {{reply(200, R"({"success":true,"count":"1000"})")}, "storage error: bulk insert response did not include a valid count", 1},
      {{reply(200, R"({"success":true,"count":1000.5})")}, "storage error: bulk insert response did not include a valid count", 1},
      {{reply(200, R"({"success":true,"count":-1})")}, "storage error: bulk insert response did not include a valid count", 1},
      {{reply(200, R"({"success":true})")}, "storage error: bulk insert response did not include a valid count", 1},
      {{reply(200, R"({"success":false,"count":1000})")}, "storage error: bulk insert response did not confirm success", 1},
      {{reply(201, R"({"count":1000})")}, "storage error: bulk insert response did not confirm success", 1},
      {{reply(200, R"({"success":1,"count":1000})")}, "storage error: bulk insert response did not confirm success", 1},
      {{reply(401, "invalid api key")}, "storage error: bulk insert returned 401: invalid api key", 1},
      {{confirms(1000), reply(503, "")}, "storage error: bulk insert returned 503: ", 2},
      {{reply(200, "not json")}, "HTTP request failed: ", 1, ble::BleError::Kind::Http},
  };
  const auto rs = rows(1500);
  for (const auto& c : cases) {
    // A new peer for each case starts its request count at zero and leaves no scripted answers
    // behind for the next.
    fixtures::ScriptedApi peer;
    peer.script(kRoute, c.answers);
    // Created inside the loop, so the events looked up below come from this case alone.
    fixtures::LogCapture logs;
    auto confirmed = insert(new_storage_writer(peer.url(), "k"), rs);
    ASSERT_FALSE(confirmed) << c.error;
    EXPECT_EQ(confirmed.error().kind(), c.kind) << c.error;
    const auto text = confirmed.error().to_string();
    // Only HTTP errors are compared as prefixes, since their tail is the parser's own wording. The
    // 503 message also ends in a space, but there it is the whole text, with an empty body, and is
    // compared in full.
    if (c.error.back() == ' ' && c.kind == ble::BleError::Kind::Http) {
      EXPECT_EQ(text.substr(0, c.error.size()), c.error);
    } else {
      EXPECT_EQ(text, c.error);
    }
    // A value of 1 shows that the second batch was not sent after the first one failed; cases
    // failing in batch 2 have 2.
    EXPECT_EQ(peer.requests().size(), c.requests) << c.error;
    const auto partial = logs.events("bulk insert confirmed fewer readings than were sent");
    const auto failed = logs.events("bulk insert failed");
    // The case is recognised by its error text, so changing a message in the table also means
    // changing it here, or its log checks are silently skipped.
    if (text.find("confirmed 999") != std::string::npos) {
      ASSERT_EQ(partial.size(), 1u);
      EXPECT_EQ(partial[0]["level"], "WARN");
      EXPECT_EQ(partial[0]["target"], "vellmor_core::storage::writer");
      // The log gives the numbers of the batch, 1000 sent, and not the 1500 of the whole upload.
      EXPECT_EQ(partial[0]["fields"]["count"], 999);
      EXPECT_EQ(partial[0]["fields"]["sent"], 1000);
    } else if (text.find("returned 401") != std::string::npos) {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0]["level"], "WARN");
      EXPECT_EQ(failed[0]["fields"]["status"], 401);
      EXPECT_EQ(failed[0]["fields"]["body"], "invalid api key");
    } else if (text.find("returned 502") != std::string::npos) {
      ASSERT_EQ(failed.size(), 1u);
      // The logged body is cut at the same character border as the error text, so a huge page
      // cannot flood the log.
      EXPECT_EQ(failed[0]["fields"]["body"], std::string(511, 'a'));
    }
  }
}

TEST_F(StorageWriterTest, LogLinesOfASuccessfulUpload) {
  // 1002 rows split into 1000 and 2, so there is one pair of log lines per batch, and the second
  // pair shows batch counts rather than running totals.
  api.script(kRoute, {confirms(1000), confirms(2)});
  fixtures::LogCapture logs;
  ASSERT_TRUE(insert(new_storage_writer(api.url(), std::nullopt), rows(1002, 42)));
  const auto posting = logs.events("posting bulk readings");
  ASSERT_EQ(posting.size(), 2u);
  EXPECT_EQ(posting[0]["level"], "DEBUG");
  EXPECT_EQ(posting[0]["fields"]["count"], 1000);
  EXPECT_EQ(posting[1]["fields"]["count"], 2);
  EXPECT_EQ(posting[1]["fields"]["first_serial"], 42);
  const auto ok = logs.events("bulk insert successful");
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0]["level"], "INFO");
  EXPECT_EQ(ok[1]["fields"]["count"], 2);
}

TEST_F(StorageWriterTest, TransportFailuresAndTheDeadline) {
  // Nothing is started on this port, so the connection is refused and surfaces as an HTTP error,
  // not a storage one.
  const auto port = fixtures::pick_free_port();
  auto refused = insert(new_storage_writer(fmt::format("http://127.0.0.1:{}", port), "k"), rows(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ble::BleError::Kind::Http);

  // Building the writer accepts any text; the address is judged when the upload starts, and the
  // failure is then reported as a storage error.
  auto bad = insert(new_storage_writer("not a url", "k"), rows(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "storage error: invalid storage URL: not an absolute http or https URL");

  // A peer that never answers: the whole upload ends at its deadline, not the client's.
  api.script(kRoute, {{200, "", {}, true}});
  const auto start = std::chrono::steady_clock::now();
  // The short limit replaces the default one. The lower bound on the time taken shows that the
  // upload really waited, the upper one that no longer timeout decided.
  auto hung = insert(new_storage_writer(api.url(), "k"), rows(1), 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().to_string(), "storage error: bulk insert timed out after 1 seconds");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
}

// Too many confirmed rows fail just like too few, since either way the two sides disagree about
// what was stored. Zero of zero passes.
TEST(ConfirmedCount, OnlyEqualNumbersPass) {
  EXPECT_TRUE(check_confirmed_count(0, 0));
  EXPECT_TRUE(check_confirmed_count(2500, 2500));
  auto fewer = check_confirmed_count(2499, 2500);
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error().to_string(), "storage error: bulk insert confirmed 2499 of 2500 readings");
  auto more = check_confirmed_count(3, 2);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().to_string(), "storage error: bulk insert confirmed 3 of 2 readings");
}

// The real API over PostgreSQL: every row stored once, 2,500 rows in three requests, and a
// repeated upload (the retry of a pending manifest) stores nothing twice.
TEST(StorageWriterApiTest, RowsAreStoredExactlyOnce) {
  auto pg = fixtures::PgServer::shared();
  ASSERT_TRUE(pg) << pg.error().to_string();
  auto database = fixtures::create_readings_database(**pg, "storage_writer");
  ASSERT_TRUE(database) << database.error().to_string();
  const auto port = fixtures::pick_free_port();
  // The API is started with the same key the writer below sends; the last upload of the test uses
  // another one to be turned away.
  auto started = fixtures::start_timescale_api(VELLMOR_TIMESCALE_API_BIN, *database, "writer-key", port);
  ASSERT_TRUE(started) << started.error();
  fixtures::IoThreads io{2};
  const auto writer = new_storage_writer(fmt::format("http://127.0.0.1:{}/", port), "writer-key");
  // 0xA1000005 is 2701131781, the number in the query below. It does not fit a signed 32-bit
  // integer, so the whole path has to carry wider serials.
  const auto rs = rows(2500, 0xA1000005);
  // Reads row count, distinct times and the vpd sum in thousandths as one string. A failing query
  // returns its own text, so it shows up as a mismatch in the comparison.
  auto stored = [&] {
    auto count = (*pg)->sql(
        "SELECT count(*) || ' ' || count(DISTINCT time) || ' ' || round(sum(vpd) * 1000) FROM vellmor_data "
        "WHERE serial_number = 2701131781",
        "storage_writer");
    return count.value_or("query failed");
  };
  // The second round sends the same rows again. It must be confirmed in full as well, so the count
  // covers rows already stored; otherwise a retry could not succeed.
  for (int round = 0; round < 2; ++round) {
    fixtures::LogCapture logs;
    auto confirmed = io.run(insert_readings(writer, rs));
    ASSERT_TRUE(confirmed) << confirmed.error().to_string();
    EXPECT_EQ(*confirmed, 2500u);
    EXPECT_EQ(logs.events("posting bulk readings").size(), 3u);
    EXPECT_EQ(logs.events("bulk insert successful").size(), 3u);
    // The vpd values run from 0 to 2499 thousandths, and 2499 * 2500 / 2 = 3123750. The same
    // string after round 1 shows that nothing was added twice.
    EXPECT_EQ(stored(), "2500 2500 3123750") << "round " << round;
  }
  auto refused = io.run(insert_readings(new_storage_writer(fmt::format("http://127.0.0.1:{}", port), "wrong-key"), rs));
  ASSERT_FALSE(refused);
  // The 38 characters end after "40", so any status from 400 to 409 passes and the test does not
  // depend on which one the API picks for a wrong key.
  EXPECT_EQ(refused.error().to_string().substr(0, 38), "storage error: bulk insert returned 40");
}

}  // namespace storage_writer_test
}  // namespace vellmor::edge
