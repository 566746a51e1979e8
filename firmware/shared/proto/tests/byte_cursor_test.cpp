/*
 * Exercises the small building blocks of the protocol code: cursor reads and writes, error texts,
 * hex helpers, retry backoff and CRC-32. The cursor tests pin down not only that a failing call is
 * refused but what it reports and that it moves nothing, since callers build messages from the
 * position. The rest compare results with fixed values, including those at the limits.
 */
#include "vellmor/proto/byte_cursor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "vellmor/proto/crc32.hpp"
#include "vellmor/proto/hex.hpp"
#include "vellmor/proto/retry_backoff.hpp"
#include "vellmor/proto/wire_error.hpp"

namespace vellmor::proto {
namespace {

using namespace std::chrono_literals;

TEST(ByteCursor, TakeOfZeroOnAnExhaustedCursorSucceedsThenOneByteFails) {
  const std::array<std::uint8_t, 2> data{1, 2};
  ByteCursor cur(data);
  ASSERT_TRUE(cur.take(2));
  auto empty = cur.take(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto r = cur.take(1);
  ASSERT_FALSE(r);
  // The arguments are offset, bytes needed and bytes left: at offset 2 one byte is wanted and none
  // remains.
  EXPECT_EQ(r.error(), WireError::unexpected_end(2, 1, 0));
  EXPECT_EQ(r.error().to_string(), "input ended at offset 2: need 1 bytes, have 0");
}

// The first byte is consumed, then a 4-byte read meets only 3. The position must stay at 1, which
// the following 2-byte read proves by returning bytes 1 and 2 as 0x0201.
TEST(ByteCursor, FailedReadLeavesThePositionForTheCallersMessage) {
  const std::array<std::uint8_t, 4> data{0xAA, 1, 2, 3};
  ByteCursor cur(data);
  ASSERT_EQ(cur.read_u8().value(), 0xAA);
  auto r = cur.read_u32_le();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WireError::unexpected_end(1, 4, 3));
  EXPECT_EQ(cur.pos(), 1u);
  EXPECT_EQ(cur.read_u16_le().value(), 0x0201);
}

TEST(ByteCursor, LengthPrefixedRead) {
  const std::array<std::uint8_t, 3> short_body{0x03, 0x41, 0x42};
  ByteCursor cur(short_body);
  auto r = cur.read_len_prefixed();
  ASSERT_FALSE(r);
  // The prefix asks for 3 bytes and 2 follow. The error names offset 1, where the body starts, yet
  // the position goes back to 0, so the prefix is not consumed either.
  EXPECT_EQ(r.error(), WireError::unexpected_end(1, 3, 2));
  EXPECT_EQ(cur.pos(), 0u);

  // A zero prefix is a valid empty body and uses up one byte; the next prefix then covers "AB" and
  // exhausts the input.
  const std::array<std::uint8_t, 4> two{0x00, 0x02, 0x41, 0x42};
  ByteCursor ok(two);
  EXPECT_TRUE(ok.read_len_prefixed().value().empty());
  auto body = ok.read_len_prefixed();
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), "AB");
  EXPECT_TRUE(ok.finish());
}

TEST(ByteCursor, LittleEndianValuesAndTrailingBytes) {
  // Eight bytes for the u64, four for the float (0x3F800000 is 1.0f) and two for 0x1234 leave 0xEE
  // and 0xFF as the trailing pair.
  const std::array<std::uint8_t, 16> data{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                          0x00, 0x00, 0x80, 0x3F, 0x34, 0x12, 0xEE, 0xFF};
  ByteCursor cur(data);
  EXPECT_EQ(cur.read_u64_le().value(), 0x0102030405060708u);
  EXPECT_EQ(cur.read_f32().value(), 1.0f);
  EXPECT_EQ(cur.read_u16_le().value(), 0x1234);
  auto done = cur.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "wire value has 2 trailing bytes");
}

// Two of five bytes are used, so a 4-byte write has room for 3. The untouched 9s show that no
// partial copy is made.
TEST(ByteWriter, WriteThatDoesNotFitWritesNothing) {
  std::array<std::uint8_t, 5> buf{9, 9, 9, 9, 9};
  ByteWriter w(buf);
  ASSERT_TRUE(w.write_u16_le(0x0201));
  const std::array<std::uint8_t, 4> four{1, 2, 3, 4};
  auto r = w.write_bytes(four);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WireError::output_too_small(2, 4, 3));
  EXPECT_EQ(r.error().to_string(), "output ended at offset 2: need 4 bytes, have 3");
  EXPECT_EQ(w.pos(), 2u);
  EXPECT_EQ(buf, (std::array<std::uint8_t, 5>{0x01, 0x02, 9, 9, 9}));
}

