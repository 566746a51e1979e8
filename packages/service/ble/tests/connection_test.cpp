#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ble_test_support.hpp"
#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/device_exchange.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/ble/sensor_frames.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/runtime/with_timeout.hpp"
#include "temp_dir.hpp"

namespace vellmor::ble {
namespace {

using namespace testing;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr const char* sensor_address = "AA:00:00:00:00:01";

class ConnectionTest : public FakeBluezTest {
 protected:
  // Scans for the device as a command would and returns its handle.
  PeripheralHandle find(const json& device, std::uint32_t serial) {
    start({{"devices", {device}}});
    auto adapter = io.run(open_ble_adapter(fast_timings()));
    EXPECT_TRUE(adapter) << adapter.error().to_string();
    auto found = io.run(find_peripheral_by_serial(*adapter, serial, 100ms, 1));
    EXPECT_TRUE(found) << found.error().to_string();
    auto handle = io.run(peripheral_by_id(*adapter, found->peripheral_id));
    EXPECT_TRUE(handle) << handle.error().to_string();
    return *handle;
  }
  // Connects the sensor and subscribes a new notification stream to its command characteristic.
  std::unique_ptr<NotificationStream> command_notifications(PeripheralHandle& sensor) {
    if (!io.run(connect_peripheral(sensor, 1))) return nullptr;
    auto stream = io.run(notification_stream(sensor));
    EXPECT_TRUE(stream) << stream.error().to_string();
    auto command = find_characteristic(sensor, sensor::service, sensor::command);
    EXPECT_TRUE(command);
    if (!stream || !command || !io.run(subscribe(sensor, *command))) return nullptr;
    return std::move(*stream);
  }
  std::vector<std::string> calls_like(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& c : fake->calls()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
};

TEST_F(ConnectionTest, ConnectDiscoverReadWriteDisconnect) {
  fixtures::LogCapture capture;
  auto sensor = find(sensor_device(sensor_address, 0x1234), 0x1234);
  auto connected = io.run(connect_peripheral(sensor, 3));
  ASSERT_TRUE(connected) << connected.error().to_string();
  EXPECT_EQ(capture.events("connected on attempt 1").size(), 1u);
  EXPECT_EQ(sensor.characteristics().size(), 5u);

  auto raw = io.run(read_characteristic(sensor, sensor::service, sensor::live_environment));
  ASSERT_TRUE(raw) << raw.error().to_string();
  auto live = parse_live_environment(*raw);
  ASSERT_TRUE(live) << live.error().to_string();
  EXPECT_EQ(live->battery_level, 0x50);
  EXPECT_DOUBLE_EQ(live->bulk_ec, 1.23);

  auto erase = io.run(write_characteristic(sensor, log_erase_command(), sensor_log::service, sensor_log::control));
  ASSERT_TRUE(erase) << erase.error().to_string();
  EXPECT_EQ(calls_like("WriteValue"), (std::vector<std::string>{"WriteValue AA:00:00:00:00:01 " + sensor_log::control.to_string() + " 47 request"}));
  EXPECT_EQ(fake->connected(), std::vector<std::string>{"AA:00:00:00:00:01"});

  io.run(disconnect_peripheral(sensor));
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u);
  EXPECT_EQ(fake->connected(), std::vector<std::string>{});
  EXPECT_EQ(capture.events("disconnecting peripheral").size(), 1u);
  // Not connected any more: nothing is sent and nothing logged.
  io.run(disconnect_peripheral(sensor));
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u);
  EXPECT_EQ(capture.events("disconnecting peripheral").size(), 1u);
}

TEST_F(ConnectionTest, SensorLogFramesOverGatt) {
  auto device = sensor_device(sensor_address, 0x1234);
  // The sync description, then one log packet whose record at offset 6 ends the log.
  device["services"][sensor_log::service.to_string()][sensor_log::data.to_string()]["reads"] = {
      "0000" "10270000" "3c00" "64000000", "010203040506" "04005a1832e803900164001428d204"};
  auto sensor = find(device, 0x1234);
  ASSERT_TRUE(io.run(connect_peripheral(sensor, 1)));
  ASSERT_TRUE(io.run(write_characteristic(sensor, Bytes{0x53}, sensor_log::service, sensor_log::control)));
  auto first = io.run(read_characteristic(sensor, sensor_log::service, sensor_log::data));
  ASSERT_TRUE(first);
  auto description = parse_sync_description(*first);
  ASSERT_TRUE(description) << description.error().to_string();
  EXPECT_EQ(*description, (SyncDescription{10000, 60, 100}));
  EXPECT_TRUE(check_declared_point_count(description->point_count));

  auto packet = io.run(read_characteristic(sensor, sensor_log::service, sensor_log::data));
  ASSERT_TRUE(packet);
  auto record = parse_log_record(*packet, 6);
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->kind, 4);
  EXPECT_EQ(record->battery_level, 0x5a);
  EXPECT_EQ(record->cal_vwc, 400);
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};
  auto reading = reading_from_log_record(*record, 0x1234, now, description->interval, 2, 0, 0, "ble-desktop");
  EXPECT_EQ(reading.time, ReadingTime::from(now - std::chrono::seconds(120)));
  EXPECT_EQ(reading.co2, 400.0);
  auto past_end = parse_log_record(*packet, 12);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().text(), "invalid packet: historical point too short at offset 12: 21 bytes (need 15)");
  io.run(disconnect_peripheral(sensor));
}

