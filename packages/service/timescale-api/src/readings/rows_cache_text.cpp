// Reading the cached row texts back. A small pull reader over the text rather than a JSON tree:
// a cache hit costs exactly one pass over the stored reply.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vellmor/json/number_text.hpp"
#include "vellmor/json/utf8.hpp"
#include "vellmor/timescale_api/readings/rows.hpp"

namespace vellmor::timescale_api {

namespace {

// Nesting limit for skip_value, which calls itself once per open container. An unknown key's value
// starts at depth 1, so 63 containers inside one another are read and opening the 64th fails.
// Without a limit the stored text would decide how deep the call stack grows.
constexpr int kMaxDepth = 64;

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_cache_digit(char c) { return c >= '0' && c <= '9'; }

RowError cache_row_error(std::string message) { return RowError{std::move(message)}; }

// One shared error for both ways a number text can fail: an integer literal too long for 64 bits,
// and a fraction or exponent form that is not whole or not in range.
const RowError& outside_i64() {
  static const RowError error{"integer is outside i64 range"};
  return error;
}

// A signed decimal integer: an optional sign, then digits, nothing else.
expected<std::int64_t, RowError> bigint_from_decimal_text(std::string_view text) {
  if (text.empty()) return make_unexpected(cache_row_error("cannot parse integer from empty string"));
  std::size_t i = 0;
  // The sign decides which direction the digits are accumulated in, so it has to be known before
  // the loop.
  const bool negative = text[0] == '-';
  if (text[0] == '-' || text[0] == '+') ++i;
  // A lone "-" or "+" has no digits and would otherwise come out as 0.
  if (i == text.size()) return make_unexpected(cache_row_error("invalid digit found in string"));
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    // The digit test comes before the arithmetic, but an overflow on an earlier digit has already
    // returned, so the first fault from the left decides the message.
    if (!is_cache_digit(text[i])) return make_unexpected(cache_row_error("invalid digit found in string"));
    const int digit = text[i] - '0';
    // Accumulate on the sign's side so that the most negative value is reachable.
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))) {
      // For "9223372036854775808" the value before the last digit is 922337203685477580; times ten
      // still fits, but adding 8 does not, so it is too large. With a leading "-" the same digits
      // subtract 8 and land exactly on the minimum.
      return make_unexpected(cache_row_error(negative ? "number too small to fit in target type"
                                                : "number too large to fit in target type"));
    }
  }
  return value;
}

// A JSON number text: an integer literal is read exactly, any other must be a whole double
// within the 64-bit range.
expected<std::int64_t, RowError> bigint_from_number_text(std::string_view text) {
  // Without a point or exponent the text goes straight to from_chars, so large integers keep all
  // their digits instead of passing through a double. The end pointer is compared as well, because
  // from_chars stops quietly at the first character it cannot use.
  if (text.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc() && result.ptr == text.data() + text.size()) return value;
    return make_unexpected(outside_i64());
  }
  // "1e3" and "1000.0" both arrive here and give 1000, while "1.5" is refused. A double has 53
  // bits of precision, so beyond 2^53 a text such as "9007199254740993.0" cannot keep its last
  // digit.
  const double value = json::read_double(text);
  // The upper bound is exclusive because 2^63 is itself a double but does not fit in the result,
  // and 2^63 - 1 has no double of its own. The cast below is undefined outside this range, so the
  // test must come first.
  if (std::isfinite(value) && value == std::trunc(value) && value >= -9223372036854775808.0 &&
      value < 9223372036854775808.0) {
    return static_cast<std::int64_t>(value);
  }
  return make_unexpected(outside_i64());
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t cache_days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Division in C++ truncates toward zero, so negative years are shifted by 399 to get the floor.
  // That keeps the year within its 400-year era in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives (0 + 2) / 5 + 0 = 0, and 29 February, as month 11,
  // gives 337 + 28 = 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and the last constant moves day zero to 1970-01-01. For that date y is
  // 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be in 1..12, since it indexes the table unchecked; parse_cached_time
