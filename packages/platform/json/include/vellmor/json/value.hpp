#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vellmor::json {

class Value;

// A JSON number as script engines hold it: the text it was written with (or that the writer
// chose) and that text read as a double, correctly rounded. A text beyond the double range
// reads as an infinity and keeps its text.
class Number {
 public:
  Number() = default;
  Number(std::string text, double value) : value(value), text_(std::move(text)) {}

  // A number whose text is double_text_form(value), written out only when asked: a parsed body
  // holds thousands of numbers and most are only ever read as doubles.
  static Number in_double_text_form(double value) {
    Number number;
    number.value = value;
    return number;
  }

  std::string text() const;

  double value = 0;

  friend bool operator==(const Number& a, const Number& b) { return a.value == b.value && a.text() == b.text(); }

 private:
  std::string text_;  // empty: double_text_form(value)
};

// Whether two member keys are equal. The keys of one object mostly differ in length or first
// letter, so those are tested before the bytes are compared.
inline bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a.compare(b) == 0));
}

using Array = std::vector<Value>;
// Members in insertion order; keys are unique.
using Object = std::vector<std::pair<std::string, Value>>;

// The loosely typed JSON value of request bodies and replies: objects keep their key order.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, Number, std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // Numbers built by the program get the shortest text that reads back to the same double.
  static Value number(double d);
  static Value number(std::int64_t i);
  static Value number(std::uint64_t u);
  // Any other integer type, so that number(3) is not ambiguous.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t> &&
             !std::is_same_v<T, std::uint64_t>)
  static Value number(T i) {
    if constexpr (std::is_signed_v<T>) {
      return number(static_cast<std::int64_t>(i));
    } else {
      return number(static_cast<std::uint64_t>(i));
    }
  }
  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_number() const { return std::holds_alternative<Number>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  // Unchecked accessors: call only after the matching is_*().
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object member lookup; nullptr when this is not an object or the key is absent.
  const Value* find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& [k, v] : as_object()) {
      if (same_key(k, key)) return &v;
    }
    return nullptr;
  }

  // Sets a member of an object (turning null into an empty object first): an existing key
  // keeps its position and takes the new value, a new key is appended.
  Value& set(std::string key, Value value) {
    if (is_null()) v_ = Object{};
    auto& members = as_object();
    for (auto& [k, v] : members) {
      if (k == key) {
        v = std::move(value);
        return v;
      }
    }
    members.emplace_back(std::move(key), std::move(value));
    return members.back().second;
  }

  void push_back(Value value) {
    if (is_null()) v_ = Array{};
    as_array().push_back(std::move(value));
  }

  const Storage& storage() const { return v_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

}  // namespace vellmor::json
