/*
 * Pins down the query grammar the gateway accepts, from splitting a query string into pairs,
 * through single filters and "or" lists, to the Prefer header. Each test pairs accepted texts and
 * their exact results with near misses that have to be refused, so that an unsupported request
 * fails instead of being read as something else.
 */
#include "vellmor/sitedb_gateway/query.hpp"

#include <gtest/gtest.h>

namespace vellmor::sitedb_gateway {
namespace {

TEST(QueryTest, PairsArePercentDecoded) {
  // The empty piece between the two "&" yields no pair, which leaves four; "flag" has no "=" and
  // gets an empty value.
  auto pairs = parse_query("select=a%2Cb&or=%28x.eq.1%29&name=two+words&&flag");
  ASSERT_TRUE(pairs) << pairs.error();
  ASSERT_EQ(pairs->size(), 4u);
  EXPECT_EQ((*pairs)[0].value, "a,b");
  EXPECT_EQ((*pairs)[1].value, "(x.eq.1)");
  EXPECT_EQ((*pairs)[2].value, "two words");
  EXPECT_EQ((*pairs)[3].key, "flag");
  EXPECT_EQ((*pairs)[3].value, "");
  // A "%" needs two hex digits after it, in keys as well as values: "%2" and the last "%" are cut
  // short, "zz" is not hex, and in "%4=1" the "=" stands where the second digit belongs.
  for (const char* bad : {"a=%2", "a=%zz", "%4=1", "a=b%"}) EXPECT_FALSE(parse_query(bad)) << bad;
}

TEST(QueryTest, OnlyEqualityFilters) {
  auto eq = parse_eq_filter("device_id", "eq.F1A2B3E4");
  ASSERT_TRUE(eq);
  EXPECT_EQ(*eq, (Condition{"device_id", "F1A2B3E4"}));
  // With the dot, "eq." compares with empty text; the bare "eq" below has no dot and is refused.
  auto empty = parse_eq_filter("device_id", "eq.");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value, "");
  for (const char* bad : {"F1A2B3E4", "neq.1", "like.F1*", "is.null", "EQ.1", "eq"}) {
    EXPECT_FALSE(parse_eq_filter("device_id", bad)) << bad;
  }
}

TEST(QueryTest, OrListsOfAlternatives) {
  struct Case {
    const char* text;
    std::vector<Condition> want;
  };
  // The value is what follows the second dot, so "a.eq.x.y" gives "x.y". Quotes let a value hold
  // commas and parentheses, and a backslash inside them escapes a quote.
  const Case cases[] = {
      {"(device_id.eq.F1A2B3E4,serial.eq.F1A2B3E4,lora_dev_eui.eq.0200000000f1a2b3)",
       {{"device_id", "F1A2B3E4"}, {"serial", "F1A2B3E4"}, {"lora_dev_eui", "0200000000f1a2b3"}}},
      {"(a.eq.x.y)", {{"a", "x.y"}}},
      {"(a.eq.\"one,two\",b.eq.\"(c)\")", {{"a", "one,two"}, {"b", "(c)"}}},
      {"(a.eq.\"say \\\"hi\\\"\")", {{"a", "say \"hi\""}}},
      {"(a.eq.)", {{"a", ""}}},
  };
  for (const auto& c : cases) {
    auto got = parse_or_filter(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Refused are missing or empty parentheses, other operators, an empty column, an item without
  // operator, nested groups and an unclosed quote.
  for (const char* bad : {"a.eq.1", "(a.eq.1", "()", "(a.lt.1)", "(.eq.1)", "(a.eq.1,b)", "(and(a.eq.1,b.eq.2))",
                          "(a.eq.\"open)"}) {
    EXPECT_FALSE(parse_or_filter(bad)) << bad;
  }
}

TEST(QueryTest, PreferItems) {
  http::Headers headers;
  // One header line may carry several items, in either order and with or without a space after the
  // comma.
  headers.add("Prefer", "resolution=merge-duplicates,return=minimal");
  auto prefer = parse_prefer(headers);
  ASSERT_TRUE(prefer);
  EXPECT_EQ(prefer->resolution, Prefer::Resolution::MergeDuplicates);
  EXPECT_EQ(prefer->return_kind, Prefer::Return::Minimal);

  http::Headers other;
  other.add("Prefer", "return=minimal, resolution=ignore-duplicates");
  prefer = parse_prefer(other);
  ASSERT_TRUE(prefer);
  EXPECT_EQ(prefer->resolution, Prefer::Resolution::IgnoreDuplicates);

  // In turn: an unknown value, the same preference given twice with different values, and a
  // preference that is not supported.
  for (const char* bad : {"return=everything", "return=minimal,return=representation", "count=exact"}) {
    http::Headers refused;
    refused.add("Prefer", bad);
    EXPECT_FALSE(parse_prefer(refused)) << bad;
  }
}

}  // namespace
}  // namespace vellmor::sitedb_gateway
