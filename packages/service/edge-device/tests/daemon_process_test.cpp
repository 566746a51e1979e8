// The daemon program end to end: scripted sensors on the fake BlueZ, the real time-series API
// over PostgreSQL, the HTTP API and its event stream driven with curl.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "ble_test_support.hpp"
#include "stream_client.hpp"
#include "temp_dir.hpp"
#include "vellmor/bluez_testing/fake_bluez.hpp"
#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/fixtures/timescale_api.hpp"

namespace vellmor::edge {
namespace daemon_process_test {

using namespace std::chrono_literals;
using ble::testing::json;
using fixtures::ServiceProcess;
using stream_testing::run;
using stream_testing::StreamClient;
namespace fs = std::filesystem;

// Given both to the time-series API and to the daemon's config, so that the two agree.
constexpr const char* kApiKey = "daemon-e2e-key";
// Both serial numbers are above the signed 32-bit limit, so these tests also cover large serials
// in paths, SQL and file names.
constexpr std::uint32_t kSerialA = 0xA1000031;
constexpr std::uint32_t kSerialB = 0xA1000032;
constexpr const char* kAddressA = "AA:00:00:00:00:31";
constexpr const char* kAddressB = "AA:00:00:00:00:32";

// A sensor whose log the fake serves; it advertises `advertised` points.
json log_sensor(const std::string& address, std::uint32_t serial, int points, std::uint16_t advertised = 120) {
  auto device = ble::testing::sensor_device(address, serial);
  // Replaces the default payload so that the advertised count can differ from what the log really
  // holds: most tests advertise 120 points with 40 or 25 in the log.
  device["manufacturer"] = {
      {ble::testing::company_key(ble::vellmor_company_id), ble::testing::hex(ble::testing::sensor_payload(serial, advertised))}};
  device["log"] = {{"points", points}, {"multi", 4}};
  return device;
}

// Polls every 100 ms and checks once more after the limit, so a condition that came true during
// the last sleep still counts. One call of done may itself run a query or curl, so the total can
// exceed the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// Gives 24 hex digits, which need no escaping in TOML, a shell command or a URL; open_stream puts
// the token into the query as it is.
std::string random_token() {
  std::random_device random;
  return fmt::format("{:08x}{:08x}{:08x}", random(), random(), random());
}

// Each test gets its own database, ports, token and state directory on a shared PostgreSQL server.
// SetUp starts the time-series API; a test then calls start_fake before start_daemon, because the
// daemon is given the fake's bus address when it starts.
class DaemonEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = fixtures::PgServer::shared();
    ASSERT_TRUE(pg) << pg.error().to_string();
    pg_ = *pg;
    // The process id separates test processes that use the same server, and the counter separates
    // tests within one process.
    database_ = fmt::format("edge_daemon_e2e_{}_{}", ::getpid(), ++databases_);
    auto url = fixtures::create_readings_database(*pg_, database_);
    ASSERT_TRUE(url) << url.error().to_string();
    database_url_ = *url;
    // Picked once and kept, so an API restarted in the middle of a test listens where the running
    // daemon's config already points.
    timescale_port_ = fixtures::pick_free_port();
    start_timescale();
  }
  void TearDown() override {
    // Has to come before the reset below, which drops the process and its captured output.
    if (daemon_ && HasFailure()) std::fprintf(stderr, "daemon log:\n%s\n", daemon_->err().c_str());
    // The daemon goes first because it uses both the fake bus and the API; the other way round it
    // would see them vanish while still running.
    daemon_.reset();
    fake_.reset();
    timescale_.reset();
  }

  // A fatal gtest assertion needs a void function, so this returns nothing and leaves its result
  // in timescale_.
  void start_timescale() {
    auto started = fixtures::start_timescale_api(VELLMOR_TIMESCALE_API_BIN, database_url_, kApiKey, timescale_port_);
    ASSERT_TRUE(started) << started.error();
    timescale_ = std::move(*started);
  }
  void stop_timescale() {
    timescale_->signal(SIGTERM);
    // Waiting for the exit makes sure that the port is closed, so an upload tried after this call
    // finds no listener.
    ASSERT_TRUE(timescale_->wait_exit(20s));
    timescale_.reset();
  }
  void start_fake(const json& scenario) {
    fake_.reset();
    auto started = bluez_testing::FakeBluez::start(scenario);
    ASSERT_TRUE(started) << started.error();
    fake_ = std::move(*started);
  }

