/*
 * Compares the tag and item encoders with exact octets and runs the decoders over hand-written
 * input. Expected octets are hex text that hex() turns into bytes, so a comparison covers the
 * length as well as the values. The header tests come first, then whole items, then the reads in
 * the other direction, which advance a position or a cursor. Failure cases also check how far the
 * work got: the octets already written, or the position where reading stopped.
 */
#include "vellmor/bacnet_stack/tags.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "octets.hpp"
#include "vellmor/bacnet_stack/items.hpp"

namespace vellmor::bacnet {
namespace {

using testing::concat;
using testing::hex;
using testing::repeat;

// Eight octets hold the longest header used here, the six of "75 ff 12 34 56 78". Cutting to
// w.pos() drops the unused zeros, so a header of the wrong size fails the comparison.
std::vector<std::uint8_t> header(std::uint8_t tag, std::uint8_t cls, std::size_t length) {
  std::vector<std::uint8_t> buffer(8, 0);
  proto::ByteWriter w(buffer);
  EXPECT_TRUE(encode_tag_header(w, tag, cls, length));
  buffer.resize(w.pos());
  return buffer;
}

// The tag octet holds the number in its high four bits, the class in bit 3 and the length in the
// low three. Context tag 3 gives 0x38, so length 4 is 0x3c. The value 5 there means that the
// length follows: one octet up to 253, fe and two octets up to 65535, ff and four octets above
// that.
TEST(TagHeader, LengthsChooseTheirForm) {
  const struct {
    std::size_t length;
    const char* octets;
  } cases[] = {
      {0, "38"},          {4, "3c"},          {5, "3d 05"},          {253, "3d fd"},
      {254, "3d fe 00 fe"}, {65535, "3d fe ff ff"}, {65536, "3d ff 00 01 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(header(3, kContextClass, c.length), hex(c.octets)) << c.length;
  EXPECT_EQ(header(7, kApplicationClass, 0x12345678), hex("75 ff 12 34 56 78"));
}

// Length 300 needs 3d, then the group fe 01 2c. The group is written whole or not at all: at
// offset 1 it needs 3 octets and 1 is left, so the second octet keeps its 0xAA.
TEST(TagHeader, ShortBufferKeepsTheGroupsWrittenBefore) {
  std::array<std::uint8_t, 2> buffer{0xAA, 0xAA};
  proto::ByteWriter w(buffer);
  auto r = encode_tag_header(w, 3, kContextClass, 300);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WireError::output_too_small(1, 3, 1));
  EXPECT_EQ(buffer[0], 0x3d);
  EXPECT_EQ(buffer[1], 0xAA);
}

TEST(TaggedUnsigned, OneOctetBufferFailsAfterTheTagOctet) {
  std::array<std::uint8_t, 1> buffer{0};
  auto r = encode_tagged_unsigned(buffer, kTagUnsigned, kApplicationClass, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WireError::output_too_small(1, 1, 0));
  EXPECT_EQ(buffer[0], 0x21);
}

// Numbers take the fewest octets that hold them, but zero still takes one. A string's length
// counts its leading character set octet, so "abcd" is 5 and already needs the extended form. Bit
// strings start with the count of unused bits and fill from the high bit: nine bits leave 7 unused
// in the second octet.
TEST(Items, OctetsOfEveryEncoder) {
  const struct {
    std::vector<std::uint8_t> got;
    const char* want;
  } cases[] = {
      {encode_application_null(), "00"},
      {encode_application_boolean_false(), "10"},
      {encode_application_unsigned(0), "21 00"},
      {encode_application_unsigned(255), "21 ff"},
      {encode_application_unsigned(256), "22 01 00"},
      {encode_application_unsigned(65536), "23 01 00 00"},
      {encode_application_unsigned(16777216), "24 01 00 00 00"},
      {encode_application_unsigned(0xFFFFFFFF), "24 ff ff ff ff"},
      {encode_application_enumerated(1), "91 01"},
      {encode_application_enumerated(0x10000), "93 01 00 00"},
      {encode_context_unsigned(1, 300), "1a 01 2c"},
      {encode_context_unsigned(0, 0), "09 00"},
      // IEEE 754 single: 1.0 = 0x3f800000, 21.5 = 1.34375 * 2^4 = 0x41ac0000, -2.0 = 0xc0000000.
      {encode_application_real(1.0F), "44 3f 80 00 00"},
      {encode_application_real(21.5F), "44 41 ac 00 00"},
      {encode_application_real(-2.0F), "44 c0 00 00 00"},
      // (8 << 22) | 123 = 0x0200007b
      {encode_application_object_id(8, 123), "c4 02 00 00 7b"},
      {encode_context_object_id(2, 0, 5), "2c 00 00 00 05"},
      // Instance bits above 21 and type bits above 9 are dropped.
      {encode_application_object_id(0x401, 0x400001), "c4 00 40 00 01"},
      {encode_application_character_string(""), "71 00"},
      {encode_application_character_string("abc"), "74 00 61 62 63"},
      {encode_application_character_string("abcd"), "75 05 00 61 62 63 64"},
      {encode_application_bit_string({true, false, false, false}), "82 04 80"},
      {encode_application_bit_string({true, false, true, false, false, false, false, true}), "82 00 a1"},
      {encode_application_bit_string({false, false, false, false, false, false, false, false, true}), "83 07 00 80"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, hex(c.want)) << c.want;

  // 300 characters and the character set octet make 301 = 0x012d, past 253, hence the fe form.
  const std::string long_text(300, 'x');
  EXPECT_EQ(encode_application_character_string(long_text), concat(hex("75 fe 01 2d 00"), repeat('x', 300)));
}

TEST(Items, PriorityArrays) {
  PrioritySlots slots{};
  EXPECT_EQ(encode_bo_priority_array(slots), repeat(0x00, 16));
  EXPECT_EQ(encode_ao_priority_array(slots), repeat(0x00, 16));

  // A binary slot is active from 0.5 upwards. NaN comes out as 0, not as an empty slot.
  slots[0] = 0.5F;
  slots[1] = 0.49F;
  slots[2] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(encode_bo_priority_array(slots), concat(hex("91 01 91 00 91 00"), repeat(0x00, 13)));

  // Slots 0 to 2 are null, slot 3 is a real, slots 4 to 14 are the eleven nulls and slot 15 is the
  // last real.
  PrioritySlots analog{};
  analog[3] = 42.0F;   // 0x42280000
  analog[15] = 1.0F;
  EXPECT_EQ(encode_ao_priority_array(analog),
            concat(concat(hex("00 00 00 44 42 28 00 00"), repeat(0x00, 11)), hex("44 3f 80 00 00")));
}

// Without a wanted tag, the decode must fail with UnexpectedEnd.
struct DecodeCase {
  const char* octets;
  std::optional<BacnetTag> want;
  // Checked on failure too. For "75 fe 01" it is 2: the tag octet and fe are consumed, the
  // incomplete two-octet length is not.
  std::size_t position_after;
};

TEST(DecodeTag, HeadersOfEveryForm) {
  const DecodeCase cases[] = {
      {"3e", BacnetTag{3, true, true, false, 0}, 1},
      {"3f", BacnetTag{3, true, false, true, 0}, 1},
      {"75 20", BacnetTag{7, false, false, false, 32}, 2},
      {"75 fe 01 00", BacnetTag{7, false, false, false, 256}, 4},
      {"75 ff 00 01 00 00", BacnetTag{7, false, false, false, 65536}, 6},
      {"f9 20", BacnetTag{32, true, false, false, 1}, 2},
      {"11", BacnetTag{1, false, false, false, 1}, 1},
      // An application tag with L/V/T 6 is a length, not an opening tag.
      {"26", BacnetTag{2, false, false, false, 6}, 1},
      {"75", std::nullopt, 1},
      {"f9", std::nullopt, 1},
      {"75 fe 01", std::nullopt, 2},
      {"75 ff 00 01 00", std::nullopt, 2},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto input = hex(c.octets);
    std::size_t position = 0;
    auto tag = decode_tag(input, position);
    if (c.want) {
      ASSERT_TRUE(tag) << c.octets;
      EXPECT_EQ(*tag, *c.want) << c.octets;
    } else {
      ASSERT_FALSE(tag) << c.octets;
      EXPECT_EQ(tag.error().kind, proto::WireErrorKind::UnexpectedEnd) << c.octets;
    }
    EXPECT_EQ(position, c.position_after) << c.octets;
  }
}

// The position moves past the header alone, from 2 to 3, and leaves the content to the caller.
// Positions at the end (5) and beyond it (9) must both give an error.
TEST(DecodeTag, StartsAtThePositionAndNeverReadsPastTheEnd) {
  const auto input = hex("21 05 1a 01 2c");
  std::size_t position = 2;
  auto tag = decode_tag(input, position);
  ASSERT_TRUE(tag);
  EXPECT_EQ(*tag, (BacnetTag{1, true, false, false, 2}));
  EXPECT_EQ(position, 3U);
  position = 5;
  EXPECT_FALSE(decode_tag(input, position));
  position = 9;
  EXPECT_FALSE(decode_tag(input, position));
}

// A count outside 1 to 4, or beyond the input, gives 0, which a caller cannot tell from a real
// zero.
TEST(ReadBeUnsigned, OnlyWholeCountsOfOneToFour) {
  EXPECT_EQ(read_be_unsigned(hex("01 02"), 2), 258U);
  EXPECT_EQ(read_be_unsigned(hex("01"), 2), 0U);
  EXPECT_EQ(read_be_unsigned(hex("01 02 03 04 05"), 5), 0U);
  EXPECT_EQ(read_be_unsigned(hex("01 02 03 04 05"), 4), 0x01020304U);
  EXPECT_EQ(read_be_unsigned(hex("01"), 0), 0U);
}

TEST(TaggedItem, ContentMustFitAndNumbersMustBeOneToFourOctets) {
  const auto input = hex("1a 01 2c 11 3e 44 3f 80 00 00 3f");
  proto::ByteCursor in(input);
  auto property = read_tagged_item(in);
  ASSERT_TRUE(property);
  EXPECT_EQ(decode_unsigned_content(property->content), 300U);
  // For an application boolean the low bits of 0x11 are the value, not a length. Taking one octet
  // of content here would swallow the opening tag 3e that follows.
  auto boolean = read_tagged_item(in);
  ASSERT_TRUE(boolean);
  EXPECT_TRUE(boolean->content.empty());
  auto open = read_tagged_item(in);
  ASSERT_TRUE(open && open->tag.is_opening);
  auto real = read_tagged_item(in);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->content.size(), 4U);
  auto close = read_tagged_item(in);
  ASSERT_TRUE(close && close->tag.is_closing);
  EXPECT_TRUE(in.finish());

  // Content running past the input.
  const auto cut = hex("44 3f 80");
  proto::ByteCursor short_in(cut);
  auto r = read_tagged_item(short_in);
  ASSERT_FALSE(r);
  // At offset 1 the real needs 4 octets and 2 are there.
  EXPECT_EQ(r.error(), WireError::unexpected_end(1, 4, 2));

  // Unlike read_be_unsigned, this reports a bad count as an error instead of 0.
  EXPECT_FALSE(decode_unsigned_content(hex("")));
  EXPECT_EQ(decode_unsigned_content(hex("01 02 03 04 05")).error(), WireError::bad_length(4, 5));
}

}  // namespace
}  // namespace vellmor::bacnet
