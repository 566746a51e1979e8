// vellmor-lora as a process between a real Mosquitto and the real time-series API over PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/fixtures/mosquitto_server.hpp"
#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::lora {
namespace lora_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::MosquittoServer;
using fixtures::ServiceProcess;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Both processes get this key; start_lora pads the consumer's copy with spaces, so its posts
// succeed only if the padding does not reach the API's comparison.
constexpr const char* kKey = "e2e-master-key";
// Port 34: battery 4.2, air 72 °F, humidity 50 %, CO2 1000 ppm, hence VPD 1.34 kPa.
constexpr const char* kPort34Payload = "Kkgy6AM=";

// Checks once more after the deadline, so a condition that came true during the last sleep still
// counts, and the predicate runs at least once even with a zero limit.
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return predicate();
}

// Uplink `i` of a run: its own device (serial 0x1000 + i) and its own time.
std::string uplink(int i) {
  // For i = 7 this gives sensor-00001007 at 10:00:07.250. The minutes stay valid up to i = 3599.
  // Two gateways report, the stronger one without snr, so the stored row shows how rssi and snr
  // are picked.
  return fmt::format(
      R"({{"deviceInfo":{{"deviceName":"sensor-{:08X}"}},"fPort":34,"data":"{}","time":"2026-03-01T10:{:02}:{:02}.250Z",)"
      R"("rxInfo":[{{"rssi":-101,"snr":2.5}},{{"rssi":-87}}]}})",
      0x1000 + i, kPort34Payload, i / 60, i % 60);
}
std::string topic(int i) { return fmt::format("application/e2e/device/{:016x}/event/up", i); }

