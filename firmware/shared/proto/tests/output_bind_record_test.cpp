/*
 * Pins the checksum and the encoding of an output bind record. Refusals are checked for leaving
 * the caller's buffer untouched, and a success for staying within its 36 bytes.
 */
#include "vellmor/proto/output_bind_record.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vellmor::proto {
namespace output_bind_record_test {

using Bytes = std::vector<std::uint8_t>;

TEST(Crc16Xmodem, MatchesTheCheckValue) {
  const std::string_view digits = "123456789";
  EXPECT_EQ(crc16_xmodem({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}), 12739);
  EXPECT_EQ(crc16_xmodem({}), 0);
}

TEST(OutputBindRecord, WritesNothingWhenRefused) {
  OutputTargets slots{};
  slots[0] = {1, 3, 0, 0};

  // One byte short of a record; the 0xEE fill shows up even a partial write.
  Bytes small(35, 0xEE);
  EXPECT_EQ(encode_output_bind_record(slots, small).error(), OutputBindError::BufferTooSmall);
  EXPECT_EQ(small, Bytes(35, 0xEE));

  Bytes roomy(40, 0xEE);
  // Slot 0 is still good, so slot 3 has to be checked before slot 0 is written.
  slots[3].protocol = 5;
  EXPECT_EQ(encode_output_bind_record(slots, roomy).error(), OutputBindError::BadProto);
  EXPECT_EQ(roomy, Bytes(40, 0xEE));
  EXPECT_EQ(to_string(OutputBindError::BadProto), "BadProto");

  slots[3].protocol = 4;
  ASSERT_EQ(encode_output_bind_record(slots, roomy).value(), kOutputBindRecordSize);
  EXPECT_EQ(Bytes(roomy.begin() + 36, roomy.end()), Bytes(4, 0xEE));
  EXPECT_EQ(roomy[27], 4);
  EXPECT_EQ(roomy[6], 1);
}

}  // namespace output_bind_record_test
}  // namespace vellmor::proto