TEST_F(ConnectionTest, RefusedConnectsAreRetriedWithBackOff) {
  fixtures::LogCapture capture;
  auto device = sensor_device(sensor_address, 0x1234);
  device["connect"] = "refuse";
  auto sensor = find(device, 0x1234);
  const auto begin = Clock::now();
  auto connected = io.run(connect_peripheral(sensor, 3));
  const auto took = Clock::now() - begin;
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind(), BleError::Kind::BleConnectionFailed);
  EXPECT_EQ(connected.error().number(), 3u);
  EXPECT_EQ(connected.error().to_string(),
            "BLE connection failed after 3 attempts: BLE error: connect failed: org.bluez.Error.Failed: "
            "le-connection-abort-by-local");
  // Waits of 100 and 200 ms between the attempts; a failed attempt is not followed by a disconnect.
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(fake->count_calls("Connect"), 3u);
  EXPECT_EQ(fake->count_calls("Disconnect"), 0u);
  auto failures = capture.events("connection attempt failed");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0]["fields"]["error"],
            "BLE error: connect failed: org.bluez.Error.Failed: le-connection-abort-by-local");

  // One attempt: no wait at all. Zero attempts behaves as one.
  for (std::uint32_t attempts : {1u, 0u}) {
    auto once = io.run(connect_peripheral(sensor, attempts));
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error().number(), 1u);
  }
  EXPECT_EQ(fake->count_calls("Connect"), 5u);
}

TEST_F(ConnectionTest, TimedOutConnectIsCancelledAndEndsTheOperation) {
  fixtures::LogCapture capture;
  auto device = sensor_device(sensor_address, 0x1234);
  device["connect"] = "never";
  auto sensor = find(device, 0x1234);
  const auto begin = Clock::now();
  auto connected = io.run(connect_peripheral(sensor, 3));
  const auto took = Clock::now() - begin;
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().to_string(), "BLE connection failed after 1 attempts: connect timed out after 1s");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(fake->count_calls("Connect"), 1u);
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u);
  EXPECT_EQ(capture.events("connect timed out; cancelling the request").size(), 1u);
}

TEST_F(ConnectionTest, DiscoveryFailureLeavesThePeripheralConnected) {
  auto device = sensor_device(sensor_address, 0x1234);
  device["resolve"] = false;
  auto sensor = find(device, 0x1234);
  auto connected = io.run(connect_peripheral(sensor, 3));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().to_string(), "BLE error: service discovery timed out after 1s");
  EXPECT_EQ(fake->count_calls("Connect"), 1u);
  EXPECT_EQ(fake->count_calls("Disconnect"), 0u);
  io.run(disconnect_peripheral(sensor));
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u);
}