// tests the month earlier in the same condition.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// `count` digits at `i` as a number; false when any is not a digit.
bool fixed_digits(std::string_view s, std::size_t& i, std::size_t count, unsigned& out) {
  // Needs i <= s.size(), or the unsigned subtraction wraps. On a failure at a non-digit, i stays
  // on that character; callers give up then and do not reuse it.
  if (s.size() - i < count) return false;
  out = 0;
  for (std::size_t end = i + count; i < end; ++i) {
    if (!is_cache_digit(s[i])) return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// Steps over c if it is next and leaves i alone otherwise, so calls can be chained with || in the
// order of the text.
bool literal(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// RFC 3339 date-time, any offset, the fraction kept to the microsecond (further digits cut).
// Also the signed six-digit years that the row writer gives instants outside 0000..9999.
std::optional<pg::Timestamp> parse_cached_time(std::string_view s) {
  std::size_t i = 0;
  std::int64_t year = 0;
  unsigned digits = 0;
  // A sign announces exactly six year digits; without one exactly four are read, so "12024-..."
  // fails at the missing dash.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    const bool negative = s[0] == '-';
    ++i;
    if (!fixed_digits(s, i, 6, digits)) return std::nullopt;
    // The digits are widened to a signed type before negation, because negating the unsigned value
    // would wrap to a large positive year.
    year = negative ? -static_cast<std::int64_t>(digits) : digits;
  } else {
    if (!fixed_digits(s, i, 4, digits)) return std::nullopt;
    year = digits;
  }
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!literal(s, i, '-') || !fixed_digits(s, i, 2, month) || !literal(s, i, '-') || !fixed_digits(s, i, 2, day)) {
    return std::nullopt;
  }
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
  ++i;
  if (!fixed_digits(s, i, 2, hour) || !literal(s, i, ':') || !fixed_digits(s, i, 2, minute) ||
      !literal(s, i, ':') || !fixed_digits(s, i, 2, second)) {
    return std::nullopt;
  }
  std::int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    // The weight of the next fraction digit in microseconds: ".5" gives 5 * 100000 = 500000. After
    // six digits the weight has divided down to 0, so ".1234567" gives 123456 and the seventh
    // digit is consumed without effect.
    std::int64_t scale = 100000;
    for (; i < s.size() && is_cache_digit(s[i]); ++i) {
      micros += (s[i] - '0') * scale;
      scale /= 10;
    }
    // A point must be followed by at least one digit.
    if (i == start) return std::nullopt;
  }
  std::int64_t offset_seconds = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const bool negative = s[i] == '-';
    ++i;
    unsigned offset_hour = 0, offset_minute = 0;
    if (!fixed_digits(s, i, 2, offset_hour) || !literal(s, i, ':') || !fixed_digits(s, i, 2, offset_minute)) {
      return std::nullopt;
    }
    // The offset is bounded separately from the clock fields, as it is consumed here and not kept
    // as hour and minute.
    if (offset_hour > 23 || offset_minute > 59) return std::nullopt;
    offset_seconds = static_cast<std::int64_t>(offset_hour * 3600 + offset_minute * 60);
    if (negative) offset_seconds = -offset_seconds;
  } else {
    // A time without an offset does not name an instant, so it is refused rather than taken as
    // UTC.
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Ranges are checked once the whole text has matched. The month test stands before
  // days_in_month, which depends on it. A second of 60 is refused, so leap seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  // The offset is subtracted to get UTC: 2024-03-01T01:30:00+02:00 loses 7200 seconds and becomes
  // 2024-02-29T23:30:00Z.
  const std::int64_t seconds =
      cache_days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  std::int64_t total = 0;
  // Six-digit years can pass what 64-bit microseconds hold; year 999999 does, and yields no value
  // instead of a wrapped one. The fraction is added forward even before 1970:
  // 1969-12-31T23:59:59.5Z is -1000000 + 500000 = -500000.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000}, &total) ||
      __builtin_add_overflow(total, micros, &total)) {
    return std::nullopt;
  }
  return pg::Timestamp(std::chrono::microseconds(total));
}


