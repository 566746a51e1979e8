/*
 * Exercises an outlet's key and value protocol over BLE, first through the plain frame functions
 * and then as whole links against a fake outlet. plug() describes the device and its faults,
 * link() starts the fake with it and runs link_outlet, and the received frames, stored keys, call
 * counts and captured logs show what happened. A link sends the login, three identity reads and
 * then its writes, and the faults that count frames rest on that order. What the fake recorded
 * must be looked at before fake.reset().
 */
#include "vellmor/ble/moko_outlet.hpp"

#include <gtest/gtest.h>

#include "ble_test_support.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::ble {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr const char* outlet_address = "C4:00:00:00:00:01";
constexpr const char* password = "Pl4gPass";
// Kept as text because the fake reports the characteristic of each received frame as a string.
const std::string login_uuid = outlet::login.to_string();
const std::string low_uuid = outlet::low_key.to_string();
const std::string high_uuid = outlet::high_key.to_string();

// A case whose answer never comes waits out the whole reply bound, so 400 ms keeps those cases
// short. The noise test also uses it as the least time a silent read may take.
OutletTimings quick() {
  OutletTimings t;
  t.reply = 400ms;
  t.settle = 20ms;
  return t;
}

// The password is filled in only when the caller gave none, so a test can add faults alone and
// still log in, or set another password to have the login refused.
json plug(json outlet = json::object()) {
  if (!outlet.contains("password")) outlet["password"] = password;
  return {{"address", outlet_address}, {"name", "LW005-MP 0001"}, {"known", true}, {"outlet", outlet}};
}

// With verify the key is read back right after the write. The label names the write in a refusal;
// without one the message says "setting".
OutletWrite write(std::uint8_t key, Bytes bytes, bool verify = false, std::optional<std::string> label = std::nullopt) {
  return {key, std::move(bytes), verify, std::move(label)};
}

// The kind "request" is a write with response, "command" one without.
json frame(const std::string& uuid, const std::string& hex, const char* kind = "request") {
  return {{"uuid", uuid}, {"frame", hex}, {"kind", kind}};
}

// plug() sets no identity, so these must equal the values the fake outlet answers with by itself.
// The DevEUI and AppEUI have 8 bytes, the AppKey 16.
const OutletLinkResult identity{{0x70, 0xb3, 0xd5, 0, 0, 0, 0x12, 0x34},
                                {0x70, 0xb3, 0xd5, 0, 0, 0, 0, 0x01},
                                {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};

// The frames a link sends before its writes: the login and the three identity reads.
json opening_frames() {
  // A frame is the marker ed, 01 for a write or 00 for a read, the key, the payload length and the
  // payload. So ed010108 opens an 8-byte write to key 0x01, and ed000200 reads key 0x02 with no
  // payload. The range stops at password + 8 to leave out the terminating zero.
  return json::array({frame(login_uuid, "ed010108" + hex(Bytes(password, password + 8))), frame(low_uuid, "ed000200"),
                      frame(low_uuid, "ed000300"), frame(low_uuid, "ed000400")});
}

class OutletLinkTest : public FakeBluezTest {
 protected:
  // Each call starts a fake of its own, which is why loops reset the old one between rounds. The
  // result is passed on unchecked, as many tests expect an error.
  expected<OutletLinkResult, OutletError> link(const json& device, std::vector<OutletWrite> writes,
                                               std::string pass = password) {
    start({{"devices", {device}}});
    auto adapter = io.run(open_ble_adapter(fast_timings()));
    EXPECT_TRUE(adapter) << adapter.error().to_string();
    auto handle = io.run(peripheral_by_id(*adapter, outlet_address));
    EXPECT_TRUE(handle) << handle.error().to_string();
    return io.run(link_outlet(*handle, std::move(pass), std::move(writes), quick()));
  }
  // Frames in the order the outlet got them. If the fake does not answer, the test is marked
  // failed and an empty list is returned, so the caller can go on comparing.
  json received() {
    auto answer = fake->command({{"op", "peripheral"}, {"address", outlet_address}, {"action", "received"}});
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(json::array());
  }
  json stored() {
    return fake->command({{"op", "peripheral"}, {"address", outlet_address}, {"action", "keys"}}).value_or(json{});
  }
};

TEST(OutletFrames, BuildAndCheckTheWrites) {
  EXPECT_EQ(build_outlet_frame(0, 0x02, {}), (Bytes{0xED, 0x00, 0x02, 0x00}));
  EXPECT_EQ(build_outlet_frame(1, 0x61, Bytes{7, 8}), (Bytes{0xED, 0x01, 0x61, 0x02, 7, 8}));
  // The length field is one byte, so 255 is the longest payload it can state;
  // validate_outlet_writes refuses 256 for that reason.
  EXPECT_EQ(build_outlet_frame(1, 0x10, Bytes(255, 1))[3], 0xFF);

  struct Case {
    std::vector<OutletWrite> writes;
    std::optional<std::string> refusal;
  };
  // Keys 0x01 to 0x04 are the login and the identity reads, which a caller may not write; 0x26 is
  // refused too. No writes at all, an empty payload and exactly 255 bytes all pass.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{write(0x05, Bytes(255, 0)), write(0x61, {}), write(0x00, {1})}, std::nullopt},
      {{write(0x01, {1})}, "key 0x01 is not a network setting"},
      {{write(0x02, {1})}, "key 0x02 is not a network setting"},
      {{write(0x03, {1})}, "key 0x03 is not a network setting"},
      {{write(0x04, {1})}, "key 0x04 is not a network setting"},
      {{write(0x26, {1})}, "key 0x26 is not a network setting"},
      {{write(0x0a, Bytes(256, 0))}, "key 0x0a payload is too long"},
      // The key before the length, and the first offending write decides.
      {{write(0x04, Bytes(256, 0))}, "key 0x04 is not a network setting"},
      {{write(0x10, {1}), write(0xab, Bytes(300, 0)), write(0x26, {1})}, "key 0xab payload is too long"},
  };
  for (const auto& c : cases) {
    auto checked = validate_outlet_writes(c.writes);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked) << *c.refusal;
    EXPECT_EQ(checked.error(), (OutletError{OutletErrorKind::Protocol, *c.refusal}));
  }
}

