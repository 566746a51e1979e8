#include "vellmor/config/value.hpp"

#include <fmt/format.h>

namespace vellmor::config {
namespace {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string float_text(double number) {
  std::string text = fmt::format("{}", number);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string redacted_kind(ValueKind kind) {
  switch (kind) {
    case ValueKind::String:
      return "a string";
    case ValueKind::Integer:
      return "an integer";
    case ValueKind::Float:
      return "a floating point";
    case ValueKind::Boolean:
      return "a boolean";
    case ValueKind::DateTime:
      return "a datetime";
    case ValueKind::Table:
      return "map";
    case ValueKind::Array:
      return "sequence";
    case ValueKind::Null:
      return "null";
  }
  return "value";
}

}  // namespace

std::string Integer::to_string() const { return negative ? fmt::format("-{}", magnitude) : fmt::format("{}", magnitude); }

std::string describe(const Value& value) {
  if (value.redacted()) return redacted_kind(value.kind());
  switch (value.kind()) {
    case ValueKind::String:
      return "string " + quoted(value.string());
    case ValueKind::Integer:
      return fmt::format("integer `{}`", value.integer().to_string());
    case ValueKind::Float:
      return fmt::format("floating point `{}`", float_text(value.floating()));
    case ValueKind::Boolean:
      return fmt::format("boolean `{}`", value.boolean());
    case ValueKind::DateTime:
      return fmt::format("datetime `{}`", value.date_time());
    case ValueKind::Table:
      return "map";
    case ValueKind::Array:
      return "sequence";
    case ValueKind::Null:
      return "null";
  }
  return "value";
}

ReadError error_at(const Value& value, std::string message, std::optional<Position> fallback) {
  auto position = value.position();
  return ReadError{std::move(message), position ? position : fallback};
}

ReadError invalid_type(const Value& value, std::string_view expecting) {
  return error_at(value, fmt::format("invalid type: {}, expected {}", describe(value), expecting));
}

}  // namespace vellmor::config
