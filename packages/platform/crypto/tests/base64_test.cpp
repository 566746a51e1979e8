/*
 * Checks the base64 encoder and decoder against known vectors, over all byte values, and on texts
 * that must be refused. For refusals the kind, offset, symbol and message all have to match.
 */
#include "vellmor/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vellmor::crypto {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
  // Lengths 0 to 6 cover each padding form, none, "==" and "=", at least twice.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(encode_base64(bytes_of(plain)), text);
    const auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes_of(plain)) << text;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all(256);
  // Counting down puts the high values first: ff fe fd encodes as "//79". The 256 bytes leave a
  // single one over, so the text also ends in "==".
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  const std::string text = encode_base64(all);
  // Makes sure the last two alphabet symbols really take part in the round trip.
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  const auto back = decode_base64(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

TEST(Base64, RefusesWhatIsNotCanonical) {
  using Kind = Base64Error::Kind;
  struct Case {
    std::string_view text;
    Base64Error error;
    std::string_view message;
  };
  // Several rows pin the order of the checks. "Zm9vY===" has a wrong length and wrong padding, and
  // the length is reported. The newline in "Zm9vYg==\n" is a padding error, because the symbol
  // scan stops at the first "=". In "Zm9=" the '9' is 61, binary 111101, whose two low bits should
  // be zero.
  const Case cases[] = {
      {"Zm9v!g==", {Kind::InvalidSymbol, 4, '!'}, "invalid base64 symbol '!' at offset 4"},
      {"Zm9v Yg==", {Kind::InvalidSymbol, 4, ' '}, "invalid base64 symbol 0x20 at offset 4"},
      {"Zm9vYg==\n", {Kind::InvalidPadding, 0, 0}, "invalid base64 padding"},
      {"Zm-v", {Kind::InvalidSymbol, 2, '-'}, "invalid base64 symbol '-' at offset 2"},  // URL-safe alphabet
      {"Zm_v", {Kind::InvalidSymbol, 2, '_'}, "invalid base64 symbol '_' at offset 2"},
      {"Zm9vY", {Kind::InvalidLength, 5, 0}, "invalid base64 length 5"},
      {"Zm9vY===", {Kind::InvalidLength, 5, 0}, "invalid base64 length 5"},
      {"Zg", {Kind::InvalidPadding, 0, 0}, "invalid base64 padding"},   // padding missing
      {"Zg=", {Kind::InvalidPadding, 0, 0}, "invalid base64 padding"},  // incomplete
      {"Zm8==", {Kind::InvalidPadding, 0, 0}, "invalid base64 padding"},  // too much
      {"Zm9v=", {Kind::InvalidPadding, 0, 0}, "invalid base64 padding"},
      {"Zg==Zg==", {Kind::InvalidPadding, 0, 0}, "invalid base64 padding"},  // data after padding
      {"=", {Kind::InvalidPadding, 0, 0}, "invalid base64 padding"},
      {"Zh==", {Kind::InvalidLastSymbol, 1, 'h'}, "invalid last base64 symbol 'h' at offset 1"},
      {"Zm9=", {Kind::InvalidLastSymbol, 2, '9'}, "invalid last base64 symbol '9' at offset 2"},
  };
  for (const Case& c : cases) {
    const auto result = decode_base64(c.text);
    // Has to stop the test here, since the next lines read the error.
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
    EXPECT_EQ(result.error().to_string(), c.message) << c.text;
  }
}

TEST(Base64, NonAsciiSymbolIsNamedByItsByte) {
  // The hex escape ends at 'g', which is not a hex digit. Of the two non-ASCII bytes the first, at
  // offset 4, is reported.
  const auto result = decode_base64("Zm9v\xc3\xa9g==");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "invalid base64 symbol 0xc3 at offset 4");
}

}  // namespace
}  // namespace vellmor::crypto
