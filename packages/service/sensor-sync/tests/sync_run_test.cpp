// Whole syncs: scripted sensors on the fake BlueZ, the real time-series API over PostgreSQL.
#include "vellmor/sensor_sync/sync_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "sync_test_support.hpp"
#include "temp_dir.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/crash_report/client.hpp"
#include "vellmor/crash_report_testing/recorder.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/readings_api.hpp"

namespace vellmor::sensor_sync {
namespace sync_run_test {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;
using fixtures::ServiceProcess;
constexpr const char* kKey = "sync-test-key";
constexpr const char* kAddress = "AA:00:00:00:00:21";
constexpr std::uint32_t kSerial = 0xA1000021;

// Covers the choice between the two upload targets. A blank token is refused first; a project id
// that is not blank selects the cloud, even when an edge server is configured; otherwise the edge
// address is used, provided that it shares its origin with the Supabase address.
TEST(UploadTargetChoice, FromTheStorageSettings) {
  struct Case {
    std::string token;
    StorageSettings storage;
    // Holds the expected address or the expected error. A result of the wrong kind fails as well,
    // since the text then differs.
    std::string url_or_error;
    bool cloud = false;
  };
  const std::string edge = "https://edge.local:8443/timescale";
  const Case cases[] = {
      {"t", {edge, "https://edge.local:8443", {}, {}}, edge},
      {"t", {"http://127.0.0.1:3001", "http://localhost:3001", {}, {}},
       "Timescale proxy must share the authenticated Supabase origin"},
      {"t", {edge, "https://edge.local:9443", {}, {}}, "Timescale proxy must share the authenticated Supabase origin"},
      {"t", {"https://edge.local/ts", "https://EDGE.local:443/", {}, {}}, "https://edge.local/ts"},
      {"t", {edge, std::nullopt, {}, {}},
       "no storage target configured: sign in to Vellmor Cloud, or connect an Edge server"},
      {"t", {edge, std::nullopt, " my-project ", {}},
       "https://us-central1-my-project.cloudfunctions.net/QuintelK9BrightMossLark57392846", true},
      {"t", {edge, "https://edge.local:8443", "farm-42", " europe-west1 "},
       "https://europe-west1-farm-42.cloudfunctions.net/QuintelK9BrightMossLark57392846", true},
      // Neither may carry another host into the address the token goes to.
      {"t", {edge, std::nullopt, "evil.example/x", {}}, "cloud project id is not valid"},
      {"t", {edge, std::nullopt, "my-project", "us-central1.evil.example/x"}, "cloud region is not valid"},
      {"t", {edge, std::nullopt, "  ", "  "},
       "no storage target configured: sign in to Vellmor Cloud, or connect an Edge server"},
      {" \t", {edge, std::nullopt, "p", {}}, "authentication is required for BLE data ingestion"},
  };
  for (const auto& c : cases) {
    auto t = choose_upload_target(c.token, c.storage, "cloudfunctions.net");
    if (!t) {
      EXPECT_EQ(t.error(), c.url_or_error);
      continue;
    }
    EXPECT_EQ(t->url, c.url_or_error);
    EXPECT_EQ(t->kind == UploadTarget::Kind::Cloud, c.cloud);
    EXPECT_EQ(t->access_token, c.token);
  }
  // Six hex digits are padded to eight, so A1B2C3 becomes 00A1B2C3.
  EXPECT_EQ(sync_serial_text(0xA1B2C3), "00A1B2C3");
}

// Gives each test its own database, API process, manifest store and radio lock, and keeps three
// views on the outcome: stored() for the database, sensor_log() for the sensor and manifests() for
// the local store. Most tests run sync() one or more times and compare all three.
class SyncRunTest : public ble::testing::FakeBluezTest {
 protected:
  void SetUp() override {
    // The counter is static because a new fixture object is made for each test; the databases
    // become sensor_sync_1, sensor_sync_2 and so on.
    auto readings = fixtures::ReadingsApi::start(VELLMOR_TIMESCALE_API_BIN, fmt::format("sensor_sync_{}", ++databases_), kKey);
    ASSERT_TRUE(readings.has_value()) << readings.error();
    api_ = std::move(*readings);
    env.foreground_lock = std::make_shared<ble::ForegroundLock>();
    const auto lock = tmp.path() / "ble-radio.lock";
    env.lock_path = [lock]() -> expected<std::filesystem::path, std::string> { return lock; };
    env.ble_timings = ble::testing::fast_timings();
    env.store = ManifestStore(tmp.path() / "pending-ble-sync");
    env.edge_api_key = kKey;
    env.pauses = quick_pauses();
    env.timings.download_lease_wait = 2s;
    env.timings.erase_lease_wait = 2s;
    env.timings.exchange_bound = 60s;
    env.timings.scan_window = 300ms;
    env.timings.erase_settle = 50ms;
    env.timings.erase_prime = 20ms;
    env.timings.erase_after_write = 50ms;
    // Reports arrive while the run is on the I/O threads, hence the lock. The tests read progress_
    // only after sync() has returned.
    env.progress = [this](std::uint32_t, std::uint32_t received, std::uint32_t total) {
      std::lock_guard lock(mutex_);
      progress_.emplace_back(received, total);
    };
    // Both settings point at the same API, so the origin check passes and, with no project id set,
    // the edge path is taken.
    storage.timescale_api_url = api_url();
    storage.supabase_url = api_url() + "/";
  }
  void TearDown() override {
    reset_fake();
    api_.reset();
  }
  // Also called between the cases of one test, so that the next start() does not meet a scanner
  // adapter left from the previous fake.
  void reset_fake() {
    ble::clear_scanner_adapter();
    fake.reset();
  }