  // The program with a [ble] table of these settings.
  void start_daemon(std::uint64_t window, std::uint64_t interval, bool auto_sync) {
    const auto config = dir_.path() / "config.toml";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(config) << fmt::format(
        "[storage]\ntimescale_api_url = \"http://127.0.0.1:{}\"\ntimescale_api_key = \"{}\"\n\n"
        "[api]\nbind = \"127.0.0.1:{}\"\ntoken = \"{}\"\n\n"
        "[ble]\nscan_window_secs = {}\nscan_interval_secs = {}\nauto_sync = {}\n",
        timescale_port_, kApiKey, api_port_, token_, window, interval, auto_sync ? "true" : "false");
    // The file holds the API key and the token, so it is limited to its owner whatever the umask
    // allows.
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    // The state directory is the same at each start within a test, which lets a restarted daemon
    // find what the previous one left. The bus address in the environment points it at the fake
    // instead of the host's system bus.
    auto started = ServiceProcess::start({VELLMOR_EDGE_DAEMON_BIN,
                                          {"--foreground", "-c", config.string(), "--sync-state-dir", state_dir().string(),
                                           "--radio-lock-path", (state_dir() / "ble-radio.lock").string()},
                                          {{"DBUS_SYSTEM_BUS_ADDRESS", fake_->address()}, {"VELLMOR_LOG", "info"}}});
    ASSERT_TRUE(started) << started.error();
    daemon_ = std::move(*started);
    // Once this returns, the API port is open and requests can follow at once.
    ASSERT_TRUE(daemon_->wait_for_port(api_port_, 20s)) << daemon_->err();
  }

