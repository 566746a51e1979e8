/*
 * Downloads logs from a scripted sensor behind a fake BlueZ and checks the readings, their dates,
 * the progress reports and the errors. A test describes the log as JSON, and download() takes it
 * through scanning, connecting, the exchange and disconnecting. Afterwards the test reads the
 * result, the recorded progress and the calls the fake received. Tests that download more than
 * once call TearDown between runs and clear the progress themselves.
 */
#include "vellmor/sensor_sync/log_download.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "sync_test_support.hpp"
#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::sensor_sync {
namespace log_download_test {

using namespace testing;
using ble::testing::fast_timings;
using nlohmann::json;
// Repeated as plain text in the ReadValue check of RefusedLogs, so change both together.
constexpr const char* kAddress = "AA:00:00:00:00:07";
constexpr std::uint32_t kSerial = 0xA1000007;

class LogDownloadTest : public ble::testing::FakeBluezTest {
 protected:
  // Drops the scanner's adapter before the base class takes the fake down. The loops below call it
  // by hand and the framework calls it again at the end, so it must bear being run twice.
  void TearDown() override {
    ble::clear_scanner_adapter();
    FakeBluezTest::TearDown();
  }
  // Connects to the scripted sensor and downloads its log.
  expected<SyncDownload, ble::BleError> download(const json& device, std::uint64_t stall_secs = 8,
                                                 std::uint8_t fw_minor = 0x21) {
    start({{"devices", {device}}});
    auto adapter = io.run(ble::open_ble_adapter(fast_timings()));
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(adapter) << adapter.error().to_string();
    auto found = io.run(ble::find_peripheral_by_serial(*adapter, kSerial, std::chrono::milliseconds(100), 3));
    EXPECT_TRUE(found) << found.error().to_string();
    auto handle = io.run(ble::peripheral_by_id(*adapter, found->peripheral_id));
    EXPECT_TRUE(handle);
    EXPECT_TRUE(io.run(ble::connect_peripheral(*handle, 1)));
    SyncExchangeInput in;
    in.connection = *handle;
    in.serial_number = kSerial;
    // The major version comes from the advertisement but the minor from the parameter, whose
    // default 0x21 gives versions ending in .1.2.
    in.fw_major = found->advertising.fw_major;
    in.fw_minor = fw_minor;
    in.stall_secs = stall_secs;
    in.pauses = quick_pauses();
    // May be called on an io thread, hence the lock. The tests read the list without it, but only
    // after the download has returned.
    in.progress = [this](std::uint32_t r, std::uint32_t t) {
      std::lock_guard lock(mutex);
      progress.emplace_back(r, t);
    };
    auto out = io.run(download_sensor_log(std::move(in)));
    // Runs after failed downloads too, so the link does not outlast the helper.
    io.run(ble::disconnect_peripheral(*handle));
    return out;
  }
  // Picks the writes to the control characteristic out of the fake's call list. A call is one line
  // of operation, address, UUID and hex bytes, separated by spaces.
  std::vector<std::string> log_writes() {
    std::vector<std::string> out;
    for (const auto& c : fake->calls()) {
      if (c.rfind("WriteValue", 0) == 0 && c.find(ble::sensor_log::control.to_string()) != std::string::npos) {
        std::istringstream words(c);
        std::string op, address, uuid, bytes;
        words >> op >> address >> uuid >> bytes;
        out.push_back(bytes);
      }
    }
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
};

// The fake's point i carries vpd i/1000; the newest comes first.
TEST_F(LogDownloadTest, LogsOfSeveralSizesAndDeliveries) {
  // The progress_reports field counts the opening report of zero points plus one for each packet:
  // 120 points at 12 a packet make 11.
  struct Case {
    std::string name;
    json log;
    std::uint8_t fw_major;
    std::uint32_t received;
    std::vector<std::string> writes;
    std::size_t progress_reports;
    double oldest_vpd = 0.001;
  };
  // Major version 3 gets a single write, while 4 and 5 get 4d08 before it. In the overrun case the
  // oldest record is point 10000001, whose low 16 bits are 38529, hence a vpd of 38.529.
  const Case cases[] = {
      {"legacy single records", {{"points", 5}}, 3, 5, {"53"}, 6},
      {"one record", {{"points", 1}, {"multi", 3}}, 4, 1, {"4d08", "53"}, 2},
      // Four packets of three: twelve records for ten declared, all kept; the extras are the fake's
      // points 10000000 and 10000001 (vpd of their low 16 bits).
      {"more records than declared", {{"points", 10}, {"multi", 3}, {"extra_records", 2}}, 4, 12, {"4d08", "53"}, 5,
       38.529},
      {"full packets", {{"points", 120}, {"multi", 12}}, 5, 120, {"4d08", "53"}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    progress.clear();
    fixtures::LogCapture capture;
    auto got = download(log_sensor(kAddress, kSerial, c.log, c.fw_major));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->points_received, c.received);
    EXPECT_EQ(got->total_points, c.log["points"].get<std::uint32_t>());
    EXPECT_EQ(got->readings.size(), c.received);
    EXPECT_EQ(got->interval, 60);
    EXPECT_EQ(got->firmware_version, fmt::format("{}.1.2", c.fw_major));
    EXPECT_EQ(log_writes(), c.writes);
    ASSERT_EQ(progress.size(), c.progress_reports);
    EXPECT_EQ(progress.front(), (std::pair<std::uint32_t, std::uint32_t>{0, got->total_points}));
    const auto overrun = capture.events(fmt::format(
        "sync received {} points, more than the {} the sensor declared; the log is kept on the sensor", c.received,
        got->total_points));
    // The warning appears once when more records arrive than were declared, and not at all
    // otherwise.
    EXPECT_EQ(overrun.size(), c.received > got->total_points ? 1u : 0u);
    // Newest first, each one interval older than the one before.
    const auto n = got->readings.size();
    // The newest record is the point whose number equals the declared total, also when extra
    // records follow it.
    EXPECT_EQ(*got->readings.front().vpd, static_cast<double>(got->total_points) / 1000);
    EXPECT_EQ(*got->readings.back().vpd, c.oldest_vpd);
    ASSERT_TRUE(got->newest_record);
    EXPECT_EQ(got->newest_record->vpd, *got->readings.front().vpd);
    for (std::size_t i = 1; i < n; ++i) {
      EXPECT_EQ(got->readings[i - 1].time.seconds - got->readings[i].time.seconds, std::chrono::seconds(60));
      EXPECT_EQ(got->readings[i].serial_number, kSerial);
      EXPECT_EQ(got->readings[i].source, "ble-desktop");
    }
    // Ends this case's session so that the next one can start its own sensor.
    TearDown();
  }
}

TEST_F(LogDownloadTest, AnEmptyLogEndsAfterTheDescription) {
  auto got = download(log_sensor(kAddress, kSerial, {{"points", 0}, {"multi", 3}}));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(got->readings.empty());
  EXPECT_EQ(got->total_points, 0u);
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}}));
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u) << "the exchange disconnects itself";
}

