/*
 * Pins down the readers that take typed values out of a JSON object, the texts they return on
 * refusal, and the helpers that append bytes to a body. An integer field is read as a double, must
 * be whole and non-negative, and then has to fit the maximum of its width. The required-field
 * readers give one missing text for an absent key and for null, and check that before the type.
 * field_string_opt differs: an absent key is no value and null is a wrong type.
 */
#include "vellmor/protocol/body_fields.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellmor::protocol {
namespace body_fields_test {

using nlohmann::json;

// Also the expected result when the double equals 2^64, one more than a u64 can hold.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
const std::string kMissing = "rec is missing 'v'";
const std::string kNotNumber = "rec field 'v' must be a number";

// The shown text is the value in plain digits, not its JSON source: 1e-7 appears as 0.0000001.
std::string not_uint(const std::string& shown) { return "rec field 'v' must be a non-negative integer, got " + shown; }

// The message stays empty when value is set, because the loop does not look at it then.
struct UintCase {
  const char* label;
  json obj;
  std::optional<std::uint64_t> value;  // empty: refused with `message`
  std::string message;
};

TEST(FieldUint, ReadsThroughADoubleAndShowsTheRefusedValue) {
  // 2^64 - 1 has no double and rounds up to 2^64, so both inputs come out as kMax64, while 1e30 is
  // refused instead of saturating. The parser stores a non-negative integer as unsigned, so the
  // signed case is built from an int64_t. NaN and infinity are built in C++ too, because JSON text
  // cannot spell them.
  const UintCase cases[] = {
      {"unsigned", json::parse(R"({"v": 3})"), 3, ""},
      {"whole float", json::parse(R"({"v": 3.0})"), 3, ""},
      {"negative zero", json::parse(R"({"v": -0.0})"), 0, ""},
      {"signed storage", json{{"v", std::int64_t{7}}}, 7, ""},
      // 2^53 + 1 has no double; the nearest one is 2^53.
      {"above 2^53", json::parse(R"({"v": 9007199254740993})"), 9007199254740992u, ""},
      {"largest u64 rounds to 2^64", json::parse(R"({"v": 18446744073709551615})"), kMax64, ""},
      {"2^64 saturates", json::parse(R"({"v": 18446744073709551616.0})"), kMax64, ""},
      {"fraction", json::parse(R"({"v": 3.5})"), std::nullopt, not_uint("3.5")},
      {"negative", json::parse(R"({"v": -1})"), std::nullopt, not_uint("-1")},
      {"negative whole float", json::parse(R"({"v": -3.0})"), std::nullopt, not_uint("-3")},
      {"above 2^64", json::parse(R"({"v": 1e30})"), std::nullopt, not_uint("1000000000000000000000000000000")},
      {"small fraction", json::parse(R"({"v": 1e-7})"), std::nullopt, not_uint("0.0000001")},
      {"nan", json{{"v", std::numeric_limits<double>::quiet_NaN()}}, std::nullopt, not_uint("NaN")},
      {"infinity", json{{"v", std::numeric_limits<double>::infinity()}}, std::nullopt, not_uint("inf")},
      {"bool", json::parse(R"({"v": true})"), std::nullopt, kNotNumber},
      {"numeric text", json::parse(R"({"v": "3"})"), std::nullopt, kNotNumber},
      {"null", json::parse(R"({"v": null})"), std::nullopt, kMissing},
      {"absent", json::parse(R"({"w": 1})"), std::nullopt, kMissing},
      {"container is an array", json::parse(R"([{"v": 1}])"), std::nullopt, kMissing},
      {"container is a string", json("v"), std::nullopt, kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = field_uint("rec", c.obj, "v");
    // Asks whether a value is set, not whether it is non-zero: the negative zero case expects 0
    // and must take this branch.
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

TEST(FieldNumber, ConvertsEveryNumberStorageToADouble) {
  // Digits beyond a double's 53 bits are rounded away without an error: 2^64 - 1 reads as 2^64,
  // and in the next line -(2^53 + 1) reads as -2^53.
  EXPECT_EQ(field_number("rec", json::parse(R"({"v": 18446744073709551615})"), "v").value(), 18446744073709551616.0);
  EXPECT_EQ(field_number("rec", json::parse(R"({"v": -9007199254740993})"), "v").value(), -9007199254740992.0);
  EXPECT_EQ(field_number("rec", json::parse(R"({"v": -2.5})"), "v").value(), -2.5);
  EXPECT_EQ(field_number("rec", json::parse(R"({"v": [1]})"), "v").error(), kNotNumber);
  EXPECT_EQ(field_number("rec", json::parse(R"({"v": null})"), "v").error(), kMissing);
}

// Each fixed-width reader at its maximum, one above it, and through the uint texts.
TEST(FieldFixedWidth, PassesTheMaximumAndRefusesOneMore) {
  const json obj = json::parse(R"({"b255": 255, "b256": 256, "w65535": 65535, "w65536": 65536,
                                    "d4294967295": 4294967295, "d4294967296": 4294967296, "half": 0.5})");
  EXPECT_EQ(field_u8("rec", obj, "b255").value(), 255);
  EXPECT_EQ(field_u8("rec", obj, "b256").error(), "rec field 'b256' is 256, above the maximum 255");
  EXPECT_EQ(field_u16("rec", obj, "w65535").value(), 65535);
  EXPECT_EQ(field_u16("rec", obj, "w65536").error(), "rec field 'w65536' is 65536, above the maximum 65535");
  EXPECT_EQ(field_u32("rec", obj, "d4294967295").value(), 4294967295u);
  EXPECT_EQ(field_u32("rec", obj, "d4294967296").error(),
            "rec field 'd4294967296' is 4294967296, above the maximum 4294967295");
  // The integer checks come before the width check, so a fraction or an absent key gets the same
  // text as from field_uint.
  EXPECT_EQ(field_u8("rec", obj, "half").error(), "rec field 'half' must be a non-negative integer, got 0.5");
  EXPECT_EQ(field_u16("rec", obj, "none").error(), "rec is missing 'none'");

  EXPECT_EQ(field_max("rec", "k", 7, 7).value(), 7u);
  // The maximum itself passes, as the line above shows. The refused value is printed from its
  // integer form; through a double it would read 18446744073709552000.
  EXPECT_EQ(field_max("rec", "k", kMax64, 7).error(), "rec field 'k' is 18446744073709551615, above the maximum 7");
}

TEST(FieldTyped, BoolStringAndArrayRefuseOtherTypesAndNull) {
  const json holds = json::parse(R"({"flag": false, "text": "hi", "list": [1, 2], "num": 1, "nul": null})");
  EXPECT_EQ(field_bool("rec", holds, "flag").value(), false);
  EXPECT_EQ(field_string("rec", holds, "text").value(), "hi");
  EXPECT_EQ(field_array("rec", holds, "list").value()->size(), 2u);

  // An empty text marks the reader whose type matches the key's value, and the loop skips that
  // reader.
  const struct {
    const char* key;
    std::string bool_text, string_text, array_text;
  } cases[] = {
      {"num", "rec field 'num' must be a boolean", "rec field 'num' must be a string",
       "rec field 'num' must be an array"},
      {"text", "rec field 'text' must be a boolean", "", "rec field 'text' must be an array"},
      {"flag", "", "rec field 'flag' must be a string", "rec field 'flag' must be an array"},
      {"list", "rec field 'list' must be a boolean", "rec field 'list' must be a string", ""},
      {"nul", "rec is missing 'nul'", "rec is missing 'nul'", "rec is missing 'nul'"},
      {"gone", "rec is missing 'gone'", "rec is missing 'gone'", "rec is missing 'gone'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    if (!c.bool_text.empty()) {
      EXPECT_EQ(field_bool("rec", holds, c.key).error(), c.bool_text);
    }
    if (!c.string_text.empty()) {
      EXPECT_EQ(field_string("rec", holds, c.key).error(), c.string_text);
    }
    if (!c.array_text.empty()) {
      EXPECT_EQ(field_array("rec", holds, c.key).error(), c.array_text);
    }
  }
}

TEST(FieldRequired, NullAndForeignContainersCountAsMissing) {
  const json obj = json::parse(R"({"zero": 0, "nul": null, "empty": {}})");
  // The first star opens the result and the second follows the pointer to the stored value. Zero
  // and an empty object are values, not missing ones.
  EXPECT_EQ(**field_required("ctx", obj, "zero"), json(0));
  EXPECT_TRUE((*field_required("ctx", obj, "empty"))->is_object());
  EXPECT_EQ(field_required("ctx", obj, "nul").error(), "ctx is missing 'nul'");
  EXPECT_EQ(field_required("ctx", json::array({json::object({{"zero", 0}})}), "zero").error(),
            "ctx is missing 'zero'");
  EXPECT_EQ(field_required("ctx", json("zero"), "zero").error(), "ctx is missing 'zero'");

  EXPECT_TRUE(field_present(obj, "zero"));
  EXPECT_FALSE(field_present(obj, "nul"));
  // find_key looks only for the key, so a null value still gives a pointer, whereas field_present
  // also requires a value other than null.
  EXPECT_NE(find_key(obj, "nul"), nullptr);
  EXPECT_EQ(find_key(obj, "gone"), nullptr);
}

TEST(FieldObject, NamesTheValueThatIsNotAnObject) {
  const json object = json::parse(R"({"a": 1})");
  // The result points at the argument itself, not at a copy, so the argument must outlive it. The
  // loop below passes temporaries but reads only the error text.
  EXPECT_EQ(*field_object(object, "thing"), &object);
  for (const char* text : {"[]", "null", "\"x\"", "3"})
    EXPECT_EQ(field_object(json::parse(text), "bacnet point").error(), "bacnet point must be an object") << text;
}

TEST(FieldStringOpt, AbsentIsNoneAndNullIsNotAString) {
  const json obj = json::parse(R"({"s": "", "nul": null, "n": 4})");
  // An empty string is a present value, distinct from the absent key in the next line.
  EXPECT_EQ(field_string_opt(obj, "s").value(), std::optional<std::string>(""));
  EXPECT_EQ(field_string_opt(obj, "gone").value(), std::nullopt);
  // The function takes no context argument, so its message names config_set itself.
  EXPECT_EQ(field_string_opt(obj, "nul").error(), "config_set field 'nul' must be a string");
  EXPECT_EQ(field_string_opt(obj, "n").error(), "config_set field 'n' must be a string");
}

TEST(CheckUtf8Len, CountsBytesNotCharacters) {
  const std::string three_e_acute = "\xC3\xA9\xC3\xA9\xC3\xA9";  // 3 characters, 6 bytes
  // The limit is inclusive, and success hands back the text unchanged.
  EXPECT_EQ(check_utf8_len("rec", "label", three_e_acute, 6).value(), three_e_acute);
  EXPECT_EQ(check_utf8_len("rec", "label", three_e_acute, 5).error(),
            "rec field 'label' is 6 UTF-8 bytes, above the maximum 5");
  EXPECT_EQ(check_utf8_len("rec", "label", "", 0).value(), "");
}

TEST(FieldEpochSeconds, FloorsMillisecondsIntoTheU32Range) {
  const auto range_text = [](const std::string& shown) {
    return "rec field 'updated_at' (" + shown + " ms) is outside the u32 epoch-seconds range";
  };
  // 4294967295999 ms floors to 4294967295, the largest u32, and one millisecond more is refused.
  // Flooring also matters below zero: -0.5 ms becomes -1 second and is refused, where cutting off
  // the fraction would give 0. The refused value is shown in milliseconds, so 1e300 is written as
  // a 1 and 300 zeros.
  const struct {
    const char* ms;
    std::optional<std::uint32_t> seconds;
    std::string message;
  } cases[] = {
      {"999", 0, ""},
      {"1700000000123", 1700000000u, ""},
      {"1999.9", 1, ""},
      {"4294967295999", 4294967295u, ""},
      {"4294967296000", std::nullopt, range_text("4294967296000")},
      {"-1", std::nullopt, range_text("-1")},
      {"-0.5", std::nullopt, range_text("-0.5")},
      {"1e300", std::nullopt, range_text("1" + std::string(300, '0'))},
      {"\"1700000000000\"", std::nullopt, "rec field 'updated_at' must be a number"},
      {"null", std::nullopt, "rec is missing 'updated_at'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    // The ms text is pasted in as raw JSON, so a case can hold a quoted string or null as well as
    // a number.
    const auto got = field_epoch_seconds("rec", json::parse(std::string(R"({"updated_at": )") + c.ms + "}"));
    if (c.seconds) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.seconds);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

TEST(CountByte, HoldsUpTo255) {
  EXPECT_EQ(count_byte("bacnet config", 0, "points").value(), 0);
  EXPECT_EQ(count_byte("bacnet config", 255, "points").value(), 255);
  EXPECT_EQ(count_byte("bacnet config", 256, "points").error(),
            "bacnet config has 256 points, more than the one-byte count field holds (255)");
}

TEST(ShortText, IsALengthByteThenTheBytes) {
  // The byte already in the buffer must survive, since the helper appends. The length counts
  // bytes, so H plus a two-byte letter gives 3, and an empty text still writes its length byte 0.
  std::vector<std::uint8_t> out{0xAA};
  put_short_text(out, "H\xC3\xA9");
  put_short_text(out, "");
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xAA, 0x03, 'H', 0xC3, 0xA9, 0x00}));
  put_short_text(out, std::string(255, 'x'));
  // Six bytes were there before; the new text adds one length byte and 255 characters. Offset 6 is
  // that length byte, at the largest value it can hold.
  ASSERT_EQ(out.size(), 6u + 256u);
  EXPECT_EQ(out[6], 255);
}

TEST(LittleEndian, AppendsLowByteFirst) {
  std::vector<std::uint8_t> out;
  put_u16_le(out, 0x1234);
  put_u32_le(out, 0xA1B2C3D4);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1}));
}

TEST(NumberText, ShortestDigitsWithoutAnExponent) {
  // The shortest digits that read back as 2^64 are 18446744073709552, and zeros fill the remaining
  // places, so the text differs from the exact value. Negative zero keeps its sign here, although
  // field_uint accepts it as 0.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {-3.0, "-3"},         {2.5, "2.5"},          {0.0, "0"},       {-0.0, "-0"},
      {0.1, "0.1"},         {123.456, "123.456"},  {1e21, "1000000000000000000000"},
      {1.5e-5, "0.000015"}, {4294967296000.0, "4294967296000"}, {-1e-7, "-0.0000001"},
      {18446744073709551616.0, "18446744073709552000"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.text;
}

}  // namespace body_fields_test
}  // namespace vellmor::protocol
