/*
 * Runs each accepted or refused text through both parse_strict and parse_strict_ordered, which
 * must agree on kinds and on errors. They differ in member order: the plain result dumps keys
 * sorted, the ordered one as the document has them. Later tests cover the limits on depth and
 * length, the callback that permits repeated keys, error positions, float rounding and large flat
 * inputs.
 */
#include "vellmor/json/strict_reader.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellmor::json {
namespace {

using Kind = nlohmann::json::value_t;

struct Accepted {
  std::string text;
  Kind kind;
  std::string dump;  // the value written back by nlohmann
};

void PrintTo(const Accepted& c, std::ostream* out) { *out << testing::PrintToString(c.text); }

class AcceptedDocument : public testing::TestWithParam<Accepted> {};

// Only the kind is checked for the ordered reader, since its dump may differ: the last row of the
// table has "b" before "a", and the expected dump is sorted.
TEST_P(AcceptedDocument, GivesTheValueOfTheRightKind) {
  const Accepted& c = GetParam();
  const auto value = parse_strict(c.text);
  ASSERT_TRUE(value) << value.error().to_string();
  EXPECT_EQ(value->type(), c.kind);
  EXPECT_EQ(value->dump(), c.dump);

  const auto ordered = parse_strict_ordered(c.text);
  ASSERT_TRUE(ordered) << ordered.error().to_string();
  EXPECT_EQ(ordered->type(), c.kind);
}

// Integers without a minus become unsigned and those with one signed, -0 included, which therefore
// dumps as 0. One step beyond the 64-bit range the value turns into a float: 18446744073709551615
// is still exact, 18446744073709551616 is not. A float too small for a double becomes a signed
// zero, whereas one too large is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedDocument,
    testing::Values(
        Accepted{"0", Kind::number_unsigned, "0"},
        Accepted{"-0", Kind::number_integer, "0"},
        Accepted{"-1", Kind::number_integer, "-1"},
        Accepted{"42", Kind::number_unsigned, "42"},
        Accepted{"-9223372036854775808", Kind::number_integer, "-9223372036854775808"},
        Accepted{"-9223372036854775809", Kind::number_float, "-9.223372036854776e+18"},
        Accepted{"18446744073709551615", Kind::number_unsigned, "18446744073709551615"},
        Accepted{"18446744073709551616", Kind::number_float, "1.8446744073709552e+19"},
        Accepted{"1.0", Kind::number_float, "1.0"},
        Accepted{"1e2", Kind::number_float, "100.0"},
        Accepted{"1E+2", Kind::number_float, "100.0"},
        Accepted{"-2.5e-3", Kind::number_float, "-0.0025"},
        Accepted{"0.1", Kind::number_float, "0.1"},
        Accepted{"1.7976931348623157e308", Kind::number_float, "1.7976931348623157e+308"},
        Accepted{"4.9406564584124654e-324", Kind::number_float, "5e-324"},
        Accepted{"1e-400", Kind::number_float, "0.0"},
        Accepted{"-1e-400", Kind::number_float, "-0.0"},
        Accepted{"true", Kind::boolean, "true"},
        Accepted{"false", Kind::boolean, "false"},
        Accepted{"null", Kind::null, "null"},
        Accepted{" \t\r\n\"x\" \n", Kind::string, "\"x\""},
        Accepted{R"("a\"\\\/\b\f\n\r\t")", Kind::string, R"("a\"\\/\b\f\n\r\t")"},
        Accepted{R"("\u00e9\u20AC")", Kind::string, "\"\xc3\xa9\xe2\x82\xac\""},
        Accepted{R"("\ud83d\ude00")", Kind::string, "\"\xf0\x9f\x98\x80\""},
        Accepted{R"("\u0000")", Kind::string, R"("\u0000")"},
        Accepted{"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"", Kind::string,
                 "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\""},
        Accepted{"[]", Kind::array, "[]"},
        Accepted{"[1, -1, 1.5, \"s\", null]", Kind::array, "[1,-1,1.5,\"s\",null]"},
        Accepted{"{}", Kind::object, "{}"},
        Accepted{R"({"b": {"c": [true]}, "a": 1})", Kind::object, R"({"a":1,"b":{"c":[true]}})"}));

