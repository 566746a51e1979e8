/*
 * Parses JSON text by recursive descent into nlohmann::json or its ordered variant, holding to the
 * limits and the duplicate-key rule in StrictOptions. Parser::run() checks the size, reads one
 * value and accepts nothing but white space after it. A parse step starts with the position on the
 * first byte of its construct and leaves it just past the end, or returns false after recording an
 * error, which unwinds the whole recursion. When the options give a duplicate-key predicate, a
 * JSON Pointer to the current value is kept alongside.
 */
#include "vellmor/json/strict_reader.hpp"

#include <charconv>
#include <cstdint>
#include <map>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "vellmor/json/utf8.hpp"
#include "ascii_digit.hpp"

namespace vellmor::json {

std::string ParseError::to_string() const {
  return fmt::format("{} at line {}, column {}", message, line, column);
}

namespace {

// "character 'x'" for printable ASCII, "byte 0xNN" otherwise, so messages stay readable.
std::string describe(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x21 && byte < 0x7f) return fmt::format("character '{}'", c);
  return fmt::format("byte 0x{:02x}", byte);
}

// True when a well-formed number literal is below 1 in magnitude. from_chars reports both
// overflow and underflow as out of range; only overflow is an error, underflow is zero.
bool below_one(std::string_view literal) {
  // Works on the decimal place of the first non-zero digit. 0.001e2 has one integer digit,
  // first_nonzero 3 and exponent 2: 1 - 1 - 3 + 2 = -1, so it is below one. 25e-1 gives 2 - 1 - 0
  // - 1 = 0, so it is not.
  std::size_t i = literal.front() == '-' ? 1 : 0;
  std::int64_t integer_digits = 0;
  std::int64_t digit_index = 0;
  std::int64_t first_nonzero = -1;
  bool fraction = false;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    if (literal[i] == '.') {
      fraction = true;
      continue;
    }
    if (!fraction) ++integer_digits;
    if (first_nonzero < 0 && literal[i] != '0') first_nonzero = digit_index;
    ++digit_index;
  }
  if (first_nonzero < 0) return true;
  std::int64_t exponent = 0;
  if (i < literal.size()) {
    ++i;
    bool negative = false;
    if (literal[i] == '+' || literal[i] == '-') negative = literal[i++] == '-';
    // Saturate: beyond this the answer no longer depends on the digit counts.
    constexpr std::int64_t limit = std::int64_t{1} << 50;
    for (; i < literal.size() && exponent < limit; ++i) exponent = exponent * 10 + (literal[i] - '0');
    if (negative) exponent = -exponent;
  }
  // Decimal order of magnitude of the leading significant digit.
  return integer_digits - 1 - first_nonzero + exponent < 0;
}

// Serves one text: the position, pointer and error are not reset after run(). It keeps a view of
// the text and a reference to the options, so both must outlive it.
template <class Json>
class Parser {
 public:
  Parser(std::string_view text, const StrictOptions& options)
      : text_(text), options_(options), tracking_(static_cast<bool>(options.refuse_duplicates_in)) {}

  expected<Json, ParseError> run() {
    Json value;
    if (text_.size() > options_.max_bytes) {
      fail(fmt::format("text longer than {} bytes", options_.max_bytes), options_.max_bytes);
    } else if (skip_white_space(); pos_ == text_.size()) {
      fail("empty input", pos_);
    } else if (parse_value(value, 0)) {
      skip_white_space();
      if (pos_ == text_.size()) return value;
      fail("unexpected data after the value", pos_);
    }
    locate(error_);
    return make_unexpected(std::move(error_));
  }

 private:
  using Object = typename Json::object_t;
  using Array = typename Json::array_t;
  static constexpr bool ordered = std::is_same_v<Json, nlohmann::ordered_json>;

  // Always false, so a caller can record and return in one statement. Parsing stops there, so the
  // first failure is the one kept.
  bool fail(std::string message, std::size_t at) {
    error_.message = std::move(message);
    error_.offset = at;
    return false;
  }
  bool fail_at_end() { return fail("unexpected end of input", text_.size()); }
  bool fail_unexpected(std::size_t at) { return fail("unexpected " + describe(text_[at]), at); }

