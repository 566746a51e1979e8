#include "line_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include <fmt/format.h>

#include "vellmor/json/utf8.hpp"

namespace vellmor::log::detail {
namespace {

std::string_view color_code(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Control characters would break the one-event-one-line rule (or drive the terminal), so
// they are always written as escapes.
void append_control(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
  }
}

void append_message(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (is_control(static_cast<unsigned char>(c))) {
      append_control(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
}

bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  for (const char c : text) {
    if (c == ' ' || c == '"' || c == '=' || is_control(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

void append_text_string(std::string& out, std::string_view text) {
  if (!needs_quotes(text)) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (is_control(static_cast<unsigned char>(c))) {
      append_control(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += '"';
}

// Shortest text that reads back as the same double, with ".0" when it would look integral.
void append_double(std::string& out, double value, bool json) {
  if (!std::isfinite(value)) {
    if (json) {
      out += "null";
    } else {
      out += std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
    }
    return;
  }
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out += text;
  if (text.find_first_not_of("-0123456789") == std::string_view::npos) out += ".0";
}

// A JSON string; bytes that are not UTF-8 become U+FFFD so every line stays valid JSON.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = json::utf8_sequence_length(text, i);
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void append_value(std::string& out, const Value& value, bool json) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          if (json) {
            append_json_string(out, v);
          } else {
            append_text_string(out, v);
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          append_double(out, v, json);
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value.storage());
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> clock{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string format_text(const Event& event, bool color) {
  std::string out = format_timestamp(event.time);
  const std::string_view name = level_name(event.level);
  out.append(6 - name.size(), ' ');
  if (color) {
    out += color_code(event.level);
    out += name;
    out += "\x1b[0m";
  } else {
    out += name;
  }
  out += ' ';
  out += event.target;
  out += ": ";
  append_message(out, event.message);
  for (const Field& field : event.fields) {
    out += ' ';
    out += field.key;
    out += '=';
    append_value(out, field.value, false);
  }
  return out;
}

std::string format_json(const Event& event) {
  std::string out = "{\"timestamp\":";
  append_json_string(out, format_timestamp(event.time));
  out += ",\"level\":";
  append_json_string(out, level_name(event.level));
  out += ",\"fields\":{\"message\":";
  append_json_string(out, event.message);
  for (const Field& field : event.fields) {
    out += ',';
    append_json_string(out, field.key);
    out += ':';
    append_value(out, field.value, true);
  }
  out += "},\"target\":";
  append_json_string(out, event.target);
  out += '}';
  return out;
}

}  // namespace vellmor::log::detail
