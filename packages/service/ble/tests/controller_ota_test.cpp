/*
 * Runs the controller firmware update against a fake BlueZ peer and checks both ends: the frames,
 * acknowledgements and mode the peer recorded, and the result, progress and log on the sending
 * side. A test that runs an update calls connect(), may set a fault through peer(), then calls
 * deliver() and reads the peer's state afterwards. connect() has to come first, because it starts
 * the fake and fills the handle that deliver() uses. Tests that loop over cases reset the fake and
 * clear the scanner adapter before the next connect().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ble_test_support.hpp"
#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/controller_ota.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/ble/transfer_link.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/proto/crc32.hpp"

namespace vellmor::ble::controller_ota_test {

using namespace testing;

constexpr const char* controller_address = "F1:00:00:00:0A:7E";
constexpr std::uint32_t controller_serial = 0xF1000A7E;

// A GBL header and then a pattern that differs from one chunk to the next.
Bytes gbl_image(std::size_t size) {
  Bytes out(size);
  // The i / 96 term keeps chunks a whole window apart different. i * 31 repeats every 256 bytes
  // and 768 is 3 * 256, so without the term chunks 1 and 9 would be equal and data placed one
  // window off could go unnoticed.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + i / 96) ^ 0x5A);
  const std::uint8_t magic[] = {0xEB, 0x17, 0xA6, 0x03};
  // The min keeps the copy inside an image shorter than the magic.
  std::copy_n(magic, std::min<std::size_t>(4, size), out.begin());
  return out;
}

// Counts up from 0xC0, so the default 64 bytes end at 0xFF without wrapping and a byte out of
// place shows. Another size gives a signature of the wrong length, such as 63.
Bytes signature_bytes(std::size_t size = 64) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(0xC0 + i);
  return out;
}

using Progress = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

class ControllerOtaTest : public FakeBluezTest {
 protected:
  // Runs even when a failed ASSERT ended the test body before its own cleanup, and before the base
  // class is torn down.
  ~ControllerOtaTest() override { clear_scanner_adapter(); }

  // The controller connected and authorized through its pairing window, which also bonds it, so
  // that a reconnection's security step is accepted.
  void connect(json setup = json::object(), json device = json::object()) {
    // The serial is overwritten in any case, while pairing_window is filled in only when the
    // caller left it out.
    setup["serial"] = controller_serial;
    if (!setup.contains("pairing_window")) setup["pairing_window"] = true;
    device["address"] = controller_address;
    device["controller"] = setup;
    start({{"devices", {device}}});
    auto adapter = io.run(scanner_adapter(fast_timings()));
    // A failed ASSERT leaves connect() but not the calling test, so its message is the first to
    // read when later checks fail too.
    ASSERT_TRUE(adapter) << adapter.error().to_string();
    ASSERT_TRUE(io.run(run_scan_window(100ms, *adapter)));
    auto handle = io.run(peripheral_by_id(*adapter, controller_address));
    ASSERT_TRUE(handle) << handle.error().to_string();
    peripheral = *handle;
    ASSERT_TRUE(io.run(connect_peripheral(peripheral, 3)));
    // Reconnections repeat this same one-byte write, so a count of these writes starts at one.
    ASSERT_TRUE(io.run(write_security_control(peripheral, Bytes(1, 0x53))));
  }

  static KyzOtaRequest request_for(Bytes image, Bytes signature = signature_bytes()) {
    KyzOtaRequest r;
    r.serial = controller_serial;
    r.image = std::move(image);
    r.signature = std::move(signature);
    r.image_id = 7;
    r.timings = quick_ota_timings();
    r.adapter_timings = fast_timings();
    return r;
  }

  // Clears progress first, so that the calls belong to this update alone, and disconnects on
  // success and failure alike. The returned result is the update's, taken before the
  // disconnection.
  expected<void, BleError> deliver(const KyzOtaRequest& request) {
    progress.clear();
    auto result = io.run(run_ble_ota(peripheral, request, [this](std::uint32_t sent, std::uint32_t total) {
      progress.emplace_back(sent, total);
    }));
    io.run(disconnect_peripheral(peripheral));
    return result;
  }

  // Without an argument this only reads the peer's state; with one it also applies the command,
  // which is how faults and changed settings get in. A state kept in a variable does not follow
  // later changes.
  json peer(json command = json::object()) { return peripheral_state(*fake, controller_address, std::move(command)); }
  // The offsets of the DATA frames the controller took, in order.
  std::vector<std::uint32_t> data_offsets() {
    std::vector<std::uint32_t> out;
    // value() returns a copy, so the loop can range over it although the peer() temporary is gone
    // by then. A missing list gives no iterations.
    for (const auto& frame : peer()["frames"].value("ota_data", json::array())) {
      const auto text = frame.get<std::string>();
      std::uint32_t offset = 0;
      // The frame's first four bytes are the offset, lowest byte first, so the digits are read
      // from byte 3 down to byte 0: "c0000000" gives 192. A chunk lost by a fault is listed too.
      for (int i = 3; i >= 0; --i) offset = (offset << 8) | std::stoul(text.substr(2 * i, 2), nullptr, 16);
      out.push_back(offset);
    }
    return out;
  }
  // Hex text of the control frames in order, empty when there was none, which is how a test shows
  // that not even BEGIN was sent.
  std::vector<std::string> control_frames() {
    std::vector<std::string> out;
    for (const auto& frame : peer()["frames"].value("ota_control", json::array())) out.push_back(frame);
    return out;
  }

  PeripheralHandle peripheral;
  Progress progress;
};

TEST_F(ControllerOtaTest, ImageArrivesWholeThroughDroppedLinks) {
  struct Case {
    const char* what;
    std::vector<int> drops;
    bool acknowledged;
  };
  const std::vector<Case> cases = {
      {"two drops mid-window, DATA with response", {5, 20}, true},
      {"a drop on a window's last frame", {16}, true},
      {"no drop, DATA without response", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::LogCapture capture;
    connect({}, json::object());
    peer({{"fault", {{"drop_after_chunks", c.drops}}}});
    auto request = request_for(gbl_image(3000));
    request.options.acknowledged_data = c.acknowledged;
    auto result = deliver(request);
    ASSERT_TRUE(result) << result.error().to_string();

    const auto state = peer();
    const auto& ota = state["ota"];
    EXPECT_EQ(ota["mode"], "staged");
    EXPECT_EQ(ota["image"], hex(request.image));
    EXPECT_EQ(ota["crc32"], proto::crc32_ieee(request.image));
    EXPECT_EQ(ota["staged"]["crc32"], proto::crc32_ieee(request.image));
    // One BEGIN across all reconnections: a resume goes on with the update already begun instead
    // of starting another.
    EXPECT_EQ(ota["begins"], json::parse(R"([{"bank":254,"image_id":7,"size":3000}])"));
    EXPECT_EQ(ota["aborts"], 0);
    // The drops, and the disconnection at the end.
    EXPECT_EQ(state["links_dropped"], c.drops.size() + 1);
    EXPECT_EQ(capture.events("OTA link dropped — reconnecting to resume").size(), c.drops.size());
    // One security step per reconnection beside the test's own.
    EXPECT_EQ(fake->count_calls("WriteValue " + std::string(controller_address) + " " + security::control.to_string() +
                                " 53"),
              1 + c.drops.size());
    // Every DATA frame with the write type asked for, the first one exactly once.
    const auto data_prefix = "WriteValue " + std::string(controller_address) + " " + controller::ota_data.to_string();
    // A recorded call ends in its write type, so the suffix tells a write with response (request)
    // from one without (command).
    const std::string kind = c.acknowledged ? " request" : " command";
    std::size_t data_writes = 0;
    for (const auto& call : fake->calls()) {
      if (call.rfind(data_prefix, 0) != 0) continue;
      ++data_writes;
      EXPECT_EQ(call.substr(call.size() - kind.size()), kind) << call;
    }
    // 31 full chunks cover 2976 bytes and one more carries the last 24. Chunks sent again after a
    // drop may add to the 32.
    EXPECT_GE(data_writes, 32u);
    // Offset 0 sent once shows that a resume does not start over, even after a drop at chunk 5,
    // before the first window was full.
    EXPECT_EQ(fake->count_calls(data_prefix + " 00000000"), 1u);
    // Progress only grows, never past the size, and ends with the whole image.
    ASSERT_FALSE(progress.empty());
    // is_sorted lets equal neighbours pass, and it has to: the closing report can repeat the last
    // window's.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), (std::pair<std::uint32_t, std::uint32_t>{3000, 3000}));
    for (const auto& p : progress) EXPECT_EQ(p.second, 3000u);
    fake.reset();
    clear_scanner_adapter();
  }
}

// 100 bytes stay below one window of eight chunks: two frames, no acknowledgement and one report
// at the end. 768 bytes fill exactly one window, so its acknowledgement reports 768 and the end
// reports it again.
TEST_F(ControllerOtaTest, FramesWindowsAndEndFollowTheImageSize) {
  struct Case {
    std::size_t size;
    std::vector<std::uint32_t> offsets;
    std::size_t acks;
    Progress progress;
  };
  std::vector<std::uint32_t> eight;
  for (std::uint32_t i = 0; i < 8; ++i) eight.push_back(i * 96);
  const std::vector<Case> cases = {
      {100, {0, 96}, 0, {{100, 100}}},
      {768, eight, 1, {{768, 768}, {768, 768}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    connect();
    const auto image = gbl_image(c.size);
    ASSERT_TRUE(deliver(request_for(image)));
    EXPECT_EQ(data_offsets(), c.offsets);
    EXPECT_EQ(peer()["ota"]["acks"].size(), c.acks);
    EXPECT_EQ(progress, c.progress);
    const auto frames = control_frames();
    ASSERT_EQ(frames.size(), 2u);
    // BEGIN is 01, the bank fe, then the image id and the size as four bytes each, lowest first:
    // 100 becomes 64000000 and 768 becomes 00030000. The upper two size bytes are fixed at zero,
    // which holds below 65536.
    EXPECT_EQ(frames[0], fmt::format("01fe07000000{:02x}{:02x}0000", c.size & 0xFF, c.size >> 8));
    const auto crc = proto::crc32_ieee(image);
    // The closing frame is 02, the checksum lowest byte first, the signature length 0x40 = 64,
    // then the signature.
    EXPECT_EQ(frames[1], fmt::format("02{:02x}{:02x}{:02x}{:02x}40", crc & 0xFF, (crc >> 8) & 0xFF, (crc >> 16) & 0xFF,
                                     crc >> 24) +
                             hex(signature_bytes()));
    // The last frame carries the image's tail, 4 bytes for the 100-byte image.
    const auto last = peer()["frames"]["ota_data"].back().get<std::string>();
    // Two hex digits per byte and four bytes of offset: 16 digits for the short tail, 200 for a
    // full chunk.
    EXPECT_EQ(last.size(), 2 * (4 + (c.size == 100 ? 4u : 96u)));
    fake.reset();
    clear_scanner_adapter();
  }
}

TEST_F(ControllerOtaTest, LostChunkIsSentAgainFromTheOffsetTheControllerAsksFor) {
  connect();
  // Chunk 3 (offset 192) never lands: the window's acknowledgement asks for 192 again.
  peer({{"fault", {{"lose_chunks", {3}}}}});
  const auto image = gbl_image(2000);
  ASSERT_TRUE(deliver(request_for(image)));
  const auto offsets = data_offsets();
  ASSERT_GE(offsets.size(), 9u);
  // The first window goes out whole, up to 7 * 96 = 672, before the sender learns of the gap. Only
  // then does it go back to 192.
  EXPECT_EQ(offsets[7], 672u);
  EXPECT_EQ(offsets[8], 192u);
  const auto state = peer();
  EXPECT_EQ(state["ota"]["acks"][0], json::parse(R"({"status":4,"value":192})"));
  EXPECT_EQ(state["ota"]["image"], hex(image));
  EXPECT_EQ(state["ota"]["mode"], "staged");
  // An offset request confirms nothing: the first progress is the next window's.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), (std::pair<std::uint32_t, std::uint32_t>{192 + 768, 2000}));
}

TEST_F(ControllerOtaTest, ChecksRefuseBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    Bytes image;
    Bytes signature;
    std::uint32_t chunk = 96;
    std::uint32_t window = 8;
    const char* error;
  };
  auto wrong = gbl_image(200);
  // Only the fourth byte is off, so a check of fewer than four bytes would let this image through.
  wrong[3] = 0x04;
  const std::vector<Case> cases = {
      {"wrong header", wrong, signature_bytes(), 96, 8, "BLE error: image is not a GBL (bad magic) — refusing to send"},
      {"three bytes", Bytes{0xEB, 0x17, 0xA6}, signature_bytes(), 96, 8,
       "BLE error: image is not a GBL (bad magic) — refusing to send"},
      {"one byte past the bank", gbl_image(1'572'865), signature_bytes(), 96, 8,
       "BLE error: image 1572865 bytes exceeds the 1572864 byte OTA bank"},
      {"short signature", gbl_image(200), signature_bytes(63), 96, 8,
       "BLE error: detached signature must be 64 bytes (got 63)"},
      {"chunk of 0", gbl_image(200), signature_bytes(), 0, 8, "BLE error: invalid OTA options"},
      {"window of 0", gbl_image(200), signature_bytes(), 96, 0, "BLE error: invalid OTA options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The options are filled by position, so the order of the members matters. Each case breaks a
    // single input, which ties the error text to one check.
    auto checked = check_kyz_ota_image(c.image, c.signature, KyzBleOtaOptions{{}, c.chunk, c.window, true, 254});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(), c.error);
  }
  // The whole bank is accepted.
  EXPECT_TRUE(check_kyz_ota_image(gbl_image(1'572'864), signature_bytes(), {}));

  connect();
  auto result = deliver(request_for(wrong));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "BLE error: image is not a GBL (bad magic) — refusing to send");
  // The security write made by connect() goes to another characteristic and does not count here.
  EXPECT_EQ(fake->count_calls("WriteValue " + std::string(controller_address) + " " + controller::ota_control.to_string()),
            0u);
  EXPECT_EQ(fake->count_calls("StartNotify"), 0u);
}

// Both characteristics are looked up before BEGIN: with ota_data missing the control one is there,
// yet it gets no frame. Nothing was begun, so there is nothing to abort.
TEST_F(ControllerOtaTest, MissingCharacteristicsEndTheUpdateWithoutAbort) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"ota_control", "BLE error: Controller OTA control characteristic not found — firmware without the OTA GATT?"},
      {"ota_data", "BLE error: Controller OTA data characteristic not found"},
  };
  for (const auto& [missing, error] : cases) {
    SCOPED_TRACE(missing);
    connect({{"missing", {missing}}});
    auto result = deliver(request_for(gbl_image(500)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), error);
    EXPECT_EQ(control_frames(), std::vector<std::string>{});
    fake.reset();
    clear_scanner_adapter();
  }
}

// Once BEGIN has been written, each of these failures ends in a single ABORT (03), even when BEGIN
// itself was refused. The caller still gets the error that stopped the update.
TEST_F(ControllerOtaTest, RefusalsAfterBeginAreAnsweredWithAbort) {
  struct Case {
    const char* what;
    json setup;
    json faults;
    const char* error;
  };
  // In the bad signature case the peer is set up with 64 bytes of 0xEE while the request carries
  // C0 to FF, so all data goes through and the refusal comes at op 0x02.
  const std::vector<Case> cases = {
      {"BEGIN refused", {{"ota_begin_status", 2}}, json::object(), "BLE error: device rejected OTA op 0x01: ERR_SIZE (2)"},
      {"flash fault on the data", json::object(), {{"ota_ack_status", 8}},
       "BLE error: device rejected OTA data: ERR_FLASH (8)"},
      {"an unknown data status", json::object(), {{"ota_ack_status", 11}},
       "BLE error: device rejected OTA data: ERR_UNKNOWN (11)"},
      {"bad signature", {{"ota_signature", std::string(128, 'e')}}, json::object(),
       "BLE error: device rejected OTA op 0x02: ERR_SIGNATURE (9)"},
      // Flash that stops taking bytes at 500: the first window gets there, the next eight do not.
      {"no progress", json::object(), {{"stuck_at", 500}}, "BLE error: OTA made no progress at 500/3000 after 8 windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::LogCapture capture;
    connect(c.setup);
    peer({{"fault", c.faults}});
    auto result = deliver(request_for(gbl_image(3000)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    const auto frames = control_frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), "03");
    EXPECT_EQ(peer()["ota"]["aborts"], 1);
    EXPECT_NE(peer()["ota"]["mode"], "exclusive");
    EXPECT_EQ(capture.events("OTA aborted — asked device to exit exclusive mode").size(), 1u);
    // The subscription is ended on the failure path too.
    EXPECT_EQ(fake->count_calls("StopNotify"), 1u);
    fake.reset();
    clear_scanner_adapter();
  }
}

TEST_F(ControllerOtaTest, ReconnectionRefusedByTheSecurityStepEndsTheUpdate) {
  // connect() needs the open window, so the window is closed only afterwards. The drop then forces
  // a new security step, which a peer with neither window nor bond refuses.
  connect();
  // The pairing window closes and the bond is forgotten; the open link stays authorized.
  peer({{"set", {{"pairing_window", false}, {"bonded", false}}}, {"fault", {{"drop_after_chunks", {3}}}}});
  fixtures::LogCapture capture;
  auto result = deliver(request_for(gbl_image(3000)));
  ASSERT_FALSE(result);
  // The refused write is turned into the pairing kind, with the write's own text kept inside the
  // message.
  EXPECT_EQ(result.error().kind(), BleError::Kind::BlePairingFailed);
  EXPECT_EQ(result.error().to_string(),
            "BLE pairing failed: BLE error: write failed: org.bluez.Error.NotAuthorized: Operation Not Authorized. "
            "Open the controller's pairing window (button or `linkopen`) and try again");
  EXPECT_EQ(capture.events("OTA link dropped — reconnecting to resume").size(), 1u);
  // ABORT was tried on the refused link, which the controller turned away.
  EXPECT_EQ(peer()["ota"]["mode"], "exclusive");
}

}  // namespace vellmor::ble::controller_ota_test
