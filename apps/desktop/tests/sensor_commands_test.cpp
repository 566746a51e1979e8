// The sensor verify and maintenance commands through the dispatcher, on the recording shell and
// the fake BlueZ's scripted sensor, asking a stand-in of the Edge gateway over the pinned client.

#include <gtest/gtest.h>

#include <chrono>

#include "sensor_test_support.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::desktop {
namespace sensor_commands_test {

using namespace testing;
using nlohmann::json;

// The same number appears in two forms: JSON answers and the gateway's query carry it in decimal,
// 1578281791, while the dialogs show the hex digits 5E12AB3F.
constexpr std::uint32_t kSerial = 0x5E12AB3F;
// Sent as the access token by args(); the erase test also searches the captured log for this text,
// so it must be distinctive enough not to turn up by chance.
constexpr const char* kToken = "eyJ-maintenance-token-5f2c9a";
constexpr const char* kLive = "LIVE";
// Live readings come from this characteristic, and so does the sensor's reply to a calibration
// command. Reset and calibration are written to the control one, the erase to the log control one.
const std::string live_uuid = "90adacf8-9a89-4629-acee-8db50da3544d";
const std::string control_uuid = "05ec0245-c62c-4bfd-af1d-ee8106832f3b";
const std::string log_control_uuid = "3fb731fc-58da-4793-b5bd-d9140ae59d27";

// A download of three of ten points, staged for upload.
sensor_sync::SyncManifest staged_manifest() {
  return sensor_sync::testing::manifest(kSerial, sensor_sync::testing::readings(kSerial, {1, 2, 3}), 3, 10);
}

// A success gets the prefix "answered ", so a command that wrongly succeeds can't pass for an
// expected error, and one table column can hold both outcomes.
std::string error_of(const CommandAnswer& answer) { return answer ? "answered " + *answer : answer.error(); }

// The gateway's answer for the serial is chosen per test; it lists kSerial unless told.
class SensorCommands : public MaintenanceTest {
 protected:
  // The list holds serial 1 as well, so the sensor has to be found among several entries rather
  // than be the only one.
  SensorCommands() : MaintenanceTest(fmt::format("1, {}", kSerial)) {
    // Both waits are cut to 50 ms to keep the tests quick; EraseFaults raises the settle time
    // again where it has to be measured.
    app.settings.ble.calibration_wait = 50ms;
    app.settings.ble.erase_settle = 50ms;
  }

