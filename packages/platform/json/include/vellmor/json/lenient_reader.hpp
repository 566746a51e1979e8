#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"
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
struct NumberScan {
  std::size_t end = 0;
  bool valid = false;
};
NumberScan scan_number(std::string_view text, std::size_t at);

// The number parse_lenient holds for a well-formed literal.
Number lenient_number(std::string_view literal);

}  // namespace vellmor::json
