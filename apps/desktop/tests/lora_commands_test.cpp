// The sensor LoRaWAN credential and network commands through the dispatcher, on the recording
// shell and the fake BlueZ's scripted sensor, asking a stand-in of the Edge gateway for the
// maintenance authorization.

#include <gtest/gtest.h>

#include <chrono>

#include "sensor_test_support.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::desktop {
namespace lora_commands_test {

using namespace testing;
using nlohmann::json;

// Dialogs and log lines show it in hex as 5E0077A1; the JSON answers carry it in decimal,
// 1577088929.
constexpr std::uint32_t kSerial = 0x5E0077A1;
constexpr const char* kToken = "eyJ-lora-maintenance-77a1";
// Lower case like the fake's hex output, so it can be joined directly to a frame prefix in the
// expected writes.
constexpr const char* kAppKey = "c0ffee00112233445566778899aabbcc";
const std::string live_uuid = ble::sensor::live_environment.to_string();
const std::string control_uuid = ble::sensor::command.to_string();

std::string error_of(const CommandAnswer& answer) { return answer ? "answered " + *answer : answer.error(); }

class LoraCommands : public MaintenanceTest {
 protected:
  // The base gets the serial in decimal text. The pause between frames is shortened because the
  // network command sends three of them.
  LoraCommands() : MaintenanceTest(fmt::format("{}", kSerial)) { app.settings.lora.frame_pause = 20ms; }

  void start_sensor() { start_bluez({{"devices", json::array({scripted_sensor(kSerial)})}}); }
  // What the sensor received since `from`, as "read" and "write <hex>" of the sensor service.
  std::vector<std::string> received(std::size_t from = 0) {
    // Operations on an unexpected characteristic keep their full uuid in the text, so stray
    // traffic makes the comparison fail visibly. A start index at or past the end gives an empty
    // list.
    std::vector<std::string> out;
    const auto all = peripheral()["received"];
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto& r = all[i];
      const auto uuid = r["uuid"].get<std::string>();
      if (r["op"] == "read") {
        out.push_back(uuid == live_uuid ? "read live" : "read " + uuid);
      } else {
        out.push_back((uuid == control_uuid ? "write " : "write " + uuid + " ") + r["value"].get<std::string>());
      }
    }
    return out;
  }
  // Taken before a command and passed to received(), it separates that command's operations from
  // those of earlier ones on the same sensor.
  std::size_t received_count() { return peripheral()["received"].size(); }
  // The extra keys replace or add to a valid request but cannot remove anything, so the cases with
  // a missing key build their arguments by hand.
  static json credentials(json extra = json::object()) {
    json out = {{"serialNumber", kSerial}, {"appEui", "7024a462d1b000b7"}, {"appKey", kAppKey}, {"accessToken", kToken}};
    out.update(extra);
    return out;
  }
  static json network(json extra = json::object()) {
    json out = {{"serialNumber", kSerial}, {"network", "CHIRPSTACK"}, {"intervalMinutes", 15}, {"accessToken", kToken}};
    out.update(extra);
    return out;
  }
};