  // The serial can differ from the one a test asks for, which puts a sensor on the air that the
  // command must not take for its own.
  void start_sensor(json spec = json::object(), std::uint32_t serial = kSerial) {
    start_bluez({{"devices", json::array({scripted_sensor(serial, std::move(spec))})}});
  }
  // Keys in extra replace the defaults as well as adding to them: the guard table passes its own
  // accessToken this way to swap the good token for a bad one.
  json args(json extra = json::object()) {
    json out = {{"serialNumber", kSerial}, {"accessToken", kToken}};
    out.update(extra);
    return out;
  }
};

TEST_F(SensorCommands, VerifyAnswersOneLiveReadingAndWritesNothing) {
  start_sensor();
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto answer = call("ble_verify_device", {{"serialNumber", kSerial}});
  ASSERT_TRUE(answer) << answer.error();
  // The ordered parser keeps the keys as they were sent, so the comparison below pins their order
  // too. The timestamp is the one value that changes between runs, so it is bounded first and then
  // removed.
  auto reading = nlohmann::ordered_json::parse(*answer);
  const auto stamp = reading["timestamp"].get<std::int64_t>();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, before + 60'000);
  reading.erase("timestamp");
  EXPECT_EQ(reading.dump(),
            fmt::format(R"({{"serialNumber":{},"batteryLevel":100,"airTemp":23,"humidity":55,"vpd":1.232,"calVwc":300,)"
                        R"("calEc":500,"soilTemp":21,"soilVwc":30,"bulkEc":1.23,"rawVwc":10000,"rawEc":20000,"co2":300}})",
                        kSerial));
  EXPECT_NE(answer->find("\"timestamp\""), std::string::npos);
  // One read and no write is the whole exchange with the sensor; verifying also needs no dialog
  // and no authorization from the gateway.
  EXPECT_EQ(received(), std::vector<std::string>{"read " + live_uuid});
  EXPECT_TRUE(shell.dialogs().empty());
  EXPECT_EQ(authorization_requests(), 0u);
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

TEST_F(SensorCommands, VerifyDecodesTheFirstEighteenBytesAndRefusesFewer) {
  start_sensor();
  const std::string eighteen = "641737d0042c01f401151ed204001027204e";
  struct Case {
    std::string live_hex;
    std::string expect;  // in the answer, or the error
  };
  // Numbers are little-endian: the closing 204e is 0x4E20, 20000. In the first row the two bytes
  // after the eighteenth change nothing. Bytes 11 and 12 hold the bulk EC in thousandths, rounded
  // to two decimals: d304 is 1235, so 1.24, and ffff is 65535, so 65.54. The 17-byte row is one
  // byte short and is refused.
  const Case cases[] = {
      {eighteen + "ffff", R"("rawEc":20000,"co2":300)"},
      {"0000000000000000000000d30400000000", "parse failed: invalid packet: invalid packet: live environment too short: 17 bytes (need 18)"},
      {"0000000000000000000000d3040000000000", R"("bulkEc":1.24)"},
      {"0000000000000000000000ffff0000000000", R"("bulkEc":65.54)"},
  };
  for (const auto& c : cases) {
    // The same running sensor is given new bytes for each row, so a later row also shows that the
    // call before it left the radio usable.
    peripheral({{"set", {{"live_hex", c.live_hex}}}});
    auto answer = call("ble_verify_device", {{"serialNumber", kSerial}});
    const std::string text = answer ? *answer : answer.error();
    EXPECT_NE(text.find(c.expect), std::string::npos) << c.live_hex << ": " << text;
    EXPECT_FALSE(app.state.foreground_lock->held());
  }
  // One connection and one disconnection per row, the refused packet included: a parse failure
  // must still close the link.
  EXPECT_EQ(fake->count_calls("Connect"), std::size(cases));
  EXPECT_EQ(fake->count_calls("Disconnect"), std::size(cases));
}

// The only sensor on the air has another serial. The error pads the requested 0x12AB3F to eight
// hex digits, 0012AB3F, and comes after three discovery starts without a connection attempt.
TEST_F(SensorCommands, VerifyOfASensorOutOfRangeNamesItsSerial) {
  start_sensor(json::object(), 0x7700AA01);
  EXPECT_EQ(error_of(call("ble_verify_device", {{"serialNumber", 0x12AB3F}})),
            "device not found: BLE device not found: serial 0012AB3F");
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 3u);
  EXPECT_EQ(fake->count_calls("Connect"), 0u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

TEST_F(SensorCommands, EraseAsksThenReadsOnceAndSendsExactlyTheEraseByte) {
  start_sensor();
  fixtures::LogCapture logs;
  EXPECT_EQ(call("ble_erase_logs", args()),
            CommandAnswer(fmt::format(R"({{"serialNumber":{},"action":"erase_logs","success":true}})", kSerial)));
  ASSERT_EQ(shell.dialogs().size(), 1u);
  const auto dialog = shell.dialogs()[0];
  EXPECT_EQ(dialog.title, "Erase Vellmor sensor log");
  EXPECT_EQ(dialog.text,
            "Permanently erase every historical reading stored on sensor 5E12AB3F? This cannot be undone.");
  EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Erase all readings", "Cancel"}));
  // The order matters here: a live read primes the link before the single byte 0x47 goes out.
  // EraseFaults shows that the erase goes on even when this read fails.
  EXPECT_EQ(received(), (std::vector<std::string>{"read " + live_uuid, "write " + log_control_uuid + " 47"}));
  EXPECT_EQ(peripheral()["erases"], 1);
  // Permission is asked for once, as a query for this sensor's bulk data made with the user's own
  // token.
  const auto requests = gateway.standin().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["x-original-uri"], fmt::format("/api/v1/data/bulk?serialNumbers={}", kSerial));
  EXPECT_EQ(requests[0]["headers"]["authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(logs.count_containing(kToken), 0u);
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

// Each refusal comes from its own guard, in order, and touches nothing after it: refusals before
// the lease come at once although another operation holds the radio throughout.
TEST_F(SensorCommands, GuardsRefuseInOrderAndNeverWaitForTheRadio) {
  start_sensor();
  const std::string busy = "Bluetooth is busy with another operation; try again shortly";
  // Declared outside the loop so that a lease taken inside an if block is still held while the
  // command runs.
  std::optional<ble::RadioLease> held;
  // The last two numbers are what this row alone adds; the loop subtracts the counts taken before
  // the call, because the shell and the gateway keep adding up.
  struct Case {
    std::string name;
    std::string command;
    json args;
    std::string gateway_path;
    bool decline = false;
    bool hold_radio = false;
    bool stage_upload = false;
    bool syncing = false;
    std::string answer;
    std::size_t dialogs;
    std::size_t authorizations;
  };
  // The rows follow the order of the guards: arguments, calibration kind, staged upload, dialog,
  // token, gateway, lease, running sync. Kinds match exactly, so "EC" and "dry air" are refused.
  // The token with a trailing blank is refused after the dialog but before a request is sent. Only
  // the last row leaves the radio free, since its guard lies behind the lease.
  const Case cases[] = {
      {"argument", "ble_erase_logs", {{"serialNumber", kSerial}}, "", false, true, false, false,
       "invalid args `accessToken` for command `ble_erase_logs`: command ble_erase_logs missing required key accessToken",
       0, 0},
      {"kind", "ble_calibrate_device", args({{"calibrationKind", "EC"}}), "", false, true, false, false,
       "unsupported sensor calibration reference", 0, 0},
      {"kind blank", "ble_calibrate_device", args({{"calibrationKind", "dry air"}}), "", false, true, false, false,
       "unsupported sensor calibration reference", 0, 0},
      {"staged upload", "ble_erase_logs", args(), "", false, true, true, false,
       "This sensor has an interrupted historical upload. Finish Sync Data before erasing its log.", 0, 0},
      {"declined", "ble_reset_device", args(), "", true, true, false, false,
       "operation cancelled in the native confirmation dialog", 1, 0},
      {"token", "ble_reset_device", args({{"accessToken", std::string(kToken) + " "}}), "", false, true, false, false,
       "a valid signed-in session is required for device maintenance", 1, 0},
      {"denied", "ble_calibrate_device", args({{"calibrationKind", "ec"}}), "/refusing", false, true, false, false,
       "Edge Server denied sensor maintenance (403 Forbidden)", 1, 1},
      {"not listed", "ble_erase_logs", args(), "/other", false, true, false, false,
       "Edge Server did not authorize this sensor", 1, 1},
      {"lease", "ble_reset_device", args(), "", false, true, false, false, busy, 1, 1},
      {"history", "ble_reset_device", args(), "", false, false, false, true,
       "device maintenance is unavailable until historical data persistence finishes", 1, 1},
  };
  const auto store = sensor_sync::ManifestStore(tmp.path() / "pending-ble-sync");
  for (const auto& c : cases) {
    // An empty path puts back the gateway's normal answer after a row that used a refusing one.
    use_gateway_path(c.gateway_path);
    shell.answer_dialog = [&c](const DialogRequest&) { return DialogAnswer(!c.decline); };
    if (c.stage_upload) {
      ASSERT_TRUE(store.persist(staged_manifest()));
    }
    if (c.syncing) {
      // The copied handles point to the same set of running syncs as the service, so a serial
      // inserted here is what the command finds. The lock ends with this block, before the command
      // is called.
      app.state.ble_service->replace(BleServiceHandles::create(io.executor()));
      auto running = app.state.ble_service->copy()->running_syncs;
      std::lock_guard lock(running->mutex);
      running->serials.insert(kSerial);
    }
    if (c.hold_radio) {
      // This takes the same foreground lock and lock file as the commands do, so to them it looks
      // like another operation in progress.
      held = io.run(ble::acquire_radio_lease(1s, app.state.foreground_lock, app.settings.ble.lock_path)).value();
    }
    const auto dialogs = shell.dialogs().size();
    const auto authorizations = authorization_requests();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(call(c.command, c.args)), c.answer) << c.name;
    const auto took = std::chrono::steady_clock::now() - started;
    // Only the lease row may use up the waiting time. A guard moved behind the lease would show up
    // here as a slow answer, and above as the busy error.
    if (c.answer != busy) {
      EXPECT_LT(took, app.settings.ble.lease_wait) << c.name;
    }
    EXPECT_EQ(shell.dialogs().size() - dialogs, c.dialogs) << c.name;
    EXPECT_EQ(authorization_requests() - authorizations, c.authorizations) << c.name;
    // Each row must start clean: a lease, staged upload or running sync left over would stop the
    // next row at the wrong guard.
    held.reset();
    ASSERT_TRUE(store.clear(kSerial));
    app.state.ble_service->replace(std::nullopt);
  }
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
  EXPECT_EQ(fake->count_calls("Connect"), 0u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

// The upload does not exist at the first check and appears while the user is deciding. The single
// authorization and the missing connection place the second check after the gateway's answer and
// before the sensor is touched.
TEST_F(SensorCommands, AnUploadStagedWhileTheDialogIsOpenStopsTheEraseUnderTheLease) {
  start_sensor();
  const auto store = sensor_sync::ManifestStore(tmp.path() / "pending-ble-sync");
  shell.answer_dialog = [&store](const DialogRequest&) {
    EXPECT_TRUE(store.persist(staged_manifest()));
    return DialogAnswer(true);
  };
  EXPECT_EQ(error_of(call("ble_erase_logs", args())),
            "This sensor has an interrupted historical upload. Finish Sync Data before erasing its log.");
  EXPECT_EQ(authorization_requests(), 1u);
  EXPECT_EQ(fake->count_calls("Connect"), 0u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

TEST_F(SensorCommands, EraseFaults) {
  start_sensor();
  // Long enough to tell from the timing whether the command waited for the sensor to settle.
  app.settings.ble.erase_settle = 1500ms;
  fixtures::LogCapture logs;
  const std::string ok = fmt::format(R"(answered {{"serialNumber":{},"action":"erase_logs","success":true}})", kSerial);
  struct Case {
    json fault;
    std::string answer;
    bool settles;
    int erased;  // how many more erases the sensor has seen
  };
  // An error does not prove that the log is intact: in the last row the sensor has erased it, yet
  // the command reports a timeout because the acknowledgement never came.
  const Case cases[] = {
      // The prime read fails: logged, and the erase goes on.
      {{{"refuse_read", 1}}, ok, true, 1},
      {{{"refuse_write", 1}}, "erase logs failed: BLE error: write failed: org.bluez.Error.Failed: Operation failed with ATT error: 0x0e", false,
       0},
      // The sensor erased its log but its acknowledgement was lost.
      {{{"lose_ack_of_write", 1}}, "erase logs failed: BLE error: write timed out after 1000ms", false, 1},
  };
  // The sensor's own counter runs on through all rows, so the expected total is carried along: 1,
  // then 1, then 2.
  int erases = 0;
  for (const auto& c : cases) {
    peripheral({{"fault", c.fault}});
    const auto started = std::chrono::steady_clock::now();
    const auto answer = call("ble_erase_logs", args());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error_of(answer), c.answer) << c.fault.dump();
    if (c.settles) {
      EXPECT_GE(took, 1500ms) << c.fault.dump();
    } else {
      // The lost acknowledgement alone costs the 1000 ms write timeout. Adding the 1500 ms settle
      // would make at least 2500 ms, so staying below that shows a failed write skips the wait.
      EXPECT_LT(took, 1500ms + 1000ms) << c.fault.dump();
    }
    erases += c.erased;
    EXPECT_EQ(peripheral()["erases"], erases) << c.fault.dump();
    EXPECT_FALSE(app.state.foreground_lock->held());
  }
  // Only the first row breaks the priming read, so one log line is expected for the three calls.
  EXPECT_EQ(logs.count_containing("ble_erase_logs: live-read prime failed: BLE error: read failed: "), 1u);
  EXPECT_EQ(fake->count_calls("Disconnect"), std::size(cases));
}

TEST_F(SensorCommands, ResetSendsZAndRebuildsTheHostAdapterOnlyAfterASuccessfulWrite) {
  start_sensor();
  fixtures::LogCapture logs;
  EXPECT_EQ(call("ble_reset_device", args()),
            CommandAnswer(fmt::format(R"({{"serialNumber":{},"action":"reset","success":true}})", kSerial)));
  const auto dialog = shell.dialogs().at(0);
  EXPECT_EQ(dialog.title, "Reset Vellmor sensor");
  EXPECT_EQ(dialog.text, "Reset sensor 5E12AB3F now? Its Bluetooth connection will be interrupted.");
  EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Reset sensor", "Cancel"}));
  // Unlike the erase, a reset sends its byte, 0x5A or 'Z', without a live read first.
  EXPECT_EQ(received(), std::vector<std::string>{"write " + control_uuid + " 5a"});
  EXPECT_EQ(peripheral()["resets"], 1);
  EXPECT_EQ(logs.events("BLE adapter reset: fresh central installed").size(), 1u);

  // The second call is refused at the write. Both counters are running totals, so 1 again means
  // that neither the sensor nor the adapter was reset a second time.
  peripheral({{"fault", {{"refuse_write", 1}}}});
  EXPECT_EQ(error_of(call("ble_reset_device", args())),
            "reset failed: BLE error: write failed: org.bluez.Error.Failed: Operation failed with ATT error: 0x0e");
  EXPECT_EQ(peripheral()["resets"], 1);
  EXPECT_EQ(logs.events("BLE adapter reset: fresh central installed").size(), 1u) << "no rebuild after a failed reset";
  EXPECT_FALSE(app.state.foreground_lock->held());
}

TEST_F(SensorCommands, CalibrationWritesTheReferenceAndChecksTheAcknowledgement) {
  start_sensor();
  // The acknowledgement is given as hex: 47 is the letter G and the only accepted reply, 4747 is
  // two bytes, and an empty string is a reply without bytes.
  struct Case {
    std::string kind;
    std::string reference;  // as the dialog names it
    std::string frame;
    std::string ack;
    std::string answer;
  };
  // Each frame is six bytes, a command letter followed by five zeros: 41 is A, 44 is D and 45 is
  // E. The EC reference is used for all three bad replies, which each have their own error.
  const Case cases[] = {
      {"dry_air", "220 Ω calibration block", "410000000000", "47",
       fmt::format(R"(answered {{"serialNumber":{},"action":"calibrate_dry_air","success":true}})", kSerial)},
      {"distilled_water", "distilled water", "440000000000", "47",
       fmt::format(R"(answered {{"serialNumber":{},"action":"calibrate_distilled_water","success":true}})", kSerial)},
      {"ec", "EC calibration solution", "450000000000", "00",
       "calibration failed: BLE error: calibration failed: expected ACK 'G', received 0x00"},
      {"ec", "EC calibration solution", "450000000000", "4747",
       "calibration failed: invalid packet: calibration response must contain exactly one byte, received 2"},
      {"ec", "EC calibration solution", "450000000000", "",
       "calibration failed: invalid packet: calibration response was empty"},
  };
  // The sensor's record grows across rows. Each adds two entries, a command on the control
  // characteristic and a read of its reply on the live one, also when the reply is then rejected.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    peripheral({{"set", {{"calibration_ack", c.ack}}}});
    EXPECT_EQ(error_of(call("ble_calibrate_device", args({{"calibrationKind", c.kind}}))), c.answer) << c.kind << c.ack;
    const auto dialog = shell.dialogs().back();
    EXPECT_EQ(dialog.title, "Calibrate Vellmor sensor");
    EXPECT_EQ(dialog.text, "Calibrate sensor 5E12AB3F with the " + c.reference +
                               "? Keep the needles in place until it finishes.");
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Calibrate", "Cancel"}));
    const auto got = received();
    ASSERT_EQ(got.size(), seen + 2);
    EXPECT_EQ(got[seen], "write " + control_uuid + " " + c.frame);
    EXPECT_EQ(got[seen + 1], "read " + live_uuid);
    seen = got.size();
  }
  EXPECT_FALSE(app.state.foreground_lock->held());
}

// The recorded "A" shows that the command did reach the sensor, so a failed calibration does not
// mean that nothing was sent. Only the start of the error is checked.
TEST_F(SensorCommands, ALinkLostAfterTheCalibrationCommandFailsTheCalibration) {
  start_sensor(json::object(), kSerial);
  peripheral({{"fault", {{"drop_after_write", 1}}}});
  const auto answer = error_of(call("ble_calibrate_device", args({{"calibrationKind", "dry_air"}})));
  EXPECT_EQ(answer.rfind("calibration failed: BLE error: ", 0), 0u) << answer;
  EXPECT_EQ(peripheral()["calibrations"], json::array({"A"}));
  EXPECT_FALSE(app.state.foreground_lock->held());
}

// A sensor that connects but does not answer must not keep the radio: the read gives up after one
// second, the link is closed and the lock is free again.
TEST_F(SensorCommands, AStalledSensorTimesOutAndTheLeaseComesBack) {
  start_sensor();
  peripheral({{"fault", {{"stall", true}}}});
  EXPECT_EQ(error_of(call("ble_verify_device", {{"serialNumber", kSerial}})),
            "live read failed: BLE error: read timed out after 1s");
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

// Three refused connection attempts end the command, and the radio must be given back on this path
// too, although no link was ever made.
TEST_F(SensorCommands, AConnectionThatFailsReleasesTheRadio) {
  auto device = scripted_sensor(kSerial);
  device["connect"] = "refuse";
  start_bluez({{"devices", json::array({device})}});
  const auto answer = error_of(call("ble_reset_device", args()));
  EXPECT_EQ(answer.rfind("connection failed: BLE connection failed after 3 attempts: ", 0), 0u) << answer;
  EXPECT_EQ(fake->count_calls("Connect"), 3u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

// This command concerns the computer's own adapter, so it needs no sensor, dialog or authorization
// and answers with serial 0. It still takes the radio lease, as the second call shows.
TEST_F(SensorCommands, AdapterResetNeedsOnlyTheRadio) {
  start_sensor();
  EXPECT_EQ(call("ble_reset_adapter"), CommandAnswer(R"({"serialNumber":0,"action":"reset_adapter","success":true})"));
  EXPECT_TRUE(shell.dialogs().empty());
  EXPECT_EQ(authorization_requests(), 0u);

  // The lease stays in this variable until the test ends, so the command below finds the radio
  // taken for its whole wait.
  auto held = io.run(ble::acquire_radio_lease(1s, app.state.foreground_lock, app.settings.ble.lock_path));
  ASSERT_TRUE(held);
  EXPECT_EQ(error_of(call("ble_reset_adapter")), "Bluetooth is busy with another operation; try again shortly");
}

}  // namespace sensor_commands_test
}  // namespace vellmor::desktop