TEST(OutletFrames, RepliesAreMatchedByKeyAndLengthAndDecoded) {
  struct Case {
    Bytes value;
    // Whether the value is a complete frame for key 0x02, be it a read or a write reply.
    bool for_key_2;
    bool accepted;
    // Nothing here means decoding must fail, while empty Bytes means a good reply whose value is
    // empty, as ED 00 02 00 gives.
    std::optional<Bytes> read;
  };
  const std::vector<Case> cases = {
      {{0xED, 0x00, 0x02, 0x02, 0xAB, 0xCD}, true, false, Bytes{0xAB, 0xCD}},
      {{0xED, 0x00, 0x02, 0x00}, true, false, Bytes{}},
      {{0xED, 0x00, 0x02, 0x01, 0x05, 0xFF}, true, false, Bytes{0x05}},  // bytes past the length are not the value
      {{0xED, 0x01, 0x02, 0x01, 0x01}, true, true, std::nullopt},        // a write reply is no read reply
      {{0xED, 0x01, 0x02, 0x01, 0x00}, true, false, std::nullopt},       // status 0
      {{0xED, 0x01, 0x02, 0x00}, true, false, std::nullopt},             // no status
      {{0xED, 0x00, 0x02, 0x03, 0x01}, false, false, std::nullopt},      // cut short
      {{0xED, 0x00, 0x03, 0x00}, false, false, std::nullopt},            // another key
      {{0xEE, 0x00, 0x02, 0x00}, false, false, std::nullopt},            // no marker
      {{0xED, 0x00, 0x02}, false, false, std::nullopt},
      {{}, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.value));
    // A frame matches when the bytes present cover its stated length: ED 00 02 03 01 promises
    // three and has one, so it does not match, while a surplus byte does no harm.
    EXPECT_EQ(outlet_reply_for(c.value, 0x02), c.for_key_2);
    // This check is given no key, so it cannot tell whose reply it sees; matching the key is left
    // to outlet_reply_for.
    EXPECT_EQ(outlet_write_accepted(c.value), c.accepted);
    auto read = decode_outlet_read_reply(c.value, 0x02);
    if (c.read) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), (OutletError{OutletErrorKind::Protocol, "unexpected reply for key 0x02"}));
    }
  }
}

