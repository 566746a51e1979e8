// The sensor link to the Edge Server through the dispatcher, on the recording shell and the fake
// BlueZ's scripted sensor; the values it checks and the confirmed-identity record on their own.

#include <gtest/gtest.h>

#include <chrono>

#include "../src/edge_sensor_link/confirmed_identity.hpp"
#include "../src/edge_sensor_link/link_values.hpp"
#include "sensor_test_support.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/proto/hex.hpp"

namespace vellmor::desktop {
namespace edge_sensor_link_test {

using namespace testing;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Drives the two sensor link commands end to end and pins the value checks beneath them. Reading
// an identity asks in a native dialog, takes the radio, reads the live characteristic, requests
// the DevEUI and leaves a record of serial and DevEUI in the process. Writing network settings
// validates its arguments, takes that record in place of a second dialog, then sends the profile
// followed by the sub-band. The record is shared by the whole process and goes with the first
// take, so a read must come before a write and the fixture empties the record around each test.
constexpr std::uint32_t kSerial = 0x3A0012CD;
constexpr const char* kAddress = "AA:00:00:00:00:61";
constexpr const char* kDevEui = "70b3d57ed0001234";
constexpr const char* kJoinEui = "0011223344556677";
constexpr const char* kAppKey = "5fcde31ad3424b403861101aeb8b4ea7";
const std::string live_uuid = ble::sensor::live_environment.to_string();
const std::string control_uuid = ble::sensor::command.to_string();

// Folds a success into the text as "answered ...", so an unexpected success fails the comparison
// with its payload shown, and a table can hold good and bad outcomes in one string field.
std::string error_of(const CommandAnswer& answer) { return answer ? "answered " + *answer : answer.error(); }

ble::Eui eui(std::uint64_t value) {
  ble::Eui out{};
  // Fills from the last byte backwards, so the result is big-endian: eui(0xFF) is seven zero bytes
  // and then ff, and eui(0x70B3D57ED0001234) has its bytes in the order of the hex text in
  // kDevEui.
  for (int i = 7; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
  return out;
}

TEST(SensorLinkValues, SerialCheck) {
  struct Case {
    std::int64_t serial;
    std::string answer;
  };
  // The argument is 64 bits wide so that larger values are refused and not cut down: 0x1000000AB
  // would otherwise pass as 0xAB. Within 32 bits, a leading byte of F1 is turned away as not a
  // sensor, while A1, E2, 00 and FF pass.
  const Case cases[] = {
      {0, "Sensor serial number is invalid"},
      {-1, "Sensor serial number is invalid"},
      {0x100000000, "Sensor serial number is invalid"},
      {0x1000000AB, "Sensor serial number is invalid"},
      {0xF1000001, "Selected Bluetooth device is not a sensor"},
      {0xF1FFFFFF, "Selected Bluetooth device is not a sensor"},
      {0xA1000001, "ok 2701131777"},
      {0xE2000001, "ok 3791650817"},  // an outlet's
      {0x00000001, "ok 1"},           // of no known kind
      {0xFFFFFFFF, "ok 4294967295"},
  };
  for (const auto& c : cases) {
    const auto checked = validate_sensor_serial(c.serial);
    EXPECT_EQ(checked ? fmt::format("ok {}", *checked) : checked.error(), c.answer) << c.serial;
  }
}

TEST(SensorLinkValues, HexTexts) {
  struct Case {
    std::string text;
    std::string eui;  // hex of the parsed bytes, or the error
  };
  const std::string refused = "JoinEUI must be exactly 16 hex characters (0-9, A-F)";
  // Whitespace around the text is trimmed, Unicode spaces included, but not accepted inside.
  // Several refused texts are exactly 16 characters long, such as 0x70b3d57ed00012 and
  // +0b3d57ed0001234, so a length check alone, or a number parser that takes prefixes and signs,
  // would let them through. Sixteen zeros parse, since blankness is a separate check.
  const Case cases[] = {
      {"70B3D57ED0001234", "70b3d57ed0001234"},
      {"  70b3d57ED0001234\t\n", "70b3d57ed0001234"},
      {"\u00a0\u300070b3d57ed0001234\u2003", "70b3d57ed0001234"},
      {"0000000000000000", "0000000000000000"},
      {"70b3d57ed000123", refused},
      {"70b3d57ed00012345", refused},
      {"0x70b3d57ed00012", refused},
      {"70b3d57ed000123g", refused},
      {"70-b3-d5-7e-d0-00-12-34", refused},
      {"70b3d57e d0001234", refused},
      {"+0b3d57ed0001234", refused},
      {"70b3d57ed000-234", refused},
      {"", refused},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_eui_hex("JoinEUI", c.text);
    EXPECT_EQ(parsed ? proto::hex_encode(*parsed) : parsed.error(), c.eui) << c.text;
  }
  EXPECT_EQ(parse_eui_hex("AppEUI", "1").error(), "AppEUI must be exactly 16 hex characters (0-9, A-F)");

  const auto key = parse_app_key_hex(std::string(" ") + kAppKey + " ");
  ASSERT_TRUE(key);
  EXPECT_EQ(proto::hex_encode(*key), kAppKey);
  // In turn 31, 33 and 16 characters, then the right length with a z at index 5. The same sentence
  // answers each of them and does not repeat the text that was given.
  for (const std::string& bad : {std::string(kAppKey).substr(1), std::string(kAppKey) + "0", std::string(kDevEui),
                                std::string(kAppKey).replace(5, 1, "z")}) {
    const auto refusal = parse_app_key_hex(bad);
    ASSERT_FALSE(refusal) << bad;
    EXPECT_EQ(refusal.error(), "AppKey must be exactly 32 hex characters (0-9, A-F)");
  }
  // Blank means that the eight bytes are uniformly 00 or uniformly ff. One differing byte is
  // enough to make an identity count, so zeros ending in ff are not blank, nor are seven ff bytes
  // ending in 00.
  EXPECT_TRUE(is_blank_eui(eui(0)));
  EXPECT_TRUE(is_blank_eui(eui(0xFFFFFFFFFFFFFFFF)));
  EXPECT_FALSE(is_blank_eui(eui(0xFF)));
  EXPECT_FALSE(is_blank_eui(eui(0xFFFFFFFFFFFFFF00)));
  EXPECT_TRUE(is_zero_key(ble::AppKey{}));
  EXPECT_FALSE(is_zero_key(ble::AppKey{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(ConfirmedIdentity, OneTakeWithinFiveMinutesForTheSameSerial) {
  using std::chrono::seconds;
  const auto read_at = Clock::now();
  const auto id = eui(0x70B3D57ED0001234);
  struct Case {
    const char* name;
    std::int64_t serial;
    Clock::time_point now;
    bool taken;
  };
  // The age limit includes its end: exactly 300 s is taken, one nanosecond more is not. A reading
  // stamped 5 s after now has a negative age and is still taken. The last case differs from
  // kSerial only above the low 32 bits, so the comparison must be made at full width; a cut-down
  // argument would match.
  const Case cases[] = {
      {"at once", kSerial, read_at, true},
      {"300 s", kSerial, read_at + seconds(300), true},
      {"a nanosecond past 300 s", kSerial, read_at + seconds(300) + std::chrono::nanoseconds(1), false},
      {"301 s", kSerial, read_at + seconds(301), false},
      {"read after now", kSerial, read_at - seconds(5), true},
      {"other serial", kSerial + 1, read_at, false},
      {"same low bits", kSerial + 0x100000000, read_at, false},
  };
  for (const auto& c : cases) {
    record_confirmed_identity(kSerial, id, read_at);
    const auto taken = take_confirmed_identity(c.serial, c.now);
    EXPECT_EQ(taken.has_value(), c.taken) << c.name;
    if (taken) {
      EXPECT_EQ(*taken, id) << c.name;
    }
    // Whatever the take gave, the record is gone.
    EXPECT_FALSE(take_confirmed_identity(kSerial, read_at)) << c.name;
  }
  // A later read replaces the earlier one.
  record_confirmed_identity(kSerial, id, read_at);
  record_confirmed_identity(kSerial + 1, eui(1), read_at);
  // There is one slot, not one per serial. This refused take empties it too, which is why both
  // records are made again before the newer one is taken.
  EXPECT_FALSE(take_confirmed_identity(kSerial, read_at));
  record_confirmed_identity(kSerial, id, read_at);
  record_confirmed_identity(kSerial + 1, eui(1), read_at);
  EXPECT_EQ(take_confirmed_identity(kSerial + 1, read_at), eui(1));
}

class EdgeSensorLink : public DesktopTest {
 protected:
  EdgeSensorLink() {
    // Shortens the waits so that the failing paths end quickly, while the 1500 ms windows still
    // leave room for a second try after a failed one and the 50 ms pause between them.
    auto& lora = app.settings.lora;
    lora.link_scan_window = 400ms;
    lora.live_fallback = 600ms;
    lora.identity_window = 1500ms;
    lora.profile_window = 1500ms;
    lora.retry_pause = 50ms;
    lora.frame_pause = 20ms;
    lora.identity = {20ms, 400ms};
    // The record is the process's: no test sees another's.
    take_confirmed_identity(0);
  }
  // Clears the record before the base tears down, since a failed assertion can end a test early
  // with a record still held. No test records serial 0, but a take that does not match clears the
  // slot as well.
  void TearDown() override {
    take_confirmed_identity(0);
    DesktopTest::TearDown();
  }

  void start_sensor(json spec = json::object()) {
    start_bluez({{"devices", json::array({scripted_sensor(kSerial, std::move(spec), kAddress)})}});
  }
  json peripheral(json command = json::object()) { return peripheral_report(*fake, std::move(command), kAddress); }
  std::vector<std::string> received() { return received_by(*fake, kAddress); }
  // Complete, valid settings for kSerial with keys overridden by extra, so a case states just the
  // value it spoils. update() adds or replaces keys and cannot remove one, so the missing-key case
  // builds its own object.
  static json settings(json extra = json::object()) {
    json out = {{"serialNumber", kSerial}, {"devEui", kDevEui}, {"joinEui", kJoinEui}, {"appKey", kAppKey}};
    out.update(extra);
    return out;
  }
  CommandAnswer read_identity(std::int64_t serial = kSerial) {
    return call("edge_sensor_read_identity", {{"serialNumber", serial}});
  }
};

TEST_F(EdgeSensorLink, ReadThenWriteLinksTheSensor) {
  start_sensor();
  fixtures::LogCapture logs;
  EXPECT_EQ(read_identity(), CommandAnswer(fmt::format(R"({{"serialNumber":{},"devEui":"{}"}})", kSerial, kDevEui)));
  ASSERT_EQ(shell.dialogs().size(), 1u);
  const auto dialog = shell.dialogs()[0];
  EXPECT_EQ(dialog.title, "Link sensor to this Edge Server?");
  EXPECT_EQ(dialog.text,
            "Vellmor-3A0012CD will join this Edge Server. The sensor leaves any other network it was on. Continue?");
  EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Link sensor", "Cancel"}));
  EXPECT_EQ(received(), (std::vector<std::string>{"read " + live_uuid, "write " + control_uuid + " 4c49"}));

  // The settings as the Edge Server may give them: upper case, padded.
  const auto answer = call("edge_sensor_write_network", settings({{"devEui", "  70B3D57ED0001234 "}}));
  EXPECT_EQ(answer, CommandAnswer(fmt::format(R"({{"serialNumber":{},"devEui":"{}","networkWritten":true}})", kSerial,
                                              kDevEui)));
  EXPECT_EQ(shell.dialogs().size(), 1u) << "the read's confirmation stands for the write";
  const auto got = received();
  // Stops here if the count is wrong, as the indexing below would run past the end. Two entries
  // come from the identity read and three from the write: live, profile, sub-band.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2], "read " + live_uuid);
  // Three leading bytes, then the 8-byte JoinEUI and the 16-byte AppKey: 27 bytes in one write.
  // The DevEUI is not part of it, since it came from the sensor itself.
  EXPECT_EQ(got[3], "write " + control_uuid + " 4c2b05" + kJoinEui + kAppKey);
  EXPECT_EQ(got[4], "write " + control_uuid + " 4c4201");
  const auto lora = peripheral()["lora"];
  EXPECT_EQ(lora["sub_bands"], json::array({1}));
  EXPECT_EQ(lora["malformed"], json::array());
  // The sensor rebooted after the sub-band: the link is gone and the radio free.
  EXPECT_FALSE(app.state.foreground_lock->held());

  const auto reading = logs.events("edge sensor link: reading identity");
  ASSERT_EQ(reading.size(), 1u);
  EXPECT_EQ(reading[0]["fields"]["serial"], kSerial);
  EXPECT_EQ(logs.events("edge sensor link: writing network settings").size(), 1u);
  EXPECT_EQ(logs.events("edge sensor link: network settings written").size(), 1u);
  EXPECT_EQ(logs.count_containing(kAppKey), 0u);
  EXPECT_EQ(logs.count_containing("5F1E2D3C"), 0u);

  // The confirmation is used up.
  EXPECT_EQ(error_of(call("edge_sensor_write_network", settings())), "Sensor link was not confirmed. Start the link again.");
  EXPECT_EQ(received().size(), 5u);
}

TEST_F(EdgeSensorLink, ReadRefusalsComeBeforeTheDialogOrTheRadio) {
  start_sensor();
  struct Case {
    json args;
    std::string answer;
  };
  // The first two fail while the arguments are decoded and name the key; the others reach the
  // serial check. 0x100000000 + kSerial carries a valid serial in its low 32 bits and must still
  // be refused.
  const Case cases[] = {
      {json::object(),
       "invalid args `serialNumber` for command `edge_sensor_read_identity`: command edge_sensor_read_identity missing "
       "required key serialNumber"},
      {{{"serialNumber", "3A0012CD"}},
       "invalid args `serialNumber` for command `edge_sensor_read_identity`: invalid type: string \"3A0012CD\", "
       "expected i64"},
      {{{"serialNumber", 0}}, "Sensor serial number is invalid"},
      {{{"serialNumber", -5}}, "Sensor serial number is invalid"},
      {{{"serialNumber", 0x100000000 + kSerial}}, "Sensor serial number is invalid"},
      {{{"serialNumber", 0xF1A0B2D4}}, "Selected Bluetooth device is not a sensor"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call("edge_sensor_read_identity", c.args)), c.answer) << c.args.dump();
  EXPECT_TRUE(shell.dialogs().empty());
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
}

// After the dialog: the lease, then the history guard; a declined dialog goes no further.
TEST_F(EdgeSensorLink, ReadGuardsAfterTheDialog) {
  start_sensor();
  const std::string busy = "Bluetooth is busy with another operation; try again shortly";
  shell.answer_dialog = [](const DialogRequest&) { return DialogAnswer(false); };
  EXPECT_EQ(error_of(read_identity()), "operation cancelled in the native confirmation dialog");
  shell.answer_dialog = nullptr;
  {
    // Holds the radio lease as another operation would. It is released at the end of this scope,
    // so the next refusal comes from the history guard and not from the lease.
    auto held = io.run(ble::acquire_radio_lease(1s, app.state.foreground_lock, app.settings.ble.lock_path));
    ASSERT_TRUE(held);
    EXPECT_EQ(error_of(read_identity()), busy);
  }
  app.state.ble_service->replace(BleServiceHandles::create(io.executor()));
  {
    // The copy shares the set of running syncs with the service, so the command sees the serial
    // inserted here. The inner scope drops the mutex before the command is called, which could
    // otherwise wait on it.
    auto running = app.state.ble_service->copy()->running_syncs;
    std::lock_guard lock(running->mutex);
    running->serials.insert(kSerial);
  }
  EXPECT_EQ(error_of(read_identity()), "device maintenance is unavailable until historical data persistence finishes");
  app.state.ble_service->replace(std::nullopt);
  // One dialog for each of the three attempts, including the two refused afterwards; none of them
  // got as far as discovery.
  EXPECT_EQ(shell.dialogs().size(), 3u);
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
  EXPECT_FALSE(app.state.foreground_lock->held());
  EXPECT_FALSE(take_confirmed_identity(kSerial));
}

TEST_F(EdgeSensorLink, ABlankIdentityIsRefusedAndRecordsNothing) {
  start_sensor();
  for (const char* blank : {"ffffffffffffffff", "0000000000000000"}) {
    peripheral({{"set", {{"dev_eui", blank}}}});
    EXPECT_EQ(error_of(read_identity()), "Could not read factory DevEUI from the sensor: it reported a blank identity")
        << blank;
    EXPECT_FALSE(app.state.foreground_lock->held());
  }
  EXPECT_EQ(error_of(call("edge_sensor_write_network", settings())), "Sensor link was not confirmed. Start the link again.");

  // An earlier record stays as it was.
  record_confirmed_identity(kSerial, eui(0x70B3D57ED0001234));
  // The refusal neither overwrites nor takes the record, so the earlier identity is still there
  // for the take that follows.
  EXPECT_EQ(error_of(read_identity()), "Could not read factory DevEUI from the sensor: it reported a blank identity");
  EXPECT_EQ(take_confirmed_identity(kSerial), eui(0x70B3D57ED0001234));
}

TEST_F(EdgeSensorLink, TheIdentityReadIsRetriedWithinItsWindow) {
  start_sensor();
  // The first "LI" is refused; the second is answered.
  peripheral({{"fault", {{"refuse_write", 1}}}});
  EXPECT_EQ(read_identity(), CommandAnswer(fmt::format(R"({{"serialNumber":{},"devEui":"{}"}})", kSerial, kDevEui)));
  // The live read appears once and the request twice: a retry repeats the request alone. The
  // refused write is listed as well.
  EXPECT_EQ(received(), (std::vector<std::string>{"read " + live_uuid, "write " + control_uuid + " 4c49",
                                                  "write " + control_uuid + " 4c49"}));
  EXPECT_TRUE(take_confirmed_identity(kSerial));

  // A sensor that never answers: tried until the window closes, then the last failure.
  peripheral({{"set", {{"identity_replies", false}}}});
  const auto reads_before = peripheral()["lora"]["identity_reads"].get<int>();
  const auto started = Clock::now();
  EXPECT_EQ(error_of(read_identity()),
            "Could not read factory DevEUI from the sensor: BLE error: timed out waiting for DevEUI reply");
  const auto took = Clock::now() - started;
  // Counted as a difference because the reads above already raised the counter. The bound is at
  // least two, not an exact number, since how many tries fit the window depends on timing.
  EXPECT_GE(peripheral()["lora"]["identity_reads"].get<int>() - reads_before, 2);
  EXPECT_GE(took, app.settings.lora.identity_window);
  EXPECT_LT(took, app.settings.lora.identity_window + 3s);
  // One disconnect for each of the two commands that ran, so the repeated tries share a single
  // connection.
  EXPECT_EQ(fake->count_calls("Disconnect"), 2u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

TEST_F(EdgeSensorLink, AFailedLiveReadWaitsForLiveModeAndStillReads) {
  start_sensor();
  fixtures::LogCapture logs;
  peripheral({{"fault", {{"refuse_read", 1}}}});
  const auto started = Clock::now();
  EXPECT_EQ(read_identity(), CommandAnswer(fmt::format(R"({{"serialNumber":{},"devEui":"{}"}})", kSerial, kDevEui)));
  // A failed live read costs the 600 ms fallback wait. Elapsed time and the warning are what
  // reveal it, since the list of requests below looks the same as after a good read.
  EXPECT_GE(Clock::now() - started, app.settings.lora.live_fallback);
  const auto warned = logs.events(
      "edge sensor link: live read failed (BLE error: read failed: org.bluez.Error.Failed: Operation failed with ATT "
      "error: 0x0e); waiting for LIVE instead");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["fields"]["serial"], kSerial);
  EXPECT_EQ(received(), (std::vector<std::string>{"read " + live_uuid, "write " + control_uuid + " 4c49"}));
}

TEST_F(EdgeSensorLink, ASensorOutOfRangeIsNamedInTheAnswer) {
  start_bluez({{"devices", json::array()}});
  EXPECT_EQ(error_of(read_identity()), "3A0012CD not found for commission: BLE device not found: serial 3A0012CD");
  // A single command starts discovery three times before it gives up.
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 3u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

// Settings that cannot be used are refused before the record is taken, without a dialog or the
// radio; a record of another serial or another DevEUI is refused and used up.
TEST_F(EdgeSensorLink, WriteRefusals) {
  start_sensor();
  const std::string unusable = "The Edge Server returned network settings this app cannot use";
  const std::string unconfirmed = "Sensor link was not confirmed. Start the link again.";
  struct Case {
    const char* name;
    std::optional<std::int64_t> recorded;  // the serial of the record made before the call
    json args;
    std::string answer;
    // Whether a record for kSerial can still be taken after the call: true where the arguments
    // were refused first, false where the record was used up or was never made for this serial.
    bool record_left;  // for kSerial
  };
  // The cases run from argument failures, which leave the record for another attempt with
  // corrected settings, to record failures, which do not. In the last one the DevEUI is well
  // formed but ends in 1235 where the record has 1234.
  const Case cases[] = {
      {"join 15", kSerial, settings({{"joinEui", "001122334455667"}}), unusable, true},
      {"join 17", kSerial, settings({{"joinEui", "00112233445566778"}}), unusable, true},
      {"join 0x", kSerial, settings({{"joinEui", "0x11223344556677"}}), unusable, true},
      {"dev blank", kSerial, settings({{"devEui", "FFFFFFFFFFFFFFFF"}}), unusable, true},
      {"dev zero", kSerial, settings({{"devEui", "0000000000000000"}}), unusable, true},
      {"dev short", kSerial, settings({{"devEui", "70b3d57ed000123"}}), unusable, true},
      {"key zero", kSerial, settings({{"appKey", std::string(32, '0')}}), unusable, true},
      {"key short", kSerial, settings({{"appKey", std::string(kAppKey).substr(2)}}), unusable, true},
      {"serial", kSerial, settings({{"serialNumber", 0xF1000002}}), "Selected Bluetooth device is not a sensor", true},
      {"key missing", kSerial, json{{"serialNumber", kSerial}, {"devEui", kDevEui}, {"joinEui", kJoinEui}},
       "invalid args `appKey` for command `edge_sensor_write_network`: command edge_sensor_write_network missing "
       "required key appKey",
       true},
      {"nothing read", std::nullopt, settings(), unconfirmed, false},
      {"other serial read", kSerial + 1, settings(), unconfirmed, false},
      {"other identity", kSerial, settings({{"devEui", "70b3d57ed0001235"}}),
       "The Edge Server registered a different sensor identity. Start the link again.", false},
  };
  for (const auto& c : cases) {
    if (c.recorded) record_confirmed_identity(static_cast<std::uint32_t>(*c.recorded), eui(0x70B3D57ED0001234));
    EXPECT_EQ(error_of(call("edge_sensor_write_network", c.args)), c.answer) << c.name;
    EXPECT_EQ(take_confirmed_identity(kSerial).has_value(), c.record_left) << c.name;
    take_confirmed_identity(0);
  }
  // A write for B right after a refused write for A: the record of B went with it.
  record_confirmed_identity(kSerial, eui(0x70B3D57ED0001234));
  // These settings are valid, but their serial is one higher than the recorded one. The mismatch
  // uses the record up, so the write with the right serial that follows finds none.
  EXPECT_EQ(error_of(call("edge_sensor_write_network", settings({{"serialNumber", kSerial + 1}}))), unconfirmed);
  EXPECT_EQ(error_of(call("edge_sensor_write_network", settings())), unconfirmed);
  EXPECT_TRUE(shell.dialogs().empty());
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
}

TEST_F(EdgeSensorLink, WriteFailures) {
  start_sensor();
  fixtures::LogCapture logs;
  const std::string refused =
      "Sensor network write failed: BLE error: write failed: org.bluez.Error.Failed: Operation failed with ATT error: "
      "0x0e";
  struct Case {
    const char* name;
    json fault;
    std::string answer;
    std::size_t profiles;   // the sensor took
    std::size_t sub_bands;  // the sensor took
    std::vector<std::string> writes;
  };
  const std::string profile = "write " + control_uuid + " 4c2b05" + kJoinEui + kAppKey;
  const std::string sub_band = "write " + control_uuid + " 4c4201";
  const std::string ok = fmt::format(R"(answered {{"serialNumber":{},"devEui":"{}","networkWritten":true}})", kSerial,
                                     kDevEui);
  // refuse_write gives the position of the write to refuse, counted from when the fault is set,
  // not how many to refuse: with 1 the first profile write fails and its repeat passes, with 2 the
  // profile passes and the sub-band fails. A stalled write takes 1000 ms, so after the 50 ms pause
  // a second starts at about 1050 ms, inside the 1500 ms window, and a third would start past it.
  const Case cases[] = {
      // A refused profile is written again.
      {"profile once", {{"refuse_write", 1}}, ok, 1, 1, {profile, profile, sub_band}},
      // The sub-band is never repeated: the sensor may already be rebooting.
      {"sub-band", {{"refuse_write", 2}}, refused, 1, 0, {profile, sub_band}},
      // A sensor that stops answering: the profile is tried until the window closes.
      {"stalled", {{"stall", true}}, "Sensor network write failed: BLE error: write timed out after 1000ms", 0, 0,
       {profile, profile}},
  };
  for (const auto& c : cases) {
    record_confirmed_identity(kSerial, eui(0x70B3D57ED0001234));
    // The fake's log and counters run on across the cases, so each case is judged by what it
    // added.
    const auto before = received().size();
    const auto lora_before = peripheral()["lora"];
    peripheral({{"fault", c.fault}});
    EXPECT_EQ(error_of(call("edge_sensor_write_network", settings())), c.answer) << c.name;
    const auto got = received();
    // Each call reads the live characteristic first, then writes.
    ASSERT_GE(got.size(), before + 1) << c.name;
    EXPECT_EQ(got[before], "read " + live_uuid) << c.name;
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<std::ptrdiff_t>(before) + 1, got.end()), c.writes)
        << c.name;
    peripheral({{"fault", json::object()}});
    const auto lora = peripheral()["lora"];
    // Counts what the sensor took, as opposed to what was sent: in the sub-band case two writes
    // went out, but the number of sub-bands stays the same.
    EXPECT_EQ(lora["profiles"].size() - lora_before["profiles"].size(), c.profiles) << c.name;
    EXPECT_EQ(lora["sub_bands"].size() - lora_before["sub_bands"].size(), c.sub_bands) << c.name;
    EXPECT_FALSE(app.state.foreground_lock->held()) << c.name;
    // The failed write used the confirmation up too.
    EXPECT_EQ(error_of(call("edge_sensor_write_network", settings())), "Sensor link was not confirmed. Start the link again.")
        << c.name;
  }
  EXPECT_EQ(logs.count_containing(kAppKey), 0u);
}

}  // namespace edge_sensor_link_test
}  // namespace vellmor::desktop
