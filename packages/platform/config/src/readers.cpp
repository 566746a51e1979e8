/*
 * Turns single document values into strings, booleans, floats, bounded unsigned integers and
 * variant names, for the templates in record.hpp to build on. Each reader checks the value's kind
 * before calling the matching accessor, since accessors of another kind must not be called. A
 * mismatch or a value out of range comes back as a ReadError, and the output is written only on
 * success.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "vellmor/config/record.hpp"

namespace vellmor::config {
namespace {

std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::String:
      return "string";
    case ValueKind::Integer:
      return "integer";
    case ValueKind::Float:
      return "float";
    case ValueKind::Boolean:
      return "boolean";
    case ValueKind::DateTime:
      return "datetime";
    case ValueKind::Table:
      return "table";
    case ValueKind::Array:
      return "array";
    case ValueKind::Null:
      return "null";
  }
  // Reached only if the kind holds a number outside the enumeration; leaving out a default label
  // lets the compiler warn when a new kind is not handled.
  return "value";
}

bool known(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

ReadError unknown_variant(const Value& at, std::string_view name, std::span<const std::string_view> names) {
  return error_at(at, fmt::format("unknown variant `{}`, expected {}", name, detail::variant_list(names)));
}

}  // namespace

Status Reader<std::string>::read(const Value& value, std::string& out) {
  if (value.kind() != ValueKind::String) return make_unexpected(invalid_type(value, expecting));
  // Copied because the view points into storage that belongs to the document's value.
  out = std::string(value.string());
  return {};
}

Status Reader<bool>::read(const Value& value, bool& out) {
  if (value.kind() != ValueKind::Boolean) return make_unexpected(invalid_type(value, expecting));
  out = value.boolean();
  return {};
}

Status Reader<float>::read(const Value& value, float& out) {
  double number = 0;
  if (value.kind() == ValueKind::Integer) {
    const Integer integer = value.integer();
    // Integers are accepted where a float is expected, so a document may write 1 for 1.0. The sign
    // is applied after the conversion because the magnitude is unsigned.
    number = static_cast<double>(integer.magnitude);
    if (integer.negative) number = -number;
  } else if (value.kind() == ValueKind::Float) {
    number = value.floating();
  } else {
    return make_unexpected(invalid_type(value, expecting));
  }
  // A double beyond the float range has no defined conversion; round it as IEEE 754 does: up to
  // half a float step above the largest float still rounds down to it, from there on it is infinite.
  constexpr double largest = std::numeric_limits<float>::max();
  // The largest float is 2^128 - 2^104 and the step below it is 2^104, so half a step is 2^103.
  // The sum, 2^128 - 2^103, is exact in a double.
  const double halfway = largest + std::ldexp(1.0, 103);
  // Infinities and NaN skip this branch, as the plain cast below carries them over. A finite 1e39
  // lies past halfway and becomes infinity; -1e39 becomes negative infinity.
  if (std::isfinite(number) && std::fabs(number) > largest) {
    const float rounded = std::fabs(number) >= halfway ? std::numeric_limits<float>::infinity()
                                                       : std::numeric_limits<float>::max();
    out = std::signbit(number) ? -rounded : rounded;
    return {};
  }
  out = static_cast<float>(number);
  return {};
}

namespace detail {

Status read_unsigned(const Value& value, std::uint64_t max, std::string_view width, std::uint64_t& out) {
  if (value.kind() != ValueKind::Integer) return make_unexpected(invalid_type(value, width));
  const Integer number = value.integer();
  // The caller passes the limit of its own type, so its later narrowing cast loses nothing: 300
  // read as u8 fails here instead of turning into 44. The sign is tested separately because the
  // magnitude alone would let -5 through as 5.
  if (number.negative || number.magnitude > max) {
    return make_unexpected(
        error_at(value, fmt::format("invalid value: integer `{}`, expected {}", number.to_string(), width)));
  }
  out = number.magnitude;
  return {};
}

// Record also uses this to list its keys when it refuses an unknown field.
std::string variant_list(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string list = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) list += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
      return list;
    }
  }
}

// Accepts a variant `a` as the string "a", or as a table with the single key a whose content is an
// empty table or empty array. The view returned is an element of names, so it stays valid as long
// as the characters behind names do.
expected<std::string_view, ReadError> variant_name(const Value& value, std::span<const std::string_view> names) {
  if (value.kind() == ValueKind::String) {
    const std::string_view name = value.string();
    if (!known(names, name)) return make_unexpected(unknown_variant(value, name, names));
    // The view must outlive the value: hand back the table's own name.
    return *std::find(names.begin(), names.end(), name);
  }
  if (value.kind() != ValueKind::Table) return make_unexpected(error_at(value, "wanted string or table"));
  if (value.size() == 0) {
    return make_unexpected(error_at(value, value.is_inline_table()
                                               ? "wanted exactly 1 element, found 0 elements"
                                               : "expected table with exactly 1 entry, found empty table"));
  }
  // With none and several ruled out, the visitor below runs for a single entry, so chosen is set
  // whenever the walk succeeds.
  if (value.size() > 1) return make_unexpected(error_at(value, "wanted exactly 1 element, more than 1 element"));

  std::string_view chosen;
  auto walked = value.for_each_entry([&](std::string_view key, const Value& content) -> Status {
    if (!known(names, key)) return make_unexpected(unknown_variant(content, key, names));
    chosen = *std::find(names.begin(), names.end(), key);
    if (content.kind() == ValueKind::Table) {
      if (content.size() != 0) return make_unexpected(error_at(content, "expected empty table"));
    } else if (content.kind() == ValueKind::Array) {
      if (content.size() != 0) return make_unexpected(error_at(content, "expected empty array"));
    } else {
      // A scalar or null as content is refused, so {"a": null} gives "expected table, found null".
      return make_unexpected(error_at(content, fmt::format("expected table, found {}", kind_name(content.kind()))));
    }
    return {};
  });
  if (!walked) return make_unexpected(std::move(walked.error()));
  return chosen;
}

}  // namespace detail
}  // namespace vellmor::config
