/*
 * Checks the byte layout of wired OTA requests and chunks, and how device answers are decoded.
 * Encoders write into a buffer given by the caller and return the number of bytes used, or an
 * error that leaves the buffer as it was. The tests fill buffers with a known byte beforehand, so
 * a stray write shows up. Answers decode into one of two forms, data or control, chosen by their
 * first byte.
 */
#include "vellmor/protocol/wired_ota.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "vellmor/proto/crc32.hpp"

namespace vellmor::protocol {
namespace {

using proto::WireError;
using Buffer = std::vector<std::uint8_t>;

struct BeginCase {
  const char* label;
  std::uint8_t bank;
  std::uint32_t image_size;
  bool accepted;
};

// Banks 0 and 2 pass and 3 is refused, yet the desktop bank, 0xFE or 254, passes although its
// neighbours 253 and 255 don't. The largest image is 1,572,864 bytes, which is 1.5 MiB.
TEST(WiredOtaBegin, BankAndSizeLimits) {
  const BeginCase cases[] = {
      {"bank 0", 0, 100, true},
      {"bank 2", 2, 100, true},
      {"bank 3", 3, 100, false},
      {"bank 253", 253, 100, false},
      {"bank 255", 255, 100, false},
      {"desktop bank, largest image", kWiredOtaBankDesktop, 1'572'864, true},
      {"one byte over the bank", kWiredOtaBankDesktop, 1'572'865, false},
      {"empty image", kWiredOtaBankDesktop, 0, false},
      {"smallest image", kWiredOtaBankDesktop, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Sixteen bytes are more than the 10 a request needs, so a refusal here comes from the bank or
    // the size, not from lack of room.
    Buffer out(16, 0xAA);
    auto n = encode_wired_ota_request(WiredOtaBegin{c.bank, 7, c.image_size}, out);
    if (c.accepted) {
      ASSERT_TRUE(n.has_value()) << n.error().to_string();
      EXPECT_EQ(*n, 10u);
    } else {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error(), WireError::invalid_value());
      EXPECT_EQ(out, Buffer(16, 0xAA));
    }
  }
}

// The size 1,572,864 is 0x00180000 and goes out as 00 00 18 00. The number before it has four
// different bytes, so any change of order would show.
TEST(WiredOtaBegin, LayoutIsLittleEndian) {
  Buffer out(10);
  auto n = encode_wired_ota_request(WiredOtaBegin{kWiredOtaBankDesktop, 0x11223344, 1'572'864}, out);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(out, (Buffer{0x01, 0xFE, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x18, 0x00}));
}

TEST(WiredOtaEnd, CarriesCrcSignatureLengthAndSignature) {
  const std::vector<std::uint8_t> image = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  std::array<std::uint8_t, 64> signature{};
  // Counting from 1 to 64 gives each position its own value, so a shifted or reordered signature
  // can't pass.
  for (std::size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<std::uint8_t>(i + 1);

  const WiredOtaEnd end = make_wired_ota_end(image, signature);
  EXPECT_EQ(end.image_crc32, 0xCBF43926u);  // the CRC-32 check value of "123456789"

  Buffer out(80, 0);
  auto n = encode_wired_ota_request(end, out);
  ASSERT_TRUE(n.has_value());
  // One opcode byte, four of CRC, one of signature length (0x40 is 64) and 64 of signature make
  // 70. The last check shows that nothing is written past them.
  ASSERT_EQ(*n, 70u);
  EXPECT_EQ(out[0], 0x02);
  EXPECT_EQ(out[1], 0x26);
  EXPECT_EQ(out[4], 0xCB);
  EXPECT_EQ(out[5], 0x40);
  EXPECT_EQ(Buffer(out.begin() + 6, out.begin() + 70), Buffer(signature.begin(), signature.end()));
  EXPECT_EQ(out[70], 0);
}

TEST(WiredOtaRequest, ThirdFormIsOneByte) {
  Buffer out(4, 0);
  auto n = encode_wired_ota_request(WiredOtaThirdForm{}, out);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(out, (Buffer{0x03, 0, 0, 0}));
}

TEST(WiredOtaRequest, ShortBufferIsRefusedAndLeftUntouched) {
  struct Case {
    WiredOtaRequest request;
    std::size_t capacity;
    std::size_t needed;
  };
  // Each buffer is exactly one byte short, and the begin request is otherwise valid, so room is
  // all that is missing.
  const Case cases[] = {
      {WiredOtaBegin{kWiredOtaBankDesktop, 1, 100}, 9, 10},
      {WiredOtaEnd{}, 69, 70},
      {WiredOtaThirdForm{}, 0, 1},
  };
  for (const auto& c : cases) {
    Buffer out(c.capacity, 0x5A);
    auto n = encode_wired_ota_request(c.request, out);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), WireError::output_too_small(0, c.needed, c.capacity));
    EXPECT_EQ(out, Buffer(c.capacity, 0x5A));
  }
}

// A chunk has no opcode: it starts with its offset in four bytes, low byte first, followed by the
// data.
TEST(WiredOtaChunk, EncodesOffsetThenBytes) {
  const Buffer chunk = {0xDE, 0xAD, 0xBE};
  Buffer out(7, 0);
  auto n = encode_wired_ota_chunk(0x00010203, chunk, out);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 7u);
  EXPECT_EQ(out, (Buffer{0x03, 0x02, 0x01, 0x00, 0xDE, 0xAD, 0xBE}));
}

