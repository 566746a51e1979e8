#include "vellmor/json/value.hpp"

#include <charconv>

#include "vellmor/json/number_text.hpp"

namespace vellmor::json {

namespace {

template <class T>
std::string shortest_text(T number) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string Number::text() const { return text_.empty() ? double_text_form(value) : text_; }

// Non-finite doubles get to_chars' "inf", "-inf" and "nan"; the writer turns them into null.
Value Value::number(double d) { return Value(Number{shortest_text(d), d}); }

Value Value::number(std::int64_t i) { return Value(Number{shortest_text(i), static_cast<double>(i)}); }

Value Value::number(std::uint64_t u) { return Value(Number{shortest_text(u), static_cast<double>(u)}); }

}  // namespace vellmor::json
