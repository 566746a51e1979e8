#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"
#include "vellmor/json/number_text.hpp"
#include "vellmor/json/value.hpp"

namespace vellmor::json {

struct LenientError {
  std::string message;     // e.g. "trailing characters"
  std::size_t offset = 0;  // byte offset in the input

  // "{message} at offset {offset}"
  std::string to_string() const;

  friend bool operator==(const LenientError&, const LenientError&) = default;
};

// One less than this many levels of arrays and objects may nest.
inline constexpr std::size_t kDefaultDepthBudget = 128;

// Reads an RFC 8259 text the way a script engine's JSON parser does, for request bodies:
// - any value at the top, surrounded by white space (space, tab, line feed, carriage return)
//   only;
// - an object keeps a repeated key at its first position with the last value;
// - every number that reads as a finite double holds that double in `double_text_form`
//   (5 -> "5.0", 1e3 -> "1000.0"); one beyond the double range keeps its text and reads as an
//   infinity;
// - strings must be valid UTF-8 and escapes may not leave a surrogate unpaired;
// - the depth budget is spent one per array or object entered and the read fails when it
//   would reach 0, so with the default 127 levels parse and 128 do not.
// Works without recursion, in time linear in the input.
expected<Value, LenientError> parse_lenient(std::string_view text, std::size_t depth_budget = kDefaultDepthBudget);

// The RFC 8259 number literal at `at`, for readers of their own that must take numbers exactly
// as parse_lenient does: `end` is one past it, or where the grammar broke when not `valid`.
// It also gathers the digits, so that a short plain decimal's value needs no second pass.
struct NumberScan {
  std::size_t end = 0;
  bool valid = false;
  bool negative = false;
  bool exponent = false;
  std::size_t digit_count = 0;  // before and after the point
  std::size_t fraction = 0;     // of them after the point
  std::uint64_t digits = 0;     // all of them as one integer; wraps past 19, when it is not used

  // read_double's value of the literal is short_decimal_value(digits, fraction, negative).
  bool is_short_decimal() const { return valid && !exponent && digit_count <= kShortDecimalDigits; }
};

// Inline: bulk bodies hold thousands of numbers, and a reader of its own scans them in its loop.
// The digits gather in locals: the text's chars may alias the result's fields, which would be
// stored again for every digit.
inline NumberScan scan_number(std::string_view text, std::size_t at) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + at;
  std::uint64_t digits = 0;
  const auto digit = [end](const char* q) { return q < end && *q >= '0' && *q <= '9'; };
  NumberScan scan;
  const auto stop = [&](bool valid) {
    scan.end = static_cast<std::size_t>(p - begin);
    scan.valid = valid;
    scan.digits = digits;
    return scan;
  };
  scan.negative = p < end && *p == '-';
  if (scan.negative) ++p;
  if (!digit(p)) return stop(false);
  const char* const first = p;
  if (*p == '0') {
    ++p;
  } else {
    for (; digit(p); ++p) digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  std::size_t count = static_cast<std::size_t>(p - first);
  if (p < end && *p == '.') {
    const char* const point = ++p;
    if (!digit(p)) return stop(false);
    for (; digit(p); ++p) digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
    scan.fraction = static_cast<std::size_t>(p - point);
    count += scan.fraction;
  }
  scan.digit_count = count;
  if (p < end && (*p == 'e' || *p == 'E')) {
    scan.exponent = true;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digit(p)) return stop(false);
    while (digit(p)) ++p;
  }
  return stop(true);
}

// The number parse_lenient holds for a well-formed literal.
Number lenient_number(std::string_view literal);

}  // namespace vellmor::json