TEST(WiredOtaChunk, Refusals) {
  struct Case {
    const char* label;
    std::size_t chunk_length;
    std::size_t capacity;
    WireError error;
  };
  // Room for the offset is checked before room for the data. With 10 bytes the offset takes 4 and
  // leaves 6 for a chunk of 7, hence the error at position 4. The buffer must stay untouched even
  // then, so the offset may not be left behind.
  const Case cases[] = {
      {"empty chunk", 0, 32, WireError::invalid_value()},
      {"chunk does not fit", 7, 10, WireError::output_too_small(4, 7, 6)},
      {"no room for the offset", 1, 3, WireError::output_too_small(0, 4, 3)},
      {"no buffer", 1, 0, WireError::output_too_small(0, 4, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Buffer chunk(c.chunk_length, 0x11);
    Buffer out(c.capacity, 0x77);
    auto n = encode_wired_ota_chunk(5, chunk, out);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), c.error);
    EXPECT_EQ(out, Buffer(c.capacity, 0x77));
  }
}

// E8 03 00 00 is 0x000003E8, or 1000. The control answers use status 9, the highest accepted, as
// 0x0A is refused below. std::get throws if the answer decoded into the other form.
TEST(WiredOtaResponse, DecodesBothAnswers) {
  auto data = decode_wired_ota_response(Buffer{0x10, 0x03, 0xE8, 0x03, 0x00, 0x00});
  ASSERT_TRUE(data.has_value()) << data.error().to_string();
  EXPECT_EQ(std::get<WiredOtaDataAnswer>(*data), (WiredOtaDataAnswer{3, 1000}));

  for (std::uint8_t op = 1; op <= 3; ++op) {
    auto control = decode_wired_ota_response(Buffer{op, 0x09});
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(std::get<WiredOtaControlAnswer>(*control), (WiredOtaControlAnswer{op, 9}));
  }
}

TEST(WiredOtaResponse, Refusals) {
  struct Case {
    const char* label;
    Buffer bytes;
    WireError error;
  };
  // The short cases trace the reading position: kind at 0, status at 1, count at 2. With three of
  // the four count bytes present, the error says offset 2, needed 4, have 3. Bytes beyond a
  // complete answer are refused, not ignored.
  const Case cases[] = {
      {"status above 9", {0x01, 0x0A}, WireError::invalid_value()},
      {"data answer status above 9", {0x10, 0x0A, 0, 0, 0, 0}, WireError::invalid_value()},
      {"trailing byte", {0x02, 0x00, 0xFF}, WireError::trailing_bytes(1)},
      {"trailing after data answer", {0x10, 0x00, 1, 2, 3, 4, 5}, WireError::trailing_bytes(1)},
      {"unknown kind 0", {0x00, 0x00}, WireError::invalid_value()},
      {"unknown kind 4", {0x04, 0x00}, WireError::invalid_value()},
      {"unknown kind 0x11", {0x11, 0x00, 0, 0, 0, 0}, WireError::invalid_value()},
      {"empty", {}, WireError::unexpected_end(0, 1, 0)},
      {"no status", {0x01}, WireError::unexpected_end(1, 1, 0)},
      {"short count", {0x10, 0x00, 0xE8, 0x03, 0x00}, WireError::unexpected_end(2, 4, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = decode_wired_ota_response(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(WiredOtaResponse, TrailingByteText) {
  auto r = decode_wired_ota_response(Buffer{0x02, 0x00, 0xFF});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "wire value has 1 trailing bytes");
}

}  // namespace
}  // namespace vellmor::protocol
