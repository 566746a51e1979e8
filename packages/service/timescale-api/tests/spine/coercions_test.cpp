/*
 * Pins how JSON values from a request body turn into text, truth values, doubles, integers and
 * lists. JSON inputs pass through body(), so numbers already carry their held form, such as 7.0
 * for 7, when a coercion sees them. Two families are covered: JavaScript-like conversions, which
 * answer NaN for unusable input, and strict ones, which return either a value or a CoercionError
 * whose message is compared as well. Doubles that may be NaN or negative zero go through
 * expect_same_double.
 */
#include "vellmor/timescale_api/spine/coercions.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellmor/json/lenient_reader.hpp"

namespace vellmor::timescale_api {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A value as the body layer hands it over (numbers in their body form).
json::Value body(std::string_view text) {
  auto value = json::parse_lenient(text);
  EXPECT_TRUE(value) << text;
  // A text that does not parse marks the test as failed but still yields a null value, so callers
  // need no check of their own.
  return value ? *value : json::Value();
}

// Compares doubles with NaN equal to NaN and the sign of zero significant.
void expect_same_double(double got, double want, const std::string& context) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << context << " gave " << got;
  } else {
    EXPECT_EQ(got, want) << context;
    // 0.0 and -0.0 compare equal, so the line above cannot tell them apart; the rows expecting
    // -0.0 depend on this one.
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << context;
  }
}

TEST(JsStringOf, BodyValues) {
  // Array items are joined with commas, a null item leaves its place empty and inner arrays are
  // joined the same way, so [1,null,[2,3]] gives 1.0,,2.0,3.0. A top-level null is the word null.
  // Whole numbers keep their .0, where JavaScript would print 7.
  const struct {
    const char* body;
    const char* text;
  } cases[] = {
      {"[1,null,[2,3]]", "1.0,,2.0,3.0"},
      {R"({"a":1})", "[object Object]"},
      {"1.50", "1.5"},
      {"7", "7.0"},
      {"1e16", "1e+16"},
      {"1e400", "1e400"},
      {"null", "null"},
      {"true", "true"},
      {R"("x y")", "x y"},
      {"[]", ""},
      {"[null]", ""},
      {"[[null,1],{}]", ",1.0,[object Object]"},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_of(body(c.body)), c.text) << c.body;
  // Here each item is converted on its own, so a null item becomes the word null instead of the
  // empty text it gives inside a joined array.
  EXPECT_EQ(js_strings_of_array(body(R"([null,1,"a",[2]])").as_array()),
            (std::vector<std::string>{"null", "1.0", "a", "2.0"}));
}

TEST(JsTruthy, Table) {
  // Text is false only when empty, so "0" and a single blank are true. Both zeros are false, and
  // empty arrays and objects are true.
  const struct {
    const char* body;
    bool truthy;
  } cases[] = {
      {"0", false},      {"-0", false},    {R"("")", false}, {"null", false}, {"false", false},
      {R"("0")", true},  {"[]", true},     {"{}", true},     {"1e400", true}, {"true", true},
      {"-0.5", true},    {R"(" ")", true},
  };
  for (const auto& c : cases) EXPECT_EQ(js_truthy(body(c.body)), c.truthy) << c.body;
}

TEST(JsToNumber, Table) {
  const double nan = std::nan("");
  // Arrays give the number of their joined text: [] is empty text and gives 0, [7] gives 7, and
  // [1,2] contains a comma and gives NaN. Unicode blanks are trimmed as well. Two rows differ from
  // JavaScript's Number: "0x10" is NaN instead of 16, and "inf" is accepted as infinity.
  const struct {
    const char* body;
    double number;
  } cases[] = {
      {R"(" 12 ")", 12},
      {R"("\u00a0\u300012\u2028")", 12},
      {R"("")", 0},
      {R"("  ")", 0},
      {R"("0x10")", nan},
      {"[]", 0},
      {"[7]", 7},
      {"[1,2]", nan},
      {"{}", nan},
      {"null", 0},
      {"true", 1},
      {"false", 0},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {R"("Infinity")", kInf},
      {R"("-Infinity")", -kInf},
      {R"("inf")", kInf},
      {R"("-infinity")", -kInf},
      {R"("1.5e3")", 1500},
      {R"(".5")", 0.5},
      {R"("5.")", 5},
      {R"("-0")", -0.0},
      {R"("1e400")", kInf},
      {R"("1_0")", nan},
      {R"("12abc")", nan},
      {R"("e5")", nan},
      {R"(".")", nan},
  };
  for (const auto& c : cases) expect_same_double(js_to_number(body(c.body)), c.number, c.body);
  EXPECT_TRUE(std::isnan(js_to_number(body(R"("NaN")"))));
}

