/*
 * Tests both halves of the wired frame codec: the host encoder, whose requests are unstuffed and
 * opened by hand, and the decoder, fed with frames built by the controller-side helpers. A frame
 * is a 20-byte clear header, the encrypted payload and a 16-byte tag, COBS-stuffed and ended by
 * 0x00 on the line. The decoder takes it without that delimiter and works in a caller-owned
 * scratch buffer. Which opcodes pass depends on whether the keys are root or session keys.
 */
#include "vellmor/proto/wired_frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "vellmor/proto/session_hello.hpp"
#include "wired_test_support.hpp"

namespace vellmor::proto {
namespace {

using ::testing::Each;
using ByteVec = std::vector<std::uint8_t>;

// The three keys differ, so a codec that picks the wrong direction fails authentication. Seeds
// 0x11 and 0x44 also keep the root and session sets apart.
SessionKeys keys_of(std::uint8_t seed, bool established) {
  SessionKeys k;
  k.host_to_controller.fill(seed);
  k.controller_to_host_response.fill(static_cast<std::uint8_t>(seed + 1));
  k.controller_to_host_event.fill(static_cast<std::uint8_t>(seed + 2));
  k.established = established;
  return k;
}

class WiredFrame : public ::testing::Test {
 protected:
  SessionKeys root = keys_of(0x11, false);
  SessionKeys session = keys_of(0x44, true);
  WiredScratch scratch{};

  static WiredFrameHeader request(std::uint8_t opcode) {
    // Every byte of the tag and request id is different, so a swapped byte order or a shifted
    // offset shows up.
    return {kWiredFrameRequest, opcode, 0, 0xA1B2C3D4u, 0x0102030405060708u};
  }
  static WiredFrameHeader response(std::uint8_t opcode, std::uint8_t status = 0) {
    return {kWiredFrameResponse, opcode, status, 0xA1B2C3D4u, 0x0102030405060708u};
  }
  // Values wrap modulo 256, and a zero appears at index 0 and every 256 bytes after, which gives
  // COBS real zeros to replace.
  static ByteVec payload(std::size_t n) {
    ByteVec p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7);
    return p;
  }
  // The encoder appends the 0x00 but the decoder doesn't accept it, so it has to come off between
  // the two. Needs a non-empty frame.
  static ByteVec without_delimiter(ByteVec frame) {
    EXPECT_EQ(frame.back(), 0x00);
    frame.pop_back();
    return frame;
  }
  static ByteVec unstuff(const ByteVec& frame) {
    // COBS output length isn't known beforehand, so the buffer starts at the largest sealed size
    // and shrinks to what was decoded.
    ByteVec raw(kWiredMaxSealedSize);
    raw.resize(cobs_decode(frame, raw).value());
    return raw;
  }
};

// 20 header bytes and a 16-byte tag make 36; COBS adds one code byte for so short an input, and
// the delimiter makes 38.
TEST_F(WiredFrame, EmptyRequestSealsTo36BytesAndStuffsTo37PlusDelimiter) {
  auto frame = encode_wired_frame(session, request(0x01), {});
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 38u);
  // A zero inside the frame would be taken for its end, so the delimiter must be the sole one.
  EXPECT_EQ(std::count(frame->begin(), frame->end() - 1, 0), 0);
  const ByteVec raw = unstuff(without_delimiter(*frame));
  ASSERT_EQ(raw.size(), 36u);
  const auto want = test::header_bytes(request(0x01), 0);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), raw.begin()));
}

