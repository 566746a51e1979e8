/*
 * Writes a Value tree as compact JSON by appending to one string that is handed down the
 * recursion. Numbers are formatted afresh from their double, not from the text a Number holds, so
 * 5 read as "5.0" is written as 5. String values and object keys go through the same escaper,
 * which copies bytes from 0x80 up unchanged.
 */
#include "vellmor/json/stringify.hpp"

#include <cmath>
#include <type_traits>

#include "vellmor/json/number_text.hpp"

namespace vellmor::json {

namespace {

void append_value(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Number>) {
          // JSON has no spelling for infinity or NaN, so a number read from 1e400 is written as
          // null.
          if (std::isfinite(v.value)) {
            out += ecmascript_number_text(v.value);
          } else {
            out += "null";
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, v);
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          bool first = true;
          for (const auto& item : v) {
            if (!first) out += ',';
            first = false;
            append_value(out, item);
          }
          out += ']';
        } else {
          out += '{';
          bool first = true;
          for (const auto& [key, item] : v) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, key);
            out += ':';
            append_value(out, item);
          }
          out += '}';
        }
      },
      value.storage());
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the bytes not yet copied. For a"b the quote at 1 flushes "a" and moves run to 2; the
  // append after the loop adds "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

std::string json_stringify(const Value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string js_number_to_string(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return ecmascript_number_text(value);
}

}  // namespace vellmor::json