TEST(JsTextToNumber, Table) {
  const double nan = std::nan("");
  // One sign is allowed, so "+2" is 2 and "+-1" is NaN, and an exponent needs digits.
  const struct {
    const char* text;
    double number;
  } cases[] = {
      {"+Infinity", kInf}, {"-Infinity", -kInf}, {" 3 ", 3}, {"", 0}, {"+2", 2}, {"-", nan}, {"1e", nan},
      {"+-1", nan},
  };
  for (const auto& c : cases) expect_same_double(js_text_to_number(c.text), c.number, c.text);
}

TEST(CommaListHasNumber, Table) {
  EXPECT_FALSE(comma_list_has_number(std::nullopt));
  EXPECT_FALSE(comma_list_has_number("a,b"));
  // An empty item counts as a number because empty text converts to 0. That makes "a,," style
  // gaps, a trailing comma and even the empty list true, while a missing list is false.
  EXPECT_TRUE(comma_list_has_number("a,,b"));
  EXPECT_TRUE(comma_list_has_number(""));
  EXPECT_TRUE(comma_list_has_number("a,"));
  EXPECT_TRUE(comma_list_has_number("x, 5 "));
  EXPECT_FALSE(comma_list_has_number("x,NaN"));
}

TEST(JsStringToNumber, LeadingIntegerRule) {
  const double nan = std::nan("");
  // Reads a leading integer and ignores what follows: "1.9" gives 1, and "0x10" gives 0 because
  // reading ends at the x. Signs are not symmetric: a plus may follow a minus, so "-+3" is -3, but
  // "+-3" is NaN. Without a leading digit the result is NaN, also for empty text.
  const struct {
    const char* text;
    double number;
  } cases[] = {
      {"12abc", 12}, {"1.9", 1},  {"0x10", 0},     {" \t\n42", 42}, {"\xC2\xA0 7", 7}, {"-+3", -3},
      {"+-3", nan},  {"+5", 5},   {"-0", -0.0},    {"abc", nan},    {"", nan},         {"12 ", 12},
      {"--1", nan},  {"-", nan},  {"007", 7},
  };
  for (const auto& c : cases) expect_same_double(js_string_to_number(c.text), c.number, c.text);
  // 400 nines exceed the largest double, about 1.8e308, and must give infinity, not NaN.
  EXPECT_EQ(js_string_to_number(std::string(400, '9')), kInf);
  // Items without a leading integer are dropped silently, here x and the empty one, while 3.7 is
  // cut to 3 and -4a to -4.
  EXPECT_EQ(parse_serial_list("1,x, 2,3.7,,-4a"), (std::vector<double>{1, 2, 3, -4}));
  EXPECT_TRUE(parse_serial_list("").empty());
}

TEST(JsonToOptionalF64, Table) {
  const double nan = std::nan("");
  // The result has two levels: the outer one says whether the input was acceptable, the inner one
  // is empty for null or an absent value. Text must be a number from end to end, so surrounding
  // blanks are refused, though "NaN" is a valid value.
  const struct {
    const char* body;
    std::optional<double> number;
  } accepted[] = {
      {R"("1.5")", 1.5},       {R"("Infinity")", kInf}, {R"("inf")", kInf},      {R"("-1e400")", -kInf},
      {"1e400", kInf},         {"2", 2},                {"null", std::nullopt},  {R"("+.5e1")", 5},
      {R"("NaN")", nan},
  };
  for (const auto& c : accepted) {
    const json::Value value = body(c.body);
    const auto got = json_to_optional_f64(&value);
    ASSERT_TRUE(got) << c.body;
    ASSERT_EQ(got->has_value(), c.number.has_value()) << c.body;
    // The first star opens the result and the second the optional; the two ASSERTs above make both
    // safe to open.
    if (c.number) expect_same_double(**got, *c.number, c.body);
  }
  const auto absent = json_to_optional_f64(nullptr);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  for (const char* refused : {R"(" 1.5")", R"("1.5 ")", "true", "[]", "{}", R"("")", R"("0x10")", R"("1,5")"}) {
    const json::Value value = body(refused);
    EXPECT_EQ(json_to_optional_f64(&value), make_unexpected(CoercionError{"value is not a valid double"})) << refused;
  }
}

TEST(JsonToFloatArray, Table) {
  const auto run = [](const char* text) {
    const json::Value value = body(text);
    return json_to_float_array(&value);
  };
  EXPECT_EQ(run("[]"), std::vector<double>{});
  EXPECT_EQ(run(R"([1,"2.5"])"), (std::vector<double>{1, 2.5}));
  // Items are checked in order and the first bad one picks the message: [null,true] reports the
  // null, [true,null] reports the invalid double. Input that is not an array, null included, gets
  // the replacement message.
  const struct {
    const char* body;
    const char* message;
  } refused[] = {
      {"[1,null]", "null is not valid in this float array"},
      {"[null,true]", "null is not valid in this float array"},
      {"[1,true]", "value is not a valid double"},
      {R"([true,null])", "value is not a valid double"},
      {"null", "invalid float array replacement"},
      {R"("1,2")", "invalid float array replacement"},
      {R"({"a":1})", "invalid float array replacement"},
  };
  for (const auto& c : refused) EXPECT_EQ(run(c.body), make_unexpected(CoercionError{c.message})) << c.body;
  EXPECT_EQ(json_to_float_array(nullptr), make_unexpected(CoercionError{"invalid float array replacement"}));
}

