/*
 * Checks that normalize_hex_field drops dashes, colons and whitespace, Unicode spaces included,
 * and returns lower-case hex of the requested length. The length is checked before the digits, so
 * text that is both too short and not hexadecimal gets the length error.
 */
#include "vellmor/edge_commission/hex_field.hpp"

#include <gtest/gtest.h>

namespace vellmor::edge {
namespace {

TEST(HexFieldTest, NormalisesOrNamesTheFault) {
  struct Case {
    std::string text;
    std::size_t digits;
    std::string want;  // the value, or the error text
    // Says which meaning the expected string has, so an error text can't be taken for a value.
    bool ok;
  };
  // The count in the error is taken after separators are removed. With "é" as two bytes, 14 digits
  // make 16 and fail as not hexadecimal, while 13 make 15 and fail on length.
  const Case cases[] = {
      {"70-B3-D5-7E-D0-F1-A2-B3", 16, "70b3d57ed0f1a2b3", true},
      {"70:b3:d5:7e:d0:f1:a2:b3", 16, "70b3d57ed0f1a2b3", true},
      {" 70 B3 D5 7E\tD0 F1 A2 B3\n", 16, "70b3d57ed0f1a2b3", true},
      {"70\u00A0B3\u2003D57ED0F1A2B3", 16, "70b3d57ed0f1a2b3", true},  // no-break and em spaces
      {"70B3D57ED0F1A2B", 16, "dev_eui must be 16 hex characters (got 15)", false},
      {"70B3D57ED0F1A2B3A", 16, "dev_eui must be 16 hex characters (got 17)", false},
      {"70B3D57ED0F1A2BG", 16, "dev_eui must be hexadecimal", false},
      {"70B3D57ED0F1A2_3", 16, "dev_eui must be hexadecimal", false},
      // Bytes, not characters: "é" is two.
      {"70B3D57ED0F1A2\u00E9", 16, "dev_eui must be hexadecimal", false},
      {"70B3D57ED0F1A\u00E9", 16, "dev_eui must be 16 hex characters (got 15)", false},
      {"", 16, "dev_eui must be 16 hex characters (got 0)", false},
  };
  for (const auto& c : cases) {
    auto got = normalize_hex_field(c.text, c.digits, "dev_eui");
    if (c.ok) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.want) << c.text;
    }
  }
  auto key = normalize_hex_field("00CF3BA3E3CC6CC2887CA4115725F521", 32, "app_key");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "000102030405060708090a0b0c0d0e0f");
  // The field name and the digit count in the message come from the arguments.
  EXPECT_EQ(normalize_hex_field("00", 32, "app_key").error(), "app_key must be 32 hex characters (got 2)");
}

}  // namespace
}  // namespace vellmor::edge
