/*
 * Converts between number text and doubles. Reading tries a quick path for short plain decimals,
 * then std::from_chars, and settles out-of-range results by the decimal place of the leading
 * digit. Writing starts from the shortest digits that read back to the same double and lays them
 * out in two styles, which differ in when they turn to exponent notation and in whether a whole
 * number gets ".0". The writers expect finite values.
 */
#include "vellmor/json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "ascii_digit.hpp"

namespace vellmor::json {

namespace {

// Accumulation stops once the exponent reaches this, so it stays below 10^10 and adding the digit
// counts can't overflow.
constexpr std::int64_t kExponentCap = 1'000'000'000;

// Decimal exponent of the first non-zero digit of a well-formed number text, saturated; used
// only to tell overflow from underflow, which from_chars reports alike.
std::int64_t leading_exponent(std::string_view text) {
  std::size_t i = !text.empty() && text.front() == '-' ? 1 : 0;
  std::int64_t integer_digits = 0;
  std::int64_t digit_index = 0;
  std::int64_t first_nonzero = -1;
  bool after_point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      after_point = true;
      continue;
    }
    // digit_index counts digits on both sides of the point. For 0.00123e5 there is one integer
    // digit and the first non-zero has index 3, so the result is 5 + (1 - 1 - 3) = 2, which fits
    // 123.
    if (first_nonzero < 0 && text[i] != '0') first_nonzero = digit_index;
    ++digit_index;
    if (!after_point) ++integer_digits;
  }
  std::int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (exponent < kExponentCap) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (first_nonzero < 0) return 0;
  return exponent + (integer_digits - 1 - first_nonzero);
}

}  // namespace

// Splits the scientific form: 12.5 is written 1.25e+01 and gives digits "125", exponent 1. The
// value must be finite, because the loop looks for the 'e'.
ShortestDigits shortest_digits(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  ShortestDigits out;
  std::size_t i = 0;
  if (text[i] == '-') {
    out.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') out.digits += text[i];
  }
  // to_chars writes "e+05" / "e-324"
  ++i;
  const bool negative_exponent = text[i] == '-';
  ++i;
  int exponent = 0;
  for (; i < text.size(); ++i) exponent = exponent * 10 + (text[i] - '0');
  out.exponent = negative_exponent ? -exponent : exponent;
  return out;
}

namespace {

// A plain decimal of at most 15 digits ("-12.375"), as most numbers of request bodies are;
// nullopt for any other text.
std::optional<double> read_short_decimal(std::string_view text) {
  std::size_t i = !text.empty() && text.front() == '-' ? 1 : 0;
  std::uint64_t digits = 0;
  std::size_t count = 0;
  std::size_t fraction = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!is_digit(c) || ++count > kShortDecimalDigits) return std::nullopt;
    digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
    if (point) ++fraction;
  }
  if (count == 0 || (point && fraction == 0)) return std::nullopt;
  return short_decimal_value(digits, fraction, text.front() == '-');
}

}  // namespace

double read_double(std::string_view text) {
  if (const auto value = read_short_decimal(text)) return *value;
  double out = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
  // The whole text must be used up: 12x parses as far as 12 but ends as NaN, which is how failure
  // is told.
  if (result.ec == std::errc() && result.ptr == text.data() + text.size()) return out;
  if (result.ec == std::errc::result_out_of_range) {
    const bool negative = !text.empty() && text.front() == '-';
    // 1e400 has leading exponent 400 and becomes infinity, 1e-400 becomes zero, and -1e-400 keeps
    // its sign as -0.0.
    const double magnitude = leading_exponent(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

std::string double_text_form(double value) {
  std::string out;
  // signbit and not value < 0, so that -0.0 comes out as "-0.0".
  if (std::signbit(value)) out += '-';
  if (value == 0) return out + "0.0";
  const ShortestDigits s = shortest_digits(value);
  const int e = s.exponent;
  const int n = static_cast<int>(s.digits.size());
  if (e >= -5 && e <= -1) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += s.digits;
  } else if (e >= 0 && e <= 15 && n <= e + 1) {
    // 1500 has digits 15, e = 3 and n = 2, so two zeros are added and the text is 1500.0.
    out += s.digits;
    out.append(static_cast<std::size_t>(e + 1 - n), '0');
    out += ".0";
  } else if (e >= 0 && e <= 15) {
    out.append(s.digits, 0, static_cast<std::size_t>(e + 1));
    out += '.';
    out.append(s.digits, static_cast<std::size_t>(e + 1));
  } else {
    out += s.digits[0];
    if (n > 1) {
      out += '.';
      out.append(s.digits, 1);
    }
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

std::string ecmascript_number_text(double value) {
  // Drops the sign of -0.0, unlike double_text_form().
  if (value == 0) return "0";
  std::string out;
  if (value < 0) out += '-';
  const ShortestDigits s = shortest_digits(std::fabs(value));
  const int k = static_cast<int>(s.digits.size());
  const int n = s.exponent + 1;  // value = 0.d1d2… × 10^n
  // The digits end at or before the point: 1e20 has k = 1 and n = 21 and is written out in full,
  // while 1e21 has n = 22 and becomes 1e+21.
  if (k <= n && n <= 21) {
    out += s.digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(s.digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(s.digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 1e-6 has n = -5 and gives 0.000001; 1e-7 has n = -6 and falls to the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += s.digits;
  } else {
    out += s.digits[0];
    if (k > 1) {
      out += '.';
      out.append(s.digits, 1);
    }
    out += n - 1 < 0 ? "e-" : "e+";
    out += std::to_string(n - 1 < 0 ? 1 - n : n - 1);
  }
  return out;
}

}  // namespace vellmor::json
