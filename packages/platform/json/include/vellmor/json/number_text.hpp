#pragma once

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

// How the request bodies hold their numbers (a finite `value` only): "5.0", "1.5", "1000.0",
// "-0.0", "0.00001", "1e-6", "1e+16", "2.5e+20".
std::string double_text_form(double value);

// ECMAScript's Number::toString of a finite double: "5", "1.5", "1e+21", "1e-7"; both zeros
// give "0".
std::string ecmascript_number_text(double value);

}  // namespace vellmor::json