TEST(JsonToBigint, Table) {
  // Text is read exactly, while numbers pass through a double. As a number 9007199254740993
  // becomes 9007199254740992, and 9223372036854775807 rounds up to 2^63 and is refused, though the
  // same digits as text are accepted. The smallest value is written as a subtraction because
  // 9223372036854775808 does not fit the signed type.
  const struct {
    const char* body;
    std::optional<std::int64_t> number;
  } cases[] = {
      {R"("9223372036854775807")", 9223372036854775807},
      {R"("-9223372036854775808")", -9223372036854775807 - 1},
      {R"("+42")", 42},
      {"4.0", 4},
      {"12", 12},
      {"1e3", 1000},
      {"-9223372036854775808", -9223372036854775807 - 1},
      {"9007199254740993", 9007199254740992},
      {R"("9223372036854775808")", std::nullopt},
      {R"(" 42")", std::nullopt},
      {R"("4.0")", std::nullopt},
      {R"("+-4")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("-")", std::nullopt},
      {"4.5", std::nullopt},
      {"9223372036854775807", std::nullopt},  // reads as 2^63
      {"1e400", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = json_to_bigint(body(c.body));
    if (c.number) {
      EXPECT_EQ(got, *c.number) << c.body;
    } else {
      EXPECT_EQ(got, make_unexpected(CoercionError{"value is not a valid bigint"})) << c.body;
    }
  }
  // One bad item fails the whole list, whereas parse_serial_list leaves such items out.
  EXPECT_EQ(next_bigint_item(body(R"([1,"2",3.0])").as_array()), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(next_bigint_item(body(R"([1,"x",true])").as_array()),
            make_unexpected(CoercionError{"value is not a valid bigint"}));
}

TEST(JsonToIntegers, StrictAndThirtyTwoBit) {
  // The second argument is the fallback for null or an absent value only. Malformed input gives an
  // error, never the fallback.
  const auto i64 = [](const char* text) {
    const json::Value value = body(text);
    return json_to_i64_strict(&value, -1);
  };
  EXPECT_EQ(json_to_i64_strict(nullptr, 7), 7);
  EXPECT_EQ(i64("null"), -1);
  EXPECT_EQ(i64(R"("15")"), 15);
  EXPECT_EQ(i64("15"), 15);
  for (const char* refused : {R"("1.5")", "1.5", "true", "{}", R"(" 1")"}) {
    EXPECT_EQ(i64(refused), make_unexpected(CoercionError{"invalid input syntax for type bigint"})) << refused;
  }

  const auto i32 = [](const char* text) {
    const json::Value value = body(text);
    return json_to_i32(&value, 24);
  };
  EXPECT_EQ(i32("null"), 24);
  EXPECT_EQ(json_to_i32(nullptr, 24), 24);
  EXPECT_EQ(i32("2147483647"), 2147483647);
  EXPECT_EQ(i32(R"("-2147483648")"), -2147483647 - 1);
  // A well-formed integer beyond 32 bits gets the range message, while text that is no integer
  // keeps the bigint syntax message.
  EXPECT_EQ(i32("2147483648"), make_unexpected(CoercionError{"integer out of range"}));
  EXPECT_EQ(i32(R"("-2147483649")"), make_unexpected(CoercionError{"integer out of range"}));
  EXPECT_EQ(i32(R"("x")"), make_unexpected(CoercionError{"invalid input syntax for type bigint"}));
}

TEST(RequireAndItems, Table) {
  // Each require function passes a present value through and turns an empty optional into an error
  // that names its own field.
  EXPECT_EQ(require_dryback_rate(std::optional<double>(2.5)), 2.5);
  EXPECT_EQ(require_dryback_rate(std::optional<double>()),
            make_unexpected(CoercionError{"invalid replacement: dryback_rate"}));
  EXPECT_EQ(require_generated_at(std::optional<std::int64_t>()),
            make_unexpected(CoercionError{"invalid replacement: generated_at"}));
  EXPECT_EQ(require_expires_at(std::optional<std::int64_t>()),
            make_unexpected(CoercionError{"invalid replacement: expires_at"}));
  // Only text items are kept, in order; numbers, null and nested arrays are skipped without
  // conversion or error.
  EXPECT_EQ(json_string_items(body(R"(["a",1,null,"b",["c"]])").as_array()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(js_number_to_string(1e21), "1e+21");
}

}  // namespace
}  // namespace vellmor::timescale_api
