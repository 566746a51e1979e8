/*
 * Checks the UTF-8 helpers and the text functions that work on possibly broken input. Sequence
 * length, validity, encoding and decoding are tested on hand-written bytes, mostly at the edges of
 * the allowed ranges. Trimming and excerpts are then run over valid, overlong and cut-off
 * sequences, where malformed bytes must come through unchanged.
 */
#include "vellmor/json/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vellmor/json/text.hpp"

namespace vellmor::json {
namespace {

// A length of 0 means that no well-formed sequence starts at offset 0.
struct LengthCase {
  std::string_view bytes;
  std::size_t length;
};

TEST(Utf8, SequenceLengthFollowsTheWellFormedTable) {
  const LengthCase cases[] = {
      {"a", 1},
      {"\xC2\x80", 2},
      {"\xDF\xBF", 2},
      {"\xC1\xBF", 0},  // overlong
      {"\xE0\xA0\x80", 3},
      {"\xE0\x9F\xBF", 0},  // overlong
      {"\xED\x9F\xBF", 3},
      {"\xED\xA0\x80", 0},  // surrogate
      {"\xEF\xBF\xBF", 3},
      {"\xF0\x90\x80\x80", 4},
      {"\xF0\x8F\xBF\xBF", 0},  // overlong
      {"\xF4\x8F\xBF\xBF", 4},
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\x80", 0},
      {"\xE2\x82", 0},  // cut short
      {"\xE2\x28\xA1", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.length) << ::testing::PrintToString(std::string(c.bytes));
    // Each row holds at most one sequence, so the text is valid exactly when that sequence covers
    // all of it. The empty row has length 0 and size 0, and so counts as valid.
    EXPECT_EQ(valid_utf8(c.bytes), c.length == c.bytes.size()) << ::testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Utf8, EncodeAndDecodeRoundTripAtEveryLengthBoundary) {
  // The values sit on both sides of each change in encoded length; 0xD7FF and 0xE000 are the
  // neighbours of the surrogate range.
  const char32_t code_points[] = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  for (const char32_t cp : code_points) {
    // The leading "x" puts the sequence at offset 1, so decoding is tested away from the start of
    // the string.
    std::string bytes = "x";
    append_utf8(bytes, cp);
    const auto decoded = decode_utf8(bytes, 1);
    EXPECT_EQ(decoded.code_point, cp);
    EXPECT_EQ(decoded.length, bytes.size() - 1);
    EXPECT_TRUE(valid_utf8(bytes)) << static_cast<unsigned>(cp);
  }
  std::string euro;
  append_utf8(euro, 0x20AC);
  EXPECT_EQ(euro, "\xE2\x82\xAC");
  // An overlong zero: a failed decode is told by length 0, not by its code point.
  EXPECT_EQ(decode_utf8("\xC0\x80", 0).length, 0U);
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, from the low ten bits of each half.
  EXPECT_EQ(combine_surrogates(0xD83D, 0xDE00), 0x1F600U);
}

struct TrimCase {
  std::string_view text;
  std::string_view trimmed;
  std::string_view start_trimmed;
};

TEST(UnicodeWhiteSpace, TrimsEveryWhiteSpaceCharacterAndNothingElse) {
  const TrimCase cases[] = {
      {" \t\n\v\f\rx y\r\n", "x y", "x y\r\n"},
      {"\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80"},
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9Fx\xE2\x80\x80", "x",
       "x\xE2\x80\x80"},
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},  // not White_Space
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // an overlong space is no space
      {"x\xA0", "x\xA0", "x\xA0"},                                      // a stray continuation byte
      {" \xFF ", "\xFF", "\xFF "},
      {" \xE2\x80\x80 ", "", ""},
  };
  for (const auto& c : cases) {
    const std::string shown = ::testing::PrintToString(std::string(c.text));
    EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << shown;
    EXPECT_EQ(trim_unicode_white_space_start(c.text), c.start_trimmed) << shown;
  }
  EXPECT_TRUE(is_unicode_white_space(0x3000));
  EXPECT_FALSE(is_unicode_white_space(0x200B));
  EXPECT_FALSE(is_unicode_white_space(0x1C));
}

TEST(QuotedExcerpt, KeepsTheFirstCharactersAndMarksTheCut) {
  const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", mark = "\xE2\x80\xA6";
  const std::string hundred(100, 'x');
  struct Case {
    std::string text;
    std::size_t characters;
    std::string shown;
  };
  // The mark appears only when something was left out: 100 of 100 characters stay whole, 101 are
  // cut. In the row with two bytes of a euro sign, each byte counts as a character, so a limit of
  // 3 keeps "ab" and the first byte.
  const Case cases[] = {
      {hundred, 100, hundred},
      {hundred + "y", 100, hundred + mark},
      {std::string(10'000'000, 'x'), 100, hundred + mark},
      {"", 100, ""},
      // Characters, not bytes: a two- and a three-byte one count as one each.
      {e + euro + "abc", 2, e + euro + mark},
      {e + euro + "abc", 5, e + euro + "abc"},
      // A broken byte is one character and stays as it came.
      {"\xFF\xFFxy", 3, "\xFF\xFFx" + mark},
      {"ab" + euro.substr(0, 2), 3, "ab" + euro.substr(0, 1) + mark},
      {"abc", 0, mark},
  };
  for (const auto& c : cases) {
    // The label is cut to 20 bytes, or the ten-million-byte row would flood a failure report.
    EXPECT_EQ(quoted_excerpt(c.text, c.characters), c.shown) << ::testing::PrintToString(c.text.substr(0, 20));
  }
  EXPECT_EQ(quoted_excerpt(hundred + "y"), hundred + mark);
}

}  // namespace
}  // namespace vellmor::json
