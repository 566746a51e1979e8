/*
 * Checks from tables how the query string of a readings request becomes database parameters. The
 * raw URI is first split into a map of decoded names and values, from which the lookback text is
 * taken; serial numbers are read from the URI itself, since repeated parameters follow a different
 * rule there. The serial numbers are doubles, and a last step writes such a list as a PostgreSQL
 * array literal.
 */
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellmor/timescale_api/readings/queries.hpp"

namespace vellmor::timescale_api {
namespace {

struct MapCase {
  const char* uri;
  QueryMap expected;
};

// Repeated names are joined with commas and empty pieces are skipped: "a=1&&b=2&a=3" gives a as
// "1,3" and b as "2". Names keep their case. A broken escape such as "%zz" stays as written, while
// a decoded byte that is not valid UTF-8 becomes the replacement character.
TEST(QueryStringTest, BuildsTheParameterMapByFormRules) {
  const MapCase cases[] = {
      {"/api/v1/data/latest", {}},
      {"/api/v1/data/latest?", {}},
      {"/p?a=1&&b=2&a=3", {{"a", "1,3"}, {"b", "2"}}},
      {"/p?flag&x=", {{"flag", ""}, {"x", ""}}},
      {"/p?a+b=c+d%20e", {{"a b", "c d e"}}},
      {"/p?x=a=b", {{"x", "a=b"}}},
      {"/p?x=%zz%4", {{"x", "%zz%4"}}},
      {"/p?x=%C3%A9&%E2%82%AC=1", {{"x", "\xC3\xA9"}, {"\xE2\x82\xAC", "1"}}},
      {"/p?x=%FFa", {{"x", "\xEF\xBF\xBD" "a"}}},
      {"/p?x=%26%3D", {{"x", "&="}}},
      {"/p?Source=lora&source=mobile", {{"Source", "lora"}, {"source", "mobile"}}},
      {"/p?source=lora&source=&source=mobile", {{"source", "lora,,mobile"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_query_string(c.uri), c.expected) << c.uri;
  }
}

struct SerialCase {
  const char* query;
  std::vector<double> expected;
};

// A single value is split at commas, so "12abc,7,,x" gives 12 and 7, and pieces without a leading
// integer are dropped. When the parameter is repeated, each value counts as one piece: "1,2"
// followed by "3" gives 1 and 3, because reading "1,2" stops at the comma.
TEST(QueryStringTest, ReadsSerialNumbersByTheLeadingIntegerRule) {
  const SerialCase cases[] = {
      {"serialNumbers=12abc,7,,x", {12, 7}},
      {"serialNumbers=5&serialNumbers=6", {5, 6}},
      {"serialNumbers=1,2&serialNumbers=3", {1, 3}},
      {"serialNumbers=12abc,7&serialNumbers=x", {12}},
      {"serialNumbers=%2012", {12}},
      {"serialNumbers=%C2%A0%E3%80%80%E2%80%8A9", {9}},  // Unicode white space is skipped too
      {"serialNumbers=-%2B3", {-3}},
      {"serialNumbers=%2B-3", {}},
      {"serialNumbers=-+3", {}},  // the "+" is a space: "- 3"
      {"serialNumbers=+-3", {-3}},
      {"serialNumbers=%2B5", {5}},
      {"serialNumbers=+5", {5}},  // "+" is a space
      {"serialNumbers=0x10", {0}},
      {"serialNumbers=1.9", {1}},
      {"serialNumbers=3,3,1", {3, 3, 1}},
      {"serialNumbers=abc", {}},
      {"serialNumbers=", {}},
      {"serialNumbers", {}},
      {"serialnumbers=5", {}},
      {"other=5", {}},
  };
  for (const auto& c : cases) {
    const std::string uri = std::string("/api/v1/data/latest?") + c.query;
    EXPECT_EQ(serial_numbers_from_query(uri), c.expected) << c.query;
  }
  EXPECT_TRUE(serial_numbers_from_query("/api/v1/data/latest").empty());
}

// The numbers arrive as doubles. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
// is already ...992 before it is written. Negative zero loses its sign, and 1e21 is written with
// an exponent.
TEST(QueryStringTest, WritesTheBigintArrayLiteral) {
  EXPECT_EQ(pg_bigint_array_literal({1234, 5678}), "{1234,5678}");
  EXPECT_EQ(pg_bigint_array_literal({}), "{}");
  EXPECT_EQ(pg_bigint_array_literal({-2, -0.0, 7}), "{-2,0,7}");
  EXPECT_EQ(pg_bigint_array_literal({9007199254740993.0}), "{9007199254740992}");
  EXPECT_EQ(pg_bigint_array_literal({1e21}), "{1e+21}");
}

// An empty optional means that a value was given but no number could be read from it. That differs
// from a missing or empty parameter, which yields the default "7".
struct LookbackCase {
  const char* query;
  std::optional<std::string> expected;
};

// Fractions are cut and not rounded, so "3.9" gives "3", and text after the number is ignored.
// Blanks alone are not treated as empty: they give no result, where "lookbackDays=" gives "7".
TEST(QueryStringTest, ComputesTheLookbackText) {
  const LookbackCase cases[] = {
      {"", "7"},
      {"lookbackDays=", "7"},
      {"lookbackDays=2.5", "2"},
      {"lookbackDays=3.9", "3"},
      {"lookbackDays=3%20days", "3"},
      {"lookbackDays=%204", "4"},
      {"lookbackDays=-2", "-2"},
      {"lookbackDays=0", "0"},
      {"lookbackDays=007", "7"},
      {"lookbackDays=1000000000000000000000", "1e+21"},
      {"lookbackDays=abc", std::nullopt},
      {"lookbackDays=%20%20", std::nullopt},
      {"lookbackDays=-", std::nullopt},
  };
  for (const auto& c : cases) {
    // For the first row the URI ends in "&", and the empty piece after it adds no parameter.
    const std::string uri = std::string("/api/v1/data/latest?serialNumbers=1&") + c.query;
    EXPECT_EQ(lookback_days_text(parse_query_string(uri)), c.expected) << c.query;
  }
}

}  // namespace
}  // namespace vellmor::timescale_api