  std::string api_url() const { return api_->url(); }
  void start_api() {
    auto started = api_->restart();
    ASSERT_TRUE(started.has_value()) << started.error();
  }
  void stop_api() { ASSERT_TRUE(api_->stop().has_value()); }

  expected<SyncSummary, std::string> sync() {
    return io.run(run_ble_sync("user-token", kSerial, SyncSettings{}, storage, env));
  }
  // A failed statement marks the test as failed but lets it go on with an empty string.
  std::string sql(const std::string& statement) {
    auto result = api_->sql(statement);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
    return result.value_or("");
  }
  // The sensor's points in PostgreSQL: the fake's point i carries vpd i/1000. Rows are keyed by
  // serial number and time, so a reading stored twice under two times would show here.
  std::string stored() {
    // Five points stored once give "5 rows, 5 points, 1..5". A point stored under two times raises
    // the rows but not the points. On an empty table coalesce turns the null minimum and maximum
    // into 0.
    return sql(fmt::format("SELECT count(*) || ' rows, ' || count(DISTINCT vpd) || ' points, ' || "
                           "coalesce(round(min(vpd) * 1000), 0) || '..' || coalesce(round(max(vpd) * 1000), 0) "
                           "FROM vellmor_data WHERE serial_number = {}",
                           kSerial));
  }
  // Builds the text that stored() gives for points 1 to n, each held once. For n = 0 the lower
  // bound is 0 too, to match the coalesce in the query.
  static std::string points(int n) { return fmt::format("{} rows, {} points, {}..{}", n, n, n ? 1 : 0, n); }
  // The sensor's side: points still in its log, and erases so far.
  std::pair<int, int> sensor_log() {
    // The erase count runs from the start of the fake, so a test has to add up the erases of its
    // earlier syncs.
    auto state = fake->command({{"op", "log"}, {"address", kAddress}});
    EXPECT_TRUE(state) << state.error();
    return {(*state)["points"].get<int>(), (*state)["erases"].get<int>()};
  }
  std::size_t manifests() { return env.store.list(kSerial)->size(); }
  // A command on the fake sensor's log.
  void fake_log(json command) {
    command["address"] = kAddress;
    auto done = fake->command(command);
    ASSERT_TRUE(done) << done.error();
  }
  // A sync that stored the sensor's first n points and erased its log, leaving no manifest.
  void expect_stored_and_erased(const expected<SyncSummary, std::string>& summary, int n) {
    // An assertion that fails here leaves only this helper, and the calling test goes on. The
    // expected count of one erase means that no earlier sync on this fake may have erased the log.
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(summary->logs_cleared);
    EXPECT_EQ(stored(), points(n));
    EXPECT_EQ(sensor_log(), (std::pair{0, 1}));
    EXPECT_EQ(manifests(), 0u);
  }
  // A stable room: after the erase of its six points the sensor logs three with the values of the
  // last three it held (the fake's points 4, 5, 6). They are new readings and must be stored under
  // their own times, never aligned with the readings stored before the erase.
  void sync_after_a_stable_room() {
    // The calling tests set this reply to "error" or "none" to lose the acknowledgement; from here
    // on the erase has to succeed.
    fake_log({{"op", "log_set"}, {"key", "erase_reply"}, {"value", "ok"}});
    fake_log({{"op", "log_add"}, {"ids", {4, 5, 6}}});
    auto next = sync();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->points_synced, 3u);
    EXPECT_EQ(next->points_persisted, 3u);
    EXPECT_TRUE(next->logs_cleared);
    // Six old rows and three new ones make nine, with only six distinct values. Matched by values
    // alone, the new 6, 5, 4 would be found at the head of the old 6, 5, 4, 3, 2, 1 and the table
    // would stay at six rows.
    EXPECT_EQ(stored(), "9 rows, 6 points, 1..6");
    EXPECT_EQ(sensor_log(), (std::pair{0, 2}));
    EXPECT_EQ(manifests(), 0u);
  }