TEST_F(LogDownloadTest, RefusedLogs) {
  struct Case {
    json log;
    std::string error;
  };
  // 50001 is one above the limit; the test of the largest log shows that 50000 passes. With an
  // interval of 0, two points would fall on the same moment.
  const Case cases[] = {
      {{{"points", 50001}, {"multi", 12}},
       "invalid packet: historical sync declared 50001 points, above the 50000 point safety limit"},
      {{{"points", 2}, {"interval", 0}},
       "invalid packet: sensor log of 2 points declares an interval of 0 seconds; its points cannot be dated"},
  };
  for (const auto& c : cases) {
    progress.clear();
    auto got = download(log_sensor(kAddress, kSerial, c.log));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.error);
    // The opening progress report still goes out, so the refusal comes after it.
    EXPECT_EQ(progress.size(), 1u);
    // The one read is that of the description, which uses the same characteristic as the records.
    EXPECT_EQ(fake->count_calls("ReadValue AA:00:00:00:00:07 " + ble::sensor_log::data.to_string()), 1u)
        << "no record is read";
    TearDown();
  }
  auto single = download(log_sensor(kAddress, kSerial, {{"points", 1}, {"interval", 0}}));
  ASSERT_TRUE(single) << "one point needs no interval";
  EXPECT_EQ(single->readings.size(), 1u);
}

TEST_F(LogDownloadTest, ASilentSensorStalls) {
  fixtures::LogCapture capture;
  const auto begin = std::chrono::steady_clock::now();
  // Two packets of three arrive and then nothing, so the log line says 6/10. The limit of 1 second
  // replaces the helper's default of 8 to keep the wait short.
  auto got = download(log_sensor(kAddress, kSerial, {{"points", 10}, {"multi", 3}, {"stall_after_records", 6}}), 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ble::BleError::sync_stall(1));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  EXPECT_EQ(capture.events("sync stalled after 1s at 6/10 points").size(), 1u);
}

TEST_F(LogDownloadTest, ALinkLostMidDownloadFailsWithTheReadError) {
  auto got = download(log_sensor(kAddress, kSerial, {{"points", 30}, {"multi", 3}, {"drop_after_records", 9}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ble::BleError::Kind::Ble) << got.error().to_string();
  // Three packets of three came through before the link dropped. The error must be the read's own
  // and not a stall, so the cause is not hidden behind a timeout.
  EXPECT_EQ(progress.back(), (std::pair<std::uint32_t, std::uint32_t>{9, 30}));
}

TEST_F(LogDownloadTest, TheLargestLogTheSensorMayDeclare) {
  auto got = download(log_sensor(kAddress, kSerial, {{"points", 50000}, {"multi", 12}}));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->readings.size(), 50000u);
  EXPECT_EQ(got->points_received, 50000u);
  // The fake's temperature is the low byte of the point number: 50000 % 256 is 80.
  EXPECT_EQ(*got->readings.front().air_temp, 50000 % 256);
  // 50000 points have 49999 gaps of 60 seconds between them.
  EXPECT_EQ(got->readings.front().time.seconds - got->readings.back().time.seconds, std::chrono::seconds(49999 * 60));
  EXPECT_EQ(progress.back(), (std::pair<std::uint32_t, std::uint32_t>{50000, 50000}));
}

TEST(SensorFirmwareVersion, MajorThenTheNibblesOfMinor) {
  // The low nibble comes first: 0x21 is read as 1, then 2. Nibbles are printed in decimal, so F
  // becomes 15.
  EXPECT_EQ(sensor_firmware_version(5, 0x21), "5.1.2");
  EXPECT_EQ(sensor_firmware_version(3, 0xF0), "3.0.15");
}

}  // namespace log_download_test
}  // namespace vellmor::sensor_sync
