// The sensor firmware transfer: the update-mode rules by table, then whole runs against the fake
// BlueZ's sensor, which restarts into its bootloader's update mode and reports what it received.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "ble_test_support.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/ble/sensor_ota.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::ble {
namespace sensor_ota_test {

using namespace testing;
using Kind = UpdateModeChoice::Kind;

constexpr std::uint32_t kSerial = 0x3A11C0DE;
constexpr const char* kAddress = "AA:00:00:00:00:71";
// In update mode the same sensor shows up under this second address, so the upload and its
// disconnect are counted here, while the restart request goes to kAddress.
constexpr const char* kUpdateAddress = "0C:00:00:00:00:71";
// A foreign device that is already in update mode and must not be connected to.
constexpr const char* kOther = "0C:00:00:00:00:99";

std::optional<std::string> name(const char* text) { return std::string(text); }

TEST(SensorOtaRules, AdvertNameRule) {
  struct Case {
    std::optional<std::string> name;
    bool ota;
  };
  // The name is trimmed and, if it has brackets, only the part inside counts. It is then cut into
  // runs at separators, and one run must be exactly OTA in capitals: Vellmor_OTA_7 has one,
  // VellmorOTA and Vellmor-OTAX do not. The bare name Vellmor-OTA is excluded even though it
  // contains such a run.
  const Case cases[] = {
      {std::nullopt, false},
      {name(""), false},
      {name("Vellmor-OTA-1A2B"), true},
      {name("  Vellmor-OTA-1A2B\t"), true},
      {name("Vellmor-OTA"), false},
      {name(" Vellmor-OTA "), false},
      {name("Soil probe [OTA]"), true},
      {name("Soil probe [ OTA ]"), true},
      {name("Probe [Vellmor-OTA]"), false},  // the bracketed part alone counts, and it is the bare name
      {name("Vellmor-OTA [probe]"), false},
      {name("Vellmor-OTAX"), false},
      {name("Vellmor-ota-1A2B"), false},
      {name("VellmorOTA"), false},
      {name("Vellmor_OTA_7"), true},
      {name("Vellmor-\xC3\x84OTA"), true},  // non-ASCII separates runs
      {name("Vellmor-OT\xC3\x84"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sensor_ota_advert_name(c.name), c.ota) << c.name.value_or("(none)");
  }
}

TEST(SensorOtaRules, Classification) {
  const std::vector<Uuid> ota{sensor_ota::service};
  const std::vector<Uuid> other{sensor::service};
  struct Case {
    std::optional<std::string> name;
    std::vector<Uuid> uuids;
    bool is_sensor;
    bool live;
    bool update_mode;
  };
  // The OTA service is enough by itself, for a sensor advertisement or a device that is not live
  // too. Without it, the name counts only if the device is live and does not advertise as a
  // sensor. The bare name Vellmor-OTA overrules both and is turned down even with the service.
  const Case cases[] = {
      {name("Thermostat"), ota, true, false, true},  // the service alone suffices, live or not
      {std::nullopt, ota, false, false, true},
      {name("Vellmor-OTA"), ota, false, true, false},
      {name(" Vellmor-OTA\n"), ota, false, true, false},
      {name("Vellmor-OTA-1A2B"), other, false, true, true},
      {name("Vellmor-OTA-1A2B"), other, false, false, false},
      {name("Vellmor-OTA-1A2B"), other, true, true, false},
      {name("Vellmor Sensor"), other, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_update_mode_advertisement(c.name, c.uuids, c.is_sensor, c.live), c.update_mode)
        << c.name.value_or("(none)") << " sensor=" << c.is_sensor << " live=" << c.live;
  }
}

// The order of the rules matters. An id from ours wins first, in the order of that list and even
// if it is also in skip. Then the skipped ids are removed and a single remaining candidate is
// taken without looking at its strength. With several left, the strongest must lead the second by
// at least 15 dB: -49 against -64 is enough, -50 against -64 is not.
TEST(SensorOtaRules, CandidateChoice) {
  using C = UpdateModeCandidate;
  using Ids = std::vector<std::string>;
  const std::optional<std::int16_t> none;
  struct Case {
    const char* what;
    std::vector<C> candidates;
    Ids ours;
    Ids skip;
    UpdateModeChoice choice;
  };
  // A missing strength sorts last, so it does no harm in third place. In second place it makes the
  // choice ambiguous, since a lead over an unknown strength cannot be measured.
  const Case cases[] = {
      {"14 dB is not enough", {{"a", -50}, {"b", -64}}, {}, {}, {Kind::Ambiguous, ""}},
      {"15 dB is", {{"a", -49}, {"b", -64}}, {}, {}, {Kind::Chosen, "a"}},
      {"sorted by strength", {{"a", -80}, {"b", -40}, {"c", -60}}, {}, {}, {Kind::Chosen, "b"}},
      {"missing strength is weakest", {{"a", none}, {"b", -40}, {"c", -70}}, {}, {}, {Kind::Chosen, "b"}},
      {"second has none", {{"a", -30}, {"b", none}}, {}, {}, {Kind::Ambiguous, ""}},
      {"first has none", {{"a", none}, {"b", none}}, {}, {}, {Kind::Ambiguous, ""}},
      {"ours beats stronger", {{"a", -30}, {"b", -90}}, {"b"}, {}, {Kind::Chosen, "b"}},
      {"ours in its order", {{"a", -30}, {"b", -90}, {"c", -60}}, {"x", "c", "b"}, {}, {Kind::Chosen, "c"}},
      {"ours even when skipped", {{"a", -30}}, {"a"}, {"a"}, {Kind::Chosen, "a"}},
      {"one left after skip", {{"a", -30}, {"b", -90}}, {}, {"a"}, {Kind::Chosen, "b"}},
      {"all skipped is no candidate", {{"a", -30}, {"b", -90}}, {}, {"b", "a"}, {Kind::NoCandidate, ""}},
      {"nothing", {}, {"a"}, {}, {Kind::NoCandidate, ""}},
      {"a single one is taken", {{"a", none}}, {}, {}, {Kind::Chosen, "a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_update_mode_candidate(c.candidates, c.ours, c.skip), c.choice) << c.what;
  }
}

// Builds a hit without a bus: the peripheral gets an id and nothing else. Passing a serial adds
// manufacturer data under our company id, which makes the hit a sensor advertisement.
ScanHit hit(const std::string& id, std::optional<std::string> local_name, std::optional<std::int16_t> rssi,
            std::vector<Uuid> uuids = {}, std::optional<std::uint32_t> serial = std::nullopt) {
  ScanHit h;
  h.peripheral.id_ = id;
  h.properties.local_name = std::move(local_name);
  h.properties.rssi = rssi;
  h.properties.service_uuids = std::move(uuids);
  if (serial) h.properties.manufacturer_data[vellmor_company_id] = sensor_payload(*serial);
  return h;
}

TEST(SensorOtaRules, CandidatesOfAWindowNeedLifeUnlessTheyAdvertiseTheService) {
  ScanWindowResult window;
  const std::optional<std::int16_t> none;
  // A hit found by name needs a strength or an entry in heard. "cached" has neither and drops out
  // although the caller lists it as its own. "ours" and "theirs" both advertise as sensors, and
  // only the id in the caller's list lets the first one through. "service" needs no sign of life,
  // and "bare" fails by its name in spite of the service.
  window.hits = {
      hit("cached", name("Vellmor-OTA-0001"), none),
      hit("heard", name("Vellmor-OTA-0002"), none),
      hit("strong", name("Vellmor-OTA-0003"), -70),
      hit("service", name("AppLoader"), none, {sensor_ota::service}),
      hit("ours", name("Vellmor-OTA-0005"), -60, {}, 0x11),   // a sensor advertisement: ours only by id
      hit("theirs", name("Vellmor-OTA-0006"), -60, {}, 0x12),
      hit("bare", name("Vellmor-OTA"), -40, {sensor_ota::service}),
      hit("plain", name("Vellmor Sensor"), -40, {}, 0x13),
  };
  window.heard = {"heard"};
  const std::optional<std::int16_t> strong = -70, sixty = -60;
  // The candidates keep the order of the window; sorting by strength is left to the choice that
  // follows.
  EXPECT_EQ(update_mode_candidates(window, {"ours", "cached"}),
            (std::vector<UpdateModeCandidate>{{"heard", none}, {"strong", strong}, {"service", none}, {"ours", sixty}}));
}

TEST(SensorOtaRules, FirmwareCandidatesKeepOneSensorPerSerialAndNoControllers) {
  ScanWindowResult window;
  // Serial 0x21 is seen twice, and the first hit is kept although the second is 10 dB stronger.
  // "kyz" has a serial too but belongs in the update-mode list, not among the sensors. "boot"
  // carries no manufacturer data, so its entry has serial 0.
  window.hits = {
      hit("s1", name("Vellmor Sensor"), -50, {}, 0x21),
      hit("s1-again", name("Vellmor Sensor"), -40, {}, 0x21),
      hit("kyz", name("VELLMOR-KYZ-0001"), -45, {sensor_ota::service}, 0xF1000001),
      hit("boot", name("Vellmor-OTA-00AA"), std::nullopt, {sensor_ota::service}),
      hit("s2", name("Vellmor Sensor"), std::nullopt, {}, 0x22),
  };
  window.listed = 9;
  const auto found = firmware_candidates_of(window);
  ASSERT_EQ(found.sensors.size(), 2u);
  EXPECT_EQ(found.sensors[0].device.peripheral_id, "s1");
  EXPECT_EQ(found.sensors[0].rssi, std::optional<std::int16_t>(-50));
  EXPECT_EQ(found.sensors[1].device.advertising.serial_number, 0x22u);
  EXPECT_FALSE(found.sensors[1].rssi);
  const std::optional<std::int16_t> kyz_rssi = -45;
  EXPECT_EQ(found.update_mode, (std::vector<UpdateModeEntry>{{false, 0xF1000001, "kyz", kyz_rssi},
                                                             {false, 0, "boot", std::nullopt}}));
  // The count is taken from listed and not from the five hits, so peripherals whose properties
  // could not be read are included.
  EXPECT_EQ(found.known_count, 9u);
}

// A GBL image of `size` bytes: the magic, then a counting pattern.
std::vector<std::uint8_t> gbl(std::size_t size) {
  // The pattern i * 7 + 3, cut to one byte, repeats only after 256 bytes, so neighbouring 96-byte
  // chunks differ and a lost, repeated or swapped chunk shows up when the received image is
  // compared. A size below 4 gives an incomplete magic.
  std::vector<std::uint8_t> image(size);
  const std::uint8_t magic[] = {0xEB, 0x17, 0xA6, 0x03};
  for (std::size_t i = 0; i < size; ++i) image[i] = i < 4 ? magic[i] : static_cast<std::uint8_t>(i * 7 + 3);
  return image;
}

// Shortens the waits so that a whole transfer takes little time. The error texts below depend on
// these values: the 2 s search limit appears in them word for word, and the 1 s write limit has to
// run out in the case of the lost acknowledgement.
SensorOtaOptions quick_options(bool recover = false) {
  SensorOtaOptions o;
  o.pause_ms = 1;
  o.reboot_settle_ms = 50;
  o.end_settle_ms = 300;  // the fake is back in application mode well before
  o.recover = recover;
  // With windows of 300 ms several scans fit into the search, so a sensor that is still restarting
  // during the first one can be found in a later one.
  o.timings.update_mode_search = std::chrono::seconds(2);
  o.timings.update_mode_window = std::chrono::milliseconds(300);
  o.timings.serial_window = std::chrono::milliseconds(300);
  o.timings.pre_scan = std::chrono::milliseconds(300);
  o.timings.begin_retry_pause = std::chrono::milliseconds(50);
  o.timings.after_begin = std::chrono::milliseconds(20);
  o.timings.write_limit = std::chrono::seconds(1);
  return o;
}

// The caller passes the misbehaviour it wants as extra keys. The update address and the two delays
// are set afterwards and replace keys of the same name.
json ota_sensor(json ota = json::object()) {
  json device = sensor_device(kAddress, kSerial);
  ota["update_address"] = kUpdateAddress;
  ota["reboot_ms"] = 50;
  ota["apply_ms"] = 20;
  device["sensor"] = {{"ota", std::move(ota)}};
  return device;
}

// The name ends in the last two characters of the address, so kOther becomes Vellmor-OTA-99. There
// is no manufacturer data and therefore no serial by which the device could be told from ours.
json update_mode_device(const std::string& address, int rssi) {
  return {{"address", address},
          {"name", "Vellmor-OTA-" + address.substr(address.size() - 2)},
          {"rssi", rssi},
          {"services", {{sensor_ota::service.to_string(), json::object()}}}};
}

using Progress = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

class SensorOtaRun : public FakeBluezTest {
 protected:
  BleAdapter open() {
    auto adapter = io.run(open_ble_adapter(fast_timings()));
    EXPECT_TRUE(adapter) << adapter.error().to_string();
    return adapter.value_or(BleAdapter{});
  }
  // Runs one transfer to its end on a newly opened adapter. On success the result is the id of the
  // device that took the image; on failure it also says how far the sensor had come. The recorded
  // progress belongs to the latest run only.
  expected<std::string, SensorOtaFailure> run(const std::vector<std::uint8_t>& image, SensorOtaOptions options,
                                              std::vector<std::string> ours = {},
                                              std::vector<std::string> skip = {}) {
    progress.clear();
    // The callback may be called on an I/O thread, hence the lock. Tests read progress without it,
    // because io.run has returned by then.
    auto record = [this](std::uint32_t sent, std::uint32_t total) {
      std::lock_guard lock(mutex);
      progress.emplace_back(sent, total);
    };
    return io.run(run_sensor_ota(open(), kSerial, image, std::move(options), std::move(ours), std::move(skip), record));
  }
  // Asks the fake what the sensor has received, which is independent of what the transfer claims
  // to have sent. The address is the application one even while the sensor is in update mode.
  json ota_state(const char* address = kAddress) {
    auto answer = fake->command({{"op", "peripheral"}, {"address", address}});
    EXPECT_TRUE(answer) << answer.error();
    return answer ? (*answer)["ota"] : json();
  }
  // The control writes as "mode:value".
  std::vector<std::string> controls(const char* address = kAddress) {
    std::vector<std::string> out;
    // The state is kept in a local because looping directly over a member of the returned
    // temporary would leave the loop with a dangling reference.
    const auto state = ota_state(address);
    for (const auto& c : state["controls"]) {
      out.push_back(c["mode"].get<std::string>() + ":" + c["value"].get<std::string>());
    }
    return out;
  }

  std::mutex mutex;
  Progress progress;
};

TEST_F(SensorOtaRun, AnImageOf97BytesGoesAs96And1AfterTheRestartIntoUpdateMode) {
  start({{"devices", json::array({ota_sensor()})}});
  // One byte more than a full chunk, so the last write carries a single byte.
  const auto image = gbl(97);
  fixtures::LogCapture logs;
  auto done = run(image, quick_options());
  ASSERT_TRUE(done) << done.error().error.to_string();
  EXPECT_EQ(*done, kUpdateAddress);
  EXPECT_EQ(progress, (Progress{{96, 97}, {97, 97}}));
  // The same value 00 is written twice with different effects: in application mode it asks for the
  // restart, in update mode it begins the upload. 03 ends it.
  EXPECT_EQ(controls(), (std::vector<std::string>{"application:00", "update:00", "update:03"}));
  const auto state = ota_state();
  // The image must arrive byte for byte, be applied once and leave the sensor back in application
  // mode.
  EXPECT_EQ(state["upload"]["hex"], hex(image));
  EXPECT_EQ(state["applied"].size(), 1u);
  EXPECT_EQ(state["mode"], "application");
  // Both chunks were written with response.
  const auto data = sensor_ota::data.to_string();
  EXPECT_EQ(fake->count_calls(fmt::format("WriteValue {} {} {} request", kUpdateAddress, data,
                                          hex({image.begin(), image.begin() + 96}))), 1u);
  // The last byte has index 96, and 96 * 7 + 3 = 675 leaves 0xA3 in one byte, so this write
  // differs from the one above in both length and content.
  EXPECT_EQ(fake->count_calls(fmt::format("WriteValue {} {} {} request", kUpdateAddress, data, hex({image.back()}))), 1u);
  EXPECT_EQ(logs.events("sensor OTA: connected in app mode").size(), 1u);
  const auto complete = logs.events("sensor OTA: transfer complete (device applying image)");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["target"], "vellmor_core::ble::sensor_ota");
  EXPECT_EQ(complete[0]["fields"]["bytes"], 97);
  EXPECT_EQ(complete[0]["fields"]["serial"], kSerial);
}

// A sensor that restarts quickly can take the link down before it acknowledges the request. The
// write then reports an error although the restart is under way, so the run logs it and goes on to
// the search.
TEST_F(SensorOtaRun, ARestartRequestWhoseLinkDropsStillLeadsToTheSearch) {
  start({{"devices", json::array({ota_sensor({{"drop_on_restart", true}})})}});
  fixtures::LogCapture logs;
  auto done = run(gbl(300), quick_options());
  ASSERT_TRUE(done) << done.error().error.to_string();
  // The full length on the sensor shows that the upload took place after the failed write.
  EXPECT_EQ(ota_state()["upload"]["length"], 300);
  const auto dropped = logs.events("sensor OTA control write error (may be link drop)");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["fields"]["opcode"], 0);
  EXPECT_EQ(logs.events("sensor OTA: scanning for AppLoader / OTA advertise").size(), 1u);
}

// The sensor is in update mode from the start. Recovery therefore skips the restart request and
// does not connect to the application address.
TEST_F(SensorOtaRun, RecoveryBeginsTheUploadAtOnceAndRetriesTheBegin) {
  start({{"devices", json::array({ota_sensor({{"start_in_update_mode", true}, {"refuse_begin", 2}})})}});
  fixtures::LogCapture logs;
  auto done = run(gbl(200), quick_options(true), {kUpdateAddress});
  ASSERT_TRUE(done) << done.error().error.to_string();
  // Two begins are refused and the third is accepted, so 00 appears three times before the closing
  // 03. No write in application mode precedes them.
  EXPECT_EQ(controls(kAddress), (std::vector<std::string>{"update:00", "update:00", "update:00", "update:03"}));
  EXPECT_EQ(logs.events("sensor OTA BEGIN write failed, retrying").size(), 2u);
  EXPECT_EQ(logs.events("sensor OTA: connected to AppLoader (recover)").size(), 1u);
  EXPECT_EQ(logs.events("sensor OTA: connected in app mode").size(), 0u);
  EXPECT_EQ(fake->count_calls("Connect " + std::string(kAddress)), 0u);
  // With chunks of 96 bytes the 200 bytes go out as 96, 96 and 8, and the last report has to name
  // the full size.
  EXPECT_EQ(progress.back(), (std::pair<std::uint32_t, std::uint32_t>(200, 200)));
}

TEST_F(SensorOtaRun, OtherDevicesInUpdateModeArePassedOverAndReported) {
  // The other device is 18 dB stronger: only the pre-scan keeps it from being taken for ours.
  start({{"devices", json::array({ota_sensor(), update_mode_device(kOther, -40)})}});
  fixtures::LogCapture logs;
  auto done = run(gbl(120), quick_options());
  ASSERT_TRUE(done) << done.error().error.to_string();
  EXPECT_EQ(*done, kUpdateAddress);
  const auto skipping = logs.events("sensor OTA: skipping devices already in update mode");
  ASSERT_EQ(skipping.size(), 1u);
  EXPECT_EQ(skipping[0]["fields"]["count"], 1);
  EXPECT_EQ(fake->count_calls("Connect " + std::string(kOther)), 0u);

  // The next run fails after the restart request and tells the caller what its pre-scan saw.
  fake->command({{"op", "peripheral"}, {"address", kAddress}, {"ota", {{"set", {{"ignore_restart", true}}}}}});
  // The sensor now ignores the restart request and stays in application mode. The only device left
  // in update mode is the foreign one, which is skipped, so the search runs into its 2 s limit.
  auto failed = run(gbl(120), quick_options());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.to_string(), "BLE error: no device advertising SiLabs OTA service within 2s");
  // The request was sent, so the sensor may have left its application even though it was not found
  // afterwards. No update-mode id is given because no candidate was chosen, and the ids from the
  // pre-scan let the caller skip the same devices in a later recovery.
  EXPECT_TRUE(failed.error().requested_update_mode);
  EXPECT_FALSE(failed.error().update_mode_id);
  EXPECT_EQ(failed.error().pre_scan_ids, std::vector<std::string>{kOther});
}

TEST_F(SensorOtaRun, FailuresCarryTheirTextAndWhetherTheSensorMayHaveLeftItsApplication) {
  // The link went down with the GATT objects: the write reaches none (only the start is compared).
  const std::string link_gone = "BLE error: OTA GATT write failed: org.freedesktop.DBus.Error.UnknownObject: ";
  struct Case {
    const char* what;
    json devices;
    std::vector<std::uint8_t> image;
    bool recover;
    std::uint16_t chunk_size;
    std::string error;
    bool requested;
    bool update_id;
    bool link_left_up;  // the run must take it down itself
  };
  // Only the last byte of the magic is changed, so a check of the first three bytes would miss it.
  auto bad = gbl(64);
  bad[3] = 0x04;
  const auto sensor = [](json ota) { return json::array({ota_sensor(std::move(ota))}); };
  // The row "short" expects requested to be true although nothing was sent, because recovery
  // starts from a sensor that has already left its application. "lost acknowledgement" sends 400
  // bytes as four chunks of 96 and one of 16, and the second write waits out its 1 s limit. "link
  // drop" loses the connection after the first chunk. In "ambiguous" the two devices are 14 dB
  // apart, one short of the lead needed.
  const Case cases[] = {
      {"bad magic", sensor({}), bad, false, 96, "configuration error: image is not a GBL (bad magic)", false, false, false},
      {"short", sensor({}), gbl(3), true, 96, "configuration error: image is not a GBL (bad magic)", true, false, false},
      {"chunk 0", sensor({}), gbl(64), false, 0, "BLE error: sensor BLE OTA failed: BadArg", false, false, false},
      {"not found", json::array(), gbl(64), false, 96, "BLE device not found: serial 3A11C0DE", false, false, false},
      {"never restarts", sensor({{"ignore_restart", true}}), gbl(64), false, 96,
       "BLE error: no device advertising SiLabs OTA service within 2s", true, false, false},
      {"begin refused", sensor({{"refuse_begin", 5}}), gbl(64), false, 96,
       "BLE error: sensor BLE OTA failed: WriteFailed", true, true, true},
      {"lost acknowledgement", sensor({{"lose_ack_of_data_write", 2}}), gbl(400), false, 96,
       "BLE error: OTA GATT write timed out", true, true, true},
      {"link drop", sensor({{"drop_after_data_writes", json::array({1})}}), gbl(400), false, 96, link_gone, true,
       true, false},
      {"ambiguous", json::array({update_mode_device("0C:00:00:00:00:01", -50),
                                 update_mode_device("0C:00:00:00:00:02", -64)}),
       gbl(64), true, 96, "BLE error: several sensors are in update mode; cannot tell which one is ours", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own fake, so the call counts start at zero and no sensor state is carried
    // over; the reset at the end of the loop belongs to this.
    start({{"devices", c.devices}});
    auto options = quick_options(c.recover);
    options.chunk_size = c.chunk_size;
    auto failed = run(c.image, options);
    ASSERT_FALSE(failed);
    const auto text = failed.error().error.to_string();
    // For the dropped link only the start of the text is compared, since the rest comes from
    // D-Bus. The other texts must match in full.
    EXPECT_EQ(c.error == link_gone ? text.substr(0, c.error.size()) : text, c.error);
    EXPECT_EQ(failed.error().requested_update_mode, c.requested);
    EXPECT_EQ(failed.error().update_mode_id, c.update_id ? std::optional<std::string>(kUpdateAddress) : std::nullopt);
    // If the link is still up when the run fails, the run must close it, or the sensor would stay
    // connected. After a dropped link there is nothing to disconnect, and in the remaining cases
    // there was no connection to the update address.
    EXPECT_EQ(fake->count_calls("Disconnect " + std::string(kUpdateAddress)), c.link_left_up ? 1u : 0u);
    // A bad image or a chunk size of 0 has to be refused before the first scan, while the sensor
    // is still untouched.
    if (c.error.find("bad magic") != std::string::npos || c.chunk_size == 0) {
      EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
    }
    fake.reset();
  }
}

// Right after the restart only the devices that were already in update mode may be seen: that
// is not yet a reason to give up, the search goes on to its deadline.
TEST_F(SensorOtaRun, CandidatesThatAreAllSkippedKeepTheSearchGoingToItsDeadline) {
  start({{"devices", json::array({update_mode_device(kOther, -40)})}});
  auto options = quick_options(true);
  options.timings.update_mode_search = std::chrono::seconds(1);
  const auto started = std::chrono::steady_clock::now();
  // Nothing is passed as ours and the only visible device is in the skip list, so every window
  // ends without a candidate.
  auto failed = run(gbl(64), options, {}, {kOther});
  ASSERT_FALSE(failed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // The number in the text follows the configured limit, here 1 s where the other tests have 2 s.
  EXPECT_EQ(failed.error().error.to_string(), "BLE error: no device advertising SiLabs OTA service within 1s");
  // Without an address the count covers connections to any device.
  EXPECT_EQ(fake->count_calls("Connect"), 0u);
}

TEST_F(SensorOtaRun, AWindowHearsOnlyWhatTheAdapterReportedDuringIt) {
  // Neither device has a strength, so only heard can tell them apart. The first is already known
  // to the fake BlueZ before the scan, the second is reported while the window is open.
  json cached = {{"address", "0C:00:00:00:00:01"}, {"name", "Vellmor-OTA-0001"}, {"rssi", nullptr}, {"known", true}};
  json fresh = {{"address", "0C:00:00:00:00:02"}, {"name", "Vellmor-OTA-0002"}, {"rssi", nullptr}};
  start({{"devices", json::array({cached, fresh})}});
  auto window = io.run(run_scan_window(std::chrono::milliseconds(300), open()));
  ASSERT_TRUE(window) << window.error().to_string();
  EXPECT_EQ(window->heard, (std::set<std::string>{"0C:00:00:00:00:02"}));
  // The names of both would pass, but a device that is merely remembered may have left update mode
  // long ago, so only the one reported during the window becomes a candidate.
  EXPECT_EQ(update_mode_candidates(*window, {}), (std::vector<UpdateModeCandidate>{{"0C:00:00:00:00:02", std::nullopt}}));
}

}  // namespace sensor_ota_test
}  // namespace vellmor::ble
