/*
 * Checks how doubles are turned into text and back. Two writers, double_text_form and
 * ecmascript_number_text, are compared on the same values, read_double is tested at its limits and
 * against std::from_chars, and the Value::number factories are checked for the text they store.
 */
#include "vellmor/json/number_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "vellmor/json/value.hpp"

namespace vellmor::json {
namespace {

struct Written {
  double value;
  const char* body_form;   // as request bodies hold it
  const char* ecmascript;  // as Number::toString writes it
};

// The forms differ in where exponents start. The body form has one at 1e16 and at 1e-6, the
// ECMAScript form only at 1e21 and at 1e-7. The body form also marks whole numbers with .0 and
// keeps the sign of -0.0, which the other drops.
TEST(NumberText, BodyFormAndEcmascriptForm) {
  const Written cases[] = {
      {5, "5.0", "5"},
      {1.5, "1.5", "1.5"},
      {1000, "1000.0", "1000"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "0"},
      {-2.5, "-2.5", "-2.5"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1e16, "1e+16", "10000000000000000"},
      {1.5e16, "1.5e+16", "15000000000000000"},
      {1234567890123456.7, "1234567890123456.8", "1234567890123456.8"},
      {2.5e20, "2.5e+20", "250000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {1.25e21, "1.25e+21", "1.25e+21"},
      {0.1, "0.1", "0.1"},
      {0.00001, "0.00001", "0.00001"},
      {0.000012, "0.000012", "0.000012"},
      {0.000001, "1e-6", "0.000001"},
      {0.0000012, "1.2e-6", "0.0000012"},
      {1e-7, "1e-7", "1e-7"},
      {-1.5e-7, "-1.5e-7", "-1.5e-7"},
      {9007199254740993.0, "9007199254740992.0", "9007199254740992"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {5e-324, "5e-324", "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(double_text_form(c.value), c.body_form) << c.ecmascript;
    EXPECT_EQ(ecmascript_number_text(c.value), c.ecmascript) << c.body_form;
  }
}

// Overflow gives infinity and underflow gives zero, both with the sign of the text. Zero digits
// win over a huge exponent, so 0e999... is 0. Forms that the JSON grammar excludes, such as "1."
// and ".5", are read here.
TEST(NumberText, ReadDoubleRoundsCorrectlyAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"0", 0.0},
      {"1.50", 1.5},
      {"1e3", 1000},
      {"9007199254740993", 9007199254740992.0},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1000000000000000000000000000000000000000e300", inf},
      {"0.0000000000000000000000000000000000000001e-300", 0.0},
      {"1e-400", 0.0},
      {"5e-324", 5e-324},
      {"1e99999999999999999999999", inf},
      {"0e99999999999999999999999", 0.0},
      {"1.", 1.0},
      {".5", 0.5},
  };
  for (const auto& c : cases) {
    const double got = read_double(c.text);
    EXPECT_EQ(got, c.value) << c.text;
    EXPECT_EQ(std::signbit(got), c.text[0] == '-') << c.text;
  }
  EXPECT_TRUE(std::signbit(read_double("-1e-400")));
  EXPECT_EQ(read_double("-1e-400"), 0.0);
  EXPECT_TRUE(std::signbit(read_double("-0")));
  // NaN is the answer for text that holds no complete number.
  EXPECT_TRUE(std::isnan(read_double("1e")));
  EXPECT_TRUE(std::isnan(read_double("")));
}

// Short decimals take a quicker way than other texts: it must round as from_chars does, at every
// length up to where the quick way stops and a little past it.
TEST(NumberText, ShortDecimalsReadAsFromCharsReadsThem) {
  // A fixed seed makes a failing text come up again on the next run. The state must not start at
  // zero, since shifts and xors would keep it there.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int n = 0; n < 200000; ++n) {
    const std::size_t length = 1 + next() % 17;
    std::string text = next() % 2 == 0 ? "-" : "";
    std::string digits;
    for (std::size_t i = 0; i < length; ++i) digits += static_cast<char>('0' + next() % 10);
    // The point may fall anywhere: with digits 123, 0 gives .123, 1 gives 1.23 and 3 gives no
    // point at all.
    const std::size_t point = next() % (length + 1);
    text += point == length ? digits : digits.substr(0, point) + "." + digits.substr(point);
    double expected = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), expected);
    ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
    const double got = read_double(text);
    // Comparing bits tells -0.0 from 0.0, which == would not.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

// Unlike numbers read from a document, a double made in the program gets no .0 added: 5.0 is held
// as "5".
TEST(NumberText, ProgramNumbersGetShortestText) {
  EXPECT_EQ(Value::number(5.0).as_number().text(), "5");
  EXPECT_EQ(Value::number(0.1).as_number().text(), "0.1");
  EXPECT_EQ(Value::number(1e16).as_number().text(), "1e+16");
  // The lowest int64 has to be computed, because 9223372036854775808 does not fit the signed type
  // before the minus is applied.
  EXPECT_EQ(Value::number(std::int64_t{-9223372036854775807 - 1}).as_number().text(), "-9223372036854775808");
  EXPECT_EQ(Value::number(std::uint64_t{18446744073709551615U}).as_number().text(), "18446744073709551615");
  // The text keeps every digit, but the double has only 53 bits of precision and rounds up to
  // 2^64.
  EXPECT_EQ(Value::number(18446744073709551615U).as_number().value, 18446744073709551616.0);
  EXPECT_EQ(Value::number(3), Value(Number{"3", 3.0}));
  EXPECT_EQ(Value::number(7U), Value(Number{"7", 7.0}));
}

}  // namespace
}  // namespace vellmor::json
