#include "vellmor/json/lenient_reader.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vellmor/json/number_text.hpp"
#include "vellmor/json/utf8.hpp"
#include "ascii_digit.hpp"

namespace vellmor::json {

std::string LenientError::to_string() const { return fmt::format("{} at offset {}", message, offset); }

namespace {

// Objects with more members than this get a key index, so repeated keys stay linear overall.
constexpr std::size_t kLinearLookupLimit = 16;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An array or object being filled.
struct Frame {
  Value value;
  std::string key;  // objects: the key of the member whose value is being read
  std::unordered_map<std::string, std::size_t> index;  // objects past kLinearLookupLimit

  void add(Value item) {
    if (value.is_array()) {
      value.as_array().push_back(std::move(item));
      return;
    }
    auto& members = value.as_object();
    if (index.empty() && members.size() < kLinearLookupLimit) {
      for (auto& [k, v] : members) {
        if (k == key) {
          v = std::move(item);
          return;
        }
      }
      members.emplace_back(std::move(key), std::move(item));
      return;
    }
    if (index.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
    }
    const auto [it, inserted] = index.try_emplace(key, members.size());
    if (inserted) {
      members.emplace_back(std::move(key), std::move(item));
    } else {
      members[it->second].second = std::move(item);
    }
  }
};

class Reader {
 public:
  Reader(std::string_view text, std::size_t depth_budget) : text_(text), budget_(depth_budget) {}

  expected<Value, LenientError> run() {
    skip_white_space();
    for (;;) {
      // Here a value starts.
      std::optional<Value> done;
      if (at_end()) return fail("unexpected end of input");
      const char c = text_[pos_];
      if (c == '{' || c == '[') {
        if (budget_ <= 1) return fail("recursion limit exceeded");
        --budget_;
        ++pos_;
        stack_.push_back(Frame{c == '{' ? Value::object() : Value::array(), {}, {}});
        skip_white_space();
        const char close = c == '{' ? '}' : ']';
        if (!at_end() && text_[pos_] == close) {
          ++pos_;
          done = close_frame();
        } else if (c == '{') {
          if (!read_key()) return error_;
          continue;
        } else {
          continue;
        }
      } else {
        auto scalar = read_scalar();
        if (!scalar) return error_;
        done = std::move(*scalar);
      }

      // A value is complete: hand it to its container, closing containers as they end.
      for (;;) {
        if (stack_.empty()) {
          skip_white_space();
          if (!at_end()) return fail("trailing characters");
          return std::move(*done);
        }
        Frame& top = stack_.back();
        top.add(std::move(*done));
        skip_white_space();
        const bool object = top.value.is_object();
        if (at_end()) return fail("unexpected end of input");
        const char next = text_[pos_];
        if (next == ',') {
          ++pos_;
          skip_white_space();
          if (object && !read_key()) return error_;
          break;
        }
        if (next == (object ? '}' : ']')) {
          ++pos_;
          done = close_frame();
          continue;
        }
        return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  void skip_white_space() {
    while (!at_end() && is_white_space(text_[pos_])) ++pos_;
  }

  unexpected<LenientError> fail(std::string message) {
    error_ = unexpected<LenientError>(LenientError{std::move(message), pos_});
    return error_;
  }

  Value close_frame() {
    Value value = std::move(stack_.back().value);
    stack_.pop_back();
    ++budget_;
    return value;
  }

  // A member key and its ":", leaving the position at the member's value.
  bool read_key() {
    if (at_end() || text_[pos_] != '"') {
      fail(at_end() ? "unexpected end of input" : "key must be a string");
      return false;
    }
    auto key = read_string();
    if (!key) return false;
    skip_white_space();
    if (at_end() || text_[pos_] != ':') {
      fail("expected ':'");
      return false;
    }
    ++pos_;
    skip_white_space();
    stack_.back().key = std::move(*key);
    return true;
  }

  std::optional<Value> read_scalar() {
    const char c = text_[pos_];
    if (c == '"') {
      auto s = read_string();
      if (!s) return std::nullopt;
      return Value(std::move(*s));
    }
    if (c == '-' || is_digit(c)) return read_number();
    if (literal("true")) return Value(true);
    if (literal("false")) return Value(false);
    if (literal("null")) return Value(nullptr);
    fail("expected value");
    return std::nullopt;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<Value> read_number() {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    if (at_end() || !is_digit(text_[pos_])) {
      fail("invalid number");
      return std::nullopt;
    }
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      if (at_end() || !is_digit(text_[pos_])) {
        fail("invalid number");
        return std::nullopt;
      }
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (at_end() || !is_digit(text_[pos_])) {
        fail("invalid number");
        return std::nullopt;
      }
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    const std::string_view literal_text = text_.substr(start, pos_ - start);
    const double value = read_double(literal_text);
    if (std::isfinite(value)) return Value(Number{double_text_form(value), value});
    return Value(Number{std::string(literal_text), value});
  }

  std::optional<std::uint32_t> read_hex4() {
    if (text_.size() - pos_ < 4) {
      fail("unexpected end of input");
      return std::nullopt;
    }
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_];
      unit <<= 4;
      if (is_digit(h)) {
        unit |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        unit |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        unit |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        fail("invalid escape");
        return std::nullopt;
      }
      ++pos_;
    }
    return unit;
  }

  // At the opening quote; leaves the position after the closing one.
  std::optional<std::string> read_string() {
    ++pos_;
    std::string out;
    for (;;) {
      const std::size_t run = pos_;
      while (!at_end()) {
        const auto byte = static_cast<unsigned char>(text_[pos_]);
        if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (at_end()) {
        fail("unexpected end of input");
        return std::nullopt;
      }
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"') {
        ++pos_;
        return out;
      }
      if (byte < 0x20) {
        fail("control character in string");
        return std::nullopt;
      }
      if (byte >= 0x80) {
        const std::size_t length = utf8_sequence_length(text_, pos_);
        if (length == 0) {
          fail("invalid UTF-8 in string");
          return std::nullopt;
        }
        out.append(text_.substr(pos_, length));
        pos_ += length;
        continue;
      }
      if (!read_escape(out)) return std::nullopt;
    }
  }

  // At the backslash.
  bool read_escape(std::string& out) {
    ++pos_;
    if (at_end()) {
      fail("unexpected end of input");
      return false;
    }
    const char c = text_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default:
        --pos_;
        fail("invalid escape");
        return false;
    }
    const auto unit = read_hex4();
    if (!unit) return false;
    if (is_low_surrogate(*unit)) {
      fail("lone surrogate in escape");
      return false;
    }
    if (!is_high_surrogate(*unit)) {
      append_utf8(out, *unit);
      return true;
    }
    if (text_.substr(pos_, 2) != "\\u") {
      fail("lone surrogate in escape");
      return false;
    }
    pos_ += 2;
    const auto low = read_hex4();
    if (!low) return false;
    if (!is_low_surrogate(*low)) {
      fail("lone surrogate in escape");
      return false;
    }
    append_utf8(out, combine_surrogates(*unit, *low));
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t budget_;
  std::vector<Frame> stack_;
  unexpected<LenientError> error_{LenientError{}};
};

}  // namespace

expected<Value, LenientError> parse_lenient(std::string_view text, std::size_t depth_budget) {
  return Reader(text, depth_budget).run();
}

}  // namespace vellmor::json
