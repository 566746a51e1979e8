/*
 * Runs the scanner's coroutines against a fake BlueZ and compares the results, the error texts,
 * the log events and the D-Bus calls the fake has counted. In the fixture's tests start() scripts
 * the devices and refusals first, because opening an adapter needs a bus to connect to; io.run
 * then blocks until the scan, search or lookup has finished. Two tests use the adapter kept for
 * the whole process and clear it before and after, so that other tests do not inherit a connection
 * to a fake that is gone. The last test works without a fake and points the bus address at a
 * missing socket.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ble_test_support.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::ble {
namespace {

using namespace testing;
namespace asio = boost::asio;

class ScannerTest : public FakeBluezTest {
 protected:
  // Call it after start(). ASSERT cannot be used in a function that returns a value, so a failed
  // open is recorded as a test failure and a default-constructed adapter is handed back; the test
  // goes on with that instead of stopping here.
  BleAdapter open() {
    auto adapter = io.run(open_ble_adapter(fast_timings()));
    EXPECT_TRUE(adapter) << adapter.error().to_string();
    return adapter.value_or(BleAdapter{});
  }
};

TEST_F(ScannerTest, AScanOfAllPeripheralsKeepsTheAdaptersOrderAndTheAdvertisedProperties) {
  json quiet = {{"address", "AA:00:00:00:00:01"}, {"rssi", nullptr}};
  json plug = {{"address", "AA:00:00:00:00:02"},
               {"name", "lw005-MP 77"},
               {"rssi", -71},
               {"manufacturer", {{company_key(0xAA04), "0102"}}},
               {"services", {{"0000fff0-0000-1000-8000-00805f9b34fb", json::object()}}}};
  json stalled = {{"address", "AA:00:00:00:00:03"}, {"properties", "stall"}};
  json sensor = sensor_device("AA:00:00:00:00:04", 0x44);
  // Four peripherals are listed, but the stalled one does not answer its property read, so three
  // hits remain in script order: 01, 02 and 04. The refused stop is added to show that it does not
  // cost the caller those hits.
  start({{"devices", {quiet, plug, stalled, sensor}}, {"stop_discovery", "refuse"}});
  auto adapter = open();
  auto seen = io.run(scan_all_peripherals(100ms, adapter));
  ASSERT_TRUE(seen) << seen.error().to_string();
  // A refused stop does not end the window; it is handed to the caller.
  ASSERT_TRUE(seen->stop_error);
  EXPECT_EQ(seen->stop_error->to_string(), "BLE error: scan stop failed: org.bluez.Error.Failed: Stop refused");
  EXPECT_EQ(seen->listed, 4u);
  // The size must hold before the hits are indexed; ASSERT ends the test on a mismatch, where
  // EXPECT would go on and read past the end.
  ASSERT_EQ(seen->hits.size(), 3u);
  EXPECT_EQ(seen->hits[0].peripheral.id(), "AA:00:00:00:00:01");
  EXPECT_EQ(seen->hits[1].peripheral.id(), "AA:00:00:00:00:02");
  EXPECT_EQ(seen->hits[2].peripheral.id(), "AA:00:00:00:00:04");
  // A null strength and a missing name both arrive as empty optionals. A strength of 0 in place of
  // an unknown one would pass for a very strong signal.
  EXPECT_FALSE(seen->hits[0].properties.rssi);
  EXPECT_FALSE(seen->hits[0].properties.local_name);
  const auto& p = seen->hits[1].properties;
  EXPECT_EQ(p.local_name, "lw005-MP 77");
  EXPECT_EQ(p.rssi, std::optional<std::int16_t>(-71));
  // The scripted hex text 0102 arrives as the two bytes 1 and 2, stored under the numeric company
  // id.
  EXPECT_EQ(p.manufacturer_data.at(0xAA04), (std::vector<std::uint8_t>{1, 2}));
  ASSERT_EQ(p.service_uuids.size(), 1u);
  // The script spells the UUID out in full; the 16-bit short form 0xFFF0 expanded over the
  // Bluetooth base UUID must give the same value.
  EXPECT_EQ(p.service_uuids[0], bluetooth_base_uuid(0xFFF0));
  EXPECT_EQ(seen->hits[2].properties.rssi, std::optional<std::int16_t>(-60));
}

// The same refusal under the other contract: run_scan_window turns a failed stop into the failure
// of the whole window, where scan_all_peripherals returns it next to the hits.
TEST_F(ScannerTest, TheSensorsWindowStillFailsOnARefusedStop) {
  start({{"devices", json::array()}, {"stop_discovery", "refuse"}});
  auto strict = io.run(run_scan_window(100ms, open()));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().to_string(), "BLE error: scan stop failed: org.bluez.Error.Failed: Stop refused");
}

TEST_F(ScannerTest, AScanOfAllPeripheralsThatCannotStartCarriesTheCentralsText) {
  start({{"devices", json::array()}, {"start_discovery", "refuse"}});
  auto seen = io.run(scan_all_peripherals(100ms, open()));
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().to_string(), "BLE error: scan start failed: org.bluez.Error.NotReady: Resource Not Ready");
}

// Six peripherals shrink to two devices. The foreign company id and the stalled read drop out,
// which leaves four with the right id; the zeroed payload does not parse, which leaves three; two
// of those share serial 0xA1000001 and count once.
TEST_F(ScannerTest, ScanFindsTheScriptedSensorsWithTheirIdentities) {
  json quiet = sensor_device("AA:00:00:00:00:02", 0x2A, "GH-7 soil probe");
  // The payload is a valid sensor payload and the name looks right, but it sits under another
  // company id. Only the id may decide, so this one must not be counted among the four.
  json other = {{"address", "AA:00:00:00:00:03"}, {"name", "vellmor-lookalike"},
                {"manufacturer", {{company_key(0x004C), hex(sensor_payload(0x77))}}}};
  json twin = sensor_device("AA:00:00:00:00:04", 0xA1000001);
  json stalled = sensor_device("AA:00:00:00:00:05", 0x55);
  stalled["properties"] = "stall";
  json broken = sensor_device("AA:00:00:00:00:06", 0x66);
  // 52 hex zeros make a 26-byte payload under the right company id: it counts as a peripheral of
  // ours and then fails to parse, which must be logged and must not end the scan.
  broken["manufacturer"] = {{company_key(vellmor_company_id), std::string(2 * 26, '0')}};
  start({{"devices", {sensor_device("AA:00:00:00:00:01", 0xA1000001), quiet, other, twin, stalled, broken}}});
  fixtures::LogCapture capture;
  auto adapter = open();
  EXPECT_EQ(adapter.path(), "/org/bluez/hci0");

  const auto begin = std::chrono::steady_clock::now();
  auto devices = io.run(scan_for_devices(300ms, adapter));
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(devices) << devices.error().to_string();
  ASSERT_EQ(devices->size(), 2u);
  // Keyed by serial because the order of the devices is not part of what is checked. The two count
  // checks below come first, since operator[] would quietly insert an empty device for a missing
  // serial.
  std::map<std::uint32_t, DiscoveredDevice> by_serial;
  for (const auto& d : *devices) by_serial[d.advertising.serial_number] = d;
  ASSERT_EQ(by_serial.count(0xA1000001), 1u);
  ASSERT_EQ(by_serial.count(0x2A), 1u);
  EXPECT_EQ(by_serial[0x2A].advertising.hex_serial_number, "0000002A");
  EXPECT_EQ(by_serial[0x2A].peripheral_id, "AA:00:00:00:00:02");
  EXPECT_EQ(by_serial[0xA1000001].advertising.derived_fw_version, "4.1.2");
  EXPECT_EQ(by_serial[0xA1000001].advertising.point_count, 120);
  // Both twins advertise the same serial and either may be the one that is kept, so the test
  // accepts both addresses.
  EXPECT_TRUE(by_serial[0xA1000001].peripheral_id == "AA:00:00:00:00:01" ||
              by_serial[0xA1000001].peripheral_id == "AA:00:00:00:00:04");
  // The stalled peripheral is left behind after its 500 ms, not waited for.
  EXPECT_LT(took, 3s);

  auto complete = capture.events("scan complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["fields"]["total_peripherals"], 6);
  EXPECT_EQ(complete[0]["fields"]["vellmor_peripherals"], 4);
  EXPECT_EQ(complete[0]["fields"]["parsed_devices"], 2);
  EXPECT_EQ(capture.events("BLE peripheral properties timed out").size(), 1u);
  EXPECT_EQ(capture.events("BLE scan started, window = 300ms").size(), 1u);
  EXPECT_EQ(capture.count_containing("failed to parse advertising from Vellmor device"), 1u);
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 1u);
  EXPECT_EQ(fake->count_calls("StopDiscovery"), 1u);
}

// The elapsed time shows how many reads run at once. With a 100 ms window and 500 ms per stalled
// read, two rounds take about 1.1 s; all twenty together would take about 0.6 s and one after
// another about 10 s, and the two bounds below exclude both.
TEST_F(ScannerTest, PropertiesAreReadSixteenAtATime) {
  json devices = json::array();
  for (int i = 0; i < 20; ++i) {
    json d = sensor_device(fmt::format("AA:00:00:00:01:{:02X}", i), 0x100 + i);
    d["properties"] = "stall";
    devices.push_back(d);
  }
  start({{"devices", devices}});
  auto adapter = open();
  const auto begin = std::chrono::steady_clock::now();
  auto result = io.run(run_scan_window(100ms, adapter));
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->listed, 20u);
  // No read was answered, yet the window succeeds: a peripheral without properties is left out of
  // the hits but still counted as listed.
  EXPECT_TRUE(result->hits.empty());
  // Sixteen reads wait out their 500 ms together, then the last four: two rounds, not one and
  // not twenty.
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(fake->count_calls("GetAll"), 20u);
}

TEST_F(ScannerTest, SearchBySerialScansItsWindowsAndGivesUp) {
  start({{"devices", {sensor_device("AA:00:00:00:00:01", 0x1234)}}});
  fixtures::LogCapture capture;
  auto adapter = open();

  // A limit of 0 still scans one window, which is enough here because the sensor is seen in it.
  auto found = io.run(find_peripheral_by_serial(adapter, 0x1234, 100ms, 0));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->peripheral_id, "AA:00:00:00:00:01");
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 1u);

  auto missing = io.run(find_peripheral_by_serial(adapter, 42, 100ms, 3));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "BLE device not found: serial 0000002A");
  // One window from the first search plus three from this one. The limit of 3 is the number of
  // windows, not of repeats after a first one.
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 4u);
  auto retries = capture.events("target not seen this scan window; retrying");
  ASSERT_EQ(retries.size(), 3u);
  // Attempts are counted from 1, and the event is also logged after the third and last window, so
  // index 2 carries attempt 3.
  EXPECT_EQ(retries[2]["fields"]["attempt"], 3);
  EXPECT_EQ(retries[2]["fields"]["serial_number"], 42);
}

// A refused start is an error of the adapter and not a sensor that was missed, so the search
// returns it at once and leaves the other two windows unused.
TEST_F(ScannerTest, FailedScanStartEndsTheSearchAndIsCleanedUp) {
  start({{"start_discovery", "refuse"}, {"devices", {sensor_device("AA:00:00:00:00:01", 0x1234)}}});
  fixtures::LogCapture capture;
  auto adapter = open();
  auto found = io.run(find_peripheral_by_serial(adapter, 0x1234, 100ms, 3));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().to_string(), "BLE error: scan start failed: org.bluez.Error.NotReady: Resource Not Ready");
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 1u);
  // The armed guard stops the scan that may have started.
  for (int i = 0; i < 100 && fake->count_calls("StopDiscovery") == 0; ++i) std::this_thread::sleep_for(20ms);
  // The stop is sent by clean-up that may still be running when the search returns, hence the
  // polling above for up to 100 times 20 ms, or 2 s. Exactly one stop is expected although the
  // start was refused.
  EXPECT_EQ(fake->count_calls("StopDiscovery"), 1u);
}

TEST_F(ScannerTest, AbandonedWindowLeavesNoRunningScan) {
  start({{"devices", {sensor_device("AA:00:00:00:00:01", 0x1234)}}});
  fixtures::LogCapture capture;
  auto adapter = open();
  // The adapter is passed as a parameter and not captured, because a coroutine keeps its
  // parameters in its own frame, while captures live in the lambda object. The 5 s window is cut
  // off after 300 ms, in the middle of the scan.
  auto abandoned = io.run([](BleAdapter adapter) -> asio::awaitable<bool> {
    auto r = co_await runtime::with_timeout(scan_for_devices(5s, adapter), 300ms);
    co_return r.has_value();
  }(adapter));
  EXPECT_FALSE(abandoned);
  // The next window waits for the clean-up; had the scan kept running, BlueZ would refuse to
  // start another one.
  auto next = io.run(scan_for_devices(100ms, adapter));
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->size(), 1u);
  EXPECT_EQ(capture.events("cancelled BLE scan stopped during cleanup").size(), 1u);
  // One stop comes from the clean-up of the abandoned window and one from the regular end of the
  // second window.
  EXPECT_EQ(fake->count_calls("StopDiscovery"), 2u);
}

TEST_F(ScannerTest, LookupByIdentifier) {
  start({{"devices", {sensor_device("AA:00:00:00:00:01", 0x1234)}}});
  auto adapter = open();
  auto found = io.run(find_peripheral_by_serial(adapter, 0x1234, 100ms, 1));
  ASSERT_TRUE(found);
  auto handle = io.run(peripheral_by_id(adapter, found->peripheral_id));
  ASSERT_TRUE(handle) << handle.error().to_string();
  EXPECT_EQ(handle->id(), "AA:00:00:00:00:01");
  // The object path is the adapter's path plus the address with its colons turned into
  // underscores.
  EXPECT_EQ(handle->path(), "/org/bluez/hci0/dev_AA_00_00_00_00_01");

  // Once the device is removed, the identifier that worked a moment ago must give an error and not
  // a handle to an object that no longer exists.
  ASSERT_TRUE(fake->command({{"op", "remove"}, {"address", "AA:00:00:00:00:01"}}));
  auto gone = io.run(peripheral_by_id(adapter, found->peripheral_id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "BLE error: peripheral AA:00:00:00:00:01 no longer available");
}

TEST_F(ScannerTest, ProcessAdapterIsOpenedOnceAndKept) {
  start({{"devices", json::array()}});
  clear_scanner_adapter();
  auto first = io.run(scanner_adapter(fast_timings()));
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = io.run(scanner_adapter(fast_timings()));
  ASSERT_TRUE(second);
  // Comparing central_ shows whether two adapters share one connection; equal values mean that the
  // second call was served from the slot.
  EXPECT_EQ(first->central_, second->central_);

  fixtures::LogCapture capture;
  EXPECT_TRUE(io.run(replace_ble_adapter(fast_timings())));
  // No scan is running on the old adapter, so the stop sent to it is refused. The reset logs this
  // and still installs the new one.
  EXPECT_EQ(capture.events("discarded BLE adapter refused stop_scan").size(), 1u);
  EXPECT_EQ(capture.events("BLE adapter reset: fresh central installed").size(), 1u);
  auto replaced = io.run(scanner_adapter(fast_timings()));
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->central_, first->central_);

  // A reset that cannot open an adapter leaves the slot empty; the next use opens one again.
  const std::string bus = fake->address();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vellmor-test-bus", 1);
  auto failed = io.run(replace_ble_adapter(fast_timings()));
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
  // The real bus address is put back before this check, because a failing ASSERT leaves the test
  // and the rest of the process would keep the missing bus.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), BleError::Kind::Ble) << failed.error().to_string();
  EXPECT_EQ(capture.events("BLE adapter reset failed; slot left empty for retry").size(), 1u);
  auto reopened = io.run(scanner_adapter(fast_timings()));
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_NE(reopened->central_, replaced->central_);
  clear_scanner_adapter();
}

TEST_F(ScannerTest, AnAdapterWhoseBusWasDroppedIsReopened) {
  start({{"devices", json::array()}});
  clear_scanner_adapter();
  auto first = io.run(scanner_adapter(fast_timings()));
  ASSERT_TRUE(first) << first.error().to_string();
  // The bus daemon restarts: the cached connection is dropped under the process.
  fake.reset();
  start({{"devices", json::array()}});
  fixtures::LogCapture capture;
  auto reopened = io.run(scanner_adapter(fast_timings()));
  // The loss of the connection is noticed in the background, so the first calls may still return
  // the old adapter. The loop asks again for up to 500 times 10 ms, or 5 s, and also ends when a
  // reopen fails, which the check below then reports.
  for (int i = 0; i < 500 && reopened && reopened->central_ == first->central_; ++i) {
    std::this_thread::sleep_for(10ms);
    reopened = io.run(scanner_adapter(fast_timings()));
  }
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_NE(reopened->central_, first->central_);
  // A different central_ alone does not prove much; a short scan shows that the new connection
  // works.
  auto scanned = io.run(run_scan_window(50ms, *reopened));
  EXPECT_TRUE(scanned) << scanned.error().to_string();
  EXPECT_EQ(capture.events("D-Bus connection lost; reopening the BLE adapter").size(), 1u);
  clear_scanner_adapter();
}

TEST(ScannerWithoutBus, ManagerCreationFailureNamesTheStep) {
  fixtures::IoThreads io{2};
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // The value is copied because setenv may invalidate the pointer returned by getenv. Afterwards
  // old only tells whether the variable was set at all, so that an unset variable is unset again
  // and not left empty.
  const std::string saved = old ? old : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vellmor-test-bus", 1);
  auto adapter = io.run(open_ble_adapter(fast_timings()));
  if (old) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1); else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_FALSE(adapter);
  // rfind with position 0 tests for a prefix. The text after it comes from the failed connection
  // and may differ between systems, so only the step named in front is compared.
  EXPECT_EQ(adapter.error().to_string().rfind("BLE error: failed to create BLE manager: ", 0), 0u) << adapter.error().to_string();
}

}  // namespace
}  // namespace vellmor::ble
