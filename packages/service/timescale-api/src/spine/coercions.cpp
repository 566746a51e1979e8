/*
 * Turns query text and JSON values into numbers and strings under two sets of rules. The js_
 * functions imitate JavaScript's loose conversions, and those that return a number report failure
 * as NaN. The json_to_ functions are strict and return a CoercionError for a value that does not
 * fit. Both sets rest on the readers in the first namespace, which must consume their whole input
 * to succeed. Nothing is kept between calls.
 */
#include "vellmor/timescale_api/spine/coercions.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "vellmor/json/number_text.hpp"
#include "vellmor/json/text.hpp"

namespace vellmor::timescale_api {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal floating-point syntax: [+-] then digits with an optional point and fraction (not both
// empty) and an optional exponent, or one of the words inf, infinity, nan in any case.
std::optional<double> read_decimal_float(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (json::iequals_ascii(rest, "inf") || json::iequals_ascii(rest, "infinity")) {
    return negative ? -kInfinity : kInfinity;
  }
  if (json::iequals_ascii(rest, "nan")) return kNaN;
  std::size_t i = 0;
  // Counts the digits on both sides of the point, so "5." and ".5" are accepted while "." alone is
  // not.
  std::size_t mantissa_digits = 0;
  const auto skip_digits = [&] {
    while (i < rest.size() && is_decimal_digit(rest[i])) {
      ++i;
      ++mantissa_digits;
    }
  };
  skip_digits();
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    skip_digits();
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < rest.size() && is_decimal_digit(rest[i])) ++i;
    // An exponent mark needs at least one digit after it, which refuses "1e" and "1e+".
    if (i == exponent_start) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  // The sign was cut off earlier and is applied to the result, so "-0" gives negative zero.
  const double magnitude = json::read_double(rest);
  return negative ? -magnitude : magnitude;
}

// [+-] digits, fitting in 64 signed bits.
std::optional<std::int64_t> read_decimal_integer(std::string_view text) {
  // std::from_chars does not accept a leading '+', so it is removed here. The second test refuses
  // "+-5", which would otherwise be read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  const std::size_t digits_at = !text.empty() && text.front() == '-' ? 1 : 0;
  if (digits_at >= text.size()) return std::nullopt;
  for (std::size_t i = digits_at; i < text.size(); ++i) {
    if (!is_decimal_digit(text[i])) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The characters were checked above, so what can still fail here is the range:
  // "9223372036854775808" is one too large and is refused.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A finite whole number in [-2^63, 2^63).
std::optional<std::int64_t> whole_number(double value) {
  if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
  // Both limits are powers of two and therefore exact as doubles. The upper one is excluded
  // because 2^63 itself does not fit, and casting an out-of-range double is undefined behaviour.
  if (value < -9223372036854775808.0 || value >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// A string is read digit by digit and keeps all 64 bits, whereas a number passes through double,
// which holds every whole number only up to 2^53. Strings are not trimmed, so " 5" is refused, and
// so are booleans.
std::optional<std::int64_t> bigint_of(const json::Value& value) {
  if (value.is_string()) return read_decimal_integer(value.as_string());
  if (value.is_number()) return whole_number(value.as_number().value);
  return std::nullopt;
}

// Empty pieces are passed on too: "a,,b" makes three calls, and an empty text makes one call with
// an empty piece.
template <class Piece>
void for_each_piece(std::string_view text, Piece&& piece) {
  for (;;) {
    const std::size_t comma = text.find(',');
    piece(text.substr(0, comma));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string js_string_of(const json::Value& value) {
  if (value.is_null()) return "null";
  if (value.is_bool()) return value.as_bool() ? "true" : "false";
  if (value.is_number()) return value.as_number().text();
  if (value.is_string()) return value.as_string();
  if (value.is_object()) return "[object Object]";
  std::string out;
  bool first = true;
  for (const auto& item : value.as_array()) {
    if (!first) out += ',';
    first = false;
    // Inside an array null adds nothing but its comma, unlike a null on its own: [1,null,[2,3]]
    // gives "1,,2,3".
    if (!item.is_null()) out += js_string_of(item);
  }
  return out;
}

std::vector<std::string> js_strings_of_array(const json::Array& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  // Each item is converted by itself, so a null here becomes the text "null" and not an empty
  // string.
  for (const auto& item : items) out.push_back(js_string_of(item));
  return out;
}

bool js_truthy(const json::Value& value) {
  if (value.is_null()) return false;
  if (value.is_bool()) return value.as_bool();
  if (value.is_number()) return value.as_number().value != 0;
  if (value.is_string()) return !value.as_string().empty();
  // Arrays and objects count as true even when empty, as in JavaScript.
  return true;
}

double js_text_to_number(std::string_view text) {
  const std::string_view trimmed = json::trim_unicode_white_space(text);
  // Blank text is zero and not NaN, which is how JavaScript's Number treats it.
  if (trimmed.empty()) return 0;
  if (trimmed == "Infinity" || trimmed == "+Infinity") return kInfinity;
  if (trimmed == "-Infinity") return -kInfinity;
  return read_decimal_float(trimmed).value_or(kNaN);
}

double js_to_number(const json::Value& value) {
  if (value.is_null()) return 0;
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  if (value.is_number()) return value.as_number().value;
  if (value.is_string()) return js_text_to_number(value.as_string());
  // An array is joined to text first: [] becomes blank and gives 0, [5] gives 5, and [1,2] becomes
  // "1,2" and gives NaN.
  if (value.is_array()) return js_text_to_number(js_string_of(value));
  return kNaN;
}

bool comma_list_has_number(std::optional<std::string_view> text) {
  if (!text) return false;
  bool found = false;
  for_each_piece(*text, [&found](std::string_view piece) {
    // A blank piece reads as 0 and so counts as a number: "a," gives true, while "a,b" gives
    // false.
    if (!found && !std::isnan(js_text_to_number(piece))) found = true;
  });
  return found;
}

// Reads the leading digits and ignores what follows, in the way of JavaScript's parseInt: "12.9kg"
// gives 12, where js_text_to_number would give NaN. Text without a leading digit, blank text
// included, gives NaN.
double js_string_to_number(std::string_view text) {
  std::string_view rest = json::trim_unicode_white_space_start(text);
  bool negative = false;
  if (!rest.empty() && rest.front() == '-') {
    negative = true;
    rest.remove_prefix(1);
  }
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && is_decimal_digit(rest[digits])) ++digits;
  if (digits == 0) return kNaN;
  const double magnitude = json::read_double(rest.substr(0, digits));
  return negative ? -magnitude : magnitude;
}

std::vector<double> parse_serial_list(std::string_view text) {
  std::vector<double> out;
  for_each_piece(text, [&out](std::string_view piece) {
    const double number = js_string_to_number(piece);
    // Pieces without a number are dropped silently, so "7,x,12ab" gives 7 and 12, and the result
    // may be empty.
    if (!std::isnan(number)) out.push_back(number);
  });
  return out;
}

// The result has two levels: a missing or null value is a success holding no number, while a value
// that cannot be read is an error. Callers must test both before using the double.
expected<std::optional<double>, CoercionError> json_to_optional_f64(OptionalValue value) {
  if (value == nullptr || value->is_null()) return std::optional<double>();
  if (value->is_number()) return std::optional<double>(value->as_number().value);
  if (value->is_string()) {
    if (const auto number = read_decimal_float(value->as_string())) return std::optional<double>(*number);
  }
  return make_unexpected(CoercionError{"value is not a valid double"});
}

expected<std::vector<double>, CoercionError> json_to_float_array(OptionalValue value) {
  // A missing value is an error here and does not stand for an empty array. One bad or null item
  // below fails the whole array.
  if (value == nullptr || !value->is_array()) return make_unexpected(CoercionError{"invalid float array replacement"});
  std::vector<double> out;
  out.reserve(value->as_array().size());
  for (const auto& item : value->as_array()) {
    auto number = json_to_optional_f64(&item);
    if (!number) return make_unexpected(std::move(number.error()));
    if (!*number) return make_unexpected(CoercionError{"null is not valid in this float array"});
    out.push_back(**number);
  }
  return out;
}

expected<std::int64_t, CoercionError> json_to_bigint(const json::Value& value) {
  if (const auto number = bigint_of(value)) return *number;
  return make_unexpected(CoercionError{"value is not a valid bigint"});
}

expected<std::vector<std::int64_t>, CoercionError> next_bigint_item(const json::Array& items) {
  std::vector<std::int64_t> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto number = json_to_bigint(item);
    // The first bad item ends the conversion, and the numbers gathered so far are discarded.
    if (!number) return make_unexpected(std::move(number.error()));
    out.push_back(*number);
  }
  return out;
}

// The fallback covers only a missing or null value; one that is present but malformed is an error.
expected<std::int64_t, CoercionError> json_to_i64_strict(OptionalValue value, std::int64_t fallback) {
  if (value == nullptr || value->is_null()) return fallback;
  if (const auto number = bigint_of(*value)) return *number;
  return make_unexpected(CoercionError{"invalid input syntax for type bigint"});
}

expected<std::int32_t, CoercionError> json_to_i32(OptionalValue value, std::int32_t fallback) {
  // Reading at 64 bits first separates the two failures: 2147483648 is reported as out of range,
  // while 1.5 is reported as invalid syntax.
  const auto wide = json_to_i64_strict(value, fallback);
  if (!wide) return make_unexpected(wide.error());
  if (*wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
    return make_unexpected(CoercionError{"integer out of range"});
  }
  return static_cast<std::int32_t>(*wide);
}

std::vector<std::string> json_string_items(const json::Array& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    // Items of other types are skipped, not converted, so the result can be shorter than the input
    // and positions need not line up.
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

}  // namespace vellmor::timescale_api