// The offset counts bytes from zero, not characters.
struct Refused {
  std::string text;
  std::string message;
  std::size_t offset;
};

void PrintTo(const Refused& c, std::ostream* out) { *out << testing::PrintToString(c.text); }

class RefusedDocument : public testing::TestWithParam<Refused> {};

TEST_P(RefusedDocument, GivesTheMessageAndOffset) {
  const Refused& c = GetParam();
  const auto value = parse_strict(c.text);
  ASSERT_FALSE(value) << value->dump();
  EXPECT_EQ(value.error().message, c.message);
  EXPECT_EQ(value.error().offset, c.offset);

  const auto ordered = parse_strict_ordered(c.text);
  ASSERT_FALSE(ordered);
  // Both readers have to fail with equal errors, so a change to one that alters a message or
  // position shows up here.
  EXPECT_EQ(ordered.error(), value.error());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedDocument,
    testing::Values(
        Refused{"", "empty input", 0},
        Refused{" \n\t", "empty input", 3},
        Refused{R"({"a": 1, "a": 2})", "duplicate key 'a'", 9},
        Refused{R"({"x": {"k": 1, "\u006b": 2}})", "duplicate key 'k'", 15},
        Refused{"01", "leading zeros are not allowed", 0},
        Refused{"-01", "leading zeros are not allowed", 0},
        Refused{"+1", "unexpected character '+'", 0},
        Refused{".5", "unexpected character '.'", 0},
        Refused{"1.", "unexpected end of input", 2},
        Refused{"1.e5", "expected a digit after '.'", 2},
        Refused{"1e", "unexpected end of input", 2},
        Refused{"1e+x", "expected a digit in the exponent", 3},
        Refused{"-", "unexpected end of input", 1},
        Refused{"-a", "expected a digit after '-'", 1},
        Refused{"1e400", "number out of range", 0},
        Refused{"[-1e400]", "number out of range", 1},
        Refused{"NaN", "unexpected character 'N'", 0},
        Refused{"Infinity", "unexpected character 'I'", 0},
        Refused{"-Infinity", "expected a digit after '-'", 1},
        Refused{"tru", "unexpected end of input", 3},
        Refused{"nulL", "unexpected character 'L'", 3},
        Refused{"1 2", "unexpected data after the value", 2},
        Refused{"\xef\xbb\xbf{}", "unexpected byte 0xef", 0},
        Refused{"\"abc", "unexpected end of input", 4},
        Refused{"\"a\tb\"", "control character in string", 2},
        Refused{"\"a\nb\"", "control character in string", 2},
        Refused{R"("\x")", "invalid escape: character 'x' after '\\'", 1},
        Refused{R"("\u12g4")", "invalid \\u escape", 1},
        Refused{R"("\ud800")", "unpaired surrogate in \\u escape", 1},
        Refused{R"("\ud800\u0041")", "unpaired surrogate in \\u escape", 1},
        Refused{R"("\udc00\ud800")", "unpaired surrogate in \\u escape", 1},
        Refused{"\"\xc0\xaf\"", "invalid UTF-8 in string", 1},          // overlong '/'
        Refused{"\"\xe0\x80\xaf\"", "invalid UTF-8 in string", 1},      // overlong, 3 bytes
        Refused{"\"\xed\xa0\x80\"", "invalid UTF-8 in string", 1},      // encoded surrogate
        Refused{"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string", 1},  // above U+10FFFF
        Refused{"\"\x80\"", "invalid UTF-8 in string", 1},              // lone continuation
        Refused{"\"a\xc3\"", "invalid UTF-8 in string", 2},             // truncated sequence
        Refused{"[1,]", "unexpected character ']'", 3},
        Refused{"[1 2]", "expected ',' or ']' after an array element", 3},
        Refused{"[", "unexpected end of input", 1},
        Refused{R"({"a":1,})", "expected a string key", 7},
        Refused{"{1:2}", "expected a string key", 1},
        Refused{R"({"a" 1})", "expected ':' after an object key", 5},
        Refused{R"({"a":1 "b":2})", "expected ',' or '}' after an object member", 7},
        Refused{"{\"a\":", "unexpected end of input", 5}));