TEST(WireError, DisplayTexts) {
  // Where an error carries an expected and an actual value, the expected one is passed first,
  // although most of these texts print it last.
  const std::pair<WireError, const char*> cases[] = {
      {WireError::unexpected_end(3, 4, 1), "input ended at offset 3: need 4 bytes, have 1"},
      {WireError::output_too_small(7, 2, 0), "output ended at offset 7: need 2 bytes, have 0"},
      {WireError::bad_length(9, 8), "invalid length 8, expected 9"},
      {WireError::trailing_bytes(5), "wire value has 5 trailing bytes"},
      {WireError::invalid_frame_type(0x15, 0x14), "invalid frame type 0x14, expected 0x15"},
      {WireError::invalid_opcode(0xAB), "invalid opcode 0xAB"},
      {WireError::invalid_status(0x0A), "invalid status 0x0A"},
      {WireError::header_crc_mismatch(0x1234, 0xABCD), "BEGIN header CRC mismatch: expected 0x1234, got 0xABCD"},
      {WireError::invalid_value(), "invalid wire field value"},
      {WireError::authentication_failed(), "authenticated decryption failed"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(Hex, EncodeAndFilter) {
  const std::array<std::uint8_t, 3> bytes{0x00, 0xAB, 0x10};
  EXPECT_EQ(hex_encode(bytes), "00ab10");
  EXPECT_EQ(hex_encode_bytes(bytes), "00ab10");
  EXPECT_EQ(hex_encode({}), "");

  // Only hex digits survive, with their case kept. The "0" of a "0x" prefix is a digit and stays.
  // The split literal stops the \xA9 escape from swallowing the "1" after it.
  const std::pair<std::string, std::string> filters[] = {
      {"70-B3:d5 7e", "70B3d57e"}, {"0x1F", "01F"}, {"\xC3\xA9" "1g", "1"}, {"", ""}};
  for (const auto& [in, out] : filters) EXPECT_EQ(filter_hex_digits(in), out) << in;
}

TEST(RetryBackoff, DoublesUpToTheCap) {
  // Doubling 40 s gives 80 s, which the cap cuts to 60 s; from then on the wait stays there.
  RetryBackoff near_cap(40s, 60s);
  EXPECT_EQ(next_backoff(near_cap), 40s);
  EXPECT_EQ(near_cap.current, 60s);
  EXPECT_EQ(next_backoff(near_cap), 60s);
  EXPECT_EQ(near_cap.current, 60s);

  RetryBackoff ble(500ms, 60s);
  std::vector<std::chrono::nanoseconds> waits;
  for (int i = 0; i < 10; ++i) waits.push_back(next_backoff(ble));
  // The call returns the wait from before doubling, so the first is 500 ms. After 32 s the next
  // would be 64 s, hence 60 s.
  const std::vector<std::chrono::nanoseconds> want{500ms, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  EXPECT_EQ(waits, want);
}

TEST(RetryBackoff, DoublingSaturatesInsteadOfOverflowing) {
  using ns = std::chrono::nanoseconds;
  // The smallest value whose double no longer fits: with a 64-bit count it is 2^62, and twice that
  // is one more than the maximum.
  RetryBackoff huge(ns(ns::max().count() / 2 + 1), ns::max());
  EXPECT_EQ(next_backoff(huge), ns(ns::max().count() / 2 + 1));
  EXPECT_EQ(huge.current, ns::max());
  EXPECT_EQ(next_backoff(huge), ns::max());
}

TEST(Crc32, KnownValuesAndStreamingAtEverySplit) {
  const std::string digits = "123456789";
  const std::span<const std::uint8_t> d(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size());
  EXPECT_EQ(crc32_ieee(d), 0xCBF43926u);
  // Empty input is valid and gives 0.
  EXPECT_EQ(crc32_ieee({}), 0u);

  // Reference values from Python's zlib.crc32.
  std::vector<std::uint8_t> long_input(1000);
  for (std::size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<std::uint8_t>(i % 251);
  EXPECT_EQ(crc32_ieee(long_input), 0x721746A6u);

  // Splits at 0, 37, 74 and so on up to 999. The first feeds an empty piece and the last leaves a
  // single byte, and the result must equal the one-shot value each time.
  for (std::size_t split = 0; split <= long_input.size(); split += 37) {
    const std::span<const std::uint8_t> all(long_input);
    std::uint32_t s = crc32_update(crc32_init(), all.first(split));
    s = crc32_update(s, all.subspan(split));
    EXPECT_EQ(crc32_final(s), 0x721746A6u) << split;
  }
}

}  // namespace
}  // namespace vellmor::proto