// The expected text fixes member names and their order as well as the values. Byte fields are
// arrays of numbers, and an empty one is [] rather than left out.
TEST(OutletFrames, TheJsonOfErrorsAndResults) {
  EXPECT_EQ((OutletError{OutletErrorKind::NotFound, "gone"}.to_json()), R"({"kind":"not_found","message":"gone"})");
  const std::vector<std::pair<OutletErrorKind, std::string>> names = {
      {OutletErrorKind::Connect, "connect"}, {OutletErrorKind::Password, "password"},
      {OutletErrorKind::Rejected, "rejected"}, {OutletErrorKind::Timeout, "timeout"},
      {OutletErrorKind::Disconnected, "disconnected"}, {OutletErrorKind::Protocol, "protocol"}};
  for (const auto& [kind, name] : names) EXPECT_EQ(outlet_error_kind_name(kind), name);
  // Each kind has two spellings: the name used in the JSON, such as not_found, and the variant,
  // such as NotFound.
  EXPECT_EQ(outlet_error_kind_variant(OutletErrorKind::Password), "Password");
  EXPECT_EQ(outlet_error_kind_variant(OutletErrorKind::NotFound), "NotFound");
  EXPECT_EQ((OutletLinkResult{{1, 2}, {}, {255}}.to_json()), R"({"dev_eui":[1,2],"app_eui":[],"app_key":[255]})");
}

TEST_F(OutletLinkTest, WithoutWritesTheLinkLogsInReadsTheIdentityAndNeverLogsASecret) {
  // The capture has to exist before the link runs, or its events would be missed.
  fixtures::LogCapture capture;
  auto linked = link(plug(), {});
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(*linked, identity);
  EXPECT_EQ(received(), opening_frames());
  EXPECT_EQ(fake->count_calls("StartNotify"), 4u);
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u);

  auto sent = capture.events("outlet ->");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["fields"]["key"], 1);
  // The header is logged with its length 08, but the eight password bytes after it are held back.
  EXPECT_EQ(sent[0]["fields"]["frame"], "ed010108");
  EXPECT_EQ(sent[1]["fields"]["frame"], "ed000200");
  auto replies = capture.events("outlet <-");
  ASSERT_EQ(replies.size(), 4u);
  // An identity EUI is logged in full: header ed000208, then the 8 bytes of the DevEUI.
  EXPECT_EQ(replies[1]["fields"]["reply"], "ed00020870b3d50000001234");
  EXPECT_EQ(replies[3]["fields"]["key"], 4);
  // Length 0x10 announces the 16 bytes of the AppKey, which the log leaves out.
  EXPECT_EQ(replies[3]["fields"]["reply"], "ed000410");
  // Frames are logged as hex, so the password is searched for in that form as well as in plain
  // text.
  EXPECT_EQ(capture.count_containing(hex(Bytes(password, password + 8))), 0u);
  EXPECT_EQ(capture.count_containing(password), 0u);
  EXPECT_EQ(capture.count_containing("000102030405060708090a0b0c0d0e0f"), 0u);
}

// Key 0x60 goes to the low characteristic and 0x61 to the high one, so this pair pins the border
// between them. A read-back uses the same characteristic as its write.
TEST_F(OutletLinkTest, WritesTravelByTheirKeysCharacteristicAndAreReadBackWhenAsked) {
  auto linked = link(plug(), {write(0x60, {0xAA}, true, "region"), write(0x61, Bytes(255, 0x5A), true),
                              write(0x10, {0x01, 0x02})});
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(*linked, identity);
  auto expected_frames = opening_frames();
  expected_frames.push_back(frame(low_uuid, "ed016001aa"));
  expected_frames.push_back(frame(low_uuid, "ed006000"));
  // The longest payload arrives as one frame of 4 + 255 = 259 bytes, with ff as its length.
  expected_frames.push_back(frame(high_uuid, "ed0161ff" + hex(Bytes(255, 0x5A))));
  expected_frames.push_back(frame(high_uuid, "ed006100"));
  // This write did not ask for verify, so no read of 0x10 follows.
  expected_frames.push_back(frame(low_uuid, "ed0110020102"));
  EXPECT_EQ(received(), expected_frames);
  const auto keys = stored();
  EXPECT_EQ(keys["0x60"], "aa");
  EXPECT_EQ(keys["0x61"], hex(Bytes(255, 0x5A)));
  EXPECT_EQ(keys["0x10"], "0102");
}