  // Shared by the fixture objects of this process; an ordinary member would start at 0 again for
  // each test.
  static inline int databases_ = 0;
  std::unique_ptr<fixtures::ReadingsApi> api_;
  ble::testing::TempDir tmp;
  SyncEnvironment env;
  StorageSettings storage;
  std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress_;
};

TEST_F(SyncRunTest, LogsOfSeveralSizesAreStoredOnceAndThenErased) {
  struct Case {
    int points;
    int multi;
  };
  for (const Case c : {Case{0, 12}, Case{1, 0}, Case{2500, 12}}) {
    SCOPED_TRACE(c.points);
    // The API and its table last for the whole test, so rows of the previous case have to go
    // before the counts are compared.
    sql("DELETE FROM vellmor_data");
    start({{"devices", {log_sensor(kAddress, kSerial, {{"points", c.points}, {"multi", c.multi}})}}});
    auto summary = sync();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->points_synced, static_cast<std::uint32_t>(c.points));
    EXPECT_EQ(summary->total_points, static_cast<std::uint32_t>(c.points));
    EXPECT_EQ(summary->points_persisted, static_cast<std::uint64_t>(c.points));
    EXPECT_TRUE(summary->download_complete);
    // An empty log is downloaded completely but not erased, so both this flag and the erase count
    // depend on there being at least one point.
    EXPECT_EQ(summary->logs_cleared, c.points > 0);
    EXPECT_EQ(summary->firmware_version, "4.1.2");
    EXPECT_EQ(stored(), points(c.points));
    EXPECT_EQ(sensor_log(), (std::pair{0, c.points > 0 ? 1 : 0}));
    EXPECT_EQ(manifests(), 0u);
    reset_fake();
  }
}

// Twelve batches into the API; the download of the largest log the sensor may declare is
// LogDownloadTest.TheLargestLogTheSensorMayDeclare.
TEST_F(SyncRunTest, ALargeLogInOneSync) {
  env.upload_limits.edge_bound = 120s;  // a sanitizer build of the API on a busy machine
  start({{"devices", {log_sensor(kAddress, kSerial, {{"points", 12000}, {"multi", 12}})}}});
  auto summary = sync();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->points_persisted, 12000u);
  EXPECT_TRUE(summary->logs_cleared);
  EXPECT_EQ(stored(), points(12000));
  EXPECT_EQ(sensor_log(), (std::pair{0, 1}));
}

TEST_F(SyncRunTest, ALogThatGrowsDuringTheSyncIsErasedOnlyOnceAllIsStored) {
  fixtures::LogCapture capture;
  // The log declares 40 points and grows by 5 after three reads. The download ends at 40, and the
  // look at the log before the erase finds 45.
  start({{"devices", {log_sensor(kAddress, kSerial, {{"points", 40}, {"multi", 4}, {"grow_after_reads", 3}, {"grow_by", 5}})}}});
  auto first = sync();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->points_persisted, 40u);
  EXPECT_FALSE(first->logs_cleared);
  EXPECT_EQ(stored(), points(40));
  EXPECT_EQ(sensor_log(), (std::pair{45, 0})) << "the five points logged meanwhile are still on the sensor";
  // The manifest stays after the upload because the log was not erased. The next sync needs it to
  // give the first 40 points the same times again.
  EXPECT_EQ(manifests(), 1u);
  EXPECT_EQ(capture.events("ble_sync_device: post-persist log erase skipped for A1000021: the log grew from 40 to 45 "
                           "points since the download; the erase waits for the next sync")
                .size(),
            1u);

  auto second = sync();
  ASSERT_TRUE(second) << second.error();
  // Counts the rows sent in this run, including the 40 already in the database. They arrive under
  // the same serial and time, so the table ends at 45 rows and not at 85.
  EXPECT_EQ(second->points_synced, 45u);
  EXPECT_EQ(second->points_persisted, 45u);
  EXPECT_TRUE(second->logs_cleared);
  EXPECT_EQ(stored(), points(45));
  EXPECT_EQ(sensor_log(), (std::pair{0, 1}));
  EXPECT_EQ(manifests(), 0u);
}