TEST_F(ConnectionTest, LookupNeedsBothUuidsAndTimeBoundsNameTheStep) {
  auto device = sensor_device(sensor_address, 0x1234);
  device["services"][sensor_log::service.to_string()][sensor_log::data.to_string()]["read"] = "never";
  device["services"][sensor_log::service.to_string()][sensor_log::control.to_string()]["write"] = "never";
  auto sensor = find(device, 0x1234);
  ASSERT_TRUE(io.run(connect_peripheral(sensor, 1)));

  // The security control characteristic exists, but not under the sensor service.
  auto wrong = io.run(read_characteristic(sensor, sensor::service, security::control));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(),
            "BLE error: characteristic 52133f54-0877-43a0-a4a7-a214f0e20995 not found in service "
            "d5557b28-c72a-4886-9189-03e1fbd030bd");
  EXPECT_EQ(fake->count_calls("ReadValue"), 0u);

  auto read = io.run(read_characteristic(sensor, sensor_log::service, sensor_log::data));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "BLE error: read timed out after 1s");

  auto core = io.run(write_characteristic_core(250ms, sensor, Bytes{0x53}, sensor_log::service, sensor_log::control));
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().to_string(), "BLE error: write timed out after 250ms");
  io.run(disconnect_peripheral(sensor));
}

TEST_F(ConnectionTest, WriteRefusalCarriesTheCentralsText) {
  auto device = sensor_device(sensor_address, 0x1234);
  device["services"][security::service.to_string()][security::control.to_string()]["write"] = "refuse";
  auto sensor = find(device, 0x1234);
  ASSERT_TRUE(io.run(connect_peripheral(sensor, 1)));
  auto written = io.run(write_security_control(sensor, Bytes{0x53}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "BLE error: write failed: org.bluez.Error.Failed: Operation failed with ATT error: 0x0e");
  io.run(disconnect_peripheral(sensor));
}

TEST_F(ConnectionTest, NotificationsArriveOnTheStream) {
  auto sensor = find(sensor_device(sensor_address, 0x1234), 0x1234);
  auto stream = command_notifications(sensor);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(fake->command({{"op", "notify"}, {"address", sensor_address}, {"uuid", sensor::command.to_string()}, {"value", "0102"}}));
  auto& s = *stream;
  auto n = io.run([](NotificationStream& s) { return s.next(2s); }(s));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->characteristic, sensor::command);
  EXPECT_EQ(n->value, (Bytes{1, 2}));
  auto none = io.run([](NotificationStream& s) { return s.next(200ms); }(s));
  EXPECT_FALSE(none);

  // Subscribing to a characteristic that cannot notify is refused by the central.
  auto live = find_characteristic(sensor, sensor::service, sensor::live_environment);
  auto refused = io.run(subscribe(sensor, *live));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "org.bluez.Error.NotSupported: Operation is not supported");
  io.run(disconnect_peripheral(sensor));
}

TEST_F(ConnectionTest, TheStreamEndsWhenTheLinkGoesDownAfterWhatWasQueued) {
  auto sensor = find(sensor_device(sensor_address, 0x1234), 0x1234);
  auto stream = command_notifications(sensor);
  ASSERT_TRUE(stream);
  auto& s = *stream;
  EXPECT_FALSE(s.ended());
  ASSERT_TRUE(fake->command({{"op", "notify"}, {"address", sensor_address}, {"uuid", sensor::command.to_string()}, {"value", "07"}}));
  ASSERT_TRUE(fake->command({{"op", "drop"}, {"address", sensor_address}}));
  for (int i = 0; i < 100 && !s.ended(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(s.ended());
  auto queued = io.run([](NotificationStream& s) { return s.next(2s); }(s));
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->value, (Bytes{7}));
  // Nothing is left: the next read answers at once instead of waiting out its limit.
  const auto begin = Clock::now();
  EXPECT_FALSE(io.run([](NotificationStream& s) { return s.next(5s); }(s)));
  EXPECT_LT(Clock::now() - begin, 1s);
}

TEST_F(ConnectionTest, AReaderWaitingWhenTheLinkGoesDownIsWokenAtOnce) {
  auto sensor = find(sensor_device(sensor_address, 0x1234), 0x1234);
  auto stream = command_notifications(sensor);
  ASSERT_TRUE(stream);
  std::thread dropper([this] {
    std::this_thread::sleep_for(200ms);
    (void)fake->command({{"op", "drop"}, {"address", sensor_address}});
  });
  const auto begin = Clock::now();
  auto none = io.run([](NotificationStream& s) { return s.next(5s); }(*stream));
  const auto took = Clock::now() - begin;
  dropper.join();
  EXPECT_FALSE(none);
  EXPECT_TRUE(stream->ended());
  EXPECT_LT(took, 3s);
}

TEST_F(ConnectionTest, WritesWithAndWithoutResponseAndUnsubscribe) {
  auto sensor = find(sensor_device(sensor_address, 0x1234), 0x1234);
  ASSERT_TRUE(io.run(connect_peripheral(sensor, 1)));
  auto command = find_characteristic(sensor, sensor::service, sensor::command);
  ASSERT_TRUE(command);
  ASSERT_TRUE(io.run(write_value(sensor, *command, Bytes{0x01}, WriteKind::WithResponse)));
  ASSERT_TRUE(io.run(write_value(sensor, *command, Bytes{0x02}, WriteKind::WithoutResponse)));
  EXPECT_EQ(calls_like("WriteValue"),
            (std::vector<std::string>{"WriteValue AA:00:00:00:00:01 " + sensor::command.to_string() + " 01 request",
                                      "WriteValue AA:00:00:00:00:01 " + sensor::command.to_string() + " 02 command"}));
  ASSERT_TRUE(io.run(subscribe(sensor, *command)));
  ASSERT_TRUE(io.run(unsubscribe(sensor, *command)));
  EXPECT_EQ(fake->count_calls("StopNotify AA:00:00:00:00:01 " + sensor::command.to_string()), 1u);
  io.run(disconnect_peripheral(sensor));
  // The characteristic went with the link: the central's own text, without a prefix.
  auto gone = io.run(write_value(sensor, *command, Bytes{0x03}, WriteKind::WithoutResponse));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text().rfind("org.freedesktop.DBus.Error.UnknownObject", 0), 0u) << gone.error().text();
}