TEST_F(WiredFrame, RequestOpensUnderTheHostKeyWithTheHeaderAsNonceAndAad) {
  const ByteVec body = payload(300);
  auto frame = encode_wired_frame(session, request(0x21), body);
  ASSERT_TRUE(frame);
  ByteVec raw = unstuff(without_delimiter(*frame));
  ASSERT_EQ(raw.size(), 336u);
  // The nonce is header bytes 6..17, the session tag and request id, so a pair must not repeat
  // under one key. The whole header is authenticated as well. Opening decrypts in place, which is
  // why the plaintext is then read from raw at offset 20.
  ASSERT_TRUE(crypto::chacha20_poly1305_open(session.host_to_controller,
                                             crypto::ChaCha20Poly1305::Nonce(raw.data() + 6, 12),
                                             Bytes(raw.data(), 20), MutableBytes(raw.data() + 20, 300),
                                             std::span<const std::uint8_t, 16>(raw.data() + 320, 16)));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), raw.begin() + 20));
}

TEST_F(WiredFrame, PayloadLimitIs1024Bytes) {
  auto largest = encode_wired_frame(session, request(0x21), payload(1024));
  ASSERT_TRUE(largest);
  EXPECT_LE(largest->size(), kWiredMaxFrameSize);
  // 20 + 1024 + 16 = 1060 bytes before stuffing.
  EXPECT_EQ(unstuff(without_delimiter(*largest)).size(), 1060u);

  auto too_long = encode_wired_frame(session, request(0x21), payload(1025));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "USB-RS485 frame: invalid length 1025, expected 1024");
}

// The same opcode can be right or wrong depending on the keys: 0x00 opens a session and needs root
// keys, 0x04 needs established ones. The last two lines of the test show each accepted with its
// proper keys.
TEST_F(WiredFrame, EncoderRefusals) {
  struct Case {
    const char* name;
    const SessionKeys* keys;
    WiredFrameHeader header;
    const char* text;
  };
  WiredFrameHeader as_response = request(0x01);
  as_response.frame_type = kWiredFrameResponse;
  const Case cases[] = {
      {"confirm before a session", &root, request(0x04), "USB-RS485 frame: invalid opcode 0x04"},
      {"hello within a session", &session, request(0x00), "USB-RS485 frame: invalid opcode 0x00"},
      {"response type", &session, as_response, "USB-RS485 frame: invalid frame type 0x02, expected 0x01"},
  };
  for (const auto& c : cases) {
    auto r = encode_wired_frame(*c.keys, c.header, payload(4));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
  EXPECT_TRUE(encode_wired_frame(root, request(0x00), payload(17)));
  EXPECT_TRUE(encode_wired_frame(session, request(0x04), payload(8)));
}

TEST_F(WiredFrame, ControllerResponseRoundTrip) {
  const ByteVec body = payload(1024);
  const ByteVec frame = test::controller_response(session, response(0x21, 3), body);
  auto decoded = decode_wired_frame(session, frame, scratch);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->frame_type, kWiredFrameResponse);
  EXPECT_EQ(decoded->opcode, 0x21);
  EXPECT_EQ(decoded->status, 3);
  EXPECT_EQ(decoded->session_tag, 0xA1B2C3D4u);
  EXPECT_EQ(decoded->request_id, 0x0102030405060708u);
  // The payload is a view into scratch just past the header, not a copy, so it is valid until
  // scratch is reused or goes away.
  EXPECT_EQ(decoded->payload.data(), scratch.data() + 20);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), decoded->payload.begin(), decoded->payload.end()));
}

TEST_F(WiredFrame, HelloAnswerUnderRootKeysCarriesTheSessionHello) {
  ByteVec hello{0x01};
  for (int i = 0; i < 32; ++i) hello.push_back(static_cast<std::uint8_t>(i + 1));
  // Little-endian session id: 0x2A comes first, followed by seven zeros.
  for (int i = 0; i < 8; ++i) hello.push_back(i == 0 ? 0x2A : 0x00);
  auto decoded = decode_wired_frame(root, test::controller_response(root, response(0x00), hello), scratch);
  ASSERT_TRUE(decoded);
  auto parsed = decode_session_hello(decoded->payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->session_id, 0x2Au);
}

TEST_F(WiredFrame, EmptyResponsePayload) {
  auto decoded = decode_wired_frame(session, test::controller_response(session, response(0x04), {}), scratch);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->payload.empty());
}