  // Line and column are only needed for a failure, so they are counted once, here.
  void locate(ParseError& error) const {
    // Columns count bytes, so a two-byte character moves the column by two. For an x after "{", a
    // newline and two spaces the offset is 4: the newline sets column 1 and the spaces bring it to
    // 3.
    for (std::size_t i = 0; i < error.offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++error.line;
        error.column = 1;
      } else {
        ++error.column;
      }
    }
  }

  bool at_end() const { return pos_ == text_.size(); }

  void skip_white_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // depth counts the containers around this value, 0 at the root. out may already hold a value,
  // which a successful read replaces.
  bool parse_value(Json& out, std::size_t depth) {
    if (at_end()) return fail_at_end();
    switch (text_[pos_]) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string text;
        if (!parse_string(text)) return false;
        out = Json(std::move(text));
        return true;
      }
      case 't':
        return parse_literal("true", Json(true), out);
      case 'f':
        return parse_literal("false", Json(false), out);
      case 'n':
        return parse_literal("null", Json(nullptr), out);
      default:
        if (text_[pos_] == '-' || is_digit(text_[pos_])) return parse_number(out);
        return fail_unexpected(pos_);
    }
  }

  bool parse_literal(std::string_view word, Json value, Json& out) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      // Tested letter by letter to name the exact spot: trux fails at the x, tr at the end of
      // input.
      if (pos_ + i == text_.size()) return fail_at_end();
      if (text_[pos_ + i] != word[i]) return fail_unexpected(pos_ + i);
    }
    pos_ += word.size();
    out = std::move(value);
    return true;
  }

  bool check_depth(std::size_t depth) {
    // The outermost container has depth 1, so max_depth 1 accepts [1] and refuses [[1]]. This
    // check also bounds the recursion. Callers make it before stepping past the bracket, so the
    // offset is the bracket's.
    if (depth <= options_.max_depth) return true;
    return fail(fmt::format("nesting deeper than {} levels", options_.max_depth), pos_);
  }

  bool parse_array(Json& out, std::size_t depth) {
    if (!check_depth(depth)) return false;
    ++pos_;
    out = Json::array();
    auto& items = out.template get_ref<Array&>();
    skip_white_space();
    if (!at_end() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_white_space();
      const std::size_t mark = pointer_.size();
      // items.size() before the append is the index the new element will have.
      if (tracking_) pointer_ += fmt::format("/{}", items.size());
      // Parsed in place: the new element is not moved afterwards.
      if (!parse_value(items.emplace_back(), depth)) return false;
      pointer_.resize(mark);
      skip_white_space();
      if (at_end()) return fail_at_end();
      const char c = text_[pos_++];
      if (c == ']') return true;
      // pos_ is already past the byte, hence the minus one. After a comma a value must follow, so
      // [1,] fails on the bracket.
      if (c != ',') return fail("expected ',' or ']' after an array element", pos_ - 1);
    }
  }

  bool parse_object(Json& out, std::size_t depth) {
    if (!check_depth(depth)) return false;
    ++pos_;
    // A repeated object is replaced, not merged: where duplicates are allowed,
    // {"a":{"x":1},"a":{"y":2}} leaves a with y alone.
    out = Json::object();
    auto& members = out.template get_ref<Object&>();
    skip_white_space();
    if (!at_end() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    // With no predicate, duplicates are refused everywhere. Otherwise it is asked once for this
    // object, here, while pointer_ still names the object and not one of its members.
    const bool refuse = !tracking_ || options_.refuse_duplicates_in(pointer_);
    // ordered_map looks keys up by a linear scan, so the ordered flavour keeps its own index
    // (key to place) and appends to the underlying vector; std::map finds duplicates itself.
    [[maybe_unused]] std::conditional_t<ordered, std::map<std::string, std::size_t, std::less<>>, std::monostate> seen;
    for (;;) {
      skip_white_space();
      if (at_end()) return fail_at_end();
      if (text_[pos_] != '"') return fail("expected a string key", pos_);
      // Kept so that a duplicate is reported at its opening quote, though by then the position is
      // past the key.
      const std::size_t key_at = pos_;
      std::string key;
      if (!parse_string(key)) return false;
      const std::size_t mark = pointer_.size();
      if (tracking_) append_pointer_token(key);
      Json* slot = nullptr;
      if constexpr (ordered) {
        auto& entries = static_cast<typename Object::Container&>(members);
        // seen takes a copy of the key, because the entry needs the original. entries.size() is
        // the place the append below gives it.
        const auto [where, inserted] = seen.try_emplace(key, entries.size());
        if (inserted) {
          slot = &entries.emplace_back(std::move(key), Json()).second;
        } else {
          if (refuse) return fail(fmt::format("duplicate key '{}'", key), key_at);
          // The later value overwrites the earlier one, and the key keeps its first place among
          // the members.
          slot = &entries[where->second].second;
        }
      } else {
        // The key may have been moved away here, so the message takes it from the map.
        auto [where, inserted] = members.try_emplace(std::move(key));
        if (!inserted && refuse) return fail(fmt::format("duplicate key '{}'", where->first), key_at);
        slot = &where->second;
      }
      skip_white_space();
      if (at_end()) return fail_at_end();
      if (text_[pos_] != ':') return fail("expected ':' after an object key", pos_);
      ++pos_;
      skip_white_space();
      if (!parse_value(*slot, depth)) return false;
      pointer_.resize(mark);
      skip_white_space();
      if (at_end()) return fail_at_end();
      const char c = text_[pos_++];
      if (c == '}') return true;
      if (c != ',') return fail("expected ',' or '}' after an object member", pos_ - 1);
    }
  }

  bool parse_string(std::string& out) {
    ++pos_;
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < text_.size()) {
        const auto byte = static_cast<unsigned char>(text_[pos_]);
        if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
        ++pos_;
      }
      out.append(text_.data() + run, pos_ - run);
      if (at_end()) return fail_at_end();
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"') {
        ++pos_;
        return true;
      }
      if (byte < 0x20) return fail("control character in string", pos_);
      if (byte == '\\') {
        if (!parse_escape(out)) return false;
        continue;
      }
      // Only bytes from 0x80 up get here, so the length is 2 to 4, or 0 for a malformed sequence.
      // The bytes are copied as they stand.
      const std::size_t length = utf8_sequence_length(text_, pos_);
      if (length == 0) return fail("invalid UTF-8 in string", pos_);
      out.append(text_.data() + pos_, length);
      pos_ += length;
    }
  }

  bool parse_hex4(std::uint32_t& value, std::size_t escape_at) {
    value = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (at_end()) return fail_at_end();
      const char c = text_[pos_];
      unsigned digit = 0;
      if (is_digit(c)) {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        // A bad digit is reported at the backslash of its escape, while a text that ends early is
        // reported at its end.
        return fail("invalid \\u escape", escape_at);
      }
      value = value * 16 + digit;
    }
    return true;
  }

  bool parse_escape(std::string& out) {
    const std::size_t at = pos_;
    if (pos_ + 1 >= text_.size()) return fail_at_end();
    const char kind = text_[pos_ + 1];
    pos_ += 2;
    switch (kind) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail("invalid escape: " + describe(kind) + " after '\\'", at);
    }
    std::uint32_t cp = 0;
    if (!parse_hex4(cp, at)) return false;
    if (is_low_surrogate(cp)) return fail("unpaired surrogate in \\u escape", at);
    if (is_high_surrogate(cp)) {
      if (text_.substr(pos_, 2) != "\\u") return fail("unpaired surrogate in \\u escape", at);
      pos_ += 2;
      std::uint32_t low = 0;
      // pos_ - 2 is the second escape's backslash, so a bad digit there is reported against that
      // escape and not the first.
      if (!parse_hex4(low, pos_ - 2)) return false;
      if (!is_low_surrogate(low)) return fail("unpaired surrogate in \\u escape", at);
      cp = combine_surrogates(cp, low);
    }
    append_utf8(out, cp);
    return true;
  }

  bool skip_digits() {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ > from;
  }

  // Call it right after skip_digits() fails, while the position is on the byte that should have
  // been a digit.
  bool fail_digit_expected(std::string_view where) {
    if (at_end()) return fail_at_end();
    return fail(fmt::format("expected a digit {}", where), pos_);
  }

  bool parse_number(Json& out) {
    // The JSON grammar is checked by hand first, as std::from_chars would take forms that JSON
    // refuses, such as 012. The text is converted only once its extent is known.
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (!at_end() && text_[pos_] == '0') {
      ++pos_;
      if (!at_end() && is_digit(text_[pos_])) return fail("leading zeros are not allowed", start);
    } else if (!skip_digits()) {
      return fail_digit_expected("after '-'");
    }
    bool is_float = false;
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      // A point or an exponent makes the number a double even when it is whole, so 1e2 is 100.0
      // and not the integer 100.
      is_float = true;
      if (!skip_digits()) return fail_digit_expected("after '.'");
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      is_float = true;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!skip_digits()) return fail_digit_expected("in the exponent");
    }
    const std::string_view literal = text_.substr(start, pos_ - start);
    const char* first = literal.data();
    const char* last = first + literal.size();
    if (!is_float) {
      // An integer that fits keeps its exact value; a wider one becomes the nearest double.
      if (negative) {
        // Negative integers are stored signed, the others unsigned. -0 becomes the integer 0 and
        // loses its sign, unlike -0.0.
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc{}) {
          out = Json(static_cast<typename Json::number_integer_t>(value));
          return true;
        }
      } else {
        std::uint64_t value = 0;
        // 18446744073709551615 still fits; one more fails here and goes on to the double below.
        if (std::from_chars(first, last, value).ec == std::errc{}) {
          out = Json(static_cast<typename Json::number_unsigned_t>(value));
          return true;
        }
      }
    }
    double value = 0;
    const auto result = std::from_chars(first, last, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
      // 1e400 is refused, while 1e-400 becomes 0.0 and -1e-400 becomes -0.0.
      if (!below_one(literal)) return fail("number out of range", start);
      value = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc{} || result.ptr != last) {
      return fail("invalid number", start);
    }
    out = Json(static_cast<typename Json::number_float_t>(value));
    return true;
  }

  // RFC 6901: "~" and "/" in a key are escaped.
  void append_pointer_token(std::string_view key) {
    // The key a/b~c adds /a~1b~0c, so a slash in a key can't be taken for a step in the path.
    pointer_ += '/';
    for (const char c : key) {
      if (c == '~') {
        pointer_ += "~0";
      } else if (c == '/') {
        pointer_ += "~1";
      } else {
        pointer_ += c;
      }
    }
  }

  std::string_view text_;
  const StrictOptions& options_;
  // The JSON Pointer of the value being read, kept only when someone asks for it.
  bool tracking_ = false;
  // Grown before a member or element is read and cut back after it.
  std::string pointer_;
  std::size_t pos_ = 0;
  ParseError error_;
};

template <class Json>
expected<Json, ParseError> parse(std::string_view text, const StrictOptions& options) {
  // Running out of memory becomes an ordinary error with no real position. Other exceptions, such
  // as one thrown by the predicate, pass through.
  try {
    return Parser<Json>(text, options).run();
  } catch (const std::bad_alloc&) {
    return make_unexpected(ParseError{"out of memory", 0, 1, 1});
  }
}

}  // namespace

// Members end up sorted by key, whatever their order in the text.
expected<nlohmann::json, ParseError> parse_strict(std::string_view text, const StrictOptions& options) {
  return parse<nlohmann::json>(text, options);
}

// Members keep the order in which their keys first appear.
expected<nlohmann::ordered_json, ParseError> parse_strict_ordered(std::string_view text,
                                                                  const StrictOptions& options) {
  return parse<nlohmann::ordered_json>(text, options);
}

}  // namespace vellmor::json
