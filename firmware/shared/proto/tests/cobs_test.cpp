/*
 * Checks COBS stuffing in both directions: against hand-written pairs, by random round trips, and
 * with malformed input or too little room. The known cases sit around the 254-byte block limit,
 * where the encoding changes shape. The refusal tests also fix the reported offset, need and room,
 * so they depend on the order in which the codec checks and writes.
 */
#include "vellmor/proto/cobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vellmor::proto {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// Counts up from first and wraps from 255 to 1, never giving 0: with first = 1, index 254 holds
// 255 and index 255 holds 1.
ByteVec nonzero_run(std::size_t n, std::uint8_t first = 1) {
  ByteVec v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(1 + (first - 1 + i) % 255);
  return v;
}

ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct CobsCase {
  const char* name;
  ByteVec raw;
  ByteVec stuffed;
};

std::vector<CobsCase> cobs_cases() {
  // A code byte is one more than the number of data bytes after it, and a zero is implied before
  // the next code. 0xFF is the exception: 254 data bytes and no implied zero. So 11 22 00 33
  // becomes 03 11 22 02 33.
  const ByteVec run254 = nonzero_run(254);
  // A full block at the end of the input is still followed by a 0x01, which the decoder must
  // accept without adding a zero. In the 255-byte case the last 0xFF is data, not a code.
  return {
      {"empty", {}, {0x01}},
      {"one zero", {0x00}, {0x01, 0x01}},
      {"two zeros", {0x00, 0x00}, {0x01, 0x01, 0x01}},
      {"zero inside", {0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
      {"trailing zero", {0x11, 0x00}, {0x02, 0x11, 0x01}},
      {"253 non-zero", nonzero_run(253), cat({{0xFE}, nonzero_run(253)})},
      {"254 non-zero", run254, cat({{0xFF}, run254, {0x01}})},
      {"255 non-zero", nonzero_run(255), cat({{0xFF}, run254, {0x02, 0xFF}})},
      {"254 non-zero then zero", cat({run254, {0x00}}), cat({{0xFF}, run254, {0x01, 0x01}})},
      {"zero then 254 non-zero", cat({{0x00}, run254}), cat({{0x01, 0xFF}, run254, {0x01}})},
  };
}

TEST(Cobs, StuffsAndUnstuffsTheKnownCases) {
  for (const CobsCase& c : cobs_cases()) {
    ByteVec out(cobs_max_encoded_size(c.raw.size()));
    auto n = cobs_encode(c.raw, out);
    ASSERT_TRUE(n) << c.name;
    out.resize(*n);
    EXPECT_EQ(out, c.stuffed) << c.name;

    // Eight spare bytes, so the decoded length has to come from the returned count and not from
    // the buffer size.
    ByteVec back(c.raw.size() + 8);
    auto m = cobs_decode(c.stuffed, back);
    ASSERT_TRUE(m) << c.name;
    back.resize(*m);
    EXPECT_EQ(back, c.raw) << c.name;
  }
}

TEST(Cobs, RandomRoundTripsHaveNoZeroAndStayWithinTheBound) {
  // A fixed seed makes a failing case repeatable.
  std::mt19937 rng(1234);
  // Sizes either side of 254 and 508 cross the one-block and two-block limits; density 0 gives
  // runs with no zero at all.
  for (std::size_t size : {1u, 7u, 8u, 9u, 100u, 253u, 254u, 255u, 508u, 509u, 1060u, 3000u}) {
    for (int density : {0, 1, 30, 50, 90}) {  // percentage of zero bytes
      ByteVec raw(size);
      for (auto& b : raw)
        b = static_cast<int>(rng() % 100) < density ? 0 : static_cast<std::uint8_t>(1 + rng() % 255);
      ByteVec out(cobs_max_encoded_size(size));
      auto n = cobs_encode(raw, out);
      ASSERT_TRUE(n);
      out.resize(*n);
      EXPECT_EQ(std::count(out.begin(), out.end(), 0), 0);
      ByteVec back(size);
      auto m = cobs_decode(out, back);
      ASSERT_TRUE(m);
      EXPECT_EQ(back, raw) << size << " " << density;

      // Exactly enough room gives the same bytes; one byte less is refused, both ways.
      ByteVec exact(out.size());
      ASSERT_TRUE(cobs_encode(raw, exact));
      EXPECT_EQ(exact, out);
      ByteVec short_out(out.size() - 1);
      auto refused = cobs_encode(raw, short_out);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, WireErrorKind::OutputTooSmall);
      if (size > 0) {
        ByteVec short_back(size - 1);
        auto too_small = cobs_decode(out, short_back);
        ASSERT_FALSE(too_small);
        EXPECT_EQ(too_small.error().kind, WireErrorKind::OutputTooSmall);
      }
    }
  }
}

TEST(Cobs, MalformedInputIsRefused) {
  // In the last case code 0x05 promises four bytes and only one is left. A zero is refused
  // wherever a code byte is expected, even first.
  const std::pair<ByteVec, WireError> cases[] = {
      {{0x00}, WireError::invalid_value()},
      {{0x02, 0x11, 0x00, 0x01}, WireError::invalid_value()},  // code 0 after a run
      {{0x03, 0x11}, WireError::invalid_value()},              // run past the end
      {{0x02, 0x11, 0x05, 0x22}, WireError::invalid_value()},
  };
  for (const auto& [in, want] : cases) {
    ByteVec out(16);
    auto r = cobs_decode(in, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);
  }
}

TEST(Cobs, OutputCapacityIsNeverExceeded) {
  ByteVec one(1);
  auto run = cobs_decode(ByteVec{0x03, 0x11, 0x22}, one);
  ASSERT_FALSE(run);
  // The run is measured as a whole before it is copied: two bytes needed at offset 0, one
  // available.
  EXPECT_EQ(run.error(), WireError::output_too_small(0, 2, 1));

  auto zero = cobs_decode(ByteVec{0x02, 0x11, 0x01}, one);  // the restored zero does not fit
  ASSERT_FALSE(zero);
  // Here 0x11 fills the only byte, and the zero implied before the final 0x01 needs one more at
  // offset 1.
  EXPECT_EQ(zero.error(), WireError::output_too_small(1, 1, 0));

  ByteVec two(2);
  auto enc = cobs_encode(ByteVec{0x11, 0x22}, two);
  ASSERT_FALSE(enc);
  // Two data bytes and their code byte make three, claimed together at offset 0.
  EXPECT_EQ(enc.error(), WireError::output_too_small(0, 3, 2));

  // Exactly enough room succeeds.
  ByteVec three(3);
  EXPECT_EQ(cobs_encode(ByteVec{0x11, 0x22}, three).value(), 3u);
}

}  // namespace
}  // namespace vellmor::proto