// Each case starts from a valid response and changes its clear bytes before stuffing.
struct DecodeCase {
  const char* name;
  std::function<ByteVec(const SessionKeys&)> frame;
  const char* text;
  // False means that the state of scratch isn't checked for this case, not that it must be left
  // unwiped.
  bool scratch_zeroed = false;
};

// The edit runs before sealing, so the tag matches the altered header. A refusal then comes from
// the field checks and not from authentication.
ByteVec sealed_response(const SessionKeys& k, WiredFrameHeader h, std::size_t n,
                        const std::function<void(std::array<std::uint8_t, 20>&)>& edit = {}) {
  auto header = test::header_bytes(h, n);
  if (edit) edit(header);
  ByteVec body(n, 0x5A);
  return test::stuff(test::seal_with(k.controller_to_host_response, header, body));
}

std::vector<DecodeCase> decode_cases() {
  const WiredFrameHeader ok{kWiredFrameResponse, 0x02, 0, 7, 9};
  // The lambdas capture by value because the returned cases outlive this function's locals.
  auto with_type = [ok](std::uint8_t t) {
    auto h = ok;
    h.frame_type = t;
    return h;
  };
  // The texts also pin which check fires first. Code 0x05 promises four bytes where two follow.
  // 1065 codes of 0x01 pass the input limit but unstuff to 1064 zeros, over the 1060 allowed.
  // Types 0 and 4 are unknown, while 1 and 3 are known but aren't responses, hence the different
  // expected value.
  return {
      {"empty input", [](auto&) { return ByteVec{}; }, "USB-RS485 frame: invalid length 0, expected 1065"},
      {"1066 bytes", [](auto&) { return ByteVec(1066, 0x01); }, "USB-RS485 frame: invalid length 1066, expected 1065"},
      {"code 0", [](auto&) { return ByteVec{0x02, 0x56, 0x00, 0x01}; }, "USB-RS485 frame: invalid wire field value"},
      {"code past the end", [](auto&) { return ByteVec{0x05, 0x56, 0x4D}; },
       "USB-RS485 frame: invalid wire field value"},
      {"unstuffs past 1060", [](auto&) { return ByteVec(1065, 0x01); },
       "USB-RS485 frame: output ended at offset 1060: need 1 bytes, have 0"},
      {"unstuffs to 35", [](auto&) { return test::stuff(ByteVec(35, 0x22)); },
       "USB-RS485 frame: invalid length 35, expected 36"},
      {"bad magic", [ok](auto& k) { return sealed_response(k, ok, 4, [](auto& h) { h[1] = 'N'; }); },
       "USB-RS485 frame: invalid wire field value"},
      {"version 2", [ok](auto& k) { return sealed_response(k, ok, 4, [](auto& h) { h[2] = 2; }); },
       "USB-RS485 frame: invalid wire field value"},
      {"type 0", [=](auto& k) { return sealed_response(k, with_type(0), 4); },
       "USB-RS485 frame: invalid frame type 0x00, expected 0x01"},
      {"type 4", [=](auto& k) { return sealed_response(k, with_type(4), 4); },
       "USB-RS485 frame: invalid frame type 0x04, expected 0x01"},
      {"opcode 0x05", [ok](auto& k) { return sealed_response(k, ok, 4, [](auto& h) { h[4] = 0x05; }); },
       "USB-RS485 frame: invalid opcode 0x05"},
      {"status 9", [ok](auto& k) { return sealed_response(k, ok, 4, [](auto& h) { h[5] = 9; }); },
       "USB-RS485 frame: invalid status 0x09"},
      {"length says 5, 4 present", [ok](auto& k) { return sealed_response(k, ok, 4, [](auto& h) { h[18] = 5; }); },
       "USB-RS485 frame: invalid length 4, expected 5"},
      {"length says 1025", [ok](auto& k) {
         // 0x01 then 0x04 is 0x0401 little-endian, so the header claims 1025 bytes while 1024 are
         // present.
         return sealed_response(k, ok, 1024, [](auto& h) { h[18] = 0x01; h[19] = 0x04; });
       },
       "USB-RS485 frame: invalid length 1024, expected 1025"},
      {"request read back", [=](auto& k) { return sealed_response(k, with_type(1), 4); },
       "USB-RS485 frame: invalid frame type 0x01, expected 0x02", true},
      {"event", [=](auto& k) { return sealed_response(k, with_type(3), 4); },
       "USB-RS485 frame: invalid frame type 0x03, expected 0x02", true},
      {"hello within a session", [ok](auto& k) { return sealed_response(k, ok, 4, [](auto& h) { h[4] = 0x00; }); },
       "USB-RS485 frame: invalid opcode 0x00"},
      {"sealed with the host key", [ok](auto& k) {
         // Header and payload are valid here, so the wrong direction key is left as the sole cause
         // of the failure.
         ByteVec body(4, 0x5A);
         return test::stuff(test::seal_with(k.host_to_controller, test::header_bytes(ok, 4), body));
       },
       "USB-RS485 frame: authenticated decryption failed", true},
  };
}

