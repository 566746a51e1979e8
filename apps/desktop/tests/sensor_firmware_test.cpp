// The sensor firmware commands through the dispatcher, on the recording shell and the fake
// BlueZ's sensor with its bootloader's update mode, asking a stand-in of the Edge gateway.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sensor_test_support.hpp"
#include "vellmor/crypto/base64.hpp"
#include "vellmor/fixtures/log_capture.hpp"

#include "../src/sensor_firmware/sensor_firmware_commands.hpp"

namespace vellmor::desktop {
namespace sensor_firmware_test {

using namespace testing;
using nlohmann::json;

constexpr const char* kAddress = "AA:00:00:00:00:61";
constexpr const char* kUpdateAddress = "0C:00:00:00:00:61";
constexpr const char* kToken = "eyJ-firmware-token-77d1";
constexpr const char* kCommand = "ble_sensor_firmware_update";

// The first four bytes are the magic a usable image must start with; the rest follow i * 13 + 5
// cut to a byte, so byte 4 is 57 and byte 5 is 70. Since 13 is odd, the pattern repeats only after
// 256 bytes, and an upload with shifted or swapped parts will rarely compare equal.
std::vector<std::uint8_t> gbl(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  const std::uint8_t magic[] = {0xEB, 0x17, 0xA6, 0x03};
  for (std::size_t i = 0; i < size; ++i) image[i] = i < 4 ? magic[i] : static_cast<std::uint8_t>(i * 13 + 5);
  return image;
}

// A sensor advertising firmware 4.1.2 whose bootloader reports "4.2.0" after taking `image`.
json ota_sensor(std::uint32_t serial, const std::vector<std::uint8_t>& image, json ota = json::object()) {
  // These five keys are set after the caller's, so they override a case's values, while extra keys
  // such as "drop_on_restart" or "stuck" pass through to the fake.
  ota["update_address"] = kUpdateAddress;
  ota["reboot_ms"] = 50;
  ota["apply_ms"] = 20;
  ota["new_version"] = "4.2.0";
  ota["expected_hex"] = ble::testing::hex(image);
  // The address is the same for each serial, so a fake can hold just one of these sensors at a
  // time.
  return scripted_sensor(serial, {{"ota", std::move(ota)}}, kAddress);
}

// Every serial these tests update.
std::string authorized_serials() {
  // Starting with a serial no test uses lets each later one be appended with its separator: "1,
  // 1358954497, ...". A test that updates a new serial has to add it to the loop below.
  std::string out = "1";
  for (std::uint32_t s : {0x51000001u, 0x51000002u, 0x51000003u, 0x51000004u, 0x51000010u, 0x51000011u, 0x51000012u,
                          0x51000013u}) {
    out += fmt::format(", {}", s);
  }
  return out;
}

// Puts success and failure into one string, so a table can hold either. The "answered " prefix
// keeps a success from being mistaken for an error with the same text.
std::string error_of(const CommandAnswer& answer) { return answer ? "answered " + *answer : answer.error(); }

struct Progress {
  std::string stage;
  int percent;
};

// Shortens the command's waits so that whole updates, including failed ones, run in seconds, and
// builds the arguments and readings the tests share.
class SensorFirmware : public MaintenanceTest {
 protected:
  // The base constructor has run by now, so `app` exists and its settings can be changed before a
  // test makes its first call.
  SensorFirmware() : MaintenanceTest(authorized_serials()) {
    auto& s = app.settings.sensor_firmware;
    s.lease_wait = 2s;
    // Longer than the check after a failed run, and far longer than the fake's 50 ms reboot plus
    // 20 ms apply, so a successful update has time to be seen advertising its new version.
    s.verify_after_transfer = 4s;
    s.verify_after_failure = 1500ms;
    s.verify_window = 300ms;
    s.verify_retry_wait = 100ms;
    s.between_runs = 100ms;
    s.scan_window = 300ms;
    auto& t = s.transfer;
    t.pause_ms = 1;
    t.reboot_settle_ms = 50;
    t.end_settle_ms = 300;
    t.timings.update_mode_search = 2s;
    t.timings.update_mode_window = 300ms;
    t.timings.serial_window = 300ms;
    t.timings.pre_scan = 300ms;
    t.timings.begin_retry_pause = 50ms;
    t.timings.after_begin = 20ms;
    t.timings.write_limit = 1s;
  }
  // Arguments for a valid update. The newline and space around the base64 and the "v" before the
  // version are deliberate: the update tests succeed with them, which shows that both are
  // tolerated.
  json args(std::uint32_t serial, const std::vector<std::uint8_t>& image, json extra = json::object()) {
    json out = {{"serialNumber", serial},
                {"imageBase64", "\n" + crypto::encode_base64(image) + " "},
                {"expectedVersion", "v4.2.0"},
                {"accessToken", kToken}};
    // Merged last, so a case can replace a default as well as add a key; the serial 0 given by the
    // "negative" and "wide" cases never reaches the command.
    out.update(extra);
    return out;
  }
  json ota_state(const char* address = kAddress) { return peripheral_report(*fake, json::object(), address)["ota"]; }
  // Events of one serial in the order they were emitted. The shell keeps recording through a test,
  // so a test with several updates tells them apart by giving each its own serial.
  std::vector<Progress> progress(std::uint32_t serial) {
    std::vector<Progress> out;
    for (const auto& e : shell.window_events("sensor-firmware-progress")) {
      const auto payload = json::parse(e.payload);
      // Exactly the serial, stage and percent: a field added to the event fails here, whichever
      // serial the event belongs to.
      EXPECT_EQ(payload.size(), 3u);
      if (payload["serialNumber"] == serial) out.push_back({payload["stage"], payload["percent"]});
    }
    return out;
  }
};

// The answer's exact JSON text, key order included, because answers are compared as strings.
// Without a version the key is still present, as null.
std::string outcome(const char* name, const char* version = nullptr) {
  return version ? fmt::format(R"({{"outcome":"{}","version":"{}"}})", name, version)
                 : fmt::format(R"({{"outcome":"{}","version":null}})", name);
}

TEST_F(SensorFirmware, ArgumentsAndUnusableFirmwareAreAnsweredBeforeAnyAuthorizationOrRadio) {
  // A sensor that could be updated is on the air, so the zero counts at the end come from the
  // checks on the arguments and not from an absent device.
  start_bluez({{"devices", json::array({ota_sensor(0x51000001, gbl(64))})}});
  const auto image = gbl(64);
  auto bad_magic = image;
  bad_magic[0] = 0xEC;
  const std::string missing = "invalid args `accessToken` for command `ble_sensor_firmware_update`: command "
                              "ble_sensor_firmware_update missing required key accessToken";
  json no_token = args(0x51000001, image);
  no_token.erase("accessToken");
  struct Case {
    const char* what;
    json args;
    // Empty when only the start of the message is compared, as for the list given as a number,
    // where the end of the text is left open.
    std::string answer;
  };
  // Bad arguments are errors, but firmware that can't be used is a normal answer with the outcome
  // "no_firmware". The limits are tested just past the edge: 0x100000000 is one more than 32 bits
  // hold, 1,048,577 bytes is one more than 1 MiB, and three bytes are one short of the magic.
  const Case cases[] = {
      {"no token", no_token, missing},
      {"list", args(0x51000001, image, {{"preexistingUpdateModeIds", 5}}), ""},
      {"negative", args(0, image, {{"serialNumber", -1}}), "This sensor's serial number is not valid."},
      {"wide", args(0, image, {{"serialNumber", 0x100000000LL}}), "This sensor's serial number is not valid."},
      {"controller", args(0xF1000001, image), "This screen updates sensors only."},
      {"two numbers", args(0x51000001, image, {{"expectedVersion", "4.2"}}), "answered " + outcome("no_firmware")},
      {"suffix", args(0x51000001, image, {{"expectedVersion", "4.2.0-beta"}}), "answered " + outcome("no_firmware")},
      {"too large", args(0x51000001, gbl(1'048'577)), "answered " + outcome("no_firmware")},
      {"bad magic", args(0x51000001, bad_magic), "answered " + outcome("no_firmware")},
      {"short", args(0x51000001, {0xEB, 0x17, 0xA6}), "answered " + outcome("no_firmware")},
      {"not base64", args(0x51000001, image, {{"imageBase64", "6xem!w=="}}), "answered " + outcome("no_firmware")},
      {"padding", args(0x51000001, image, {{"imageBase64", "6xemAw"}}), "answered " + outcome("no_firmware")},
  };
  for (const auto& c : cases) {
    const auto answer = error_of(call(kCommand, c.args));
    if (c.answer.empty()) {
      EXPECT_EQ(answer.rfind("invalid args `preexistingUpdateModeIds` for command `ble_sensor_firmware_update`: ", 0), 0u)
          << answer;
    } else {
      EXPECT_EQ(answer, c.answer) << c.what;
    }
  }
  // Counted over the whole table, so a single case that got as far as the gateway or the radio
  // fails the test.
  EXPECT_EQ(authorization_requests(), 0u);
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
  EXPECT_TRUE(shell.window_events("sensor-firmware-progress").empty());
  EXPECT_FALSE(app.state.foreground_lock->held());
}

TEST_F(SensorFirmware, ARefusedAuthorizationIsAnOutcomeAndTouchesNoDevice) {
  start_bluez({{"devices", json::array({ota_sensor(0x51000002, gbl(64))})}});
  // From here the gateway refuses. The sensor itself is ready for an update, so the refusal is the
  // only thing that stops it.
  use_gateway_path("/refusing");
  fixtures::LogCapture logs;
  EXPECT_EQ(error_of(call(kCommand, args(0x51000002, gbl(64)))), "answered " + outcome("refused"));
  // One request for the one call: a refusal is not asked again.
  EXPECT_EQ(authorization_requests(), 1u);
  const auto refused = logs.target_events("vellmor_desktop_lib::sensor_firmware");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["fields"]["message"].get<std::string>().rfind("sensor firmware update refused: ", 0), 0u);
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
  // The access token travels with the request, so the refusal is a place where it could slip into
  // the log.
  EXPECT_EQ(logs.count_containing(kToken), 0u);
}

TEST_F(SensorFirmware, A20KiBImageReachesTheSensorByteForByteAndIsVerified) {
  constexpr std::uint32_t serial = 0x51000003;
  const auto image = gbl(20'480);
  start_bluez({{"devices", json::array({ota_sensor(serial, image)})}});
  fixtures::LogCapture logs;
  EXPECT_EQ(error_of(call(kCommand, args(serial, image))), "answered " + outcome("updated", "4.2.0"));
  const auto state = ota_state();
  EXPECT_EQ(state["upload"]["hex"], ble::testing::hex(image));
  // The image was installed once; a second run after a successful one would show up here as
  // another entry.
  EXPECT_EQ(state["applied"].size(), 1u);
  const auto events = progress(serial);
  // Stops the test before front() and back() are used on an empty list.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().stage, "connecting");
  EXPECT_EQ(events.front().percent, 0);
  EXPECT_EQ(events.back().stage, "installing");
  EXPECT_EQ(events.back().percent, 100);
  // 214 chunks, one event per whole percent: 0 to 100, each once and in order.
  std::vector<int> sending;
  for (const auto& e : events) {
    if (e.stage == "sending") sending.push_back(e.percent);
  }
  // Each chunk adds 100 / 214, about 0.47 percent, so no whole percent is jumped over, and chunks
  // that stay within the same percent add no event. An image of fewer than 100 chunks could not
  // give 101 events. The loop below also relies on this size.
  ASSERT_EQ(sending.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(sending[i], i);
  // The address used in update mode is kept with the serial, which is how a later scan or run can
  // name a device that no longer advertises its serial.
  EXPECT_EQ(remembered_update_mode_peripheral(serial), std::optional<std::string>(kUpdateAddress));
  const auto finished = logs.events("sensor firmware update finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["fields"]["outcome"], "Updated");
  EXPECT_EQ(finished[0]["fields"]["last"], "Running(4.2.0)");
  EXPECT_EQ(logs.count_containing(kToken), 0u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

// The link drops under the restart request and again in the middle of the upload: the second
// run recovers the sensor in update mode, and it ends up holding exactly the image.
TEST_F(SensorFirmware, ALinkDroppedTwiceStillLeavesExactlyTheImageOnTheSensor) {
  constexpr std::uint32_t serial = 0x51000004;
  const auto image = gbl(20'480);
  // The first drop comes with the restart request, the second after 60 data writes, which is about
  // 28 percent of the 214 chunks.
  start_bluez({{"devices", json::array({ota_sensor(
                               serial, image, {{"drop_on_restart", true}, {"drop_after_data_writes", {60}}})})}});
  fixtures::LogCapture logs;
  EXPECT_EQ(error_of(call(kCommand, args(serial, image))), "answered " + outcome("updated", "4.2.0"));
  const auto state = ota_state();
  EXPECT_EQ(state["upload"]["hex"], ble::testing::hex(image));
  std::vector<std::string> controls;
  for (const auto& c : state["controls"]) controls.push_back(c["mode"].get<std::string>() + ":" + c["value"].get<std::string>());
  // Reads as: restart request in the application, start of the first upload, start of the second
  // upload, end. The dropped upload has no end, and the second run sends no new restart request
  // because the sensor is already in update mode.
  EXPECT_EQ(controls, (std::vector<std::string>{"application:00", "update:00", "update:00", "update:03"}));
  // The drop under the restart request is not counted as a failure; the single failed run is the
  // one whose upload was cut off. The next line checks that its reason is the failed write.
  EXPECT_EQ(logs.count_containing("sensor firmware transfer failed: "), 1u);
  EXPECT_EQ(logs.count_containing("sensor firmware transfer failed: BLE error: OTA GATT write failed: "), 1u);
  EXPECT_EQ(logs.events("sensor OTA: connected to AppLoader (recover)").size(), 1u);
  // The second run's first chunk is reported again from 0.
  std::vector<int> sending;
  for (const auto& e : progress(serial)) {
    if (e.stage == "sending") sending.push_back(e.percent);
  }
  std::size_t restarts = 0;
  for (std::size_t i = 1; i < sending.size(); ++i) {
    // An equal percent counts as well as a lower one, so a repeated event would also be taken for
    // a restart and fail the check for 0, unless it is 0 itself, which the count then catches.
    if (sending[i] <= sending[i - 1]) {
      ++restarts;
      EXPECT_EQ(sending[i], 0);
    }
  }
  EXPECT_EQ(restarts, 1u);
  EXPECT_EQ(sending.back(), 100);
}

TEST_F(SensorFirmware, OutcomesAtTheSensor) {
  struct Case {
    const char* what;
    // Different in each row, since the shell's events are not cleared between cases and progress()
    // selects by serial.
    std::uint32_t serial;
    json ota;
    bool present;
    std::string answer;
    std::vector<std::string> stages;  // after "connecting"
    std::size_t failures;             // transfer runs that failed
  };
  // "stuck" and "old version" have no failed run: the transfer itself completes, and only the
  // check afterwards shows that the new firmware isn't running. "absent" and "no restart" fail
  // during the transfer and so never reach "installing".
  const Case cases[] = {
      {"absent", 0x51000010, json::object(), false, outcome("not_reached"), {}, 1},
      {"stuck", 0x51000011, {{"stuck", true}}, true, outcome("stuck"), {"installing"}, 0},
      {"old version", 0x51000012, {{"advertise_new", "never"}}, true, outcome("not_verified", "4.1.2"), {"installing"}, 0},
      // It never restarts: the run fails after the restart request and nothing is known of its
      // update mode, so there is no second run, only the shorter check.
      {"no restart", 0x51000013, {{"ignore_restart", true}}, true, outcome("not_verified", "4.1.2"), {"checking"}, 1},
  };
  const auto image = gbl(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json devices = json::array();
    if (c.present) devices.push_back(ota_sensor(c.serial, image, c.ota));
    start_bluez({{"devices", devices}});
    fixtures::LogCapture logs;
    EXPECT_EQ(error_of(call(kCommand, args(c.serial, image))), "answered " + c.answer);
    std::vector<std::string> stages;
    for (const auto& e : progress(c.serial)) {
      // The percentages are left out, because the rows are about the order of the stages.
      if (e.stage != "sending") stages.push_back(e.stage);
    }
    auto expected = c.stages;
    expected.insert(expected.begin(), "connecting");
    EXPECT_EQ(stages, expected);
    EXPECT_EQ(logs.count_containing("sensor firmware transfer failed: "), c.failures);
    EXPECT_FALSE(app.state.foreground_lock->held());
    // The next case starts its own fake BlueZ, so this one goes first, and the scanner must not
    // keep an adapter that belonged to it.
    fake.reset();
    ble::clear_scanner_adapter();
  }
}

TEST_F(SensorFirmware, ScanTriesAgainOnlyAfterFindingNothingAndNamesRememberedDevices) {
  // Both devices offer the update service and have similar names, but only this one's address is
  // remembered below. The expected null serial of the other shows that the serial is not read from
  // the name.
  json remembered = {{"address", "0C:00:00:00:00:20"}, {"name", "Vellmor-OTA-0020"}, {"rssi", -52},
                     {"services", {{ble::sensor_ota::service.to_string(), json::object()}}}};
  json stranger = {{"address", "0C:00:00:00:00:21"}, {"name", "Vellmor-OTA-0021"}, {"rssi", nullptr},
                   {"services", {{ble::sensor_ota::service.to_string(), json::object()}}}};
  json sensor = ota_sensor(0x51000021, gbl(64));
  // The first window finds nothing; the devices are seen from the second one on.
  json devices = json::array();
  for (auto d : {sensor, remembered, stranger}) {
    d["from_discovery"] = 2;
    devices.push_back(std::move(d));
  }
  start_bluez({{"devices", devices}});
  // Links the address to 0x51000020, which is the 1358954528 in the expected answer.
  remember_update_mode_peripheral(0x51000020, "0C:00:00:00:00:20");
  const auto answer = call("ble_sensor_firmware_scan");
  EXPECT_EQ(answer, CommandAnswer(
                        R"({"sensors":[{"serialNumber":1358954529,"hexSerialNumber":"51000021","firmwareVersion":"4.1.2",)"
                        R"("peripheralId":"AA:00:00:00:00:61","rssi":-60}],"updateMode":[)"
                        R"({"peripheralId":"0C:00:00:00:00:20","serialNumber":1358954528,"rssi":-52},)"
                        R"({"peripheralId":"0C:00:00:00:00:21","serialNumber":null,"rssi":null}]})"));
  // One empty window and one that found the devices; finding something ends the search.
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 2u);

  // One device in update mode is enough to answer after one window.
  EXPECT_TRUE(fake->command({{"op", "remove"}, {"address", kAddress}}));
  EXPECT_TRUE(fake->command({{"op", "remove"}, {"address", "0C:00:00:00:00:21"}}));
  const auto again = call("ble_sensor_firmware_scan");
  EXPECT_EQ(again, CommandAnswer(R"({"sensors":[],"updateMode":[)"
                                 R"({"peripheralId":"0C:00:00:00:00:20","serialNumber":1358954528,"rssi":-52}]})"));
  // The count runs on from the first scan, so 3 means that the second scan used a single window.
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 3u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

}  // namespace sensor_firmware_test
}  // namespace vellmor::desktop