// The brackets hold nothing, so nested(3) is [[[]]] and the opener of level n sits at offset n -
// 1.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictReader, NestingIsLimitedToMaxDepth) {
  EXPECT_TRUE(parse_strict(nested(64)));
  const auto too_deep = parse_strict(nested(65));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "nesting deeper than 64 levels");
  // The 65th bracket, at offset 64, is the one refused.
  EXPECT_EQ(too_deep.error().offset, 64U);

  std::string objects;
  for (int i = 0; i < 64; ++i) objects += R"({"k":)";
  objects += "1" + std::string(64, '}');
  EXPECT_TRUE(parse_strict_ordered(objects));
  // One array around 64 objects makes 65 levels, so both kinds of container draw on the same
  // limit.
  EXPECT_FALSE(parse_strict_ordered("[" + objects + "]"));

  EXPECT_TRUE(parse_strict(nested(3), StrictOptions{3}));
  EXPECT_FALSE(parse_strict(nested(4), StrictOptions{3}));
  // A bare number uses no level and passes even with a depth of 0, while an empty array already
  // needs one.
  EXPECT_TRUE(parse_strict("7", StrictOptions{0}));
  EXPECT_FALSE(parse_strict("[]", StrictOptions{0}));
}

TEST(StrictReader, DeepInputIsRefusedWithoutExhaustingTheStack) {
  // A million brackets would overflow a reader that recursed before checking its depth.
  const auto value = parse_strict(std::string(1'000'000, '['));
  ASSERT_FALSE(value);
  // The position shows that reading stopped at the first bracket over the limit and not after the
  // million.
  EXPECT_EQ(value.error().offset, 64U);
}