TEST_F(SyncRunTest, ADisconnectMidDownloadLosesNothing) {
  // The link drops after 12 of the 30 records. A broken download is not staged, so the second sync
  // starts from nothing and reads the whole log, which was never erased.
  start({{"devices", {log_sensor(kAddress, kSerial, {{"points", 30}, {"multi", 3}, {"drop_after_records", 12}})}}});
  auto first = sync();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().rfind("sync failed: BLE error: ", 0), 0u) << first.error();
  EXPECT_EQ(stored(), points(0));
  EXPECT_EQ(sensor_log(), (std::pair{30, 0}));
  EXPECT_EQ(manifests(), 0u);
  auto second = sync();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->logs_cleared);
  EXPECT_EQ(stored(), points(30));
  EXPECT_EQ(sensor_log(), (std::pair{0, 1}));
}

TEST_F(SyncRunTest, StorageFailuresKeepTheLogAndTheStagedReadings) {
  start({{"devices", {log_sensor(kAddress, kSerial, {{"points", 25}, {"multi", 12}})}}});
  struct Fault {
    std::string name;
    // make() brings the storage down and repair() restores it.
    std::function<void()> make, repair;
    std::string error;
  };
  const Fault faults[] = {
      {"API down", [&] { stop_api(); }, [&] { start_api(); },
       "sensor data downloaded but storage write failed: HTTP request failed: "},
      {"API answering 500", [&] { sql("ALTER TABLE vellmor_data RENAME TO vellmor_data_away"); },
       [&] { sql("ALTER TABLE vellmor_data_away RENAME TO vellmor_data"); },
       "sensor data downloaded but storage write failed: storage error: bulk insert returned 500 Internal Server Error: "},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    f.make();
    auto failed = sync();
    // Repaired before the assertions, because stored() below needs the table under its usual name.
    f.repair();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().substr(0, f.error.size()), f.error);
    EXPECT_EQ(stored(), points(0));
    EXPECT_EQ(sensor_log(), (std::pair{25, 0}));
    EXPECT_EQ(manifests(), 1u);
    // The sensor went on logging before the next sync: the staged points keep their times.
    const auto staged = env.store.load(kSerial);
    ASSERT_TRUE(staged && *staged);
    // Two more points on the sensor make 27. The second sync has to place them ahead of the 25
    // staged ones without moving those.
    ASSERT_TRUE(fake->command({{"op", "log_add"}, {"address", kAddress}, {"count", 2}}));
    auto recovered = sync();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(recovered->points_persisted, 27u);
    EXPECT_TRUE(recovered->logs_cleared);
    EXPECT_EQ(stored(), points(27));
    // The front is the newest staged reading. After the two additions it is only the third newest,
    // so timing the log afresh from its newest point would move it.
    const auto& newest = (*staged)->readings.front();
    // Looks for the point by its value and by a time within one millisecond of the staged one. A
    // count of 1 means that it was stored once and was not given a new time.
    EXPECT_EQ(sql(fmt::format("SELECT count(*) FROM vellmor_data WHERE serial_number = {} AND vpd = {} AND "
                              "abs(extract(epoch FROM time - '{}'::timestamptz)) < 0.001",
                              kSerial, *newest.vpd, protocol::format_reading_time(newest.time))),
              "1")
        << "the staged point is stored under its staged time";
    EXPECT_EQ(sensor_log(), (std::pair{0, 1}));
    EXPECT_EQ(manifests(), 0u);
    // The next fault starts from a full log again.
    sql("DELETE FROM vellmor_data");
    reset_fake();
    start({{"devices", {log_sensor(kAddress, kSerial, {{"points", 25}, {"multi", 12}})}}});
  }
}