TEST_F(ConnectionTest, AReaderFallingBehindLosesTheOldestNotifications) {
  fixtures::LogCapture capture;
  auto sensor = find(sensor_device(sensor_address, 0x1234), 0x1234);
  auto stream = command_notifications(sensor);
  ASSERT_TRUE(stream);
  // 300 notifications, numbered, while nobody reads.
  ASSERT_TRUE(fake->command(
      {{"op", "notify"}, {"address", sensor_address}, {"uuid", sensor::command.to_string()}, {"value", "aa"}, {"count", 300}}));
  // The bus delivers in order: once a later answer is in, every notification before it is queued.
  ASSERT_TRUE(io.run(read_characteristic(sensor, sensor::service, sensor::live_environment)));

  auto& s = *stream;
  std::vector<int> numbers;
  for (;;) {
    auto n = io.run([](NotificationStream& s) { return s.next(200ms); }(s));
    if (!n) break;
    ASSERT_EQ(n->value.size(), 3u);
    numbers.push_back(n->value[1] << 8 | n->value[2]);
  }
  ASSERT_EQ(numbers.size(), 256u);
  EXPECT_EQ(numbers.front(), 44);
  EXPECT_EQ(numbers.back(), 299);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  const auto warned = capture.events("notification queue full; dropped the oldest notifications");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["fields"]["dropped"], 44);
  io.run(disconnect_peripheral(sensor));
}

TEST_F(ConnectionTest, AbandonedExchangeStillDisconnectsAndReleasesTheLease) {
  auto device = sensor_device(sensor_address, 0x1234);
  device["services"][sensor_log::service.to_string()][sensor_log::data.to_string()]["read"] = "never";
  auto sensor = find(device, 0x1234);
  TempDir dir;
  const auto lock_path = dir.path() / "ble-radio.lock";
  auto lock = std::make_shared<ForegroundLock>();
  LockPathSource source = [lock_path] { return expected<std::filesystem::path, std::string>(lock_path); };

  // The command gives up on a read that never answers.
  auto abandoned = io.run([](PeripheralHandle sensor, std::shared_ptr<ForegroundLock> lock, LockPathSource source) -> asio::awaitable<bool> {
    auto lease = co_await acquire_radio_lease(1s, lock, source);
    if (!lease) co_return false;
    DeviceExchange exchange(std::move(*lease), sensor, co_await asio::this_coro::executor);
    if (!co_await connect_peripheral(sensor, 1)) co_return false;
    auto read = co_await runtime::with_timeout(read_characteristic(sensor, sensor_log::service, sensor_log::data), 100ms);
    co_return read.has_value();
  }(sensor, lock, source));
  EXPECT_FALSE(abandoned);
  for (int i = 0; i < 100 && lock->held(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(lock->held());
  // The disconnect came before the lease went.
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u);
  auto next = io.run(acquire_radio_lease(0s, lock, source));
  EXPECT_TRUE(next) << next.error();
}

}  // namespace
}  // namespace vellmor::ble
