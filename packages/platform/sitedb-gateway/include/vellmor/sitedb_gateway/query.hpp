#pragma once

// The query language of the gateway's table routes, parsed before anything reaches the
// database: names are only checked against the catalog afterwards, values only ever travel as
// bound parameters.

#include <string>
#include <string_view>
#include <vector>

#include "vellmor/expected.hpp"
#include "vellmor/http/headers.hpp"

namespace vellmor::sitedb_gateway {

struct QueryPair {
  std::string key;
  std::string value;
};

// "a=1&b=x%2Cy" into its pairs, percent-decoded ('+' is a space). A malformed escape is an error.
expected<std::vector<QueryPair>, std::string> parse_query(std::string_view query);

// One equality test: column = value.
struct Condition {
  std::string column;
  std::string value;

  friend bool operator==(const Condition&, const Condition&) = default;
};

// "eq.{value}" for `column`. Any other operator, or none, is an error: a filter the gateway does
// not understand must never turn into "no filter".
expected<Condition, std::string> parse_eq_filter(std::string_view column, std::string_view text);

// "(a.eq.1,b.eq.\"x,y\")": alternatives of equality tests. A value holding ',', '(' or ')' is
// written in double quotes, with '\' escaping the next character.
expected<std::vector<Condition>, std::string> parse_or_filter(std::string_view text);

// "a,b,c" or "*".
expected<std::vector<std::string>, std::string> parse_column_list(std::string_view text);

struct Prefer {
  enum class Return : unsigned char { Unset, Minimal, Representation };
  enum class Resolution : unsigned char { None, MergeDuplicates, IgnoreDuplicates };
  Return return_kind = Return::Unset;
  Resolution resolution = Resolution::None;
};

// Every Prefer field, its comma-separated items in any order. Unknown or contradicting items are
// errors.
expected<Prefer, std::string> parse_prefer(const http::Headers& headers);

}  // namespace vellmor::sitedb_gateway
