/*
 * Tests the push of a configuration body to a controller over Bluetooth, from the choice of
 * credentials and delivery form, through the checked frame plan, to the engine that writes the
 * frames and recovers from faults. The engine runs first on ScriptedLink, whose own clock lets
 * long timeouts cost no real time, and then against a fake BlueZ peer, where drops and pauses take
 * real time. The frames come from session_frames, and Records collects the progress that the
 * assertions read. Records gathers across the runs of one test, so a test that counts records
 * after several runs has to clear it in between.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "ble_test_support.hpp"
#include "vellmor/ble/controller_config_push.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/proto/crc32.hpp"
#include "vellmor/protocol/bulk_transfer.hpp"

namespace controller_config_push_test {

using namespace vellmor;
using namespace vellmor::ble;
using namespace vellmor::ble::testing;
using protocol::CommandEncoding;
using protocol::TransferAck;
namespace asio = boost::asio;

// --- sessions

// BEGIN, DATA frames of `chunk` bytes, COMMIT with the body's CRC-32.
std::vector<Bytes> session_frames(std::uint8_t id, std::uint32_t version, const Bytes& body, std::size_t chunk,
                                  std::uint8_t opcode = 0x20) {
  // The body must fit 16-bit offsets, and chunk must be above 0 or the loop would not advance. An
  // empty body gives just BEGIN and COMMIT. A body of 10 bytes with chunk 4 gives DATA frames for
  // 0..4, 4..8 and 8..10.
  std::vector<Bytes> frames;
  auto begin = protocol::encode_transfer_begin(id, opcode, version, body.size());
  frames.emplace_back(begin->begin(), begin->end());
  for (std::size_t offset = 0; offset < body.size(); offset += chunk) {
    const std::size_t n = std::min(chunk, body.size() - offset);
    // The encoder writes into a buffer that the caller provides, so the frame is sized beforehand
    // to the header plus this chunk; the last chunk may be shorter.
    Bytes frame(protocol::kTransferDataHeaderSize + n);
    auto written = protocol::encode_transfer_data(std::span(body).subspan(offset, n), static_cast<std::uint16_t>(offset),
                                                  id, frame);
    EXPECT_TRUE(written);
    frames.push_back(frame);
  }
  // The CRC is taken over the whole body, not over the frames, so the way the body is cut into
  // chunks does not change it.
  auto commit = protocol::encode_transfer_commit(id, body.size(), proto::crc32_ieee(body));
  frames.emplace_back(commit->begin(), commit->end());
  return frames;
}

// The step 37 is odd, so the values, taken modulo 256, repeat only after 256 bytes: 11, 48, 85 and
// so on. A chunk that lands at a wrong nearby offset therefore changes the body and shows up in a
// comparison.
Bytes pattern(std::size_t n) {
  Bytes body(n);
  for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return body;
}

// Takes valid sessions only; the test of refused sessions calls build_config_frame directly to
// read the error.
TransferPlan plan_of(std::vector<Bytes> frames) {
  auto plan = build_config_frame(std::move(frames));
  EXPECT_TRUE(plan) << plan.error().to_string();
  return std::move(*plan);
}

// Every record, in order, with the kinds easy to pick out.
struct Records {
  std::vector<TransferProgress> all;
  // The sink holds a pointer to this object, so Records has to outlive the run and stay where it
  // is. Assigning an empty value between runs is fine, since the address does not change.
  TransferProgressSink sink() {
    return [this](const TransferProgress& record) { all.push_back(record); };
  }
  // Copies out the records of one kind in the order they came, so a test can index the recoveries
  // or passes of a run without the frame records between them.
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& r : all) {
      if (const auto* p = std::get_if<T>(&r)) out.push_back(*p);
    }
    return out;
  }
};

// --- what a command is encoded with

TEST(CommandCredentials, TokenOrTransferIdByEncoding) {
  // The draws the generator gives, in order; the forbidden ones are drawn again.
  const std::vector<std::uint32_t> words{0, 0xFFFFFFFE, 0xFFFFFFFF, 0x12345678};
  // The low bytes are 00, 00 and 9B, so two words are passed over and 0x9B becomes the transfer
  // id.
  const std::vector<std::uint32_t> id_words{0xABCDEF00, 0x00000100, 0x7F3C2A9B};
  // Plays back fixed words and then fails. The queue sits behind a shared_ptr so that copies of
  // the returned RandomWord draw from one sequence instead of each starting over.
  auto script = [](std::vector<std::uint32_t> values) {
    auto left = std::make_shared<std::deque<std::uint32_t>>(values.begin(), values.end());
    return RandomWord([left]() -> expected<std::uint32_t, crypto::CryptoError> {
      if (left->empty()) return make_unexpected(crypto::CryptoError::LibraryFailure);
      const auto v = left->front();
      left->pop_front();
      return v;
    });
  };
  for (auto encoding : {CommandEncoding::Output, CommandEncoding::ModeSet, CommandEncoding::SetTime,
                        CommandEncoding::Rs485RoleSet, CommandEncoding::LeakConfigSet}) {
    // The first three words are refused as tokens, so the fourth, 0x12345678, is the one used, and
    // the transfer id stays 0.
    EXPECT_EQ(draw_command_credentials(encoding, script(words)), (CommandCredentials{0x12345678, 0}))
        << static_cast<int>(encoding);
  }
  // Only the low byte counts, and it must not be 0.
  EXPECT_EQ(draw_command_credentials(CommandEncoding::Bulk, script(id_words)), (CommandCredentials{std::nullopt, 0x9B}));
  for (auto encoding : {CommandEncoding::ExtendedSmall, CommandEncoding::InputConfigSet, CommandEncoding::OutletRead,
                        CommandEncoding::NoWireEncoding}) {
    // An empty script fails on its first draw, so success shows that these encodings ask for no
    // random word at all.
    EXPECT_EQ(draw_command_credentials(encoding, script({})), CommandCredentials{}) << static_cast<int>(encoding);
  }
  // The one word is refused and the redraw meets the end of the script: the generator's failure is
  // reported, and the forbidden token is not used as a fallback.
  EXPECT_EQ(draw_command_credentials(CommandEncoding::Output, script({0})).error(),
            "cannot draw a command token: cryptographic library failure");

  // The system generator: two bulk draws and two tokens are valid, and tokens differ.
  auto a = draw_command_credentials(CommandEncoding::Output);
  auto b = draw_command_credentials(CommandEncoding::Output);
  ASSERT_TRUE(a && b && a->token && b->token);
  // Two equal tokens are possible in principle, but the chance is about one in four billion.
  EXPECT_NE(*a->token, *b->token);
  auto bulk = draw_command_credentials(CommandEncoding::Bulk);
  ASSERT_TRUE(bulk);
  EXPECT_NE(bulk->transfer_id, 0);
}

// Bulk is decided by the encoding alone, so even one bulk frame is a transfer. Otherwise one frame
// without a token goes as a single exchange, and a token or a second frame makes it a burst.
TEST(DeliveryFormChoice, BulkThenSingleThenBurst) {
  struct Case {
    CommandEncoding encoding;
    bool token;
    std::size_t frames;
    DeliveryForm form;
  };
  const std::vector<Case> cases{
      {CommandEncoding::Bulk, false, 3, DeliveryForm::BulkTransfer},
      {CommandEncoding::Bulk, false, 1, DeliveryForm::BulkTransfer},
      {CommandEncoding::ExtendedSmall, false, 1, DeliveryForm::SingleExchange},
      {CommandEncoding::Output, true, 1, DeliveryForm::Burst},
      {CommandEncoding::ScheduleSyncEntry, false, 2, DeliveryForm::Burst},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_delivery_form(c.encoding, c.token, c.frames), c.form) << static_cast<int>(c.encoding);
  }
}

// --- plans

TEST(ConfigTransferPlan, RolesOffsetsAndOverlaps) {
  auto frames = session_frames(0x21, 7, pattern(10), 4);
  // An extra DATA frame that overlaps the first two is fine.
  Bytes overlap(protocol::kTransferDataHeaderSize + 4);
  const Bytes body = pattern(10);
  ASSERT_TRUE(protocol::encode_transfer_data(std::span(body).subspan(2, 4), 2, 0x21, overlap));
  // Index 2 puts bytes 2..6 between DATA 0..4 and DATA 4..8. The chunk lengths then add up to 14
  // for a body of 10, so coverage has to be judged by the bytes reached, not by that sum.
  frames.insert(frames.begin() + 2, overlap);
  auto plan = plan_of(frames);
  EXPECT_EQ(plan.total_len, 10);
  EXPECT_EQ(plan.transfer_id, 0x21);
  EXPECT_EQ(plan.version, 7u);
  std::vector<std::tuple<FrameRole, int, int>> layout;
  for (const auto& f : plan.frames) layout.emplace_back(f.role, f.offset, f.chunk_len);
  const std::vector<std::tuple<FrameRole, int, int>> expected{{FrameRole::Begin, 0, 0}, {FrameRole::Data, 0, 4},
                                                              {FrameRole::Data, 2, 4},  {FrameRole::Data, 4, 4},
                                                              {FrameRole::Data, 8, 2},  {FrameRole::Commit, 0, 0}};
  EXPECT_EQ(layout, expected);
  EXPECT_EQ(plan.frames[2].bytes, overlap);
}

TEST(ConfigTransferPlan, RefusalsNameTheFirstFault) {
  const auto good = session_frames(5, 1, pattern(8), 4);  // BEGIN, DATA 0..4, DATA 4..8, COMMIT
  // Swaps one frame in a copy of the good session, so a case differs from a valid plan in one
  // place and its message can be tied to that frame.
  auto with = [&](std::size_t index, Bytes frame) {
    auto frames = good;
    frames[index] = std::move(frame);
    return frames;
  };
  Bytes data_other_id = good[1];
  // Byte 1 of a frame is its transfer id; ScriptedLink::ids reads it from the same place.
  data_other_id[1] = 6;
  Bytes data_past_end(protocol::kTransferDataHeaderSize + 4);
  // The payload is the four body bytes behind the header of the first DATA frame. Placed at offset
  // 6 they would end at 10, in a body of 8.
  ASSERT_TRUE(protocol::encode_transfer_data(std::span(good[1]).subspan(4, 4), 6, 5, data_past_end));
  // The CRC of 0 plays no part in these two cases: the plan is refused for the id 9 in the one and
  // for the length 12 in the other.
  auto commit_other_id = *protocol::encode_transfer_commit(9, 8, 0);
  auto commit_other_len = *protocol::encode_transfer_commit(5, 12, 0);
  const std::vector<std::pair<std::vector<Bytes>, std::string>> cases{
      {{good.front()}, "a session needs at least a BEGIN and a COMMIT"},
      {with(0, good[1]), "first frame is not a BEGIN: InvalidFrameType { expected: 20, actual: 21 }"},
      {with(0, Bytes{0x14, 5, 0x20, 0, 0, 0, 0, 8}), "first frame is not a BEGIN: BadLength { expected: 9, actual: 8 }"},
      {with(0, Bytes{0x14, 5, 0x27, 1, 0, 0, 0, 8, 0}), "first frame is not a BEGIN: InvalidOpcode(39)"},
      {with(3, good[0]), "last frame is not a COMMIT: InvalidFrameType { expected: 22, actual: 20 }"},
      {with(3, Bytes(commit_other_id.begin(), commit_other_id.end())), "COMMIT carries transfer id 9 but BEGIN carries 5"},
      {with(3, Bytes(commit_other_len.begin(), commit_other_len.end())),
       "COMMIT total_len 12 disagrees with BEGIN total_len 8"},
      {with(2, Bytes{0x15, 5, 0}), "frame 2 is not a DATA frame: UnexpectedEnd { offset: 0, needed: 5, have: 3 }"},
      {with(1, good[0]), "frame 1 is not a DATA frame: InvalidFrameType { expected: 21, actual: 20 }"},
      {with(2, data_other_id), "frame 2 carries transfer id 6 but the session is 5"},
      {with(2, data_past_end), "frame 2 writes bytes 6..10, past total_len 8"},
      {{good[0], good[1], good[3]}, "DATA frames leave body byte 4 uncovered; COMMIT would be rejected"},
      {{good[0], good[3]}, "DATA frames leave body byte 0 uncovered; COMMIT would be rejected"},
  };
  for (const auto& [frames, sentence] : cases) {
    auto plan = build_config_frame(frames);
    ASSERT_FALSE(plan) << sentence;
    EXPECT_EQ(plan.error().kind(), BleError::Kind::InvalidPacket);
    // The prefix is the same for each refusal, so the cases list just the part that differs.
    EXPECT_EQ(plan.error().to_string(), "invalid packet: config transfer plan: " + sentence);
  }
}

// --- the engine's rules, on a scripted controller and a clock that only the engine moves

class ScriptedLink final : public ConfigTransferLink {
 public:
  // What the controller answers after a pass's last frame; none: nothing comes.
  std::deque<std::optional<TransferAck>> final_acks;
  // An ACK already waiting after the write of this number (from 1).
  std::map<std::size_t, TransferAck> early_acks;
  // Writes (by number) that fail, and what each failing write costs in milliseconds.
  std::map<std::size_t, std::uint64_t> failing_writes;
  // Holds successful writes only. A failed write uses up a number but leaves no frame here, so
  // when write 4 fails, written[3] is the first frame of the next pass.
  std::vector<Bytes> written;
  std::vector<std::chrono::nanoseconds> sleeps;
  int reconnects = 0;
  bool closed = false;

  asio::awaitable<expected<void, std::string>> open() override { co_return expected<void, std::string>{}; }
  asio::awaitable<expected<void, BleError>> write_frame(Bytes frame) override {
    // The numbers run on across passes and include failed writes. After a complete first pass of
    // four frames, write 5 is the BEGIN of the second pass.
    const std::size_t number = ++writes_;
    if (auto failing = failing_writes.find(number); failing != failing_writes.end()) {
      // The clock moves before the failure is returned, so the engine can measure how long the
      // write took and choose its recovery by that.
      clock_ += failing->second;
      co_return make_unexpected(BleError::ble("write failed: refused"));
    }
    clock_ += 10;
    written.push_back(std::move(frame));
    // There is one slot, so a later early ACK replaces one not yet fetched. wait_ack does not look
    // at this slot; an answer to a COMMIT belongs in final_acks.
    if (auto early = early_acks.find(number); early != early_acks.end()) pending_ = early->second;
    co_return expected<void, BleError>{};
  }
  // The exchange empties the slot, so an ACK is handed over once and the next poll finds nothing.
  asio::awaitable<std::optional<TransferAck>> poll_ack_now() override { co_return std::exchange(pending_, std::nullopt); }
  asio::awaitable<expected<TransferAck, BleError>> wait_ack(std::chrono::nanoseconds timeout) override {
    std::optional<TransferAck> ack;
    // An empty queue and an empty entry both mean silence. The empty entry is what lets a script
    // lose one ACK and still answer a later pass.
    if (!final_acks.empty()) {
      ack = final_acks.front();
      final_acks.pop_front();
    }
    if (!ack) {
      // The whole timeout passes on the clock in one step, so a wait of 15 s ends at once in real
      // time. The message below drops fractions of a second.
      clock_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
      co_return make_unexpected(BleError::ble(
          fmt::format("no config-transfer ACK within {}s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
    }
    clock_ += 20;
    co_return *ack;
  }
  asio::awaitable<expected<void, std::string>> reconnect() override {
    ++reconnects;
    clock_ += 500;
    co_return expected<void, std::string>{};
  }
  // The scripted link does not report itself down, so recovery in these tests follows from the
  // failures, how long they took and the ACKs.
  bool link_down() const override { return false; }
  asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    // Notes the length and moves the clock without waiting. Frame gaps and recovery delays end up
    // in the same list, and pauses() separates them afterwards.
    sleeps.push_back(d);
    clock_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    co_return;
  }
  std::uint64_t now_ms() const override { return clock_; }
  asio::awaitable<void> close() override {
    closed = true;
    co_return;
  }

  // The transfer id of every frame written, in order.
  std::vector<int> ids() const {
    std::vector<int> out;
    for (const auto& f : written) out.push_back(f[1]);
    return out;
  }
  // Sleeps other than the gaps between frames.
  std::vector<std::chrono::nanoseconds> pauses(std::chrono::nanoseconds gap) const {
    std::vector<std::chrono::nanoseconds> out;
    // A pause is told from a frame gap by its length alone, so a recovery delay equal to the gap
    // would be lost here. A sleep of zero, on the other hand, would be kept.
    std::copy_if(sleeps.begin(), sleeps.end(), std::back_inserter(out), [gap](auto d) { return d != gap; });
    return out;
  }

 private:
  std::size_t writes_ = 0;
  std::uint64_t clock_ = 0;
  std::optional<TransferAck> pending_;
};

class ConfigTransferEngineTest : public ::testing::Test {
 protected:
  // io.run hands back the coroutine's result, so the run is over by the time a test reads the link
  // or the records.
  expected<TransferOutcome, BleError> run(TransferPlan plan, ScriptedLink& link, KyzTransferSettings settings = {}) {
    return io.run(run_config_transfer(std::move(plan), link, settings, records.sink()));
  }
  fixtures::IoThreads io{1};
  Records records;
};

// The script holds no final ACK, so each pass ends in a timeout of 15 s on the link's clock. The
// failure text names id 1, that of the last pass, not the 255 of the plan.
TEST_F(ConfigTransferEngineTest, SilentControllerGivesUpAfterThreePassesWithNewIds) {
  ScriptedLink link;
  auto result = run(plan_of(session_frames(255, 4, pattern(5), 5)), link);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), BleError::Kind::Ble);
  EXPECT_EQ(result.error().to_string(),
            "BLE error: config transfer 1 gave up after 3 passes: BLE error: no config-transfer ACK within 15s. 3/3 "
            "frames (5/5 body bytes) reached the controller. It discards a partial body after 30000 ms of silence, so "
            "a fresh attempt restarts from BEGIN and costs all 3 frames.");
  // Each restart is a full pass under the next id; 255 wraps to 0.
  EXPECT_EQ(link.ids(), (std::vector<int>{255, 255, 255, 0, 0, 0, 1, 1, 1}));
  // Three passes have two breaks between them, and a missing ACK makes each of them a reconnect;
  // after a CRC mismatch the engine would keep the link instead.
  EXPECT_EQ(link.reconnects, 2);
  EXPECT_TRUE(link.closed);
  const auto recovering = records.of<progress::Recovering>();
  ASSERT_EQ(recovering.size(), 2u);
  EXPECT_EQ(recovering[0].action, RecoveryAction::Reconnect);
  EXPECT_EQ(recovering[0].delay, std::chrono::milliseconds(800));
  // Counts the passes still to come: two after the first of three, one after the second.
  EXPECT_EQ(recovering[0].remaining_passes, 2u);
  EXPECT_EQ(recovering[1].action, RecoveryAction::Reconnect);
  EXPECT_EQ(recovering[1].delay, std::chrono::milliseconds(1600));
  EXPECT_EQ(recovering[1].remaining_passes, 1u);
  EXPECT_EQ(link.pauses(std::chrono::milliseconds(250)),
            (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(800), std::chrono::milliseconds(1600)}));
  // Frames of a pass are 250 ms apart, none before the first.
  EXPECT_EQ(std::count(link.sleeps.begin(), link.sleeps.end(), std::chrono::milliseconds(250)), 6);
  const auto passes = records.of<progress::PassStarted>();
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_EQ(passes[2].pass, 3u);
  EXPECT_EQ(passes[2].max_passes, 3u);
  EXPECT_EQ(passes[2].transfer_id, 1);
  // A default ResumePlan stands for a full pass that starts from BEGIN.
  EXPECT_EQ(passes[2].plan, ResumePlan{});
}

TEST_F(ConfigTransferEngineTest, BackoffDoublesUpToItsCeiling) {
  ScriptedLink link;
  KyzTransferSettings settings;
  // Six passes leave five pauses. Doubling from 800 ms would give 6400 ms for the fourth, which is
  // cut to 5000 ms, and the fifth stays there.
  settings.max_passes = 6;
  ASSERT_FALSE(run(plan_of(session_frames(3, 4, pattern(5), 5)), link, settings));
  using std::chrono::milliseconds;
  EXPECT_EQ(link.pauses(milliseconds(250)), (std::vector<std::chrono::nanoseconds>{milliseconds(800), milliseconds(1600),
                                                                                    milliseconds(3200), milliseconds(5000),
                                                                                    milliseconds(5000)}));
}

// What decides is the silence the controller has seen. Within its 30000 ms window it still holds
// the two chunks it received, so the pass can go on from there; past the window the body counts as
// lost and is sent again from BEGIN.
TEST_F(ConfigTransferEngineTest, WriteFailureRecoversByHowLongItTook) {
  using Kind = ResumePlan::Kind;
  struct Case {
    const char* what;
    std::uint64_t failed_write_ms;
    RecoveryAction action;
    Kind second_pass;
  };
  // BEGIN, five DATA frames of 2 bytes, COMMIT; the third DATA frame (write 4) fails.
  const std::vector<Case> cases{
      {"a quick failure resumes at once", 10, RecoveryAction::ResumeNow, Kind::Resume},
      {"a break past the hold window backs off and restarts", 30'000, RecoveryAction::Backoff, Kind::Full},
      {"a write of 31 s forces a reconnect", 31'000, RecoveryAction::Reconnect, Kind::Full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedLink link;
    records = {};
    link.failing_writes[4] = c.failed_write_ms;
    // The members are id, status, detail and version. A resumed pass keeps id 9 and a fresh
    // session takes 10; an ACK with the wrong one of the two would be taken for another session's
    // and cost one more pass.
    link.final_acks.push_back(TransferAck{c.second_pass == Kind::Resume ? std::uint8_t{9} : std::uint8_t{10}, 0, 0, 4});
    auto outcome = run(plan_of(session_frames(9, 4, pattern(10), 2)), link);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    const auto failed = records.of<progress::WriteFailed>();
    ASSERT_EQ(failed.size(), 1u);
    // The index counts from 0 within the pass, so write 4 is frame 3.
    EXPECT_EQ(failed[0].index, 3u);
    EXPECT_EQ(failed[0].frames_total, 7u);
    EXPECT_EQ(failed[0].reason, "BLE error: write failed: refused");
    EXPECT_EQ(failed[0].elapsed_ms, c.failed_write_ms);
    // Two DATA frames of 2 bytes got through; the chunk of the failed write is not counted as
    // delivered.
    EXPECT_EQ(failed[0].delivered_bytes, 4u);
    const auto recovering = records.of<progress::Recovering>();
    ASSERT_EQ(recovering.size(), 1u);
    EXPECT_EQ(recovering[0].action, c.action);
    const auto passes = records.of<progress::PassStarted>();
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[1].plan.kind, c.second_pass);
    if (c.second_pass == Kind::Resume) {
      // The third DATA frame onward and the COMMIT, under the same id, without a pause.
      EXPECT_EQ(recovering[0].delay, std::chrono::nanoseconds::zero());
      EXPECT_EQ(passes[1].plan.held_bytes, 4u);
      // These are the DATA frames at offsets 4, 6 and 8 and the COMMIT. BEGIN is not repeated.
      EXPECT_EQ(passes[1].frames, 4u);
      EXPECT_EQ(link.ids(), (std::vector<int>{9, 9, 9, 9, 9, 9, 9}));
      EXPECT_EQ(link.written[3], plan_of(session_frames(9, 4, pattern(10), 2)).frames[3].bytes);
      EXPECT_EQ(outcome->frames_written, 7u);
      // A sleep of zero would be listed by pauses, so this also shows that an immediate resume
      // does not call sleep with an empty delay.
      EXPECT_EQ(link.pauses(std::chrono::milliseconds(250)).size(), 0u);
    } else {
      EXPECT_EQ(recovering[0].delay, std::chrono::milliseconds(800));
      EXPECT_EQ(passes[1].frames, 7u);
      EXPECT_EQ(passes[1].transfer_id, 10);
      // The three good writes of the first pass count too, although the second pass sends the same
      // content again.
      EXPECT_EQ(outcome->frames_written, 3u + 7u);
    }
    EXPECT_EQ(link.reconnects, c.action == RecoveryAction::Reconnect ? 1 : 0);
    EXPECT_EQ(outcome->plan.kind, c.second_pass);
    EXPECT_EQ(outcome->passes, 2u);
  }
}

// The ACK after the COMMIT leads to success, to a refusal that ends the run, or to another pass. A
// refusal of the payload itself is final, because the same bytes would meet the same answer. A bad
// CRC, a dropped id or a failed save can turn out differently next time, so those are retried.
TEST_F(ConfigTransferEngineTest, FinalAcknowledgements) {
  const std::string not_newer = "payload version is not newer than the stored one";
  auto rejected = [](const std::string& text) {
    return "BLE error: controller rejected the transfer: " + text +
           ". The body reached it intact, so retrying changes nothing \u2014 fix the payload.";
  };
  struct Case {
    const char* what;
    std::vector<std::optional<TransferAck>> acks;  // for the plan with id 40 and version 4
    std::string failure;                           // empty: applied
    std::uint32_t passes;
    std::optional<RecoveryAction> recovery;
  };
  const std::vector<Case> cases{
      {"applied", {TransferAck{40, 0, 0, 4}}, "", 1, std::nullopt},
      {"stale version on the first pass", {TransferAck{40, 2, 0, 4}}, rejected(not_newer), 1, std::nullopt},
      {"bounds", {TransferAck{40, 5, 0, 0}}, rejected("a frame or total_len broke the bounds"), 1, std::nullopt},
      {"opcode", {TransferAck{40, 6, 0, 0}}, rejected("the firmware does not support this opcode"), 1, std::nullopt},
      {"apply refused", {TransferAck{40, 9, 12, 0}},
       rejected("the body decoded but the apply module refused it (too many registers)"), 1, std::nullopt},
      {"applied but not saved is retried", {TransferAck{40, 9, 13, 0}, TransferAck{41, 0, 0, 4}}, "", 2,
       RecoveryAction::Backoff},
      {"CRC is retried", {TransferAck{40, 3, 0, 0}, TransferAck{41, 0, 0, 4}}, "", 2, RecoveryAction::Backoff},
      {"a dropped id restarts", {TransferAck{40, 8, 0, 0}, TransferAck{41, 0, 0, 4}}, "", 2, RecoveryAction::Reconnect},
      {"another session's ACK restarts", {TransferAck{39, 0, 0, 4}, TransferAck{41, 0, 0, 4}}, "", 2,
       RecoveryAction::Reconnect},
      // The first pass was applied and its ACK lost: "not newer" for exactly that version is success.
      {"lost ACK, then not newer for the version asked", {std::nullopt, TransferAck{41, 2, 0, 4}}, "", 2,
       RecoveryAction::Reconnect},
      {"lost ACK, then not newer for another version", {std::nullopt, TransferAck{41, 2, 0, 5}}, rejected(not_newer), 2,
       RecoveryAction::Reconnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedLink link;
    records = {};
    // The entries are used up one per pass, in order, so a second entry answers the COMMIT of the
    // second pass and has to carry id 41.
    link.final_acks.assign(c.acks.begin(), c.acks.end());
    auto outcome = run(plan_of(session_frames(40, 4, pattern(6), 3)), link);
    if (c.failure.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      EXPECT_EQ(outcome->passes, c.passes);
      // Each restart from BEGIN takes the next id, so one restart turns 40 into 41.
      EXPECT_EQ(std::uint32_t{outcome->transfer_id}, 40 + c.passes - 1);
      const auto report = transfer_delivery_report(*outcome);
      // A body of 6 bytes in chunks of 3 makes four frames, so two passes report 8 frames written.
      EXPECT_EQ(report, (DeliveryReport{"transfer", "applied", true, 4u * c.passes, 4}));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().to_string(), c.failure);
    }
    EXPECT_EQ(records.of<progress::PassStarted>().size(), c.passes);
    const auto recovering = records.of<progress::Recovering>();
    EXPECT_EQ(recovering.size(), c.recovery ? 1u : 0u);
    if (c.recovery && !recovering.empty()) {
      EXPECT_EQ(recovering[0].action, *c.recovery);
    }
    // The first entry may be empty, so it is tested before its status is read. A foreign or
    // missing ACK also forces a reconnect but does not produce this record.
    EXPECT_EQ(records.of<progress::DeviceDroppedTransfer>().size(), c.acks.front() && c.acks.front()->status == 8 ? 1u : 0u);
    // No script here fails a write or answers early, so each pass gets as far as its COMMIT.
    EXPECT_EQ(records.of<progress::Committed>().size(), c.passes);
    EXPECT_TRUE(link.closed);
  }
}

// "Not newer" for the version asked for is success only when an earlier pass wrote its COMMIT.
TEST_F(ConfigTransferEngineTest, NotNewerIsAppliedOnlyAfterAnEarlierCommit) {
  const std::string not_newer = "payload version is not newer than the stored one";
  struct Case {
    const char* what;
    std::map<std::size_t, std::uint64_t> failing_writes;  // the plan: id 40, version 4, BEGIN + 2 DATA + COMMIT
    std::vector<std::optional<TransferAck>> final_acks;
    std::map<std::size_t, TransferAck> early_acks;
    std::string failure;  // empty: applied, as recovered
    std::uint32_t passes;
    std::size_t commits;
  };
  const auto rejected = "BLE error: controller rejected the transfer: " + not_newer +
                        ". The body reached it intact, so retrying changes nothing \u2014 fix the payload.";
  const auto rejected_mid_session = "BLE error: controller rejected the transfer mid-session: " + not_newer;
  // Write numbers decide these cases. Write 2 is the first DATA frame, and after its quick failure
  // the resumed pass, still under id 40, begins with write 3. Write 3 failing after 31 s opens a
  // new session, 41, instead. Write 5 is the BEGIN that follows a complete first pass of four
  // frames.
  const std::vector<Case> cases{
      {"the COMMIT went out, its ACK was lost, then the final ACK", {}, {std::nullopt, TransferAck{41, 2, 0, 4}}, {}, "",
       2, 2},
      {"the COMMIT went out, its ACK was lost, then an ACK to the next BEGIN", {}, {std::nullopt}, {{5, TransferAck{41, 2, 0, 4}}},
       "", 2, 1},
      {"a failed write before the COMMIT, then the resumed pass's final ACK", {{2, 10}}, {TransferAck{40, 2, 0, 4}}, {},
       rejected, 2, 1},
      {"a failed write before the COMMIT, then an ACK during the resumed pass", {{2, 10}}, {}, {{3, TransferAck{40, 2, 0, 4}}},
       rejected_mid_session, 2, 0},
      {"a slow write before the COMMIT, then the new session's final ACK", {{3, 31'000}}, {TransferAck{41, 2, 0, 4}}, {},
       rejected, 2, 1},
      {"an ACK to the first BEGIN", {}, {}, {{1, TransferAck{40, 2, 0, 4}}}, rejected_mid_session, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedLink link;
    records = {};
    link.failing_writes = c.failing_writes;
    link.final_acks.assign(c.final_acks.begin(), c.final_acks.end());
    link.early_acks = c.early_acks;
    auto outcome = run(plan_of(session_frames(40, 4, pattern(6), 3)), link);
    if (c.failure.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      // The ACK names the version of the plan and an earlier COMMIT went out, so that earlier pass
      // is taken to have stored it. The outcome marks this, and the report still gives version 4
      // as applied.
      EXPECT_TRUE(outcome->applied_by_earlier_pass);
      EXPECT_EQ(outcome->passes, c.passes);
      EXPECT_EQ(transfer_delivery_report(*outcome).applied_version, 4u);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().to_string(), c.failure);
    }
    EXPECT_EQ(records.of<progress::PassStarted>().size(), c.passes);
    // This count separates the cases: a restart whose BEGIN is answered at once has one COMMIT
    // behind it, and a run refused before its first COMMIT has none.
    EXPECT_EQ(records.of<progress::Committed>().size(), c.commits);
    EXPECT_TRUE(link.closed);
  }
}

TEST_F(ConfigTransferEngineTest, AcknowledgementsDuringTheFrames) {
  // The capture has to be in place before the run whose log lines it is to hold.
  fixtures::LogCapture capture;
  {
    // An abandoned session's ACK is passed over; the frames go on.
    ScriptedLink link;
    // Id 7 is not the open session's 40. During the frames such an ACK is logged and dropped,
    // whereas in answer to a COMMIT a foreign id forces a restart, as the case with id 39 in
    // FinalAcknowledgements shows.
    link.early_acks[1] = TransferAck{7, 0, 0, 1};
    link.final_acks.push_back(TransferAck{40, 0, 0, 4});
    auto outcome = run(plan_of(session_frames(40, 4, pattern(6), 3)), link);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(link.written.size(), 4u);
    const auto ignored = capture.events("ignoring an ACK from an abandoned session");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0]["fields"]["ack_id"], 7);
    EXPECT_EQ(ignored[0]["fields"]["session"], 40);
    EXPECT_EQ(ignored[0]["target"], "vellmor_core::ble::controller_config_push");
  }
  {
    // A refusal of the open session ends the run before the rest is written.
    ScriptedLink link;
    // The ACK is waiting as soon as BEGIN is written, and the engine polls before it sends the
    // next frame, so BEGIN is the one frame that goes out.
    link.early_acks[1] = TransferAck{40, 6, 0, 0};
    auto outcome = run(plan_of(session_frames(40, 4, pattern(6), 3)), link);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(),
              "BLE error: controller rejected the transfer mid-session: the firmware does not support this opcode");
    EXPECT_EQ(link.written.size(), 1u);
    EXPECT_TRUE(link.closed);
  }
  {
    // Status 8 mid-session: the controller lost the body; restart from BEGIN under a new id.
    ScriptedLink link;
    records = {};
    // Write 2 is the first DATA frame, so 3 bytes had been delivered when id 40 was dropped. All
    // four frames then go out again under 41.
    link.early_acks[2] = TransferAck{40, 8, 0, 0};
    link.final_acks.push_back(TransferAck{41, 0, 0, 4});
    auto outcome = run(plan_of(session_frames(40, 4, pattern(6), 3)), link);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(link.ids(), (std::vector<int>{40, 40, 41, 41, 41, 41}));
    const auto dropped = records.of<progress::DeviceDroppedTransfer>();
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].idle_ms, 0u);  // nothing was delivered before the first pass
    EXPECT_EQ(dropped[0].delivered_bytes, 3u);
    EXPECT_EQ(link.reconnects, 1);
  }
}

// --- against the scripted controller over the fake BlueZ

constexpr const char* controller_address = "F1:00:00:00:4B:2D";

class ConfigPushPeerTest : public FakeBluezTest {
 protected:
  // The controller connected and authorized (its pairing window bonds the link, so a reconnect's
  // security step is accepted).
  void connect(json setup, const BleTimings& timings = fast_timings()) {
    // setup is a copy, so these two keys override whatever the caller put there without touching
    // the caller's object.
    setup["serial"] = 0xF1004B2D;
    setup["pairing_window"] = true;
    start({{"devices", {json{{"address", controller_address}, {"controller", setup}}}}});
    auto adapter = io.run(open_ble_adapter(timings));
    ASSERT_TRUE(adapter) << adapter.error().to_string();
    // The scan window comes before the look-up by address, so that the adapter has had a chance to
    // find the device.
    ASSERT_TRUE(io.run(run_scan_window(100ms, *adapter)));
    auto handle = io.run(peripheral_by_id(*adapter, controller_address));
    ASSERT_TRUE(handle) << handle.error().to_string();
    peripheral = *handle;
    relink();
  }
  // Connected and authorized; after the first time, the bond lets the security step pass.
  void relink() {
    // A fatal assertion in a helper leaves only the helper; the test itself goes on after it.
    ASSERT_TRUE(io.run(connect_peripheral(peripheral, 3)));
    // The round brackets make one byte of value 0x53; braces would make two bytes, 1 and 0x53.
    ASSERT_TRUE(io.run(write_security_control(peripheral, Bytes(1, 0x53))));
  }
  // A caller may add keys to the command, but "op" and "address" are set here. If the fake
  // refuses, the test is marked as failed and gets a null value to go on with.
  json peer(json command = json::object()) {
    command["op"] = "peripheral";
    command["address"] = controller_address;
    auto state = fake->command(command);
    EXPECT_TRUE(state) << state.error();
    return state ? *state : json{};
  }
  // The waits are real here, so the settings are far shorter than the defaults seen in the
  // scripted tests: a gap of 250 ms, an ACK wait of 15 s and a first back-off of 800 ms. The limit
  // of three passes is left as it is.
  static KyzTransferSettings quick() {
    KyzTransferSettings s;
    s.frame_gap = 20ms;
    s.ack_timeout = 2s;
    s.initial_backoff = 100ms;
    s.max_backoff = 1s;
    return s;
  }
  expected<DeliveryReport, std::string> deliver(std::vector<Bytes> frames, KyzTransferSettings settings = quick()) {
    auto link = ble_config_transfer_link(peripheral);
    auto report = io.run(deliver_bulk_transfer("config_set", std::move(frames), *link, settings, records.sink()));
    // The link is dropped whatever the report says, so a test that wants to reach the controller a
    // second time has to call relink() first.
    io.run(disconnect_peripheral(peripheral));
    return report;
  }
  // The bodies of the transfers the controller assembled, with their status.
  static std::vector<std::pair<std::string, int>> assembled(const json& state) {
    std::vector<std::pair<std::string, int>> out;
    // A refused transfer is listed too: with version checks on, a body sent again under the same
    // version appears here with status 2.
    for (const auto& t : state["transfers"]) out.emplace_back(t["body"].get<std::string>(), t["status"].get<int>());
    return out;
  }

  PeripheralHandle peripheral;
  Records records;
};

TEST_F(ConfigPushPeerTest, BodyArrivesByteForByteWithProgressPerFrame) {
  connect(json::object());
  const Bytes body = pattern(1024);
  // A DATA frame of 178 bytes has a header of 4, which leaves 174 for the body. 1024 bytes take
  // five such frames and one with 154, so with BEGIN and COMMIT n is 8.
  auto frames = session_frames(0x5C, 17, body, 178 - 4);
  const std::size_t n = frames.size();
  auto report = deliver(frames);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (DeliveryReport{"transfer", "applied", true, n, 17}));

  const auto state = peer();
  EXPECT_EQ(assembled(state), (std::vector<std::pair<std::string, int>>{{hex(body), 0}}));
  ASSERT_EQ(state["applied"].size(), 1u);
  EXPECT_EQ(state["applied"][0]["body"], hex(body));
  EXPECT_EQ(state["applied"][0]["parameter"], 17);
  // What reached the characteristic is the plan, in order.
  std::vector<std::string> sent;
  for (const auto& f : frames) sent.push_back(hex(f));
  EXPECT_EQ(state["frames"]["config_transfer"].get<std::vector<std::string>>(), sent);

  const auto sent_records = records.of<progress::FrameSent>();
  ASSERT_EQ(sent_records.size(), n);
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(sent_records[i].index, i);
    EXPECT_EQ(sent_records[i].bytes, frames[i].size());
    EXPECT_EQ(sent_records[i].total_len, 1024);
    // Equal values are allowed, because BEGIN and COMMIT carry no body bytes and leave the count
    // as it was.
    EXPECT_GE(sent_records[i].delivered_bytes, previous);
    previous = sent_records[i].delivered_bytes;
  }
  EXPECT_EQ(sent_records[0].delivered_bytes, 0u);
  // Frame n - 2 is the last DATA frame, just before the COMMIT, and completes the body.
  EXPECT_EQ(sent_records[n - 2].delivered_bytes, 1024u);
  EXPECT_EQ(records.of<progress::Committed>().size(), 1u);
  // The subscription does not outlive the run.
  EXPECT_EQ(fake->count_calls("StopNotify"), 1u);
}

TEST_F(ConfigPushPeerTest, LinkDroppedAfterDataResumesAndApplies) {
  // The link drops right after the third frame (BEGIN and two DATA frames).
  connect({{"faults", {{"drop_after_frames", json::array({3})}}}});
  const Bytes body = pattern(300);
  auto frames = session_frames(0x31, 2, body, 64);
  // 300 bytes in chunks of 64 make four full DATA frames and one of 44 bytes, plus BEGIN and
  // COMMIT.
  ASSERT_EQ(frames.size(), 7u);
  auto settings = quick();
  settings.frame_gap = 250ms;  // the drop lands before the next frame, also on a loaded machine
  auto report = deliver(frames, settings);
  ASSERT_TRUE(report) << report.error();

  const auto passes = records.of<progress::PassStarted>();
  ASSERT_EQ(passes.size(), 2u);
  // The two DATA frames before the drop delivered 2 x 64 = 128 bytes, so three DATA frames and the
  // COMMIT are left for the second pass.
  EXPECT_EQ(passes[1].plan, (ResumePlan{ResumePlan::Kind::Resume, 128}));
  EXPECT_EQ(passes[1].transfer_id, 0x31);
  EXPECT_EQ(passes[1].frames, 4u);
  const auto recovering = records.of<progress::Recovering>();
  ASSERT_EQ(recovering.size(), 1u);
  EXPECT_EQ(recovering[0].action, RecoveryAction::ResumeNow);
  // Three frames before the drop, four after: the report counts every successful write.
  EXPECT_EQ(report->frames_written, 7u);
  EXPECT_EQ(report->status, "applied");

  const auto state = peer();
  EXPECT_EQ(state["links_dropped"], 2) << "the fault's drop and the disconnect after the run";
  EXPECT_EQ(assembled(state), (std::vector<std::pair<std::string, int>>{{hex(body), 0}}));
  // The first Connect comes from the setup and the second from the run itself: ResumeNow skips the
  // pause but still has to restore a link that is down.
  EXPECT_EQ(fake->count_calls("Connect"), 2u);
}

TEST_F(ConfigPushPeerTest, ControllerThatForgotTheHeldBodyRestartsFromBegin) {
  // The controller drops a partial body after 500 ms of silence: a reconnect waits 1.1 s for the
  // security step alone, while the frames of a pass go out 20 ms apart, with room to spare for a
  // loaded machine on both sides.
  auto timings = fast_timings();
  timings.security_settle = 1s;
  connect({{"hold_ms", 500}, {"faults", {{"drop_after_frames", json::array({3})}}}}, timings);
  const Bytes body = pattern(300);
  auto report = deliver(session_frames(0x31, 2, body, 64));
  ASSERT_TRUE(report) << report.error();

  // The engine reckons with a window of 30000 ms and so tries to resume first. The controller,
  // with its 500 ms, no longer holds the body and says so, which costs the second pass.
  const auto dropped = records.of<progress::DeviceDroppedTransfer>();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_GT(dropped[0].idle_ms, 1000u);
  const auto passes = records.of<progress::PassStarted>();
  // This uses up the default limit of three passes, so one more fault on the way would fail the
  // run.
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_EQ(passes[1].plan.kind, ResumePlan::Kind::Resume);
  EXPECT_EQ(passes[2].plan.kind, ResumePlan::Kind::Full);
  EXPECT_EQ(passes[2].transfer_id, 0x32);
  EXPECT_EQ(records.of<progress::Recovering>().back().action, RecoveryAction::Reconnect);
  const auto state = peer();
  ASSERT_EQ(state["applied"].size(), 1u);
  EXPECT_EQ(state["applied"][0]["body"], hex(body));
}

TEST_F(ConfigPushPeerTest, LostFinalAckIsRecovered) {
  // The COMMIT (frame 4) takes effect but its ACK never comes; the restart is then either applied
  // again or, by a controller that checks versions, called "not newer" for that very version.
  for (bool check_versions : {false, true}) {
    SCOPED_TRACE(check_versions ? "controller checks versions" : "controller applies again");
    connect({{"check_versions", check_versions}, {"faults", {{"lose_ack_of_frames", json::array({4})}}}});
    records = {};
    const Bytes body = pattern(100);
    auto settings = quick();
    settings.ack_timeout = 1s;
    auto report = deliver(session_frames(0x70, 9, body, 64), settings);
    ASSERT_TRUE(report) << report.error();
    // Two passes of four frames make 8 writes. The report is the same for both controllers,
    // because "not newer" for version 9 counts as applied once an earlier COMMIT went out.
    EXPECT_EQ(*report, (DeliveryReport{"transfer", "applied", true, 8, 9}));
    const auto state = peer();
    EXPECT_EQ(assembled(state),
              (std::vector<std::pair<std::string, int>>{{hex(body), 0}, {hex(body), check_versions ? 2 : 0}}));
    EXPECT_EQ(state["transfers"][1]["id"], 0x71);
    const auto recovering = records.of<progress::Recovering>();
    ASSERT_EQ(recovering.size(), 1u);
    EXPECT_EQ(recovering[0].action, RecoveryAction::Reconnect);
    // The next turn needs a fake with the other setup. Dropping this one first keeps its state,
    // such as the stored version 9, out of that turn.
    fake.reset();
  }
}

TEST_F(ConfigPushPeerTest, StaleVersionOnTheFirstPassIsARefusal) {
  connect({{"check_versions", true}});
  auto first = deliver(session_frames(0x10, 3, pattern(20), 64));
  ASSERT_TRUE(first) << first.error();
  // deliver has disconnected, so the link is set up again; the controller keeps the stored version
  // 3 across that.
  relink();
  records = {};
  // The id is new and the version is the same, so it is the version that is refused. This run
  // wrote no earlier COMMIT of its own, so the answer is not taken for a lost success as in
  // LostFinalAckIsRecovered.
  auto again = deliver(session_frames(0x11, 3, pattern(20), 64));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "'config_set' over Bluetooth failed: BLE error: controller rejected the transfer: payload version is not "
            "newer than the stored one. The body reached it intact, so retrying changes nothing \u2014 fix the payload.");
  EXPECT_EQ(records.of<progress::PassStarted>().size(), 1u);
}

TEST_F(ConfigPushPeerTest, HeldFinalAck) {
  // 1500 ms lies between the two ACK waits used below, 4 s and 1 s, so the same controller shows
  // both outcomes.
  connect({{"faults", {{"hold_final_ack_ms", 1500}}}});
  const Bytes body = pattern(40);
  {
    // Within the wait: applied on the first pass.
    auto settings = quick();
    settings.ack_timeout = 4s;
    auto report = deliver(session_frames(0x20, 1, body, 64), settings);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(records.of<progress::PassStarted>().size(), 1u);
  }
  {
    // Past the wait on every pass: the passes run out, each missing ACK forcing a restart.
    relink();
    records = {};
    auto settings = quick();
    settings.ack_timeout = 1s;
    // The passes use ids 0x40 and 0x41, which is why the failure names transfer 65. The 40 bytes
    // fit one DATA frame, hence 3 frames in the text.
    settings.max_passes = 2;
    auto report = deliver(session_frames(0x40, 2, body, 64), settings);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(),
              "'config_set' over Bluetooth failed: BLE error: config transfer 65 gave up after 2 passes: BLE error: no "
              "config-transfer ACK within 1s. 3/3 frames (40/40 body bytes) reached the controller. It discards a "
              "partial body after 30000 ms of silence, so a fresh attempt restarts from BEGIN and costs all 3 frames.");
    const auto recovering = records.of<progress::Recovering>();
    ASSERT_EQ(recovering.size(), 1u);
    EXPECT_EQ(recovering[0].action, RecoveryAction::Reconnect);
  }
}

TEST_F(ConfigPushPeerTest, BackoffBetweenPassesAndThreePassLimit) {
  // Every COMMIT is answered with a CRC mismatch: retried after a growing pause, three passes.
  connect({{"faults", {{"ack_status", {{"status", 3}}}}}});
  // Taken after the connection is up, so the time spent on the setup cannot help to reach the
  // lower bound below.
  const auto begin = std::chrono::steady_clock::now();
  auto report = deliver(session_frames(0xFE, 5, pattern(90), 64));
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(),
            "'config_set' over Bluetooth failed: BLE error: config transfer 0 gave up after 3 passes: body CRC-32 did "
            "not match the COMMIT. 4/4 frames (90/90 body bytes) reached the controller. It discards a partial body "
            "after 30000 ms of silence, so a fresh attempt restarts from BEGIN and costs all 4 frames.");
  const auto recovering = records.of<progress::Recovering>();
  ASSERT_EQ(recovering.size(), 2u);
  EXPECT_EQ(recovering[0].action, RecoveryAction::Backoff);
  EXPECT_EQ(recovering[0].delay, 100ms);
  EXPECT_EQ(recovering[1].action, RecoveryAction::Backoff);
  EXPECT_EQ(recovering[1].delay, 200ms);
  // The two pauses add up to 100 + 200 = 300 ms. There is no upper bound, since a loaded machine
  // may take longer.
  EXPECT_GE(took, 300ms);
  const auto state = peer();
  std::vector<int> ids;
  for (const auto& t : state["transfers"]) ids.push_back(t["id"].get<int>());
  // The id wraps from 0xFF to 0. A restart may use 0, although draw_command_credentials does not
  // hand it out for a first pass.
  EXPECT_EQ(ids, (std::vector<int>{0xFE, 0xFF, 0x00}));
  EXPECT_EQ(fake->count_calls("Connect"), 1u) << "a back-off keeps the link";
}

TEST_F(ConfigPushPeerTest, MissingCharacteristicFailsBeforeAnyWrite) {
  connect({{"missing", json::array({"config_transfer"})}});
  auto report = deliver(session_frames(0x10, 1, pattern(8), 64));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "'config_set' over Bluetooth failed: BLE error: Controller config-transfer characteristic not found");
  // Not even a started pass is recorded: the run fails while the link is being opened, before the
  // first pass is announced.
  EXPECT_TRUE(records.all.empty());
  // No relink is needed after the first delivery, because a lone BEGIN is refused while the plan
  // is built. The error also has different wording, which tells a badly encoded session from a
  // failure over Bluetooth.
  auto bad = deliver(std::vector<Bytes>{session_frames(0x10, 1, pattern(8), 64).front()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "'config_set' encodes an invalid session: invalid packet: config transfer plan: a session needs at least a "
            "BEGIN and a COMMIT");
}

}  // namespace controller_config_push_test
