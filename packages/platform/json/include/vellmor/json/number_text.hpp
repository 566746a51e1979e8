#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellmor::json {

// The fewest decimal digits that read back to the same double, as d1.d2…dn × 10^exponent.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // at least one digit, no leading or trailing zero (except "0" for zero)
  int exponent = 0;    // decimal exponent of d1
};

// `value` must be finite.
ShortestDigits shortest_digits(double value);

// Reads a decimal number text, correctly rounded: an optional "-", digits with an optional
// point (either side may be empty, not both) and an optional exponent. A text beyond the
// double range gives an infinity of its sign, one below it a zero of its sign. The caller
// checks the syntax; anything else gives NaN.
double read_double(std::string_view text);

// What read_double gives for a plain decimal of at most kShortDecimalDigits digits (no
// exponent): the digits as one integer, `fraction` of them after the point. Both that integer
// and the power of ten are exact doubles, so one division rounds correctly (Clinger's fast
// path); for readers that scan the digits themselves.
inline constexpr std::size_t kShortDecimalDigits = 15;
inline double short_decimal_value(std::uint64_t digits, std::size_t fraction, bool negative) {
  static constexpr double kPowersOfTen[kShortDecimalDigits + 1] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const double value = static_cast<double>(digits) / kPowersOfTen[fraction];
  return negative ? -value : value;
}

// How the request bodies hold their numbers (a finite `value` only): "5.0", "1.5", "1000.0",
// "-0.0", "0.00001", "1e-6", "1e+16", "2.5e+20".
std::string double_text_form(double value);

// ECMAScript's Number::toString of a finite double: "5", "1.5", "1e+21", "1e-7"; both zeros
// give "0".
std::string ecmascript_number_text(double value);

}  // namespace vellmor::json
