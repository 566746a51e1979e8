#pragma once

#include <string>
#include <string_view>

#include "vellmor/json/value.hpp"

namespace vellmor::json {

// Compact JSON as ECMAScript's JSON.stringify writes it: numbers from their value by
// Number::toString (1.50 -> 1.5, 1e3 -> 1000, -0 -> 0, 1e21 -> 1e+21), non-finite numbers as
// null, object keys in their order, strings escaped only where JSON requires it (the slash
// and non-ASCII text unchanged).
std::string json_stringify(const Value& value);

// Appends `text` as a JSON string literal, quotes included, by the same escaping rules.
void append_json_string(std::string& out, std::string_view text);

// Number::toString: "NaN", "Infinity", "-Infinity", else as json_stringify writes a number.
std::string js_number_to_string(double value);

}  // namespace vellmor::json