TEST_F(WiredFrame, DecoderRefusals) {
  for (const auto& c : decode_cases()) {
    // Refilled for each case, so zeros found afterwards must come from this decode and not from an
    // earlier one.
    scratch.fill(0xEE);
    auto r = decode_wired_frame(session, c.frame(session), scratch);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    if (c.scratch_zeroed) {
      EXPECT_THAT(scratch, Each(0)) << c.name;
    }
  }
}

// The frame is correctly sealed with the root response key, so the opcode rule alone refuses it.
TEST_F(WiredFrame, SessionResponseUnderRootKeysIsRefusedByOpcode) {
  auto r = decode_wired_frame(root, test::controller_response(root, response(0x02), payload(4)), scratch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "USB-RS485 frame: invalid opcode 0x02");
}

TEST_F(WiredFrame, HostRequestReadBackFromTheLineIsRefused) {
  auto frame = encode_wired_frame(session, request(0x02), payload(10));
  ASSERT_TRUE(frame);
  auto r = decode_wired_frame(session, without_delimiter(*frame), scratch);
  ASSERT_FALSE(r);
  // The expected type comes first, then the one received.
  EXPECT_EQ(r.error().wire, WireError::invalid_frame_type(2, 1));
  EXPECT_THAT(scratch, Each(0));
}

// Covers the nonce bytes, the status, which is authenticated but not part of the nonce, the
// ciphertext and the tag. With n = 64 the payload spans 20..83 and the tag 84..99.
TEST_F(WiredFrame, AnyFlippedBitFailsAuthenticationAndZeroesTheScratch) {
  const std::size_t n = 64;
  const ByteVec body = payload(n);
  const ByteVec raw = unstuff(test::controller_response(session, response(0x03), body));
  const std::pair<const char*, std::size_t> positions[] = {
      {"session tag", 6},     {"request id low", 10}, {"request id high", 17},
      {"status", 5},          {"payload first", 20},  {"payload last", 20 + n - 1},
      {"tag first", 20 + n},  {"tag last", 35 + n},
  };
  for (const auto& [name, pos] : positions) {
    for (std::uint8_t bit : {0x01, 0x80}) {
      ByteVec bad = raw;
      bad[pos] ^= bit;
      // Status starts at 0: bit 0x01 makes it 1, which reaches decryption, while 0x80 makes it
      // 128, above the limit.
      if (pos == 5 && bad[pos] > kWiredMaxStatus) continue;  // would fail the status check instead
      scratch.fill(0xEE);
      // Stuffed again after the flip, so the COBS layer stays valid and the damage reaches
      // authentication.
      auto r = decode_wired_frame(session, test::stuff(bad), scratch);
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().to_string(), "USB-RS485 frame: authenticated decryption failed") << name;
      EXPECT_THAT(scratch, Each(0)) << name;
    }
  }
}

}  // namespace
}  // namespace vellmor::proto