TEST_F(SyncRunTest, AProcessKilledAfterStagingLosesNothing) {
  start({{"devices", {log_sensor(kAddress, kSerial, {{"points", 20}, {"multi", 12}})}}});
  // The API accepts connections but answers nothing while stopped: the probe stages and waits.
  api_->process().signal(SIGSTOP);
  // The probe gets the same folder and the same lock file as this fixture. manifests() can
  // therefore watch it stage, and the later sync() finds what it left.
  const auto store_dir = tmp.path() / "pending-ble-sync";
  auto probe = ServiceProcess::start({VELLMOR_SENSOR_SYNC_PROBE_BIN,
                                      {std::to_string(kSerial), api_url(), kKey, store_dir.string(),
                                       (tmp.path() / "ble-radio.lock").string()},
                                      {{"DBUS_SYSTEM_BUS_ADDRESS", fake->address()}}});
  ASSERT_TRUE(probe) << probe.error();
  bool staged = false;
  // Polls for up to 30 seconds, 300 times 100 milliseconds, for the manifest to appear.
  for (int i = 0; i < 300 && !staged; ++i) {
    staged = manifests() == 1;
    if (!staged) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(staged) << (*probe)->out() << (*probe)->err();
  (*probe)->signal(SIGKILL);
  // Follows the shell convention for death by signal: 128 + 9 = 137.
  EXPECT_EQ((*probe)->wait_exit(10s), 128 + SIGKILL);
  // The API must run again before the next sync, which would otherwise wait for an answer just as
  // the probe did.
  api_->process().signal(SIGCONT);
  // The upload was never confirmed, so the probe must not have erased anything: 20 points and no
  // erase.
  EXPECT_EQ(sensor_log(), (std::pair{20, 0}));

  auto summary = sync();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_TRUE(summary->logs_cleared);
  EXPECT_EQ(stored(), points(20));
  EXPECT_EQ(sensor_log(), (std::pair{0, 1}));
  EXPECT_EQ(manifests(), 0u);
}

// A legacy sensor that ends its log (an end record) after 6 of the 10 points it declared, and
// one that sends two records more than its 10 (the fake's points 10000000 and 10000001, vpd from
// their low 16 bits): every record is stored, the log stays on the sensor.
TEST_F(SyncRunTest, IncompleteDownloadsAreStoredButNotErased) {
  struct Case {
    json log;
    std::uint8_t fw_major;
    std::uint32_t synced;
    std::string stored;
    int held;
  };
  // Both sensors declare 10 points: the first holds 6 and lacks 4, the second sends 2 on top. The
  // upper bound 38529 is 10000001 modulo 65536.
  const Case cases[] = {
      {{{"points", 6}, {"missing_records", 4}}, 3, 6, points(6), 6},
      {{{"points", 10}, {"multi", 4}, {"extra_records", 2}}, 4, 12, "12 rows, 12 points, 1..38529", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log.dump());
    start({{"devices", {log_sensor(kAddress, kSerial, c.log, c.fw_major)}}});
    auto summary = sync();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->points_synced, c.synced);
    EXPECT_EQ(summary->total_points, 10u);
    EXPECT_EQ(summary->points_persisted, c.synced);
    EXPECT_FALSE(summary->download_complete);
    EXPECT_FALSE(summary->logs_cleared);
    EXPECT_EQ(summary->firmware_version, fmt::format("{}.1.2", c.fw_major));
    EXPECT_EQ(stored(), c.stored);
    EXPECT_EQ(sensor_log(), (std::pair{c.held, 0}));
    EXPECT_EQ(manifests(), 1u);
    EXPECT_EQ(progress_.front(), (std::pair<std::uint32_t, std::uint32_t>{0, 10}));
    // The received count is not capped at the total, so the second case ends with 12 of 10.
    EXPECT_EQ(progress_.back(), (std::pair<std::uint32_t, std::uint32_t>{c.synced, 10}));
    progress_.clear();
    // An incomplete download leaves its manifest behind. The next case uses the same serial and
    // would be merged with it.
    ASSERT_TRUE(env.store.clear(kSerial));
    sql("DELETE FROM vellmor_data");
    reset_fake();
  }
}

