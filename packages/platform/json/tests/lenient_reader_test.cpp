/*
 * Runs parse_lenient on whole texts and checks what it accepts, what it makes of numbers and how
 * it refuses. Accepted documents are compared through json_stringify, so those rows depend on the
 * writer as well as the reader. The writer formats numbers anew, so the text and double that a
 * number holds are checked on the members themselves. Refusals are compared by exact message and
 * byte offset.
 */
#include "vellmor/json/lenient_reader.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "vellmor/json/stringify.hpp"

namespace vellmor::json {
namespace {

struct Read {
  std::string text;
  std::string written;  // json_stringify of the value read
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Read.
// Failures then show the input with its control characters escaped.
void PrintTo(const Read& c, std::ostream* out) { *out << testing::PrintToString(c.text); }

class LenientAccepts : public testing::TestWithParam<Read> {};

TEST_P(LenientAccepts, GivesTheValue) {
  const auto value = parse_lenient(GetParam().text);
  // ASSERT leaves the test here on a refusal; the next line would otherwise dereference an absent
  // value.
  ASSERT_TRUE(value) << value.error().to_string();
  EXPECT_EQ(json_stringify(*value), GetParam().written);
}

// A repeated key keeps its first position and takes its last value: {"a":1,"b":2,"a":3} comes back
// as {"a":3,"b":2}. The old value is replaced whole, not merged, as the row turning {"x":1} into
// [] shows.
INSTANTIATE_TEST_SUITE_P(
    Table, LenientAccepts,
    testing::Values(Read{"{}", "{}"}, Read{" \t\r\n[ ] \n", "[]"}, Read{"[1,2]", "[1,2]"},
                    Read{"null", "null"}, Read{"true", "true"}, Read{"\"x\"", "\"x\""}, Read{"-0", "0"},
                    Read{R"({"a":1,"a":2})", R"({"a":2})"},
                    Read{R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
                    Read{R"({"a":{"x":1},"a":[]})", R"({"a":[]})"},
                    Read{R"(["\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0000"])",
                         "[\"é😀/\\\"\\\\\\b\\f\\n\\r\\t\\u0000\"]"},
                    Read{"[\"é€😀\"]", "[\"é€😀\"]"}, Read{"[1e400,-1e400]", "[null,null]"},
                    Read{"[1E+2,1e-2,0.5e1]", "[100,0.01,5]"},
                    // Siblings of other shapes than the one before them, repeated keys among them.
                    Read{R"([{"a":1,"b":2},{"b":3,"a":4,"b":5},{"c":[1,{"d":2},[]]},{},[3,"x",null]])",
                         R"([{"a":1,"b":2},{"b":5,"a":4},{"c":[1,{"d":2},[]]},{},[3,"x",null]])"}));

// The text held is a normal form and not the source spelling: 1.50 becomes 1.5 and 5 becomes 5.0.
// Literals too large for a double are the exception, holding 1e400 as text beside an infinite
// value. Those too small become 0.0 or -0.0.
TEST(LenientReader, NumbersHoldTheDoubleTextForm) {
  const auto value = parse_lenient(
      R"({"a":1.50,"b":1e3,"c":5,"d":-0,"e":1e16,"f":0.000001,"g":0.00001,"h":9007199254740993,)"
      R"("i":12345678901234567890,"j":1e400,"k":-1e400,"l":1e-400,"m":-1e-400,"n":250000000000000000000})");
  ASSERT_TRUE(value) << value.error().to_string();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* key;
    const char* text;
    double value;
  } expected_numbers[] = {
      {"a", "1.5", 1.5},
      {"b", "1000.0", 1000},
      {"c", "5.0", 5},
      {"d", "-0.0", -0.0},
      {"e", "1e+16", 1e16},
      {"f", "1e-6", 1e-6},
      {"g", "0.00001", 1e-5},
      {"h", "9007199254740992.0", 9007199254740992.0},
      {"i", "1.2345678901234567e+19", 12345678901234567890.0},
      {"j", "1e400", inf},
      {"k", "-1e400", -inf},
      {"l", "0.0", 0.0},
      {"m", "-0.0", -0.0},
      {"n", "2.5e+20", 2.5e20},
  };
  for (const auto& e : expected_numbers) {
    const Value* member = value->find(e.key);
    ASSERT_TRUE(member != nullptr && member->is_number()) << e.key;
    EXPECT_EQ(member->as_number().text(), e.text) << e.key;
    EXPECT_EQ(member->as_number().value, e.value) << e.key;
    // -0.0 compares equal to 0.0, so the sign of a zero needs its own check.
    EXPECT_EQ(std::signbit(member->as_number().value), std::signbit(e.value)) << e.key;
  }
}

TEST(LenientReader, RefusesWhatIsNotJson) {
  const struct {
    std::string text;
    const char* message;
    std::size_t offset;
  } cases[] = {
      {"", "unexpected end of input", 0},
      {"   ", "unexpected end of input", 3},
      {R"({"a":1}x)", "trailing characters", 7},
      {R"({"a":1} {})", "trailing characters", 8},
      {"[1,]", "expected value", 3},
      {"[1 2]", "expected ',' or ']'", 3},
      {R"({"a" 1})", "expected ':'", 5},
      {R"({"a":1,})", "key must be a string", 7},
      {"{a:1}", "key must be a string", 1},
      {R"({"a":1 "b":2})", "expected ',' or '}'", 7},
      {"[01]", "expected ',' or ']'", 2},
      {"[1.]", "invalid number", 3},
      {"[.5]", "expected value", 1},
      {"[-]", "invalid number", 2},
      {"[1e]", "invalid number", 3},
      {"[+1]", "expected value", 1},
      {"[NaN]", "expected value", 1},
      {"[Infinity]", "expected value", 1},
      {"[tru]", "expected value", 1},
      {"[\"a\x01\"]", "control character in string", 3},
      {"[\"\\x\"]", "invalid escape", 3},
      {"[\"\\u12G4\"]", "invalid escape", 6},
      {"[\"\\ud800\"]", "lone surrogate in escape", 8},
      {"[\"\\ud800\\u0041\"]", "lone surrogate in escape", 14},
      {"[\"\\udc00\"]", "lone surrogate in escape", 8},
      {"[\"\xc3\"]", "invalid UTF-8 in string", 2},
      {"[\"\xed\xa0\x80\"]", "invalid UTF-8 in string", 2},
      {"[\"abc", "unexpected end of input", 5},
      {"[\"\\u00", "unexpected end of input", 4},
      {"{\"a\":", "unexpected end of input", 5},
      {"\xef\xbb\xbf{}", "expected value", 0},
  };
  for (const auto& c : cases) {
    const auto value = parse_lenient(c.text);
    ASSERT_FALSE(value) << testing::PrintToString(c.text);
    EXPECT_EQ(value.error(), (LenientError{c.message, c.offset})) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(parse_lenient("[1 2]").error().to_string(), "expected ',' or ']' at offset 3");
}

TEST(LenientReader, DepthBudgetAllows127Levels) {
  for (const char open : {'[', '{'}) {
    // The innermost object has no member, so nest(2) gives {"k":{}} for braces. The text is built
    // in the writer's compact form and can be compared with its output directly.
    const auto nest = [open](std::size_t levels) {
      std::string text;
      for (std::size_t i = 0; i < levels; ++i) text += open == '[' ? "[" : (i + 1 < levels ? "{\"k\":" : "{");
      for (std::size_t i = 0; i < levels; ++i) text += open == '[' ? ']' : '}';
      return text;
    };
    const auto deepest = parse_lenient(nest(127));
    ASSERT_TRUE(deepest) << deepest.error().to_string();
    EXPECT_EQ(json_stringify(*deepest), nest(127));
    const auto refused = parse_lenient(nest(128));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "recursion limit exceeded");
    // The refused opener is the 128th. Each brace before it is followed by "k": and so takes 5
    // bytes, which puts it at offset 635.
    EXPECT_EQ(refused.error().offset, open == '[' ? 127U : 127U * 5);
  }
  // Siblings give their level back.
  std::string wide = "[";
  // These siblings open 900 arrays in total but never nest deeper than 4, counting the outer one.
  // A reader that did not restore its budget on closing would refuse them.
  for (int i = 0; i < 300; ++i) wide += "[[[]]],";
  wide += "0]";
  EXPECT_TRUE(parse_lenient(wide));
  // The second argument is one more than the levels allowed: two levels pass with 3 and fail with
  // 2.
  EXPECT_TRUE(parse_lenient("[[1]]", 3));
  EXPECT_FALSE(parse_lenient("[[1]]", 2));
}

TEST(LenientReader, ManyRepeatedKeysKeepFirstPositionLastValue) {
  std::string text = "{";
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 40; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(round) + ",";
  }
  // The loops leave a trailing comma, which this last member makes valid. It also brings the count
  // to 41.
  text += "\"end\":true}";
  const auto value = parse_lenient(text);
  ASSERT_TRUE(value) << value.error().to_string();
  const Object& members = value->as_object();
  ASSERT_EQ(members.size(), 41U);
  for (int k = 0; k < 40; ++k) {
    EXPECT_EQ(members[static_cast<std::size_t>(k)].first, "k" + std::to_string(k));
    // Round 2 is the last to write each key, hence 2.0 for all 40, while the order is still that
    // of round 0.
    EXPECT_EQ(members[static_cast<std::size_t>(k)].second.as_number().text(), "2.0");
  }
  EXPECT_EQ(members.back().first, "end");
}

}  // namespace
}  // namespace vellmor::json