// Holds one API process and one consumer process over a database of the test's own. The broker is
// passed in by the test, because one test has to stop and restart it.
class LoraEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = fixtures::PgServer::shared();
    ASSERT_TRUE(pg.has_value()) << pg.error().to_string();
    pg_ = *pg;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The PostgreSQL server is shared, so the counter keeps the tests' rows apart.
    database_ = fmt::format("lora_e2e_{}", ++databases_);
    auto url = fixtures::create_readings_database(*pg_, database_);
    ASSERT_TRUE(url.has_value()) << url.error().to_string();
    database_url_ = *url;
    // Runs before any service starts, so that the first insert is already noted.
    note_every_write();
    // The broker ties a persistent session to the client id; a name per test keeps queued uplinks
    // of one test out of another.
    client_id_ = std::string("lora-e2e-") + info->name();
    std::string pattern = (fs::temp_directory_path() / "vellmor-lora-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // Picked once per test, so a restarted API comes back at the address the consumer was given.
    api_port_ = fixtures::pick_free_port();
  }
  void TearDown() override {
    // The processes go before the folder, since the consumer keeps its heartbeat file there.
    lora_.reset();
    api_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Also used to bring the API back after stop_api, on the same port and database. REDIS_URL names
  // a port just picked as free, so the API has to work without a Redis. Returns once the port
  // accepts connections.
  void start_api() {
    auto started = ServiceProcess::start(
        {VELLMOR_TIMESCALE_API_BIN,
         {},
         {{"DATABASE_URL", database_url_},
          {"API_KEY", kKey},
          {"REDIS_URL", fmt::format("redis://127.0.0.1:{}", fixtures::pick_free_port())},
          {"PORT", std::to_string(api_port_)}}});
    ASSERT_TRUE(started.has_value()) << started.error();
    api_ = std::move(*started);
    ASSERT_TRUE(api_->wait_for_port(api_port_, 30s)) << api_->out() << api_->err();
  }
  // Waits for the exit, so that uplinks published afterwards surely meet an outage and the port is
  // free for the next start.
  void stop_api() {
    api_->signal(SIGTERM);
    ASSERT_TRUE(api_->wait_exit(20s).has_value());
  }

  // Call it before publishing: until the subscription is granted, the broker has no session in
  // which to keep uplinks for this client id.
  void start_lora(const MosquittoServer& broker) {
    auto started = ServiceProcess::start({VELLMOR_LORA_BIN,
                                          {},
                                          {{"MQTT_URL", broker.url()},
                                           {"MQTT_CLIENT_ID", client_id_},
                                           {"REPORTING_URL", fmt::format("http://127.0.0.1:{}/", api_port_)},
                                           {"REPORTING_API_KEY", std::string(" ") + kKey + " "},
                                           {"LIVENESS_FILE", (folder_ / "alive").string()}}});
    ASSERT_TRUE(started.has_value()) << started.error();
    lora_ = std::move(*started);
    ASSERT_TRUE(lora_->wait_for_output("LoRa consumer subscriptions granted", 20s)) << lora_->out();
    EXPECT_TRUE(fs::exists(folder_ / "alive")) << "a granted subscription is progress";
  }
  // Expects an orderly end: SIGTERM must lead to status 0 and the closing log line, not to death
  // by the signal.
  void stop_lora() {
    lora_->signal(SIGTERM);
    const auto status = lora_->wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << lora_->out();
    EXPECT_THAT(lora_->out(), HasSubstr(R"("message":"vellmor-lora stopped")"));
  }

  // The range excludes `to`, so calls with 0, 10 and 10, 20 neither overlap nor leave a gap.
  void publish(const MosquittoServer& broker, int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(broker.publish(topic(i), uplink(i), 1).has_value());
  }

  // A failed statement is recorded as a test failure and yields an empty string, so callers can go
  // on comparing.
  std::string sql(const std::string& statement) {
    auto result = pg_->sql(statement, database_);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
    return result.value_or("");
  }
  // The leading zero turns an empty result into 0, where stol would throw; "25" becomes "025",
  // which is still 25 in base ten.
  long rows() { return std::stol("0" + sql("SELECT count(*) FROM vellmor_data")); }
  // Every row the API writes into the readings table, also one that only replaces an equal row:
  // the upsert would hide a second post of a reading in vellmor_data itself.
  void note_every_write() {
    sql("CREATE TABLE written_rows (serial_number bigint NOT NULL)");
    // SECURITY DEFINER runs the insert with the function owner's rights, so the API's role needs
    // none on written_rows. Returning NEW matters: a null from a BEFORE trigger would drop the
    // reading.
    sql("CREATE FUNCTION note_written_row() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS "
        "$$BEGIN INSERT INTO written_rows VALUES (NEW.serial_number); RETURN NEW; END$$");
    // BEFORE INSERT fires for the proposed row, even when the upsert then turns it into an update.
    sql("CREATE TRIGGER note_written_row BEFORE INSERT ON vellmor_data FOR EACH ROW "
        "EXECUTE FUNCTION note_written_row()");
  }
  // Accepts more than n, so surplus rows end the wait here and are caught by the exact count in
  // expect_each_stored_once.
  bool rows_reach(long n, std::chrono::milliseconds limit = 30s) {
    return wait_until([&] { return rows() >= n; }, limit);
  }
  // Every row once: n distinct serials, each with its own time, each posted once. Only
  // `may_repeat` may come twice: the reading in flight when the broker went away, which the
  // broker rightly delivers again.
  void expect_each_stored_once(int n, std::optional<long> may_repeat = std::nullopt) {
    EXPECT_EQ(rows(), n);
    EXPECT_EQ(sql("SELECT count(DISTINCT serial_number) FROM vellmor_data"), std::to_string(n));
    // Together with n distinct serials, these bounds rule out gaps: for n = 25 the answer must be
    // "4096 4120".
    EXPECT_EQ(sql("SELECT min(serial_number) || ' ' || max(serial_number) FROM vellmor_data"),
              fmt::format("{} {}", 0x1000, 0x1000 + n - 1));
    EXPECT_EQ(sql("SELECT count(DISTINCT serial_number) FROM written_rows"), std::to_string(n));
    // Lists offenders such as "4100 x2". With no offender the aggregate is NULL, which reads as an
    // empty string. The default -1 matches no serial here, so nothing is exempt.
    const std::string repeated = sql(
        fmt::format("SELECT string_agg(serial_number || ' x' || count, ', ' ORDER BY serial_number) FROM "
                    "(SELECT serial_number, count(*) FROM written_rows GROUP BY 1 HAVING count(*) > 1) AS r "
                    "WHERE serial_number <> {}",
                    may_repeat.value_or(-1)));
    EXPECT_EQ(repeated, "") << "posted more than once (serial x posts)";
  }

  // Serials of the "ingesting LoRa uplink" lines, repeats of a redelivery collapsed.
  std::vector<std::int64_t> ingest_order() const {
    std::vector<std::int64_t> order;
    std::istringstream lines(lora_->out());
    for (std::string line; std::getline(lines, line);) {
      // Filtered before parsing, so other output need not be JSON.
      if (line.find("\"ingesting LoRa uplink\"") == std::string::npos) continue;
      const auto serial = nlohmann::json::parse(line)["fields"]["serial"].get<std::int64_t>();
      // Collapses neighbours only: 4106, 4106, 4107 becomes 4106, 4107, but a serial that returns
      // after another one stays in the list and fails the order check.
      if (order.empty() || order.back() != serial) order.push_back(serial);
    }
    return order;
  }
  // Messages in log order, so the index tells which attempt a pause belongs to.
  std::vector<std::string> retry_lines() const {
    std::vector<std::string> found;
    std::istringstream lines(lora_->out());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("consumer disconnected, retrying in") == std::string::npos) continue;
      found.push_back(nlohmann::json::parse(line)["fields"]["message"].get<std::string>());
    }
    return found;
  }

  // Static, because GoogleTest builds a new fixture object for each test and the count has to
  // survive that.
  static inline int databases_ = 0;
  fixtures::PgServer* pg_ = nullptr;
  std::string database_;
  std::string database_url_;
  std::string client_id_;
  fs::path folder_;
  std::uint16_t api_port_ = 0;
  std::unique_ptr<ServiceProcess> api_;
  std::unique_ptr<ServiceProcess> lora_;
};