TEST_F(SyncRunTest, BusyRadioAndMissingSensorFailBeforeAnyUpload) {
  start({{"devices", {log_sensor(kAddress, kSerial, {{"points", 3}})}}});
  {
    // The lease is taken with a foreground lock of its own but the same lock file, so what blocks
    // the sync is the file, as it would be for another process.
    auto held = io.run(ble::acquire_radio_lease(1s, std::make_shared<ble::ForegroundLock>(), env.lock_path));
    ASSERT_TRUE(held) << held.error();
    auto busy = sync();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "BLE error: Bluetooth is busy with another Vellmor operation");
    // Without the lease the run must not even begin to scan.
    EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
  }
  // This serial is not on the fake bus. The run gets the radio, scans and fails, and has to
  // release the lease on that path too.
  auto missing = io.run(run_ble_sync("user-token", 0xA1000099, SyncSettings{}, storage, env));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("A1000099 not found: ", 0), 0u) << missing.error();
  // The lease was given back: the next sync gets the radio.
  auto ok = sync();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(stored(), points(3));
}

}  // namespace sync_run_test
}  // namespace vellmor::sensor_sync

namespace vellmor::sensor_sync {
namespace sync_run_test {

TEST_F(SyncRunTest, AFailedEraseKeepsTheLogAndTheManifestUntilTheNextSync) {
  fixtures::LogCapture capture;
  start({{"devices", {log_sensor(kAddress, kSerial, {{"points", 8}, {"multi", 4}})}}});
  // Once the last record is in, the sensor stops taking connections.
  env.progress = [this](std::uint32_t, std::uint32_t received, std::uint32_t total) {
    // The total is checked because a run also reports 0 of the total and an empty log reports 0 of
    // 0. The connection is refused only once the download is complete, so the failure falls on the
    // erase.
    if (received == total && total > 0) {
      (void)fake->command({{"op", "set"}, {"address", kAddress}, {"key", "connect"}, {"value", "refuse"}});
    }
  };
  auto first = sync();
  // The readings are saved by then, so a failed erase shows only in logs_cleared and in the log.
  ASSERT_TRUE(first) << "an erase failure does not fail the run: " << first.error();
  EXPECT_EQ(first->points_persisted, 8u);
  EXPECT_FALSE(first->logs_cleared);
  // The message is expected three times, once per try of the erase, and each try had itself made
  // three attempts to connect.
  EXPECT_EQ(capture.events("ble_sync_device: post-persist log erase failed for A1000021: BLE connection failed after 3 "
                           "attempts: BLE error: connect failed: org.bluez.Error.Failed: le-connection-abort-by-local")
                .size(),
            3u);
  EXPECT_EQ(sensor_log(), (std::pair{8, 0}));
  EXPECT_EQ(manifests(), 1u);

  // Must be removed before the second sync, or the callback would refuse connections again at the
  // end of that download.
  env.progress = nullptr;
  ASSERT_TRUE(fake->command({{"op", "set"}, {"address", kAddress}, {"key", "connect"}, {"value", "ok"}}));
  auto second = sync();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->logs_cleared);
  EXPECT_EQ(stored(), points(8));
  EXPECT_EQ(sensor_log(), (std::pair{0, 1}));
  EXPECT_EQ(manifests(), 0u);
}

TEST_F(SyncRunTest, ADownloadPastItsBoundIsAbandoned) {
  start({{"devices", {log_sensor(kAddress, kSerial, {{"points", 8}, {"multi", 4}, {"stall_after_records", 4}})}}});
  // The sensor stops after 4 of 8 records, so only this bound ends the wait. The message shows
  // whole seconds, which turns 1500 milliseconds into 1.
  env.timings.exchange_bound = 1500ms;
  auto timed_out = sync();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "sync timed out after 1 seconds");
  EXPECT_EQ(stored(), points(0));
  // The four records already received are dropped and not staged. They are still in the sensor's
  // log, which keeps its 8 points.
  EXPECT_EQ(manifests(), 0u);
  EXPECT_EQ(sensor_log(), (std::pair{8, 0}));
  // The radio is free again.
  auto lease = io.run(ble::acquire_radio_lease(0ms, env.foreground_lock, env.lock_path));
  EXPECT_TRUE(lease) << lease.error();
}

}  // namespace sync_run_test
}  // namespace vellmor::sensor_sync