TEST_F(OutletLinkTest, ABadPasswordIsRefusedBeforeAnyConnection) {
  // One character short, one too long, and one with an accented letter that takes two bytes in
  // UTF-8. The last has 8 bytes but only 7 characters, so a plain byte count would let it through.
  for (const std::string bad : {"Pl4gPas", "Pl4gPass9", "Pl4gP\xc3\xa9s"}) {
    auto linked = link(plug(), {}, bad);
    ASSERT_FALSE(linked) << bad;
    EXPECT_EQ(linked.error(), (OutletError{OutletErrorKind::Password, "the outlet password is 8 characters"})) << bad;
    EXPECT_EQ(fake->count_calls("Connect"), 0u) << bad;
    fake.reset();
  }
  // The writes are checked first.
  auto both = link(plug(), {write(0x26, {1})}, "short");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind, OutletErrorKind::Protocol);
}

TEST_F(OutletLinkTest, AWrongPasswordIsRefusedByTheOutletAndTheLinkIsClosed) {
  // The link still sends the default password, which has the right length, so it is the outlet and
  // not the local check that refuses it.
  auto linked = link(plug({{"password", "Other123"}}), {write(0x10, {1})});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), (OutletError{OutletErrorKind::Password, "the outlet refused the password"}));
  EXPECT_EQ(received().size(), 1u) << "nothing follows a refused login";
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u);
}

TEST_F(OutletLinkTest, EachFaultOfTheOutletIsItsOwnFailure) {
  // With two writes the frames count as 1 login, 2 to 4 identity, 5 key 0x10 and 6 key 0x11. A
  // fault at frame 5 therefore hits a write that has another behind it, where a lost link or
  // answer is still a failure.
  const std::vector<OutletWrite> two = {write(0x10, {1}, false, "ssid"), write(0x11, {2})};
  struct Case {
    const char* name;
    json faults;
    std::vector<OutletWrite> writes;
    OutletError error;
    // False where the outlet itself dropped the link: nothing is left to close then, and no
    // Disconnect call is expected.
    bool link_stays_up;
  };
  // An explicit refusal fails the link even on the last write, as the 0x11 case shows; only
  // silence or a lost link is forgiven there. "Write not kept" is accepted by the outlet and found
  // out by the read-back alone.
  const std::vector<Case> cases = {
      {"lost DevEUI answer", {{"lose_answers", {2}}}, {}, {OutletErrorKind::Timeout, "key 0x02 got no reply"}, true},
      {"lost AppKey answer", {{"stall_after_frames", 3}}, {}, {OutletErrorKind::Timeout, "key 0x04 got no reply"}, true},
      {"dropped during a read", {{"drop_after_frames", 3}}, {}, {OutletErrorKind::Disconnected, "the outlet disconnected"}, false},
      {"closing notice", {{"close_after_frames", 2}}, {}, {OutletErrorKind::Disconnected, "the outlet is closing the link"}, true},
      {"dropped on a write before the last", {{"drop_after_frames", 5}}, two,
       {OutletErrorKind::Disconnected, "the outlet disconnected"}, false},
      {"lost answer to a write before the last", {{"lose_answers", {5}}}, two,
       {OutletErrorKind::Timeout, "key 0x10 got no reply"}, true},
      {"refused write", {{"refuse_keys", {"0x11"}}}, two, {OutletErrorKind::Rejected, "the outlet refused: setting"}, true},
      {"refused labelled write", {{"refuse_keys", {"0x10"}}}, two, {OutletErrorKind::Rejected, "the outlet refused: ssid"}, true},
      {"write not kept", {{"forget_keys", {"0x10"}}}, {write(0x10, {1}, true, "ssid")},
       {OutletErrorKind::Rejected, "the outlet did not keep: ssid"}, true},
      {"read answered as a write", {{"read_op", {{"0x02", 1}}}}, {}, {OutletErrorKind::Protocol, "unexpected reply for key 0x02"}, true},
      {"no high-key characteristic", {{"missing", {"0xaa03"}}}, {}, {OutletErrorKind::Protocol, "this device is not an LW005-MP outlet"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto linked = link(plug(c.faults), c.writes);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), c.error);
    EXPECT_EQ(fake->count_calls("Disconnect"), c.link_stays_up ? 1u : 0u) << "every way out closes the link";
    fake.reset();
  }
}