// A cursor over text it does not own, so the text must outlive the reader. The read methods expect
// the cursor on the first byte of a value and leave it just behind; skipping white space between
// tokens is the caller's job. A failed read returns false, with the message in error() and the
// cursor wherever it stopped.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  void skip_white() {
    while (pos_ < text_.size() && is_white(text_[pos_])) ++pos_;
  }
  // The next byte, or '\0' at the end (a NUL is never valid between values anyway).
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool consume(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  const std::string& error() const { return error_; }
  // The result is false by design, so a caller can record the message and leave in one return
  // statement. A later call replaces the message.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // What the next value is, for the invalid-type texts.
  std::string_view kind() const {
    // Judged by the first byte alone: "nope" counts as null here, and the mismatch shows when
    // read_word compares the whole word.
    switch (peek()) {
      case '"': return "string";
      case 'n': return "null";
      case 't':
      case 'f': return "boolean";
      case '[': return "array";
      case '{': return "object";
      case '-': return "number";
      default: return is_cache_digit(peek()) ? "number" : "unexpected character";
    }
  }
  bool fail_type(std::string_view expected) {
    // The end is tested first because peek() gives NUL there, which kind() would report as an
    // unexpected character.
    if (at_end()) return fail("EOF while parsing a value");
    return fail(fmt::format("invalid type: {}, expected {}", kind(), expected));
  }

  // At '"': the string with its escapes resolved, replacing `out`.
  bool read_string(std::string& out) {
    // The opening quote is stepped over without a check, so callers look at peek() first.
    out.clear();
    ++pos_;
    while (true) {
      // Plain characters are collected as a run and appended in one go; the loop breaks off at a
      // quote, a backslash or a control byte. For a\nb the run "a" is appended, the escape adds a
      // line feed, and a second run adds "b".
      const std::size_t run = pos_;
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++pos_;
          continue;
        }
        // Bytes from 0x80 up are checked as whole sequences, and a length of 0 marks an invalid
        // one. This keeps malformed UTF-8 out of the decoded strings.
        const std::size_t length = json::utf8_sequence_length(text_, pos_);
        if (length == 0) return fail("invalid UTF-8 in string");
        pos_ += length;
      }
      out.append(text_.substr(run, pos_ - run));
      if (at_end()) return fail("EOF while parsing a string");
      const char c = text_[pos_++];
      if (c == '"') return true;
      // The run stops at three kinds of byte; quote and backslash are dealt with, so what remains
      // is an unescaped control byte.
      if (c != '\\') return fail("control character in string");
      if (!read_escape(out)) return false;
    }
  }

  // A number by the JSON grammar; `text` receives its characters. (peek() is NUL at the end,
  // which is no digit.)
  bool read_number(std::string_view& text) {
    const std::size_t start = pos_;
    consume('-');
    // A leading zero stands alone: for "012" the number read is "0", and the caller then fails on
    // "1" where it expects a comma or a bracket.
    if (!consume('0')) {
      if (!is_cache_digit(peek())) return fail("invalid number");
      while (is_cache_digit(peek())) ++pos_;
    }
    if (consume('.')) {
      if (!is_cache_digit(peek())) return fail("invalid number");
      while (is_cache_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (!consume('+')) consume('-');
      if (!is_cache_digit(peek())) return fail("invalid number");
      while (is_cache_digit(peek())) ++pos_;
    }
    // A view into the reader's text, not a copy; it stays valid as long as that text does.
    text = text_.substr(start, pos_ - start);
    return true;
  }

  bool read_word(std::string_view word) {
    // Only the word's own length is compared. With "nullx" the word matches and the stray "x" is
    // left for the caller, which expects a separator.
    if (text_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return true;
  }

  // Any value, read for its syntax only (an unknown key's value).
  bool skip_value(int depth) {
    switch (peek()) {
      // Strings are decoded even though the result is dropped, so a bad escape or invalid UTF-8
      // under an unknown key still fails the read.
      case '"': return read_string(scratch_);
      case 'n': return read_word("null");
      case 't': return read_word("true");
      case 'f': return read_word("false");
      case '[':
      case '{': {
        if (depth >= kMaxDepth) return fail("recursion limit exceeded");
        const bool object = peek() == '{';
        const char close = object ? '}' : ']';
        ++pos_;
        skip_white();
        // The closing bracket is accepted here for an empty container and after an item further
        // down, but not after a comma, so a trailing comma is an error.
        if (consume(close)) return true;
        while (true) {
          if (object) {
            if (peek() != '"') return fail("key must be a string");
            // The key may share scratch_ with the values below it because it is not needed once
            // its syntax is checked. Repeated keys inside a skipped object are therefore not
            // noticed.
            if (!read_string(scratch_)) return false;
            skip_white();
            if (!consume(':')) return fail("expected `:`");
            skip_white();
          }
          if (!skip_value(depth + 1)) return false;
          skip_white();
          if (consume(close)) return true;
          if (!consume(',')) return fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
          skip_white();
        }
      }
      default: {
        if (at_end()) return fail("EOF while parsing a value");
        std::string_view ignored;
        return read_number(ignored);
      }
    }
  }

 private:
  bool hex4(std::uint32_t& out) {
    // One length check up front covers all four reads below.
    if (text_.size() - pos_ < 4) return fail("EOF while parsing a string");
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
      // Each digit shifts the earlier ones up by four bits: 00e9 runs through 0, 0, 14 and 14 * 16
      // + 9 = 233.
      out = out * 16 + digit;
    }
    return true;
  }

  bool read_escape(std::string& out) {
    if (at_end()) return fail("EOF while parsing a string");
    // The cursor is already past the backslash; this takes the character after it.
    switch (text_[pos_++]) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return fail("invalid escape");
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (json::is_low_surrogate(cp)) return fail("lone trailing surrogate in hex escape");
    if (json::is_high_surrogate(cp)) {
      if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
      pos_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (!json::is_low_surrogate(low)) return fail("lone leading surrogate in hex escape");
      cp = json::combine_surrogates(cp, low);
    }
    json::append_utf8(out, cp);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
  // Buffer for strings that are read only for their syntax, kept between calls to reuse its
  // memory.
  std::string scratch_;
};

// The values of one cached row while it is read; moved into the row type at the end.
struct RowSlots {
  std::int64_t serial_number = 0;
  pg::Timestamp time{};
  std::string source;
  Measurements values{};
};

// The fields of a row type in field order: serial number, time, the source when it has one,
// then the measurements.
struct RowShape {
  // Sized for the longer shape; a shape without a source leaves the last slot empty, so loops run
  // to count and not to the array's size.
  std::array<std::string_view, 3 + kMeasurementCount> names{};
  std::size_t count = 0;
  bool has_source = false;

  // Index of the first measurement, and also the number of fields an object row must contain.
  std::size_t first_value() const { return has_source ? 3 : 2; }
};

// The order of these appends defines the field indexes that read_field, the seen bits and the
// array form rely on, so it must change together with them.
constexpr RowShape make_shape(std::string_view time_name, bool has_source,
                              const std::array<std::string_view, kMeasurementCount>& keys) {
  RowShape shape;
  shape.has_source = has_source;
  shape.names[shape.count++] = "serial_number";
  shape.names[shape.count++] = time_name;
  if (has_source) shape.names[shape.count++] = "source";
  for (const auto key : keys) shape.names[shape.count++] = key;
  return shape;
}

constexpr RowShape kSensorShape = make_shape("time", true, kMeasurementKeys);
constexpr RowShape kCaggShape = make_shape("bucket", false, kCaggValueKeys);

class RowsReader {
 public:
  // The shape is held by reference and must outlive the reader, as the namespace constants passed
  // below do.
  RowsReader(std::string_view text, const RowShape& shape) : in_(text), shape_(shape) {}

  // Calls `emit(RowSlots&&)` for each row; false (with error()) on the first fault.
  template <class Emit>
  bool read(Emit&& emit) {
    in_.skip_white();
    if (in_.at_end()) return in_.fail("EOF while parsing a value");
    if (!in_.consume('[')) return in_.fail_type("an array of rows");
    in_.skip_white();
    if (!in_.consume(']')) {
      while (true) {
        // A fresh set of slots per row, so a measurement the row leaves out stays empty instead of
        // keeping the previous row's value.
        RowSlots slots;
        const char open = in_.peek();
        if (open == '{') {
          if (!read_object(slots)) return false;
        } else if (open == '[') {
          if (!read_array(slots)) return false;
        } else {
          return in_.fail_type("a row object or array");
        }
        // Rows are handed over as they are finished, before the rest of the text is checked. If a
        // later row fails, the caller has already received the earlier ones and must drop them.
        emit(std::move(slots));
        in_.skip_white();
        if (in_.consume(']')) break;
        if (!in_.consume(',')) return in_.fail("expected `,` or `]`");
        in_.skip_white();
      }
    }
    in_.skip_white();
    // Nothing but white space may follow the closing bracket, so two replies run together are
    // refused.
    if (!in_.at_end()) return in_.fail("trailing characters");
    return true;
  }

  RowError error() const { return cache_row_error(in_.error()); }

 private:
  bool read_field(std::size_t field, RowSlots& slots) {
    if (field == 0) return read_serial(slots.serial_number);
    if (field == 1) return read_time(slots.time);
    if (shape_.has_source && field == 2) {
      if (in_.peek() != '"') return in_.fail_type("a string");
      return in_.read_string(slots.source);
    }
    // Field 3 of a sensor row and field 2 of a row without a source both map to values[0].
    return read_measurement(slots.values[field - shape_.first_value()]);
  }

  bool read_serial(std::int64_t& out) {
    // Starts out as the error for values that are neither string nor number, such as null or true.
    // The string "7" and the numbers 7 and 7.0 all give 7, while the string "7.0" fails, since the
    // string form takes digits only.
    expected<std::int64_t, RowError> value = make_unexpected(cache_row_error("expected bigint string"));
    if (in_.peek() == '"') {
      if (!in_.read_string(text_)) return false;
      value = bigint_from_decimal_text(text_);
    } else if (in_.kind() == "number") {
      std::string_view number;
      if (!in_.read_number(number)) return false;
      value = bigint_from_number_text(number);
    }
    // The conversion's message is passed to the text reader, because error() reports from there.
    if (!value) return in_.fail(std::move(value.error().message));
    out = *value;
    return true;
  }

  bool read_time(pg::Timestamp& out) {
    if (in_.peek() != '"') return in_.fail_type("an RFC 3339 date and time");
    if (!in_.read_string(text_)) return false;
    const auto instant = parse_cached_time(text_);
    if (!instant) return in_.fail("input is not an RFC 3339 date and time");
    out = *instant;
    return true;
  }

  bool read_measurement(std::optional<double>& out) {
    if (in_.peek() == 'n') {
      out.reset();
      return in_.read_word("null");
    }
    if (in_.kind() != "number") return in_.fail_type("a number or null");
    std::string_view number;
    if (!in_.read_number(number)) return false;
    const double value = json::read_double(number);
    // A text such as 1e999 fits the grammar but has no finite double.
    if (!std::isfinite(value)) return in_.fail("number out of range");
    out = value;
    return true;
  }

  bool read_object(RowSlots& slots) {
    in_.consume('{');
    // One bit per field index. The shift is defined only below 32, so a shape must not grow past
    // 32 fields.
    std::uint32_t seen = 0;
    unknown_keys_.clear();
    in_.skip_white();
    if (!in_.consume('}')) {
      while (true) {
        if (in_.peek() != '"') return in_.fail("key must be a string");
        if (!in_.read_string(key_)) return false;
        in_.skip_white();
        if (!in_.consume(':')) return in_.fail("expected `:`");
        in_.skip_white();
        std::size_t field = 0;
        while (field < shape_.count && shape_.names[field] != key_) ++field;
        if (field < shape_.count) {
          const std::uint32_t bit = std::uint32_t{1} << field;
          // A known name may appear once, even if the first value was null; the second would
          // otherwise silently win.
          if (seen & bit) return in_.fail(fmt::format("duplicate field `{}`", key_));
          seen |= bit;
          if (!read_field(field, slots)) return false;
        } else {
          for (const auto& known : unknown_keys_) {
            if (known == key_) return in_.fail(fmt::format("duplicate field `{}`", key_));
          }
          // Unknown names are remembered by copy, since key_ is overwritten by the next key, and
          // are checked for repeats like the known ones.
          unknown_keys_.push_back(key_);
          if (!in_.skip_value(1)) return false;
        }
        in_.skip_white();
        if (in_.consume('}')) break;
        if (!in_.consume(',')) return in_.fail("expected `,` or `}`");
        in_.skip_white();
      }
    }
    // Only the fields before the measurements are required. A measurement missing from an object
    // reads the same as null.
    for (std::size_t field = 0; field < shape_.first_value(); ++field) {
      if (!(seen & (std::uint32_t{1} << field))) {
        return in_.fail(fmt::format("missing field `{}`", shape_.names[field]));
      }
    }
    return true;
  }

  bool read_array(RowSlots& slots) {
    in_.consume('[');
    for (std::size_t field = 0; field < shape_.count; ++field) {
      in_.skip_white();
      // Tested before the comma so that a short row reports how many values it had: a row closed
      // after two values says "invalid length 2". Unlike the object form, the array form needs a
      // place for each measurement, with null for an empty one.
      if (in_.peek() == ']') {
        return in_.fail(fmt::format("invalid length {}, expected {} values", field, shape_.count));
      }
      if (field > 0) {
        if (!in_.consume(',')) return in_.fail("expected `,` or `]`");
        in_.skip_white();
      }
      if (!read_field(field, slots)) return false;
    }
    in_.skip_white();
    if (in_.consume(']')) return true;
    // A comma after the last field means surplus values, which are reported as a wrong length
    // rather than a missing bracket.
    if (in_.peek() == ',') {
      return in_.fail(fmt::format("invalid length, expected {} values", shape_.count));
    }
    return in_.fail("expected `,` or `]`");
  }

  TextReader in_;
  const RowShape& shape_;
  std::string key_;
  std::string text_;
  std::vector<std::string> unknown_keys_;
};

// A stored row in the object form takes well over 256 bytes; reserving by that spares the
// reallocations of large replies.
std::size_t expected_rows(std::string_view text) { return text.size() / 256; }

}  // namespace

