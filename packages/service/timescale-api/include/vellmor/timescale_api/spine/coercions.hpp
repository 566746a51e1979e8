#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellmor/expected.hpp"
#include "vellmor/json/stringify.hpp"
#include "vellmor/json/value.hpp"

// The script-style rules by which handlers turn loosely typed body and query values into typed
// ones: String, Number, ToBoolean and the Date constructor of ECMAScript, with the differences
// this service has always had (a body number written 5 is held, and printed, as 5.0).
namespace vellmor::timescale_api {

// A coercion that refused its value; `message` is the text of the failure reply.
struct CoercionError {
  std::string message;

  const std::string& to_string() const { return message; }
  friend bool operator==(const CoercionError&, const CoercionError&) = default;
};

// The instants of the date rules: whole milliseconds since 1970-01-01T00:00:00Z. Every date rule
// ends in time_clip, which cuts to milliseconds, so finer precision is never kept; milliseconds
// also cover the whole year range -262144..262143 that nanoseconds in 64 bits would not.
// Converts implicitly to pg::Timestamp (microseconds).
using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

// An optional JSON value is the value under a key: nullptr when the key is absent (what
// json::Value::find gives).
using OptionalValue = const json::Value*;

// String of a value. A number gives the text it holds (a body number written 5 gives "5.0");
// an array joins its items with ",", a null item giving ""; an object gives "[object Object]".
std::string js_string_of(const json::Value& value);
// js_string_of of each item, a null item giving "null".
std::vector<std::string> js_strings_of_array(const json::Array& items);

// "NaN", "Infinity", "-Infinity", else Number::toString.
using json::js_number_to_string;

// ToBoolean: null, false, a zero number and "" are false; everything else is true.
bool js_truthy(const json::Value& value);

// Number of a value; NaN for "not a number". Texts are trimmed of Unicode white space and
// read as decimal floating point ("inf" and "nan" words included), "" giving 0.
double js_to_number(const json::Value& value);
// The text rule of js_to_number, "+Infinity" included.
double js_text_to_number(std::string_view text);

// True when some ","-separated piece reads as a number by js_text_to_number ("" reads as 0).
bool comma_list_has_number(std::optional<std::string_view> text);

// The leading-integer rule: skip leading white space, an optional "-" then an optional "+",
// then the ASCII digits up to the first other character ("12abc" -> 12, "1.9" -> 1); NaN when
// there is no digit.
double js_string_to_number(std::string_view text);
// The pieces between "," that give a number by js_string_to_number, in order.
std::vector<double> parse_serial_list(std::string_view text);

// Absent and null give no value; a number its value (infinities included); a text in decimal
// floating-point syntax, untrimmed, its value. Else "value is not a valid double".
expected<std::optional<double>, CoercionError> json_to_optional_f64(OptionalValue value);
// A present array whose items each give a double by json_to_optional_f64; the first failing
// item decides ("null is not valid in this float array" for a null item).
expected<std::vector<double>, CoercionError> json_to_float_array(OptionalValue value);

// A decimal integer text, or a finite whole number in [-2^63, 2^63); else
// "value is not a valid bigint".
expected<std::int64_t, CoercionError> json_to_bigint(const json::Value& value);
// json_to_bigint of every item; the first failure is returned.
expected<std::vector<std::int64_t>, CoercionError> next_bigint_item(const json::Array& items);
// Absent and null give `fallback`; otherwise as json_to_bigint but failing with
// "invalid input syntax for type bigint".
expected<std::int64_t, CoercionError> json_to_i64_strict(OptionalValue value, std::int64_t fallback);
// json_to_i64_strict, then "integer out of range" unless it fits in 32 bits.
expected<std::int32_t, CoercionError> json_to_i32(OptionalValue value, std::int32_t fallback);

// The value when present, else "invalid replacement: <name>".
template <class T>
expected<T, CoercionError> require_present(std::optional<T> value, std::string_view name) {
  if (!value) return make_unexpected(CoercionError{"invalid replacement: " + std::string(name)});
  return std::move(*value);
}
template <class T>
expected<T, CoercionError> require_dryback_rate(std::optional<T> value) {
  return require_present(std::move(value), "dryback_rate");
}
template <class T>
expected<T, CoercionError> require_generated_at(std::optional<T> value) {
  return require_present(std::move(value), "generated_at");
}
template <class T>
expected<T, CoercionError> require_expires_at(std::optional<T> value) {
  return require_present(std::move(value), "expires_at");
}

// The text items of an array, in order; other items are skipped.
std::vector<std::string> json_string_items(const json::Array& items);

// Date of a value; nullopt when the date is invalid. A number counts milliseconds from
// 1970-01-01T00:00:00Z (cut toward zero, magnitude at most 8.64e15); true is 1 ms and false
// 0 ms; a text goes through parse_date_time_text, an array through it as its items' texts
// joined by ","; null and objects are invalid.
std::optional<Instant> js_date_from_value(const json::Value& value);

// A date or date-time text: %Y-%m-%d, %Y-%m, four digits of a year, RFC 3339 (also with
// T24:00:00 for the end of the day), RFC 2822, %m/%d/%Y and the local forms
// %Y-%m-%d[T ]%H:%M[:%S[.fraction]]. Local times are read in the process's time zone (TZ,
// read again on every call). nullopt when nothing matches.
std::optional<Instant> parse_date_time_text(std::string_view text);

// Cuts an instant (seconds since 1970 and a fraction in [0, 1 s)) to whole milliseconds toward
// earlier time; nullopt when it lies more than 8.64e15 ms from 1970-01-01T00:00:00Z.
std::optional<Instant> time_clip(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace vellmor::timescale_api