// The identity is read before the first write, so the result is already complete when the last
// write goes out.
TEST_F(OutletLinkTest, TheLastWriteMayEndTheLinkAndTheLinkStillSucceeds) {
  const std::vector<OutletWrite> two = {write(0x10, {1}), write(0x71, {2})};
  // Four opening frames and two writes make six. The outlet drops the link after the sixth, leaves
  // the sixth unanswered, or announces that it is closing after the sixth.
  for (const json& faults : {json{{"drop_after_frames", 6}}, json{{"stall_after_frames", 5}}, json{{"close_after_frames", 6}}}) {
    SCOPED_TRACE(faults.dump());
    fixtures::LogCapture capture;
    auto linked = link(plug(faults), two);
    ASSERT_TRUE(linked) << linked.error().message;
    EXPECT_EQ(*linked, identity);
    EXPECT_EQ(received().size(), 6u);
    auto noted = capture.events();
    std::size_t dropped = 0;
    for (const auto& e : noted) {
      const auto message = e["fields"]["message"].get<std::string>();
      // rfind with position 0 can match only at the start, so this tests for the prefix; the rest
      // of the message differs with the cause.
      if (message.rfind("outlet dropped the link on its last write: ", 0) == 0) {
        ++dropped;
        EXPECT_EQ(e["fields"]["key"], 0x71);
        EXPECT_EQ(e["level"], "INFO");
      }
    }
    EXPECT_EQ(dropped, 1u);
    fake.reset();
  }
}

TEST_F(OutletLinkTest, AnswersForOtherKeysAndCutFramesAreIgnoredUntilTheDeadline) {
  auto noisy = link(plug({{"noise", true}}), {write(0x10, {1}, true)});
  ASSERT_TRUE(noisy) << noisy.error().message;
  EXPECT_EQ(*noisy, identity);
  fake.reset();

  // Only noise for the AppEUI read: it times out a whole reply bound after its write.
  const auto begin = Clock::now();
  auto silent = link(plug({{"noise", true}, {"stall_after_frames", 2}}), {});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), (OutletError{OutletErrorKind::Timeout, "key 0x03 got no reply"}));
  // Only a lower bound, since the span also holds the start of the fake and the two answered
  // frames.
  EXPECT_GE(Clock::now() - begin, quick().reply);
}

TEST_F(OutletLinkTest, AnOutletRefusingWritesWithResponseIsWrittenWithout) {
  fixtures::LogCapture capture;
  auto linked = link(plug({{"refuse_with_response", true}}), {write(0x10, {1})});
  ASSERT_TRUE(linked) << linked.error().message;
  for (const auto& f : received()) EXPECT_EQ(f["kind"], "command") << f.dump();
  EXPECT_EQ(received().size(), 5u);
  // One failed try for each of the five frames: the link does not remember the refusal, and tries
  // with response first every time.
  EXPECT_EQ(capture.events("write with response failed; trying without").size(), 5u);
}

TEST_F(OutletLinkTest, AFailedConnectionIsAConnectError) {
  // The outlet can be found but refuses to connect, so the failure comes from link_outlet and not
  // from the lookup in link().
  auto device = plug();
  device["connect"] = "refuse";
  auto linked = link(device, {});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, OutletErrorKind::Connect);
  EXPECT_EQ(linked.error().message,
            "BLE connection failed after 3 attempts: BLE error: connect failed: org.bluez.Error.Failed: "
            "le-connection-abort-by-local");
  // Matches the three attempts named in the message: a refused connection is retried before the
  // link gives up.
  EXPECT_EQ(fake->count_calls("Connect"), 3u);
}

}  // namespace
}  // namespace vellmor::ble
