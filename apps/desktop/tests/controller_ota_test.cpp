/*
 * Runs the controller firmware update through the dispatcher against a scripted controller and
 * checks what is sent, what the window is told and what the user is asked. The cases follow the
 * order of an update: argument and file checks, the confirmation dialog, the search for the
 * device, then the connection and the transfer. The fixture's recording shell keeps dialogs and
 * window events for the whole test, while the peer state shows what arrived at the controller. The
 * last test drives the progress throttling alone, without a controller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../src/ble_commands/controller_ota.hpp"
#include "controller_test_support.hpp"
#include "vellmor/proto/crc32.hpp"

namespace controller_ota_test {

using namespace vellmor;
using namespace vellmor::desktop;
using namespace vellmor::desktop::testing;
using nlohmann::json;

// Appended to the error of an update that fails after connecting. It belongs to the command's
// answer only; the failure event carries the bare error.
constexpr const char* staged_hint =
    ". The controller leaves exclusive OTA mode and reboots — wait at least 180 s (the exclusive stall-to-reboot "
    "timeout) before re-opening pairing and retrying, so you don't retry into a still-exclusive board";

// Builds an image of the given size with the four header bytes in front. Without i / 96 the
// pattern would repeat every 256 bytes, and data stored at the wrong offset could still compare
// equal. At i = 96 the byte is (1248 + 1) mod 256 = 0xE1, xor 0xA5 = 0x44.
std::vector<std::uint8_t> gbl_image(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 13 + i / 96) ^ 0xA5);
  const std::uint8_t magic[] = {0xEB, 0x17, 0xA6, 0x03};
  // The minimum keeps the copy inside images shorter than the header.
  std::copy_n(magic, std::min<std::size_t>(4, size), out.begin());
  return out;
}

// Lower-case hex with two digits per byte, the form in which the controller's state reports the
// image and the signature.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

class ControllerOta : public ControllerTest {
 protected:
  // Shortens the scan, settle and transfer times before a test makes its first call, so the cases
  // that time out or retry finish quickly.
  ControllerOta() {
    auto& s = app.settings.controller_ota;
    s.scan_window = 300ms;
    s.scan_attempts = 2;
    s.connect_attempts = 2;
    s.settle = 50ms;
    s.timings = ble::testing::quick_ota_timings();
  }

  // Creates or replaces a file in the test's temporary directory. The stream closes when the
  // function returns, so the bytes are on disk before a command gets the path.
  std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = (tmp.path() / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // fw.gbl with this image and fw.gbl.sig beside it; the image's path.
  std::string write_firmware(const std::vector<std::uint8_t>& image) {
    // Writes the signature member as it is at this moment, so a test that wants other bytes has to
    // change it first.
    write_file("fw.gbl.sig", signature);
    return write_file("fw.gbl", image);
  }
  // Names in the order the events were sent, which lets a test check that the completion comes
  // last.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : shell.window_events()) out.push_back(e.name);
    return out;
  }

  // A filler of the 64 bytes a detached signature takes; the tests compare it byte for byte with
  // what the controller received.
  std::vector<std::uint8_t> signature = std::vector<std::uint8_t>(64, 0x5C);
};

TEST_F(ControllerOta, UpdateThroughTwoLinkDropsLeavesTheControllerHoldingTheImage) {
  start_controller();
  // The link breaks twice during the transfer, after chunks 6 and 21, so the update has to
  // reconnect and resume to succeed.
  peer({{"fault", {{"drop_after_chunks", {6, 21}}}}});
  const auto image = gbl_image(3000);
  const auto path = write_firmware(image);

  auto answer = call("ble_kyz_ota", args({{"gblPath", path}}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, fmt::format(R"({{"serialNumber":{},"imageBytes":3000,"imageId":1,"success":true}})",
                                 controller_serial));

  const auto state = peer();
  EXPECT_EQ(state["ota"]["mode"], "staged");
  // The full image is compared as well as its CRC, so a gap or a chunk stored twice after a
  // reconnection would show.
  EXPECT_EQ(state["ota"]["image"], hex(image));
  EXPECT_EQ(state["ota"]["crc32"], proto::crc32_ieee(image));
  EXPECT_EQ(state["ota"]["staged"]["crc32"], proto::crc32_ieee(image));
  EXPECT_EQ(state["ota"]["ends"][0]["signature"], hex(signature));
  // A single begin for the whole update: the transfer continues after each drop and does not start
  // over.
  EXPECT_EQ(state["ota"]["begins"], json::parse(R"([{"bank":254,"image_id":1,"size":3000}])"));
  // Two drops and the disconnection at the end.
  EXPECT_EQ(state["links_dropped"], 3);

  // Progress in steps of at least 5 points up to 100, then the completion.
  const auto names = event_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "kyz-ota-complete");
  const auto progress = shell.window_events("kyz-ota-progress");
  ASSERT_GE(progress.size(), 2u);
  // Every event is a progress event except the one completion, so no failure event was sent for
  // the link drops.
  EXPECT_EQ(names.size(), progress.size() + 1);
  // Starts at 0, so the first progress event also needs at least 5 percent.
  int last = 0;
  for (std::size_t i = 0; i < progress.size(); ++i) {
    const auto payload = json::parse(progress[i].payload);
    const int percent = payload["percent"];
    // The whole image always gets its event; anything short of it comes 5 points on.
    if (payload["sent"] != payload["total"]) EXPECT_GE(percent, last + 5) << progress[i].payload;
    last = percent;
  }
  EXPECT_EQ(progress.back().payload,
            fmt::format(R"({{"serialNumber":{},"sent":3000,"total":3000,"percent":100,"transport":"ble"}})",
                        controller_serial));
  EXPECT_EQ(shell.window_events("kyz-ota-complete").at(0).payload,
            fmt::format(R"({{"serialNumber":{},"imageBytes":3000,"success":true,"transport":"ble"}})",
                        controller_serial));

  const auto dialogs = shell.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Update controller firmware over Bluetooth?");
  // The size is in whole KiB, rounded down: 3000 / 1024 gives 2.
  EXPECT_EQ(dialogs[0].text,
            "Desktop will stream a 2 KiB firmware image to controller F1A0B2D4 over Bluetooth. Irrigation and other "
            "controller work stop for the transfer; the unit reboots when the update finishes or fails. Continue?");
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Update firmware", "Cancel"}));
  expect_everything_given_back();
}

TEST_F(ControllerOta, ChosenSignatureAndImageIdAreSent) {
  start_controller();
  const auto image = gbl_image(1536);
  const auto path = write_file("image.bin", image);
  // Differs from the fixture's default bytes and is saved under an unrelated name, with no
  // signature beside the image, so the update can only succeed through sigPath.
  signature.assign(64, 0x17);
  const auto sig = write_file("elsewhere.sig", signature);
  auto answer = call("ble_kyz_ota", args({{"gblPath", path}, {"sigPath", sig}, {"imageId", 9}}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, fmt::format(R"({{"serialNumber":{},"imageBytes":1536,"imageId":9,"success":true}})",
                                 controller_serial));
  const auto state = peer();
  EXPECT_EQ(state["ota"]["begins"][0]["image_id"], 9);
  EXPECT_EQ(state["ota"]["ends"][0]["signature"], hex(signature));
  EXPECT_EQ(state["ota"]["image"], hex(image));
  ASSERT_EQ(shell.dialogs().size(), 1u);
  // 1536 / 1024 is 1.5, shown as 1 KiB.
  EXPECT_EQ(shell.dialogs()[0].text.rfind("Desktop will stream a 1 KiB firmware image", 0), 0u);
  expect_everything_given_back();
}

TEST_F(ControllerOta, RefusalsAfterConnectingFailTheUpdateWithItsEvent) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> image;
    json faults;
    std::string error;
    bool begun;
  };
  auto wrong = gbl_image(3000);
  // One wrong byte in the header is enough to have the image refused; the rest of the file is
  // unchanged.
  wrong[0] = 0xEC;
  // The begun column separates the two stages. A wrong header is noticed before the transfer
  // begins, so there is nothing to abort, while the stalled transfer has begun and must be aborted
  // once.
  const std::vector<Case> cases = {
      {"a wrong header", wrong, json::object(), "BLE error: image is not a GBL (bad magic) — refusing to send", false},
      // The flash stops taking bytes at 500: the first window gets there, the next eight do not.
      {"no progress", gbl_image(3000), {{"stuck_at", 500}},
       "BLE error: OTA made no progress at 500/3000 after 8 windows", true},
  };
  start_controller();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer({{"clear", true}, {"fault", c.faults}});
    // The peer is cleared for each case but the shell keeps its events, so new failures are
    // counted from here.
    const auto failed_before = shell.window_events("kyz-ota-failed").size();
    const auto path = write_firmware(c.image);
    auto answer = call("ble_kyz_ota", args({{"gblPath", path}}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Controller BLE OTA failed: " + c.error + staged_hint);
    const auto failed = shell.window_events("kyz-ota-failed");
    ASSERT_EQ(failed.size(), failed_before + 1);
    // Dumping the error as JSON adds the quotes and the escaping that the expected payload needs.
    EXPECT_EQ(failed.back().payload, fmt::format(R"({{"serialNumber":{},"error":{},"transport":"ble"}})",
                                                 controller_serial, json(c.error).dump()));
    const auto state = peer();
    // Connected and authorized first: the security step was taken on the link.
    EXPECT_FALSE(state["auth"]["events"].empty());
    EXPECT_EQ(state["ota"]["begins"].size(), c.begun ? 1u : 0u);
    EXPECT_EQ(state["ota"]["aborts"], c.begun ? 1 : 0);
    expect_everything_given_back();
  }
  EXPECT_EQ(shell.window_events("kyz-ota-complete").size(), 0u);
  // Both cases asked the user first, so the header is checked only after the confirmation.
  EXPECT_EQ(shell.dialogs().size(), 2u);
}

TEST_F(ControllerOta, FileAndSerialChecksComeBeforeTheDialogAndTheRadio) {
  start_controller();
  const auto path = write_firmware(gbl_image(200));
  // An image without a signature next to it, for the case that relies on the default signature
  // path.
  const auto lone = write_file("lone.gbl", gbl_image(200));
  const auto folder = tmp.path().string();
  struct Case {
    const char* what;
    json extra;
    std::string error;
  };
  // The sensor's serial comes with a matching device id, so only the kind of device can be at
  // fault. 0x1F1A0B2D4 has the right serial in its low 32 bits, so cutting it to 32 bits instead
  // of checking the range would let it through.
  const std::vector<Case> cases = {
      {"no image", {{"gblPath", folder + "/none.gbl"}}, "GBL file not found: " + folder + "/none.gbl"},
      {"a folder for the image", {{"gblPath", folder}}, "GBL file not found: " + folder},
      {"no signature beside it", {{"gblPath", lone}},
       "Detached signature not found: " + lone + ".sig (expected next to the GBL)"},
      {"no signature where asked", {{"gblPath", path}, {"sigPath", folder + "/x.sig"}},
       "Detached signature not found: " + folder + "/x.sig (expected next to the GBL)"},
      {"a sensor's serial", {{"gblPath", path}, {"serialNumber", 0xA1000001u}, {"deviceId", "VELLMOR-KYZ-0001"}},
       "Selected Bluetooth device is not a Controller"},
      {"a serial past 32 bits", {{"gblPath", path}, {"serialNumber", 0x1F1A0B2D4LL}}, "Controller serial number is invalid"},
      {"a device id of another controller", {{"gblPath", path}, {"deviceId", "VELLMOR-KYZ-0001"}},
       "Controller identity is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = call("ble_kyz_ota", args(c.extra));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  // The shell and the bus are checked after all cases: not one of them asked the user, connected
  // or sent an event.
  EXPECT_EQ(shell.dialogs().size(), 0u);
  EXPECT_EQ(fake->count_calls("Connect"), 0u);
  EXPECT_EQ(shell.window_events().size(), 0u);
}

TEST_F(ControllerOta, DecliningTheDialogNeverTouchesTheRadio) {
  start_controller();
  const auto path = write_firmware(gbl_image(2048));
  // Answers the confirmation with no; the files are valid, so the update gets as far as the
  // dialog.
  shell.answer_dialog = [](const DialogRequest&) { return DialogAnswer(false); };
  auto answer = call("ble_kyz_ota", args({{"gblPath", path}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "operation cancelled in the native confirmation dialog");
  // Not even the scan starts, so declining leaves other Bluetooth work undisturbed.
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
  EXPECT_EQ(shell.window_events().size(), 0u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

TEST_F(ControllerOta, AnAbsentControllerIsAnsweredWithTheHintAndNoEvent) {
  // Bluetooth is available but lists no devices, so the scan runs and finds nothing.
  start_bluez({{"devices", json::array()}});
  const auto path = write_firmware(gbl_image(2048));
  auto answer = call("ble_kyz_ota", args({{"gblPath", path}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Controller not found: BLE device not found: serial F1A0B2D4. Open pairing if needed (linkopen) and free "
            "BLE from Sidewalk (radio lorawan) on bench units");
  // No failure event either: the update never reached a connection, and the caller has only the
  // answer to go by.
  EXPECT_EQ(shell.window_events().size(), 0u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

TEST(OtaProgressEvents, FirstAtFivePercentThenFivePointsApartAndAlwaysTheEnd) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
    std::vector<int> percents;
  };
  // Percentages round down. In the second case 120 of 2000 is 6, then 200 and 219 both give 10,
  // only 4 points on, and 220 gives 11. Sent equal to total always reports, so 100 follows 99 and
  // is repeated when the call is, and 0 of 0 reports 0 without dividing by zero.
  const std::vector<Case> cases = {
      {"a twentieth and a tenth", {{0, 2000}, {100, 2000}, {200, 2000}}, {5, 10}},
      {"under five points apart", {{120, 2000}, {200, 2000}, {219, 2000}, {220, 2000}}, {6, 11}},
      {"the end after a near end", {{1990, 2000}, {2000, 2000}, {2000, 2000}}, {99, 100, 100}},
      {"an empty image", {{0, 0}}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new shell and a new reporter for each case, because the reporter remembers the last
    // percentage it sent.
    desktop_testing::RecordingShell shell;
    OtaProgressEvents events(shell, controller_serial);
    for (const auto& [sent, total] : c.calls) events(sent, total);
    std::vector<int> percents;
    for (const auto& e : shell.window_events("kyz-ota-progress")) {
      const auto payload = json::parse(e.payload);
      EXPECT_EQ(payload["transport"], "ble");
      EXPECT_EQ(payload["serialNumber"], controller_serial);
      percents.push_back(payload["percent"]);
    }
    EXPECT_EQ(percents, c.percents);
  }
}

}  // namespace controller_ota_test