  fs::path state_dir() const { return dir_.path() / "state"; }
  std::string api(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", api_port_, path); }
  // A curl -N client on the event stream; it ends with the daemon (TearDown stops that first).
  StreamClient* open_stream(const std::string& name) {
    // The vector owns the clients through unique_ptr, so the returned pointer stays valid when
    // later streams make the vector grow.
    auto* client = streams_
                       .emplace_back(std::make_unique<StreamClient>(api("/api/v1/events?token=" + token_),
                                                                    (dir_.path() / (name + ".sse")).string(), 300))
                       .get();
    // The reply's head shows the subscription; the daemon logs nothing at info.
    EXPECT_TRUE(eventually([&] { return !client->head().empty(); }, 10s));
    return client;
  }
  // "<status>\n<body>" of one authorized request.
  std::string request(std::string_view method, std::string_view path) const {
    // The body comes first and the status last, so an accepted request with an empty body reads
    // "\n202".
    return run(fmt::format("curl -s --max-time 10 -X {} -H 'Authorization: Bearer {}' -w '\\n%{{http_code}}' '{}'",
                           method, token_, api(path)));
  }

  std::string sql(const std::string& statement) {
    auto result = pg_->sql(statement, database_);
    EXPECT_TRUE(result) << (result ? "" : result.error().to_string());
    // A failed query is recorded as a test failure and gives an empty string, which equals no
    // expected count. Inside eventually that failure stands even if a later poll succeeds.
    return result.value_or("");
  }
  // Rows and distinct points of one sensor: the fake's point i carries vpd i/1000, so a point
  // stored twice shows as more rows than points.
  std::string stored(std::uint32_t serial) {
    // With 40 points stored once this gives "40 rows, 40 points"; stored twice it would give "80
    // rows, 40 points". With nothing stored it gives "0 rows, 0 points", which is what points(0)
    // expects.
    return sql(fmt::format("SELECT count(*) || ' rows, ' || count(DISTINCT vpd) || ' points' FROM vellmor_data "
                           "WHERE serial_number = {}",
                           serial));
  }
  static std::string points(int n) { return fmt::format("{} rows, {} points", n, n); }
  // Points still in the sensor's log, and its erases so far.
  std::pair<int, int> sensor_log(const char* address) {
    auto state = fake_->command({{"op", "log"}, {"address", address}});
    EXPECT_TRUE(state) << state.error();
    // No expected pair contains -1, so a failed command cannot pass for a real log state.
    if (!state) return {-1, -1};
    return {(*state)["points"].get<int>(), (*state)["erases"].get<int>()};
  }
  std::size_t manifests(std::uint32_t serial) const {
    std::size_t n = 0;
    std::error_code ec;
    // With an error code, a missing directory gives an empty range instead of throwing, so the
    // count is 0 before the daemon has created it.
    for (const auto& entry : fs::directory_iterator(state_dir(), ec)) {
      const auto name = entry.path().filename().string();
      // The dash after the serial number keeps a longer number with the same leading digits from
      // matching.
      n += name.rfind(fmt::format("sync-{}-", serial), 0) == 0 && entry.path().extension() == ".json" ? 1 : 0;
    }
    return n;
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  static inline int databases_ = 0;
  ble::testing::TempDir dir_;
  fixtures::PgServer* pg_ = nullptr;
  std::string database_, database_url_;
  std::uint16_t timescale_port_ = 0;
  std::uint16_t api_port_ = fixtures::pick_free_port();
  std::string token_ = random_token();
  std::unique_ptr<ServiceProcess> timescale_;
  std::unique_ptr<bluez_testing::FakeBluez> fake_;
  std::vector<std::unique_ptr<StreamClient>> streams_;
  std::unique_ptr<ServiceProcess> daemon_;
};

TEST_F(DaemonEndToEnd, SensorsAreFoundSyncedOnScheduleStoredOnceAndStreamed) {
  start_fake({{"devices", {log_sensor(kAddressA, kSerialA, 40), log_sensor(kAddressB, kSerialB, 25)}}});
  start_daemon(1, 2, true);
  auto stream = open_stream("schedule");
  ASSERT_TRUE(eventually([&] { return stored(kSerialA) == points(40) && stored(kSerialB) == points(25); }, 60s))
      << stored(kSerialA) << " / " << stored(kSerialB);
  // Each log is erased once its readings are stored.
  EXPECT_TRUE(eventually([&] { return sensor_log(kAddressA) == std::pair{0, 1} && sensor_log(kAddressB) == std::pair{0, 1}; },
                         20s));

  // The stream shows each step as it happens, in its order: the first syncs, then a later cycle.
  ASSERT_TRUE(stream->wait_for_text("\"points_synced\":25", 10s));
  // These waits make sure that the snapshot below holds both the first syncs and a later cycle. A
  // sync with 0 points for the second sensor can come only from a cycle after its 25 readings were
  // taken.
  ASSERT_TRUE(stream->wait_for_text("event: scan_started\n", 10s));
  ASSERT_TRUE(stream->wait_for_text(fmt::format("\"serial_number\":{},\"points_synced\":0", kSerialB), 20s));
  const auto text = stream->text();
  // Each search starts where the previous one matched, so finding them all proves their order. A
  // miss gives npos, and a search from npos misses as well, so the loop below reports every step
  // after the first one missing.
  const auto started = text.find(fmt::format(
      "event: sync_started\ndata: {{\"type\":\"sync_started\",\"data\":{{\"serial_number\":{}}}}}", kSerialA));
  // The total is the 40 points in the log, not the 120 that the sensor advertises.
  const auto progress = text.find(fmt::format("event: sync_progress\ndata: {{\"type\":\"sync_progress\",\"data\":"
                                              "{{\"serial_number\":{},\"received\":0,\"total\":40}}}}",
                                              kSerialA),
                                  started);
  const auto written = text.find(fmt::format("\"serial_number\":{},\"count\":40", kSerialA), progress);
  const auto synced = text.find(fmt::format("\"serial_number\":{},\"points_synced\":40", kSerialA), written);
  const auto scan = text.find("event: scan_started\n", synced);
  const auto completed = text.find("event: scan_completed\ndata: {\"type\":\"scan_completed\",\"data\":{\"device_count\":2}}", scan);
  const auto discovered = text.find("event: device_discovered\n", completed);
  for (const auto at : {started, progress, written, synced, scan, completed, discovered}) {
    EXPECT_NE(at, std::string::npos) << text;
  }

  // The schedule goes on: points logged since are stored at a later cycle, once.
  ASSERT_TRUE(fake_->command({{"op", "log_add"}, {"address", kAddressA}, {"count", 10}}));
  ASSERT_TRUE(eventually([&] { return stored(kSerialA) == points(50); }, 30s)) << stored(kSerialA);
  std::this_thread::sleep_for(4s);  // two more cycles with nothing new
  EXPECT_EQ(stored(kSerialA), points(50));
  EXPECT_EQ(stored(kSerialB), points(25));
  const auto status = request("GET", "/api/v1/status");
  // 40 and 25 from the first syncs plus the 10 added later make 75; cycles that found nothing new
  // add nothing.
  EXPECT_NE(status.find("\"total_points_synced\":75"), std::string::npos) << status;

  // SIGTERM with the stream still open: both end within the bound.
  const auto stop = std::chrono::steady_clock::now();
  daemon_->signal(SIGTERM);
  const auto exit = daemon_->wait_exit(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, 0) << daemon_->err();
  // The wait above allows 10 s so that a slow exit is still seen, but the limit being tested is 6
  // s.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 6s);
  EXPECT_TRUE(stream->ended_within(5000ms));
}

TEST_F(DaemonEndToEnd, RequestedScansAndSyncsAreCarriedOut) {
  start_fake({{"devices", {log_sensor(kAddressA, kSerialA, 40)}}});
  // With auto_sync off and 600 s between scans, the daemon syncs nothing by itself and the next
  // scheduled scan lies far beyond this test. What the stream shows therefore comes from the
  // requests.
  start_daemon(1, 600, false);
  // The device has to be known from the first scan before a sync of it is requested. Opening the
  // stream after this also keeps that scan's start out of it, which the zero count below relies
  // on.
  ASSERT_TRUE(eventually([&] { return request("GET", "/api/v1/devices").find(std::to_string(kSerialA)) != std::string::npos; }, 20s));
  auto stream = open_stream("requests");

  // 202 means that the request was accepted, not that it is done; the result has to be read from
  // the database and the stream.
  EXPECT_EQ(request("POST", fmt::format("/api/v1/devices/{}/sync", kSerialA)), "\n202");
  ASSERT_TRUE(eventually([&] { return stored(kSerialA) == points(40); }, 30s)) << stored(kSerialA);
  ASSERT_TRUE(stream->wait_for_text(fmt::format("\"serial_number\":{},\"points_synced\":40", kSerialA), 10s));
  EXPECT_EQ(sensor_log(kAddressA), (std::pair{0, 1}));

  // An unknown serial number gets 202 too, and its failure shows up as an event. The check after
  // it makes sure that such a request does not start a scan.
  EXPECT_EQ(request("POST", "/api/v1/devices/12345/sync"), "\n202");
  ASSERT_TRUE(stream->wait_for_text("\"serial_number\":12345,\"error\":\"device not currently discovered; run a scan first\"", 10s))
      << stream->text();
  EXPECT_EQ(count(stream->text(), "event: scan_started\n"), 0u);
  EXPECT_EQ(request("POST", "/api/v1/scan"), "\n202");
  ASSERT_TRUE(stream->wait_for_text("event: scan_completed\ndata: {\"type\":\"scan_completed\",\"data\":{\"device_count\":1}}", 10s));
  EXPECT_EQ(stored(kSerialA), points(40));
}

TEST_F(DaemonEndToEnd, ReadingsStagedWhileTheApiIsDownAreUploadedAtTheNextCycleBeforeAnyErase) {
  start_fake({{"devices", {log_sensor(kAddressA, kSerialA, 40)}}});
  start_daemon(1, 3, true);
  auto stream = open_stream("outage");
  ASSERT_TRUE(stream->wait_for_text("event: sync_started\n", 30s));
  stop_timescale();  // the download is under way; the upload will find nothing listening
  ASSERT_TRUE(stream->wait_for_text("event: sync_failed\n", 60s)) << stream->text();
  // The log is intact and never erased, because nothing has reached the database yet. The one
  // manifest shows that the readings were staged on disk.
  EXPECT_EQ(sensor_log(kAddressA), (std::pair{40, 0}));
  EXPECT_EQ(manifests(kSerialA), 1u);
  EXPECT_EQ(stored(kSerialA), points(0));

  // Uses the same port and database as before, so the running daemon reaches it without a new
  // config.
  start_timescale();
  ASSERT_TRUE(eventually([&] { return stored(kSerialA) == points(40); }, 60s)) << stored(kSerialA);
  ASSERT_TRUE(eventually([&] { return sensor_log(kAddressA) == std::pair{0, 1}; }, 30s));
  // Longer than the 3 s interval, which leaves time for another cycle that could store the
  // readings again.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(stored(kSerialA), points(40));
}

TEST_F(DaemonEndToEnd, AfterSigkillMidSyncTheRestartedDaemonResumesFromItsRetryState) {
  // Stopped before the daemon starts, so no upload can succeed and the readings can get no further
  // than the state directory.
  stop_timescale();
  start_fake({{"devices", {log_sensor(kAddressA, kSerialA, 40)}}});
  start_daemon(1, 2, true);
  auto stream = open_stream("killed");
  ASSERT_TRUE(stream->wait_for_text("event: sync_failed\n", 60s)) << stream->text();
  ASSERT_EQ(manifests(kSerialA), 1u);
  // The next attempt starts; the daemon dies in the middle of it.
  const auto attempts = count(stream->text(), "event: sync_started\n");
  // Waiting for one more sync_started than before puts the kill after the start of a new attempt,
  // not in the pause between cycles.
  ASSERT_TRUE(eventually([&] { return count(stream->text(), "event: sync_started\n") > attempts; }, 30s));
  // SIGKILL cannot be caught, so the daemon gets no chance to save or tidy anything; the restart
  // depends on what was already on disk.
  daemon_->signal(SIGKILL);
  ASSERT_TRUE(daemon_->wait_exit(10s));
  EXPECT_EQ(sensor_log(kAddressA), (std::pair{40, 0}));

  // Meanwhile the sensor lost its log; only the retry state still holds the readings.
  start_fake({{"devices", {log_sensor(kAddressA, kSerialA, 0, 0)}}});
  start_timescale();
  start_daemon(1, 2, true);
  ASSERT_TRUE(eventually([&] { return stored(kSerialA) == points(40); }, 60s)) << stored(kSerialA);
  // Leaves time for a further cycle, which must not upload the same readings a second time.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(stored(kSerialA), points(40));
  EXPECT_EQ(sensor_log(kAddressA).second, 0);  // an upload from retry state erases nothing
}

}  // namespace daemon_process_test
}  // namespace vellmor::edge