TEST(StrictReader, ATextLongerThanMaxBytesIsRefusedBeforeItIsRead) {
  StrictOptions options;
  options.max_bytes = 8;
  // This text is exactly 8 bytes long, so the limit itself is still allowed.
  EXPECT_TRUE(parse_strict("[1,2,30]", options));
  // Not read at all: what is wrong inside never shows.
  const std::string texts[] = {"[1,2,300]", R"({"a": 1, "a": 2})", std::string(100'000, '[')};
  // Read in full, the second text would fail on its repeated key and the third on its depth. The
  // length message has to come first for all three.
  for (const auto& text : texts) {
    const auto value = parse_strict(text, options);
    ASSERT_FALSE(value) << text.substr(0, 20);
    EXPECT_EQ(value.error().message, "text longer than 8 bytes");
    EXPECT_EQ(value.error().offset, 8U);
  }
  EXPECT_EQ(parse_strict_ordered("\n\n[1, 2, 3]", options).error().to_string(),
            "text longer than 8 bytes at line 3, column 7");
}

// Lines and columns count from 1, offsets from 0. The first line takes 2 bytes and the second 10,
// so the repeated key, indented by two spaces, starts at 14.
TEST(StrictReader, ErrorCarriesLineAndColumn) {
  const auto value = parse_strict("{\n  \"a\": 1,\n  \"a\": 2\n}");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().line, 3U);
  EXPECT_EQ(value.error().column, 3U);
  EXPECT_EQ(value.error().offset, 14U);
  EXPECT_EQ(value.error().to_string(), "duplicate key 'a' at line 3, column 3");
}

TEST(StrictReader, RepeatedKeysAreRefusedOnlyWhereTheCallerSays) {
  std::vector<std::string> asked;
  StrictOptions options;
  // The callback gets the JSON Pointer of an object and returns true where repeats are to be
  // refused. This one exempts each pointer that starts with "/loose", so the objects nested below
  // it are exempt as well.
  options.refuse_duplicates_in = [&](std::string_view pointer) {
    asked.emplace_back(pointer);
    return pointer.rfind("/loose", 0) != 0;
  };
  const std::string text = R"({"loose": {"a": 1, "a/~": {"b": 2, "b": 3}, "a": [4]}, "list": [{}, {"c": 5}]})";
  const auto plain = parse_strict(text, options);
  ASSERT_TRUE(plain) << plain.error().to_string();
  // Where repeats are allowed the last value wins, so "a" ends as [4] and the inner "b" as 3.
  EXPECT_EQ(plain->dump(), R"({"list":[{},{"c":5}],"loose":{"a":[4],"a/~":{"b":3}}})");
  // An empty object has nothing to repeat and is not asked about.
  EXPECT_EQ(asked, (std::vector<std::string>{"", "/loose", "/loose/a~1~0", "/list/1"}));
  const auto ordered = parse_strict_ordered(text, options);
  ASSERT_TRUE(ordered) << ordered.error().to_string();
  // A repeated key keeps its first position here: "a" stays ahead of "a/~" although its last value
  // comes after it.
  EXPECT_EQ(ordered->dump(), R"({"loose":{"a":[4],"a/~":{"b":3}},"list":[{},{"c":5}]})");

  // Having a "loose" member does not exempt the root object, whose pointer is empty, and /list/1
  // is outside the exempt part too.
  for (const char* refused : {R"({"x": 1, "x": 2, "loose": {}})", R"({"list": [{}, {"c": 1, "c": 1}]})"}) {
    EXPECT_FALSE(parse_strict(refused, options)) << refused;
    EXPECT_FALSE(parse_strict_ordered(refused, options)) << refused;
  }
}

// A reader that sorted its keys would give a, m, z here, and b before y in the inner object.
TEST(StrictReader, OrderedKeepsDocumentOrder) {
  const auto value = parse_strict_ordered(R"({"z": 1, "a": {"y": 2, "b": 3}, "m": []})");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"z":1,"a":{"y":2,"b":3},"m":[]})");
}

// The rows sit where careless rounding goes wrong: just below the smallest normal double, exactly
// halfway between two doubles, and a hair above halfway, where digits far beyond the 17th decide
// the result.
TEST(StrictReader, FloatsAreTheNearestDouble) {
  struct Case {
    const char* text;
    double expected;
  };
  const Case cases[] = {
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"9007199254740993.0", 9007199254740992.0},  // halfway: ties to even
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},  // above halfway
      {"123456789012345678901234567890", 1.2345678901234568e29},  // integer wider than 64 bits
      {"-0.0", -0.0},
  };
  for (const Case& c : cases) {
    const auto value = parse_strict(c.text);
    ASSERT_TRUE(value) << c.text;
    ASSERT_TRUE(value->is_number_float()) << c.text;
    const double got = value->get<double>();
    EXPECT_EQ(got, c.expected) << c.text;
    // Without this, -0.0 read as 0.0 would pass, because the two compare equal.
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << c.text;
  }
}

// An ordered nlohmann object finds a key by scanning its members. Looking up each of 100,000 keys
// that way before adding it would take about 5 billion comparisons.
TEST(StrictReader, LargeFlatInputsParse) {
  // Many members and elements: duplicate detection and appends must not go quadratic.
  std::string object = "{";
  std::string array = "[";
  for (int i = 0; i < 100'000; ++i) {
    object += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    array += (i ? "," : "") + std::to_string(-i);
  }
  object += "}";
  array += "]";
  const auto ordered = parse_strict_ordered(object);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->size(), 100'000U);
  EXPECT_EQ(ordered->begin().key(), "k0");
  EXPECT_EQ((*ordered)["k99999"], 99999);
  const auto plain = parse_strict(array);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 100'000U);
  // Element 1 is -1. nlohmann answers true here for signed and unsigned integers alike, so this
  // only rules out a float or another kind.
  EXPECT_TRUE((*plain)[1].is_number_integer());
}

}  // namespace
}  // namespace vellmor::json