TEST_F(LoraCommands, CredentialsAreWrittenAfterTheLiveReadAndNeverShown) {
  start_sensor();
  fixtures::LogCapture logs;
  EXPECT_EQ(call("ble_set_lora_credentials", credentials()),
            CommandAnswer(fmt::format(R"({{"serialNumber":{},"appEui":"70B3D57ED0000A0B","success":true}})", kSerial)));
  // A single dialog covers both credentials. It shows the AppEUI in upper case although it was
  // given in lower case, and mentions the AppKey without its value.
  ASSERT_EQ(shell.dialogs().size(), 1u);
  const auto dialog = shell.dialogs()[0];
  EXPECT_EQ(dialog.title, "Write Vellmor sensor LoRaWAN credentials?");
  EXPECT_EQ(dialog.text, "Write AppEUI 70B3D57ED0000A0B and a new AppKey to sensor 5E0077A1? The sensor rejoins the "
                         "network with the new credentials.");
  EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Write credentials", "Cancel"}));
  // The live read comes first and proves the sensor is reachable before anything is changed. Then
  // follow two frames: 4c45 with the 8 AppEUI bytes, and 4c4b with the 16 AppKey bytes.
  EXPECT_EQ(received(), (std::vector<std::string>{"read live", "write 4c457024a462d1b000b7",
                                                  std::string("write 4c4b") + kAppKey}));
  const auto lora = peripheral()["lora"];
  EXPECT_EQ(lora["app_eui"], "7024a462d1b000b7");
  EXPECT_EQ(lora["app_key"], kAppKey);
  // One authorization serves the whole command, not one for each frame.
  EXPECT_EQ(authorization_requests(), 1u);
  EXPECT_EQ(logs.events("set LoRa AppEUI").size(), 1u);
  EXPECT_EQ(logs.events("set LoRa AppKey").size(), 1u);
  EXPECT_EQ(logs.events("ble_set_lora_credentials: wrote OTAA credentials to 5E0077A1").size(), 1u);
  EXPECT_EQ(logs.count_containing(kAppKey), 0u);
  // The AppEUI is turned to upper case for display, so the key is also searched for in that form;
  // the lower-case search alone would miss it.
  EXPECT_EQ(logs.count_containing("C0FFEE00"), 0u);
  EXPECT_EQ(logs.count_containing(kToken), 0u);
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

TEST_F(LoraCommands, NetworkAndIntervalThenRestart) {
  start_sensor();
  fixtures::LogCapture logs;
  struct Case {
    json network;
    int minutes;
    std::string name;
    std::string kind_hex;
  };
  // Names are accepted in any letter case and with surrounding blanks, and come back in upper
  // case. The minutes include both ends of the range, 1 and 180.
  const Case cases[] = {
      {"other", 1, "OTHER", "06"},
      {"  ttn\t", 180, "TTN", "04"},
      {"ChirpStack", 60, "CHIRPSTACK", "05"},
      {"DISABLED", 15, "DISABLED", "01"},
      {"vellmor", 5, "VELLMOR", "02"},
      {" Helium ", 30, "HELIUM", "03"},
  };
  for (const auto& c : cases) {
    const auto from = received_count();
    EXPECT_EQ(call("ble_configure_lora", network({{"network", c.network}, {"intervalMinutes", c.minutes}})),
              CommandAnswer(fmt::format(R"({{"serialNumber":{},"network":"{}","intervalMinutes":{},"success":true}})",
                                        kSerial, c.name, c.minutes)))
        << c.name;
    // Dialogs pile up over the loop, so the newest one belongs to this case.
    const auto dialog = shell.dialogs().back();
    EXPECT_EQ(dialog.title, "Update Vellmor sensor LoRaWAN?");
    EXPECT_EQ(dialog.text, fmt::format("Set sensor 5E0077A1 to {} with a {}-minute uplink interval? The sensor will "
                                       "restart to apply the network.",
                                       c.name, c.minutes));
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Update LoRaWAN", "Cancel"}));
    // For "  ttn\t" and 180 minutes the writes are 4c4304, then 56b4, since 180 is b4 in hex, then
    // 5a. The restart has to be last, because it applies the network written before it.
    EXPECT_EQ(received(from), (std::vector<std::string>{"read live", "write 4c43" + c.kind_hex,
                                                        fmt::format("write 56{:02x}", c.minutes), "write 5a"}))
        << c.name;
    const auto lora = peripheral()["lora"];
    EXPECT_EQ(lora["network"], std::stoi(c.kind_hex, nullptr, 16)) << c.name;
    EXPECT_EQ(lora["interval"], c.minutes) << c.name;
  }
  // One restart for each command, so none of the cases skipped it or sent it twice.
  EXPECT_EQ(peripheral()["resets"], std::size(cases));
  const auto set = logs.events("set LoRa network");
  ASSERT_EQ(set.size(), std::size(cases));
  // The log carries the numeric kind: the first case is OTHER, whose byte is 06.
  EXPECT_EQ(set[0]["fields"]["network"], 6);
  // An authorization is not kept for the next command; each one asks again.
  EXPECT_EQ(authorization_requests(), std::size(cases));
  EXPECT_FALSE(app.state.foreground_lock->held());
}

// Argument and value refusals come before any dialog, while another operation holds the radio.
TEST_F(LoraCommands, RefusalsBeforeTheDialog) {
  start_sensor();
  // Held for the whole test. A command that reached for the radio would wait for it and then
  // answer busy, not with the refusal expected here.
  auto held = io.run(ble::acquire_radio_lease(1s, app.state.foreground_lock, app.settings.ble.lock_path));
  ASSERT_TRUE(held);
  struct Case {
    const char* command;
    json args;
    std::string answer;
  };
  // "0xc06a3e58ecf728" has the right 16 characters but the x is no hex digit. With "mesh" and 0
  // both values are bad, and the network is reported, so it is checked first. An interval of 255
  // fits a u8 and fails the range check, whereas 300 does not fit and is refused as an argument.
  const Case cases[] = {
      {"ble_set_lora_credentials", credentials({{"appEui", "70b3d57ed0000a0"}}),
       "AppEUI must be exactly 16 hex characters (0-9, A-F)"},
      {"ble_set_lora_credentials", credentials({{"appEui", "0xc06a3e58ecf728"}}),
       "AppEUI must be exactly 16 hex characters (0-9, A-F)"},
      {"ble_set_lora_credentials", credentials({{"appKey", std::string(kAppKey) + "0"}}),
       "AppKey must be exactly 32 hex characters (0-9, A-F)"},
      {"ble_set_lora_credentials", credentials({{"appKey", std::string(32, '0')}}), "AppKey must not be all zeros"},
      {"ble_set_lora_credentials", credentials({{"appKey", 12}}),
       "invalid args `appKey` for command `ble_set_lora_credentials`: invalid type: integer `12`, expected a string"},
      {"ble_configure_lora", network({{"network", "UNKNOWN"}}), "unsupported LoRaWAN network"},
      {"ble_configure_lora", network({{"network", ""}}), "unsupported LoRaWAN network"},
      {"ble_configure_lora", network({{"network", "T TN"}}), "unsupported LoRaWAN network"},
      {"ble_configure_lora", network({{"network", "mesh"}, {"intervalMinutes", 0}}), "unsupported LoRaWAN network"},
      {"ble_configure_lora", network({{"intervalMinutes", 0}}), "LoRaWAN interval must be between 1 and 180 minutes"},
      {"ble_configure_lora", network({{"intervalMinutes", 181}}), "LoRaWAN interval must be between 1 and 180 minutes"},
      {"ble_configure_lora", network({{"intervalMinutes", 255}}), "LoRaWAN interval must be between 1 and 180 minutes"},
      {"ble_configure_lora", network({{"intervalMinutes", 300}}),
       "invalid args `intervalMinutes` for command `ble_configure_lora`: invalid value: integer `300`, expected u8"},
      {"ble_configure_lora", network({{"intervalMinutes", -1}}),
       "invalid args `intervalMinutes` for command `ble_configure_lora`: invalid value: integer `-1`, expected u8"},
      {"ble_configure_lora", network({{"intervalMinutes", 1.5}}),
       "invalid args `intervalMinutes` for command `ble_configure_lora`: invalid type: floating point `1.5`, expected u8"},
      {"ble_configure_lora", network({{"intervalMinutes", nullptr}}),
       "invalid args `intervalMinutes` for command `ble_configure_lora`: invalid type: null, expected u8"},
      {"ble_configure_lora", json{{"serialNumber", kSerial}, {"network", "TTN"}, {"accessToken", kToken}},
       "invalid args `intervalMinutes` for command `ble_configure_lora`: command ble_configure_lora missing required "
       "key intervalMinutes"},
      {"ble_configure_lora", json{{"serialNumber", kSerial}, {"network", "TTN"}, {"intervalMinutes", 15}},
       "invalid args `accessToken` for command `ble_configure_lora`: command ble_configure_lora missing required key "
       "accessToken"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(call(c.command, c.args)), c.answer) << c.args.dump();
    // A refusal that had first waited for the held radio would take at least this long.
    EXPECT_LT(std::chrono::steady_clock::now() - started, app.settings.ble.lease_wait) << c.args.dump();
  }
  EXPECT_TRUE(shell.dialogs().empty());
  EXPECT_EQ(authorization_requests(), 0u);
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
}

// After the dialog, in order: the authorization, the radio lease, the history guard.
TEST_F(LoraCommands, GuardsAfterTheDialogInOrder) {
  start_sensor();
  const std::string busy = "Bluetooth is busy with another operation; try again shortly";
  struct Case {
    const char* name;
    const char* command;
    json args;
    std::string gateway_path;
    bool decline;
    bool hold_radio;
    bool syncing;
    std::string answer;
    std::size_t authorizations;
  };
  // Setting two obstacles at once shows the order. Declining while the radio is held gives the
  // cancellation and no authorization request; a denial while the radio is held gives the
  // gateway's answer, not busy. The lease case then reaches the radio with its authorization
  // already granted.
  const Case cases[] = {
      {"declined", "ble_set_lora_credentials", credentials(), "", true, true, false,
       "operation cancelled in the native confirmation dialog", 0},
      {"denied", "ble_configure_lora", network(), "/refusing", false, true, false,
       "Edge Server denied sensor maintenance (403 Forbidden)", 1},
      {"lease", "ble_configure_lora", network(), "", false, true, false, busy, 1},
      {"history", "ble_set_lora_credentials", credentials(), "", false, false, true,
       "device maintenance is unavailable until historical data persistence finishes", 1},
  };
  for (const auto& c : cases) {
    use_gateway_path(c.gateway_path);
    // The handler refers to this loop's case, so it is set again for each one.
    shell.answer_dialog = [&c](const DialogRequest&) { return DialogAnswer(!c.decline); };
    if (c.syncing) {
      app.state.ble_service->replace(BleServiceHandles::create(io.executor()));
      // The copied handles share this set with the installed ones, so a serial added here is seen
      // by the command.
      auto running = app.state.ble_service->copy()->running_syncs;
      // Released at the end of this block, before the command runs and has to look at the set
      // itself.
      std::lock_guard lock(running->mutex);
      running->serials.insert(kSerial);
    }
    std::optional<ble::RadioLease> held;
    // value() throws when the lease cannot be had, so the case does not go on with a free radio.
    if (c.hold_radio) held = io.run(ble::acquire_radio_lease(1s, app.state.foreground_lock, app.settings.ble.lock_path)).value();
    const auto dialogs = shell.dialogs().size();
    const auto authorizations = authorization_requests();
    EXPECT_EQ(error_of(call(c.command, c.args)), c.answer) << c.name;
    EXPECT_EQ(shell.dialogs().size() - dialogs, 1u) << c.name;
    EXPECT_EQ(authorization_requests() - authorizations, c.authorizations) << c.name;
    held.reset();
    // Removes the service along with its running sync, so no state is carried into a following
    // case.
    app.state.ble_service->replace(std::nullopt);
  }
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

TEST_F(LoraCommands, NothingIsWrittenToASensorThatIsNotLive) {
  start_sensor();
  for (const auto& [command, args] : {std::pair{"ble_set_lora_credentials", credentials()},
                                      std::pair{"ble_configure_lora", network()}}) {
    const auto from = received_count();
    // Reads are counted from the moment the fault is set, so it is armed again for each command
    // and hits its first read.
    peripheral({{"fault", {{"refuse_read", 1}}}});
    EXPECT_EQ(error_of(call(command, args)),
              "sensor did not enter live mode: BLE error: read failed: org.bluez.Error.Failed: Operation failed with "
              "ATT error: 0x0e")
        << command;
    // The list ends with the refused read: no frame was sent after it.
    EXPECT_EQ(received(from), std::vector<std::string>{"read live"}) << command;
  }
  // One for each command: the connection is closed after a failure as well.
  EXPECT_EQ(fake->count_calls("Disconnect"), 2u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

// A refused frame ends the command; what was written before it stays written.
TEST_F(LoraCommands, AFailedWriteStopsTheFramesAfterIt) {
  start_sensor();
  const std::string att = "BLE error: write failed: org.bluez.Error.Failed: Operation failed with ATT error: 0x0e";
  const std::string app_eui = "write 4c457024a462d1b000b7";
  struct Case {
    const char* command;
    json args;
    int refused;  // which write
    std::string answer;
    // Includes the refused frame itself, since the sensor notes what arrives before it refuses it.
    std::vector<std::string> received;
  };
  // Each frame of both commands is refused once. The answer names the step that failed, and the
  // list stops at that frame; 560f is the default interval of 15 minutes.
  const Case cases[] = {
      {"ble_set_lora_credentials", credentials(), 1, "LoRaWAN AppEUI write failed: " + att, {"read live", app_eui}},
      {"ble_set_lora_credentials", credentials(), 2, "LoRaWAN AppKey write failed: " + att,
       {"read live", app_eui, std::string("write 4c4b") + kAppKey}},
      {"ble_configure_lora", network(), 1, "LoRaWAN network write failed: " + att, {"read live", "write 4c4305"}},
      {"ble_configure_lora", network(), 2, "LoRaWAN interval write failed: " + att,
       {"read live", "write 4c4305", "write 560f"}},
      {"ble_configure_lora", network(), 3, "sensor restart failed: " + att,
       {"read live", "write 4c4305", "write 560f", "write 5a"}},
  };
  for (const auto& c : cases) {
    const auto from = received_count();
    // Writes are counted anew from here, so the number is the position within this command's
    // frames.
    peripheral({{"fault", {{"refuse_write", c.refused}}}});
    EXPECT_EQ(error_of(call(c.command, c.args)), c.answer) << c.command << c.refused;
    EXPECT_EQ(received(from), c.received) << c.command << c.refused;
    EXPECT_FALSE(app.state.foreground_lock->held());
  }
  // The AppEUI comes from the second case, where the first write was accepted and only the key was
  // refused. Nothing is rolled back, so it stays while the key remains unset.
  const auto lora = peripheral()["lora"];
  EXPECT_EQ(lora["app_eui"], "7024a462d1b000b7");
  EXPECT_EQ(lora["app_key"], nullptr);
  // The two earlier network failures never sent the restart, and in the last case the sensor
  // refused it.
  EXPECT_EQ(peripheral()["resets"], 0);
  EXPECT_EQ(fake->count_calls("Disconnect"), std::size(cases));
}

}  // namespace lora_commands_test
}  // namespace vellmor::desktop
