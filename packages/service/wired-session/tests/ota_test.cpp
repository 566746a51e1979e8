/*
 * These tests drive run_wired_ota against a simulated controller and check both ends of the
 * update. An update opens its own session, sends BEGIN on op 0x20, the image in chunks on op 0x21,
 * then END on op 0x20; if the END acknowledgement is lost, probes on op 1 decide whether the
 * device restarted. Faults are queued on the simulator before the run, and results are read from
 * the frames it received, the file it staged, the progress callbacks and the error text. Tests
 * that loop over cases with a new controller must send it the image path again.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vellmor/protocol/wired_ota.hpp"
#include "vellmor/wired_session/ota.hpp"
#include "wired_test_support.hpp"

namespace ota_test {

using namespace vellmor;
using namespace vellmor::wired_session;
using namespace vellmor::wired_session::testing;
using nlohmann::json;

// The fixed seed makes the bytes repeatable, as std::mt19937's output is set by the standard. The
// first four bytes are then overwritten with the tag the updater checks for; a size below four
// gets only part of it, which is how the 3-byte image fails.
std::vector<std::uint8_t> gbl_image(std::size_t size, unsigned seed = 7) {
  std::vector<std::uint8_t> out(size);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  const std::uint8_t tag[] = {0xEB, 0x17, 0xA6, 0x03};
  for (std::size_t i = 0; i < 4 && i < size; ++i) out[i] = tag[i];
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Lowest byte first: 1000 is 0x3E8 and becomes "e8030000".
std::string le32(std::uint32_t v) { return fmt::format("{:02x}{:02x}{:02x}{:02x}", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24); }

const std::string timed_out_text = "invalid packet: USB-RS485 session invalid: reply ended before its frame delimiter: timed out";

class WiredOta : public WiredFixture {
 protected:
  // A fatal failure in the base SetUp returns only from that function, so it is checked before sim
  // is used. The process id and fixture address keep the staged file's path apart from that of
  // other tests running at the same time.
  void SetUp() override {
    WiredFixture::SetUp();
    if (HasFatalFailure()) return;
    // The bytes run from 0xA0 to 0xDF without repeats, so a shifted or reordered signature would
    // show.
    for (std::size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<std::uint8_t>(0xA0 + i);
    image_path = fmt::format("/tmp/vellmor-ota-{}-{}.bin", ::getpid(), reinterpret_cast<std::uintptr_t>(this));
    sim->set({{"ota_image_path", image_path}});
  }
  void TearDown() override { std::remove(image_path.c_str()); }

  // sig_length cuts the view of the fixture's 64 bytes and must not exceed them. Clearing progress
  // first means that the list describes just the latest run.
  Result<void> run(const std::vector<std::uint8_t>& image, std::uint32_t chunk = 512, std::size_t sig_length = 64,
                   std::uint32_t image_id = 1) {
    progress.clear();
    WiredOtaImage in{image, std::span(signature.data(), sig_length), image_id, chunk};
    return run_wired_ota(slot, target(), in, settings, timings,
                         [this](std::uint32_t sent, std::uint32_t total) { progress.emplace_back(sent, total); });
  }
  // A missing file gives an empty vector, which differs from the images compared with it.
  std::vector<std::uint8_t> staged_file() const {
    std::ifstream in(image_path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Null until a BEGIN has been accepted, so callers test for that before reading fields.
  json ota() { return sim->command({{"cmd", "ota"}})["ota"]; }
  // Lists frames, not requests: a frame repeated on the wire appears again with the same id.
  std::vector<json> frames_of(int op) {
    std::vector<json> out;
    for (auto& f : sim->frames())
      if (f["op"] == op) out.push_back(f);
    return out;
  }

  SessionSlot slot;
  // The expected texts and counts below rely on these values: four attempts per chunk, a restart
  // window of 3 s and three silent probes. Change them together.
  WiredOtaTimings timings{300ms, 200ms, 300ms, 4, 20ms, 150ms, 3000ms, 50ms, 3};
  std::array<std::uint8_t, 64> signature{};
  std::string image_path;
  // Pairs of bytes acknowledged so far and total image size, in callback order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
};

TEST_F(WiredOta, AFullBankArrivesByteForByte) {
  const auto image = gbl_image(protocol::kWiredOtaMaxImageSize);
  // The four bytes of the id differ, so a wrong byte order could not pass unnoticed.
  auto done = run(image, 512, 64, 0x01020304);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(staged_file() == image);
  const auto held = ota();
  EXPECT_EQ(held["image_id"], 0x01020304);
  EXPECT_EQ(held["size"], image.size());
  EXPECT_EQ(held["crc32"], protocol::make_wired_ota_end(image, signature).image_crc32);
  EXPECT_EQ(held["signature"], hex(signature));
  EXPECT_TRUE(held["staged"].get<bool>());
  // 1572864 bytes in chunks of 512 make 3072 callbacks, the first at 512 and the last at the full
  // size.
  ASSERT_EQ(progress.size(), 3072u);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    ASSERT_EQ(progress[i].first, (i + 1) * 512) << i;
    ASSERT_EQ(progress[i].second, image.size());
  }
}

TEST_F(WiredOta, RequestsFollowTheImageAndChunkSizes) {
  struct Case {
    std::size_t size;
    std::uint32_t chunk;
    std::vector<std::pair<int, int>> chunks;  // offset, length
  };
  // The rows cover a short last chunk (1000 = 512 + 488), an exact multiple that must not add an
  // empty chunk, one-byte chunks, and an image that is nothing but the tag.
  const std::vector<Case> cases = {
      {1000, 512, {{0, 512}, {512, 488}}},
      {2040, 1020, {{0, 1020}, {1020, 1020}}},
      {5, 1, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}},
      {4, 512, {{0, 4}}},
  };
  for (const auto& c : cases) {
    // A new controller starts with no recorded frames, so the counts and the op order below belong
    // to this case alone.
    start_controller();
    sim->set({{"ota_image_path", image_path}});
    const auto image = gbl_image(c.size, static_cast<unsigned>(c.size));
    auto done = run(image, c.chunk, 64, 9);
    ASSERT_TRUE(done) << c.size << ": " << done.error().to_string();
    EXPECT_TRUE(staged_file() == image) << c.size;
    const auto data = frames_of(0x21);
    ASSERT_EQ(data.size(), c.chunks.size()) << c.size;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> acknowledged;
    for (std::size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(data[i]["payload"]["offset"], c.chunks[i].first) << c.size;
      EXPECT_EQ(data[i]["payload"]["length"], c.chunks[i].second) << c.size;
      // Progress is expected at the end of each chunk, so 1000 bytes give (512, 1000) and then
      // (1000, 1000).
      acknowledged.emplace_back(c.chunks[i].first + c.chunks[i].second, c.size);
    }
    EXPECT_EQ(progress, acknowledged) << c.size;
    const auto control = frames_of(0x20);
    ASSERT_EQ(control.size(), 2u);
    // BEGIN carries the image id and then the size, both little-endian; for the first row that is
    // 09000000 and e8030000.
    EXPECT_EQ(control[0]["payload"], "01fe" + le32(9) + le32(static_cast<std::uint32_t>(c.size)));
    // END carries the CRC of the whole image, then 0x40, which is 64, the length of the signature
    // after it.
    EXPECT_EQ(control[1]["payload"],
              "02" + le32(protocol::make_wired_ota_end(image, signature).image_crc32) + "40" + hex(signature));
    // The session opened by the update is the update's own: BEGIN follows the identity check.
    const auto ops = sim->ops();
    // Guards the begin() + 4 below, which would run past the end of a shorter list.
    ASSERT_GE(ops.size(), 4u);
    EXPECT_EQ(std::vector<int>(ops.begin(), ops.begin() + 4), (std::vector<int>{0, 4, 2, 0x20}));
  }
}

TEST_F(WiredOta, ImageAndArgumentChecksComeAfterConnectingAndBeforeBegin) {
  struct Case {
    std::vector<std::uint8_t> image;
    std::uint32_t chunk;
    std::size_t sig_length;
    std::string expected;
  };
  auto bad_magic = gbl_image(100);
  // Only the last tag byte is wrong, so a check of the first three would let this image through.
  bad_magic[3] = 0x04;
  // Each row breaks one rule, at its edge where there is one: 1572865 is one byte over the bank,
  // 63 is one short of a signature, and 0 and 1021 lie just outside the chunk range.
  const std::vector<Case> cases = {
      {gbl_image(3), 512, 64, "configuration error: image is not a GBL (bad magic)"},
      {bad_magic, 512, 64, "configuration error: image is not a GBL (bad magic)"},
      {gbl_image(1'572'865), 512, 64, "configuration error: image 1572865 bytes exceeds the 1572864 byte OTA bank"},
      {gbl_image(100), 512, 63, "configuration error: detached signature must be 64 bytes (got 63)"},
      {gbl_image(100), 0, 64, "configuration error: USB-RS485 OTA chunk size must be 1..=1020 (got 0)"},
      {gbl_image(100), 1021, 64, "configuration error: USB-RS485 OTA chunk size must be 1..=1020 (got 1021)"},
  };
  for (const auto& c : cases) {
    auto done = run(c.image, c.chunk, c.sig_length);
    ASSERT_FALSE(done) << c.expected;
    EXPECT_EQ(done.error().to_string(), c.expected);
  }
  // The controller is not restarted in this loop, so the count covers the whole table: one op 0
  // per run shows that every run connected before its arguments were refused.
  EXPECT_EQ(frames_of(0).size(), cases.size());
  EXPECT_TRUE(frames_of(0x20).empty());
  EXPECT_TRUE(frames_of(0x21).empty());
  EXPECT_TRUE(ota().is_null());
}

// A chunk is sent again when its answer is missing or says busy. A decoded refusal, a wrong byte
// count or an unreadable answer ends the update at once, and END must then not be sent.
TEST_F(WiredOta, ChunkRetriesAndTheAnswersThatEndTheUpdate) {
  struct Case {
    const char* name;
    std::vector<json> actions;
    std::string expected;  // empty: the update succeeds
    std::size_t data_requests;
  };
  // Builds a data acknowledgement: data_answer(4, 512) is "100400020000". Status 4 inside this
  // payload reads as ErrOffset, whereas status 4 in the "status" action is the frame's own code
  // and means busy.
  auto data_answer = [](int status, std::uint32_t count) { return fmt::format("10{:02x}{}", status, le32(count)); };
  auto next = [](const char* action, int op) { return json{{"action", action}, {"op", op}}; };
  auto with_payload = [](const std::string& payload, int op) {
    return json{{"action", "payload"}, {"op", op}, {"payload_hex", payload}};
  };
  // The 1000-byte image needs two data requests when nothing goes wrong. Three silent ones add
  // three, giving 5, and a single lost or busy answer gives 3. An offset refusal on the first
  // attempt is fatal even with the count 512; on a retry the count 0 is fatal too, because it does
  // not match the chunk's end at 512. Busy is retried for data but not for BEGIN.
  const std::vector<Case> cases = {
      {"silent three times", {next("deaf", 0x21), next("deaf", 0x21), next("deaf", 0x21)}, "", 5},
      {"silent four times",
       {next("deaf", 0x21), next("deaf", 0x21), next("deaf", 0x21), next("deaf", 0x21)},
       "invalid packet: OTA data chunk @0 failed after 4 attempts. The device stopped answering mid-transfer; if it "
       "is on a shared RS-485 bus check for a competing master. (" + timed_out_text + ")",
       4},
      {"reply lost after storing", {next("swallow", 0x21)}, "", 3},
      {"busy after storing", {json{{"action", "status"}, {"op", 0x21}, {"status", 4}}}, "", 3},
      {"retry answered with another count",
       {next("swallow", 0x21), with_payload(data_answer(4, 0), 0x21)},
       "invalid packet: OTA data chunk @0 rejected: Data { status: ErrOffset, bytes_received: 0 }", 2},
      {"offset refusal without a retry", {with_payload(data_answer(4, 512), 0x21)},
       "invalid packet: OTA data chunk @0 rejected: Data { status: ErrOffset, bytes_received: 512 }", 1},
      {"flash failure", {with_payload(data_answer(8, 0), 0x21)},
       "invalid packet: OTA data chunk @0 rejected: Data { status: ErrFlash, bytes_received: 0 }", 1},
      {"count ahead", {with_payload(data_answer(0, 1024), 0x21)},
       "invalid packet: OTA flow out of sync: device has 1024, sender has 512", 1},
      {"control answer to data", {with_payload("0100", 0x21)},
       "invalid packet: OTA data chunk @0 rejected: Control { operation: 1, status: Ok }", 1},
      {"undecodable data answer", {with_payload("10", 0x21)}, "invalid packet: OTA data ack @0: ", 1},
      {"bank refused", {with_payload("0103", 0x20)},
       "invalid packet: OTA BEGIN rejected: Control { operation: 1, status: ErrBank }", 0},
      {"BEGIN answered for END", {with_payload("0200", 0x20)},
       "invalid packet: OTA BEGIN rejected: Control { operation: 2, status: Ok }", 0},
      {"undecodable BEGIN answer", {with_payload("ff00", 0x20)}, "invalid packet: OTA BEGIN ack: ", 0},
      {"busy BEGIN", {json{{"action", "status"}, {"op", 0x20}, {"status", 4}}},
       "invalid packet: the controller is busy with another wired request", 0},
  };
  const auto image = gbl_image(1000);
  for (const auto& c : cases) {
    start_controller();
    sim->set({{"ota_image_path", image_path}});
    for (const auto& a : c.actions) sim->next(a);
    auto done = run(image);
    if (c.expected.empty()) {
      ASSERT_TRUE(done) << c.name << ": " << done.error().to_string();
      EXPECT_TRUE(staged_file() == image) << c.name;
      EXPECT_EQ(progress.back(), std::make_pair(1000u, 1000u)) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      // Only the beginning is compared, because the rows for undecodable answers leave out the
      // decoder's own text after the colon.
      EXPECT_EQ(done.error().to_string().substr(0, c.expected.size()), c.expected) << c.name;
      EXPECT_FALSE(ota().is_null() ? false : ota()["staged"].get<bool>()) << c.name;
      // BEGIN and END share op 0x20, so a second frame there would mean that END went out.
      EXPECT_TRUE(frames_of(0x20).size() <= 1) << c.name << ": END was sent";
    }
    // Chunk attempts are separate requests; the frame-level repeat of one is not counted.
    std::set<int> ids;
    for (const auto& f : frames_of(0x21)) ids.insert(f["id"].get<int>());
    EXPECT_EQ(ids.size(), c.data_requests) << c.name;
    // Without this, a file staged by one case could satisfy the next one's comparison.
    std::remove(image_path.c_str());
  }
}

// An END answer that arrives is final even when it is a refusal, so no op 1 probe may follow;
// probing is for a lost answer only.
TEST_F(WiredOta, AnEndRefusedByTheControllerIsTheFailure) {
  sim->set({{"ota_end_status", 9}});
  auto done = run(gbl_image(700));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "invalid packet: OTA END rejected: Control { operation: 2, status: ErrSignature }");
  EXPECT_TRUE(frames_of(1).empty());
}

TEST_F(WiredOta, ALostEndAcknowledgementIsDecidedByTheRestartCheck) {
  const std::string never_restarted =
      "invalid packet: OTA END failed and the device never restarted, so nothing was staged. If this is the first "
      "exchange of the session the link key is the usual cause — bind it with `usbkey <32-hex>` on the Kyz CLI. (" +
      timed_out_text + ")";
  const std::string neither =
      "invalid packet: OTA END ack lost and the device neither restarted cleanly nor kept answering within 3s. Check "
      "the running version before re-flashing rather than assuming this failed. (" + timed_out_text + ")";
  struct Case {
    const char* name;
    std::string after_end;
    int deaf_probes;
    bool vanish;
    std::string expected;
    bool quick;  // decided before the window closes
  };
  // Three silent probes count as a restart and therefore as success, whether the device really
  // rebooted or merely kept quiet. Two silent probes followed by answers do not, so that run goes
  // on until the window closes and then reports that nothing was staged. A dropped adapter proves
  // neither outcome, so it ends early with the text that asks for a version check.
  const std::vector<Case> cases = {
      {"reboots", "reboot", 0, false, "", true},
      {"silent for three probes", "answer", 3, false, "", true},
      {"silent for two probes, then answers", "answer", 2, false, never_restarted, false},
      {"keeps answering", "answer", 0, false, never_restarted, false},
      {"adapter vanishes", "answer", 0, true, neither, true},
  };
  const auto image = gbl_image(1500);
  for (const auto& c : cases) {
    start_controller();
    sim->set({{"ota_image_path", image_path}, {"ota_end_ack", "lost"}, {"ota_after_end", c.after_end}});
    // One queued "deaf" silences one probe; later probes are answered normally.
    for (int i = 0; i < c.deaf_probes; ++i) sim->next({{"action", "deaf"}, {"op", 1}});
    if (c.vanish) sim->next({{"action", "drop"}, {"op", 1}});
    // The measured time includes connecting and sending the image, so a quick case must fit all of
    // that within the restart window.
    const auto started = std::chrono::steady_clock::now();
    auto done = run(image);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.expected.empty()) {
      ASSERT_TRUE(done) << c.name << ": " << done.error().to_string();
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error().to_string(), c.expected) << c.name;
    }
    if (c.quick) {
      EXPECT_LT(took, timings.restart_window) << c.name;
    } else {
      EXPECT_GE(took, timings.restart_window) << c.name;
    }
    // The probe count is left open when the adapter disappears. Otherwise success stops at exactly
    // the third silent probe, and a device that answers is probed more often than that. Counting
    // ids keeps repeated frames out.
    if (!c.vanish) {
      std::set<int> probes;
      for (const auto& f : frames_of(1)) probes.insert(f["id"].get<int>());
      if (c.expected.empty()) EXPECT_EQ(probes.size(), 3u) << c.name;
      if (!c.expected.empty()) EXPECT_GT(probes.size(), 3u) << c.name;
    }
  }
}

}  // namespace ota_test
