/*
 * Splits the query part of a URI into decoded name and value pairs, and builds the other readings
 * on that list. One joins repeated names into a map, another extracts the serial numbers, and a
 * last helper writes such numbers as a PostgreSQL array literal. The pairs keep their order in the
 * URI, which also decides the order of joined values and serial numbers.
 */
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellmor/http/percent.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/spine/coercions.hpp"
#include "vellmor/timescale_api/readings/queries.hpp"

namespace vellmor::timescale_api {
namespace {

// "+" is a space and %XX a byte; a "%" without two hex digits stays as it is. The bytes are
// then read as UTF-8, invalid sequences giving U+FFFD.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && http::hex_digit_value(text[i + 1]) >= 0 &&
               http::hex_digit_value(text[i + 2]) >= 0) {
      // The decoded byte goes straight to the output and is not examined again, so "%2B" yields a
      // plus sign and not a space.
      bytes.push_back(static_cast<char>(http::hex_digit_value(text[i + 1]) * 16 + http::hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(std::move(bytes));
}

}  // namespace

QueryPairs query_pairs(std::string_view uri) {
  QueryPairs pairs;
  const auto mark = uri.find('?');
  if (mark == std::string_view::npos) return pairs;
  std::string_view rest = uri.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Skips the gaps left by "&&" or a leading "&"; "=" alone still gives a pair with an empty
    // name and value.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      // Splitting comes before decoding, so an encoded "&" or "=" stays inside its value. Only the
      // first "=" separates: "a=b=c" gives "a" and "b=c".
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

QueryMap parse_query_string(std::string_view uri) {
  QueryMap map;
  for (auto& [name, value] : query_pairs(uri)) {
    // The value is copied, not moved, because it is still needed below when the name exists:
    // "a=1&a=2" ends as "1,2".
    auto [it, inserted] = map.try_emplace(std::move(name), value);
    if (!inserted) {
      it->second += ',';
      it->second += value;
    }
  }
  return map;
}

std::vector<double> serial_numbers_from_query(std::string_view uri) {
  std::vector<std::string> values;
  for (auto& [name, value] : query_pairs(uri)) {
    if (name == "serialNumbers") values.push_back(std::move(value));
  }
  if (values.empty()) return {};
  // A single value is parsed as a list; this differs from repeated names, where each value is
  // converted as one number and dropped if it is not a number.
  if (values.size() == 1) return parse_serial_list(values.front());
  // Repeated names are each read whole: "1,2" then "3" gives 1 and 3.
  std::vector<double> out;
  for (const auto& value : values) {
    const double number = js_string_to_number(value);
    if (!std::isnan(number)) out.push_back(number);
  }
  return out;
}

// Gives "{1,2}" for 1 and 2, and "{}" for an empty list.
std::string pg_bigint_array_literal(const std::vector<double>& serial_numbers) {
  std::string literal = "{";
  for (std::size_t i = 0; i < serial_numbers.size(); ++i) {
    if (i > 0) literal += ',';
    literal += js_number_to_string(serial_numbers[i]);
  }
  literal += '}';
  return literal;
}

}  // namespace vellmor::timescale_api
