/*
 * Compares the text that json_stringify and js_number_to_string produce with exact literals, from
 * single numbers up to nested arrays and objects. Both functions shorten a double alike, 1e21
 * giving 1e+21 and -0.0 giving 0, but part ways on non-finite values: JSON text gets null, the
 * other function NaN, Infinity or -Infinity.
 */
#include "vellmor/json/stringify.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vellmor::json {
namespace {

// Takes source text and double separately, so a case can make them disagree: "9007199254740993"
// comes with 9007199254740992.0, and only the double's digits may show up in the output.
Value num(const char* text, double value) { return Value(Number{text, value}); }

TEST(JsonStringify, WritesNumbersFromTheirValue) {
  const struct {
    Value value;
    const char* written;
  } cases[] = {
      {num("1.50", 1.5), "1.5"},
      {num("1e3", 1000), "1000"},
      {num("5.0", 5), "5"},
      {num("-0", -0.0), "0"},
      {num("-0.0", -0.0), "0"},
      {num("1e400", std::numeric_limits<double>::infinity()), "null"},
      {num("-1e400", -std::numeric_limits<double>::infinity()), "null"},
      {Value::number(std::nan("")), "null"},
      {num("9007199254740993", 9007199254740992.0), "9007199254740992"},
      {num("123456789012345678901", 123456789012345678901.0), "123456789012345680000"},
      {num("1e21", 1e21), "1e+21"},
      {num("0.000001", 0.000001), "0.000001"},
      {num("0.0000001", 1e-7), "1e-7"},
      {num("-1.5e-7", -1.5e-7), "-1.5e-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_stringify(c.value), c.written) << c.written;
}

TEST(JsonStringify, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(json_stringify(Value("a\"b\\c\b\f\n\r\t\x01\x1f/é€\x7f")),
            R"("a\"b\\c\b\f\n\r\t\u0001\u001f/é€)"
            "\x7f\"");
  // The explicit length 5 keeps the zero byte and the x behind it; a plain C string would end
  // after "nul".
  EXPECT_EQ(json_stringify(Value(std::string("nul\0x", 5))), R"("nul\u0000x")");
}

TEST(JsonStringify, KeepsKeyOrderAndNesting) {
  Value reply = Value::object();
  reply.set("success", false);
  reply.set("error", "x");
  reply.set("errorCode", "TIMEOUT");
  EXPECT_EQ(json_stringify(reply), R"({"success":false,"error":"x","errorCode":"TIMEOUT"})");

  Value nested = Value::array();
  nested.push_back(nullptr);
  nested.push_back(true);
  nested.push_back(Value::array());
  nested.push_back(Value::object());
  // A default-constructed Value turns into an object on its first set, and keys are escaped as
  // strings are.
  Value inner;
  inner.set("k\n", Value::number(2));
  nested.push_back(inner);
  EXPECT_EQ(json_stringify(nested), R"([null,true,[],{},{"k\n":2}])");
}

TEST(JsNumberToString, NonFiniteAndFinite) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {-0.0, "0"},
      {1234, "1234"},
      {0.5, "0.5"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {-123.456, "-123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(js_number_to_string(c.value), c.text);
}

}  // namespace
}  // namespace vellmor::json
