/*
 * Turns JSON text into a Value without recursion, so reading deep nesting takes heap memory and
 * not call stack. Reader::run() keeps one Frame for each open container; a scalar is read straight
 * into the innermost frame, while a container is added to its parent once it closes. The helpers
 * share one position and one error: they return false or nullopt after fail() has recorded the
 * message, and run() then returns that error. Repeated keys are accepted and the last value wins.
 */
#include "vellmor/json/lenient_reader.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vellmor/json/number_text.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/json/utf8.hpp"
#include "ascii_digit.hpp"

namespace vellmor::json {

std::string LenientError::to_string() const { return fmt::format("{} at offset {}", message, offset); }

namespace {

// Objects with more members than this get a key index, so repeated keys stay linear overall.
// Body objects of a few dozen keys stay under it: a scan of short keys costs less than an index
// that copies every key.
constexpr std::size_t kLinearLookupLimit = 32;

// An array or object being filled.
struct Frame {
  Value value;
  std::size_t slot = 0;  // objects: the member whose value is being read
  std::size_t last_child_size = 0;  // the size of the container that last closed inside this one
  std::unordered_map<std::string, std::size_t> index;  // objects past kLinearLookupLimit

  // Where the value of member `key` goes: a repeated key keeps its first position.
  void take_key(std::string key) {
    auto& members = value.as_object();
    // Once 32 members are in place the next key, new or repeated, builds the index from all of
    // them. From then on the index is not empty, so later keys skip the scan.
    if (index.empty() && members.size() < kLinearLookupLimit) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (same_key(members[i].first, key)) {
          slot = i;
          return;
        }
      }
    } else {
      if (index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
      }
      // The key is copied here because the member below still needs it. members.size() is the
      // right slot for a new key only because that member is appended straight after.
      const auto [it, inserted] = index.try_emplace(key, members.size());
      if (!inserted) {
        slot = it->second;
        return;
      }
    }
    slot = members.size();
    members.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::forward_as_tuple());
  }

  // Where a scalar item is read to, in place.
  Value& target() {
    if (value.is_array()) return value.as_array().emplace_back();
    // For a repeated key this is the earlier member, whose value gets replaced:
    // {"a":1,"b":2,"a":3} ends as a=3, b=2.
    return value.as_object()[slot].second;
  }

  void add(Value&& item) {
    if (value.is_array()) {
      value.as_array().push_back(std::move(item));
    } else {
      value.as_object()[slot].second = std::move(item);
    }
  }
};

class Reader {
 public:
  Reader(std::string_view text, std::size_t depth_budget) : text_(text), budget_(depth_budget) {}

  // The outer loop runs once for each value that starts, the inner one once for each value that
  // ends. For [1,[2]] the 1 lands in the first frame and the comma leads back to the outer loop;
  // the second bracket opens a frame, 2 lands in it, and then the inner loop alone closes both
  // containers and returns the result.
  expected<Value, LenientError> run() {
    skip_white_space();
    Value done;
    bool placed = false;  // the scalar just read is already in its container
    for (;;) {
      // Here a value starts.
      if (at_end()) return fail("unexpected end of input");
      const char c = text_[pos_];
      if (c == '{' || c == '[') {
        // The last unit is never spent, so a budget of 3 allows two levels: [[1]] passes and the
        // third bracket of [[[1]]] fails, with the offset still on that bracket. The test also
        // keeps a budget of 0 from wrapping round.
        if (budget_ <= 1) return fail("recursion limit exceeded");
        --budget_;
        ++pos_;
        open_frame(c == '{');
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
        placed = !stack_.empty();
        if (!read_scalar(placed ? stack_.back().target() : done)) return error_;
      }

      // A value is complete: hand it to its container, closing containers as they end.
      for (;;) {
        if (stack_.empty()) {
          skip_white_space();
          if (!at_end()) return fail("trailing characters");
          return done;
        }
        Frame& top = stack_.back();
        // A scalar read in place must not be added again, or an array would hold it twice. The
        // flag is then cleared because the container that close_frame() yields below still has to
        // be added.
        if (!placed) top.add(std::move(done));
        placed = false;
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
    while (!at_end() && is_json_white_space(text_[pos_])) ++pos_;
  }

  // The offset is wherever pos_ stands now, so callers must leave it on the byte to report.
  unexpected<LenientError> fail(std::string message) {
    error_ = unexpected<LenientError>(LenientError{std::move(message), pos_});
    return error_;
  }

  // A container starts with room for as many items as its previous sibling had: the rows of a
  // body mostly share one shape, so each is allocated once.
  void open_frame(bool object) {
    // Read before the push, which makes the new frame the top one. In [[1,2,3],[4,5,6]] the first
    // inner array reserves nothing and the second reserves three; a poor hint costs memory or a
    // regrowth, not correctness.
    const std::size_t hint = stack_.empty() ? 0 : stack_.back().last_child_size;
    Frame frame;
    if (object) {
      Object members;
      members.reserve(hint);
      frame.value = Value(std::move(members));
    } else {
      Array items;
      items.reserve(hint);
      frame.value = Value(std::move(items));
    }
    stack_.push_back(std::move(frame));
  }

  Value close_frame() {
    Value value = std::move(stack_.back().value);
    stack_.pop_back();
    // Gives back the level taken in run(), so the budget limits depth and not the number of
    // containers.
    ++budget_;
    if (!stack_.empty()) {
      stack_.back().last_child_size = value.is_object() ? value.as_object().size() : value.as_array().size();
    }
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
    stack_.back().take_key(std::move(*key));
    return true;
  }

  bool read_scalar(Value& out) {
    const char c = text_[pos_];
    if (c == '"') {
      auto s = read_string();
      if (!s) return false;
      out = Value(std::move(*s));
      return true;
    }
    if (c == '-' || is_digit(c)) return read_number(out);
    // literal() moves only on a full match, so trux is reported as "expected value" at its t. In
    // truex the word matches and run() then stops at the x.
    if (literal("true")) {
      out = Value(true);
      return true;
    }
    if (literal("false")) {
      out = Value(false);
      return true;
    }
    if (literal("null")) {
      out = Value(nullptr);
      return true;
    }
    fail("expected value");
    return false;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool read_number(Value& out) {
    const std::size_t start = pos_;
    const NumberScan scan = scan_number(text_, pos_);
    // Moved before the check, so a failure carries the offset where the scan ended, not where the
    // number began.
    pos_ = scan.end;
    if (!scan.valid) {
      fail("invalid number");
      return false;
    }
    out = Value(lenient_number(text_.substr(start, pos_ - start)));
    return true;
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
        // pos_ had already passed the letter; stepping back puts the error on it.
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

// A finite number drops its literal and later shows the double's own text, so 1.50 becomes 1.5 and
// 3 becomes 3.0. 1e400 reads as infinity and keeps its literal, as no JSON number could be written
// from that double.
Number lenient_number(std::string_view literal) {
  const double value = read_double(literal);
  return std::isfinite(value) ? Number::in_double_text_form(value) : Number{std::string(literal), value};
}

expected<Value, LenientError> parse_lenient(std::string_view text, std::size_t depth_budget) {
  return Reader(text, depth_budget).run();
}

}  // namespace vellmor::json