// Follows the same rules as read_serial, but for a value that is already parsed: strings through
// the decimal reader, numbers through their original text.
expected<std::int64_t, RowError> deserialize_bigint_field(const json::Value& value) {
  if (value.is_string()) return bigint_from_decimal_text(value.as_string());
  if (value.is_number()) return bigint_from_number_text(value.as_number().text());
  return make_unexpected(cache_row_error("expected bigint string"));
}

// Reads one string from the front of the text and ignores what follows. On success consumed, which
// may be null, receives the offset just behind the closing quote, leading white space included:
// for a blank followed by "ab" in quotes it is 5. On failure it is not written.
expected<std::string, RowError> deserialize_text_field(std::string_view text, std::size_t* consumed) {
  TextReader in(text);
  in.skip_white();
  std::string out;
  if (in.peek() != '"') {
    in.fail_type("a string");
    return make_unexpected(cache_row_error(in.error()));
  }
  if (!in.read_string(out)) return make_unexpected(cache_row_error(in.error()));
  if (consumed != nullptr) *consumed = in.position();
  return out;
}

expected<std::vector<SensorRow>, RowError> read_sensor_rows_json(std::string_view text) {
  std::vector<SensorRow> rows;
  rows.reserve(expected_rows(text));
  RowsReader reader(text, kSensorShape);
  // The source string is moved out of the slots, which are not used again after emit.
  const bool ok = reader.read([&](RowSlots&& slots) {
    rows.push_back(SensorRow{slots.serial_number, slots.time, std::move(slots.source), slots.values});
  });
  // Rows gathered before the fault are dropped with the vector, so the caller gets the full list
  // or an error.
  if (!ok) return make_unexpected(reader.error());
  return rows;
}

expected<std::vector<CaggRow>, RowError> read_cagg_rows_json(std::string_view text) {
  std::vector<CaggRow> rows;
  rows.reserve(expected_rows(text));
  RowsReader reader(text, kCaggShape);
  const bool ok = reader.read([&](RowSlots&& slots) {
    // The shape has no source field, so slots.source stays empty and is not passed on.
    rows.push_back(CaggRow{slots.serial_number, slots.time, slots.values});
  });
  if (!ok) return make_unexpected(reader.error());
  return rows;
}

}  // namespace vellmor::timescale_api
