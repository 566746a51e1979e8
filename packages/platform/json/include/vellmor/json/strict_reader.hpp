#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::json {

struct ParseError {
  std::string message;     // what is wrong, e.g. "duplicate key 'a'"
  std::size_t offset = 0;  // byte offset in the input
  std::size_t line = 1;    // 1-based, counted at line feeds
  std::size_t column = 1;  // 1-based, in bytes from the start of the line

  // "{message} at line {line}, column {column}"
  std::string to_string() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

struct StrictOptions {
  std::size_t max_depth = 64;  // nesting of arrays and objects; a scalar document has depth 0
  // Asked once per non-empty object with its JSON Pointer (RFC 6901, "" for the document itself): true
  // refuses a repeated key there, false keeps the key's last value (in the ordered flavour at
  // the place of its first occurrence). Unset: refused everywhere.
  std::function<bool(std::string_view pointer)> refuse_duplicates_in{};
  // A longer text is refused before any of it is read.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

// Strict RFC 8259 reader for outside input: duplicate keys are refused (see
// StrictOptions::refuse_duplicates_in), an integer literal is
// kept apart from a float (number_integer / number_unsigned versus number_float), nesting and
// size are limited, strings must be valid UTF-8, non-finite numbers are refused, and nothing but
// white space may surround the value. Recursion never goes deeper than max_depth.
expected<nlohmann::json, ParseError> parse_strict(std::string_view text, const StrictOptions& options = {});
expected<nlohmann::ordered_json, ParseError> parse_strict_ordered(std::string_view text,
                                                                  const StrictOptions& options = {});

}  // namespace vellmor::json