namespace vellmor::sensor_sync {
namespace sync_run_test {


// Every "G" erases the log, but its acknowledgement is lost on every try.
TEST_F(SyncRunTest, AnEraseWhoseAcknowledgementIsLostIsNotMergedIntoTheNextLog) {
  start({{"devices", {log_sensor(kAddress, kSerial, {{"points", 6}, {"multi", 4}, {"erase_reply", "error"}})}}});
  auto first = sync();
  ASSERT_TRUE(first) << first.error();
  // The log is in fact empty, but the run may only report an erase that the sensor acknowledged.
  EXPECT_FALSE(first->logs_cleared);
  EXPECT_EQ(stored(), points(6));
  // One erase although the reply was an error: the next try finds a log other than the one
  // downloaded and must not send another "G".
  EXPECT_EQ(sensor_log(), (std::pair{0, 1})) << "erased at the first try; the next one sees another log";
  sync_after_a_stable_room();
}

// A sync killed after its "G" reached the sensor and before it cleared the manifest (the
// acknowledgement never comes, so the kill lands there); the link is left open.
TEST_F(SyncRunTest, AProcessKilledBetweenEraseAndClearLosesNothing) {
  start({{"devices", {log_sensor(kAddress, kSerial, {{"points", 6}, {"multi", 4}, {"erase_reply", "none"}})}}});
  auto probe = ServiceProcess::start({VELLMOR_SENSOR_SYNC_PROBE_BIN,
                                      {std::to_string(kSerial), api_url(), kKey, env.store.directory().string(),
                                       (tmp.path() / "ble-radio.lock").string()},
                                      {{"DBUS_SYSTEM_BUS_ADDRESS", fake->address()}}});
  ASSERT_TRUE(probe) << probe.error();
  bool erased = false;
  // Waits up to 30 seconds, 600 times 50 milliseconds, until the fake counts an erase. That puts
  // the kill after the command and before the acknowledgement.
  for (int i = 0; i < 600 && !erased; ++i) {
    erased = sensor_log().second == 1;
    if (!erased) std::this_thread::sleep_for(50ms);
  }
  (*probe)->signal(SIGKILL);
  EXPECT_EQ((*probe)->wait_exit(10s), 128 + SIGKILL);
  // Checked only after the probe has been killed and waited for, so a failure here leaves no
  // process behind.
  ASSERT_TRUE(erased) << (*probe)->out() << (*probe)->err();
  EXPECT_EQ(stored(), points(6));
  // At this point the sensor's log is gone while the manifest still describes it, the state from
  // which the next sync has to recover.
  EXPECT_EQ(manifests(), 1u) << "not cleared";
  sync_after_a_stable_room();
}

// Between the download and the erase the sensor logs three points (its 21..23) into a log that
// keeps its count (full, overwriting its oldest) or shrinks (cleared and refilled): the log is
// not the one downloaded and is kept until a later sync has stored every point.
TEST_F(SyncRunTest, ALogThatChangedWithoutGrowingIsNotErased) {
  struct Case {
    std::string name;
    json log;
    std::vector<json> meanwhile;
    int held;             // points on the sensor after the first sync
    bool conflict;        // the second sync finds an unrelated log and keeps it for a third
  };
  // The full log still counts 20 points but now holds 4 to 23, so comparing counts alone would
  // erase it and lose 21 to 23. The refilled log holds only 21 to 23 and shares no point with the
  // manifest.
  const Case cases[] = {
      {"full log", {{"points", 20}, {"multi", 4}, {"capacity", 20}}, {{{"op", "log_add"}, {"count", 3}}}, 20, false},
      {"cleared and refilled", {{"points", 20}, {"multi", 4}},
       {{{"op", "log_clear"}}, {{"op", "log_add"}, {"count", 3}}}, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM vellmor_data");
    start({{"devices", {log_sensor(kAddress, kSerial, c.log)}}});
    env.progress = [&](std::uint32_t, std::uint32_t received, std::uint32_t total) {
      // Acts only on the last report, so the commands run after the download and before the erase.
      if (received != total || total == 0) return;
      for (const auto& command : c.meanwhile) fake_log(command);
    };
    auto first = sync();
    // Removed before the second sync, since the callback would otherwise change the log again.
    env.progress = nullptr;
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->logs_cleared);
    EXPECT_EQ(stored(), points(20));
    EXPECT_EQ(sensor_log(), (std::pair{c.held, 0}));
    EXPECT_EQ(manifests(), 1u);

    auto second = sync();
    if (c.conflict) {
      // The full log overlaps the manifest in points 4 to 20 and merges at once. The refilled one
      // has no overlap: the second sync uploads the old readings, keeps the new ones as the
      // manifest and reports an error, and the third completes.
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().rfind("A previous interrupted sync was saved, but the sensor log changed.", 0), 0u);
      second = sync();
    }
    // Both cases end with points 1 to 23 stored once and a single erase, which shows that none of
    // the earlier runs erased the log.
    expect_stored_and_erased(second, 23);
    reset_fake();
  }
}

TEST_F(SyncRunTest, ADamagedManifestIsSetAsideAndTheSyncGoesOn) {
  const std::string valid = encode_sync_manifest(manifest(kSerial, readings(kSerial, {1, 2, 3}), 3, 3));
  // Covers an empty file and a manifest without its last 40 characters.
  for (const std::string& damaged : {std::string(), valid.substr(0, valid.size() - 40)}) {
    SCOPED_TRACE(damaged.size());
    sql("DELETE FROM vellmor_data");
    std::filesystem::create_directories(env.store.directory());
    // The name has to follow the store's own pattern for this serial, or the store would pass over
    // the file and the test would show nothing.
    const auto path = env.store.directory() / fmt::format("pending-{}-00000000000000000001-1.json", kSerial);
    // The temporary stream closes at the end of the statement, so the content is written before
    // the sync starts.
    std::ofstream(path, std::ios::binary) << damaged;
    start({{"devices", {log_sensor(kAddress, kSerial, {{"points", 5}, {"multi", 4}})}}});
    // The result is the five points of the sensor alone; the three readings in the damaged text
    // must not reach the database.
    expect_stored_and_erased(sync(), 5);
    EXPECT_FALSE(std::filesystem::exists(path));
    reset_fake();
  }
}

// A client killed while connected leaves the link open; BlueZ refuses every new connect with
// AlreadyConnected until it is dropped.
TEST_F(SyncRunTest, ALinkLeftOpenByAKilledClientIsDroppedFirst) {
  auto sensor = log_sensor(kAddress, kSerial, {{"points", 4}, {"multi", 4}});
  sensor["known"] = true;
  start({{"devices", {sensor}}});
  // Opens the link on the fake before the sync, as a client that died while connected would leave
  // it. The run has to disconnect first and then carry on as usual.
  fake_log({{"op", "connect"}});
  expect_stored_and_erased(sync(), 4);
}

TEST_F(SyncRunTest, AFailedConnectionWarnsTheCrashReportServiceOnlyWhileReportingIsOn) {
  auto sensor = log_sensor(kAddress, kSerial, {{"points", 3}});
  // The fake refuses each connection, so the runs fail before any record is read and the table
  // stays empty.
  sensor["connect"] = "refuse";
  start({{"devices", {sensor}}});
  auto recorder = crash_report_testing::Recorder::start();
  ASSERT_TRUE(recorder);
  const std::string prefix = "connection failed: ";

  // The first run has no reporting set up. Its error serves as the reference: switching reporting
  // on must not change what the caller sees.
  auto off = sync();
  ASSERT_FALSE(off);
  ASSERT_EQ(off.error().rfind(prefix, 0), 0u) << off.error();
  crash_report::Settings settings;
  settings.dsn = *crash_report::parse_dsn(fmt::format("http://sync-key@127.0.0.1:{}/7", recorder->port()));
  settings.release = "5.5.2";
  settings.environment = "production";
  settings.env = config::fixed_env({});
  {
    auto guard = crash_report::init(settings);
    auto on = sync();
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error(), off.error());
    // Flushed while the guard is still alive, so that the event has left before the scope ends.
    EXPECT_TRUE(crash_report::flush(10s));
  }
  const auto requests = recorder->wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  const auto event = crash_report_testing::parse_envelope(requests[0]["body"]).event;
  EXPECT_EQ(event["level"], "warning");
  // The event repeats the cause from the user's error under a prefix of its own: "connection
  // failed: X" becomes "BLE connection failed: X".
  EXPECT_EQ(event["message"]["formatted"], "BLE connection failed: " + off.error().substr(prefix.size()));
  EXPECT_EQ(stored(), points(0));
}

}  // namespace sync_run_test
}  // namespace vellmor::sensor_sync