TEST_F(LoraEndToEndTest, EveryUplinkBecomesOneReadingWithTheDecodedValues) {
  auto broker = MosquittoServer::shared();
  ASSERT_TRUE(broker.has_value()) << broker.error().to_string();
  start_api();
  start_lora(**broker);
  constexpr int kCount = 25;
  publish(**broker, 0, kCount);
  ASSERT_TRUE(rows_reach(kCount)) << lora_->out();
  // Reaching the count does not show that posting has ended; the pause gives a surplus or repeated
  // post time to arrive.
  std::this_thread::sleep_for(500ms);
  expect_each_stored_once(kCount);
  // Serial 4103 is 0x1007, uplink 7, hence second 07. The rssi is the stronger of -101 and -87,
  // and snr is the one value sent. The closing "t" says that the five soil columns are all null.
  EXPECT_EQ(sql("SELECT source, battery_level, air_temp, humidity, co2, vpd, rssi, snr, "
                "to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS'), "
                "coalesce(soil_temp, cal_vwc, raw_ec, soil_vwc, pore_ec)::text IS NULL "
                "FROM vellmor_data WHERE serial_number = 4103"),
            "lora|4.2|72|50|1000|1.34|-87|2.5|2026-03-01 10:00:07.250|t");
  stop_lora();
}

TEST_F(LoraEndToEndTest, ApiOutageLosesNothingAndRedeliversInOrderWithGrowingPauses) {
  auto broker = MosquittoServer::shared();
  ASSERT_TRUE(broker.has_value()) << broker.error().to_string();
  start_api();
  start_lora(**broker);
  publish(**broker, 0, 10);
  ASSERT_TRUE(rows_reach(10)) << lora_->out();

  stop_api();
  publish(**broker, 10, 20);
  // Waiting for the second pause proves that at least two attempts failed before the API returns.
  ASSERT_TRUE(lora_->wait_for_output("consumer disconnected, retrying in 2s", 20s)) << lora_->out();
  start_api();
  ASSERT_TRUE(rows_reach(20)) << lora_->out();
  std::this_thread::sleep_for(500ms);
  // No repeat is allowed here: the failed posts found no API running, so they cannot have written
  // a row.
  expect_each_stored_once(20);

  const auto retries = retry_lines();
  ASSERT_GE(retries.size(), 2u);
  EXPECT_EQ(retries[0], "consumer disconnected, retrying in 1s");
  EXPECT_EQ(retries[1], "consumer disconnected, retrying in 2s");
  // A third pause appears only if the API was not yet back when the 2s one ended, so it is checked
  // but not required.
  if (retries.size() > 2) {
    EXPECT_EQ(retries[2], "consumer disconnected, retrying in 4s");
  }
  EXPECT_THAT(lora_->out(), HasSubstr("uplink not committed (request failed: "));
  std::vector<std::int64_t> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(0x1000 + i);
  // Uplink 10 is logged again on its retries; ingest_order folds those lines into one.
  EXPECT_EQ(ingest_order(), expected) << "the held-back uplink comes first, then the rest in order";
  stop_lora();
}

TEST_F(LoraEndToEndTest, ConsumptionResumesAfterTheBrokerRestarts) {
  // A broker of its own, since stopping the shared one would disturb other tests.
  auto started = MosquittoServer::start();
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  auto broker = std::move(*started);
  start_api();
  start_lora(*broker);
  publish(*broker, 0, 5);
  ASSERT_TRUE(rows_reach(5)) << lora_->out();

  ASSERT_TRUE(broker->stop().has_value());
  // Makes sure the consumer has noticed the loss before the broker returns.
  ASSERT_TRUE(lora_->wait_for_output("consumer disconnected, retrying in 1s", 20s)) << lora_->out();
  ASSERT_TRUE(broker->restart().has_value());
  // Published right after the restart, possibly before the consumer is back: the broker keeps
  // them in the persistent session.
  publish(*broker, 5, 12);
  ASSERT_TRUE(rows_reach(12)) << lora_->out();
  std::this_thread::sleep_for(500ms);
  // Serial 4100 is the last uplink before the stop: its row may be stored while its
  // acknowledgement has not yet reached the broker.
  expect_each_stored_once(12, 0x1000 + 4);
  stop_lora();
}

}  // namespace lora_e2e_test
}  // namespace vellmor::lora
