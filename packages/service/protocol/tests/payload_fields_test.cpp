/*
 * Checks the helpers that read members out of a command's JSON payload and return either the value
 * or an error text naming the command. payload_uint turns a JSON number into 64 bits, fit_u8 and
 * fit_u16 narrow such a number, payload_u8 and payload_u16 show the results of both steps, and
 * payload_index adds a 0..7 range. Separate tests cover string members and payload_of, which finds
 * the payload inside the command. Error texts are compared in full, so rewording one in the
 * helpers breaks these tests.
 */
#include "vellmor/protocol/payload_fields.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellmor::protocol {
namespace {

using nlohmann::json;

// Also the result expected for numbers of 2^64 and above, which are clamped and not refused.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// This text and the next one contain the names 'cmd' and 'v', so they match only calls that pass
// exactly those.
const std::string kNotInteger = "command 'cmd' payload field 'v' must be a non-negative integer";
const std::string kMissing = "command 'cmd' payload is missing 'v'";

struct UintCase {
  const char* label;
  // Held as a JSON value and not as text, because some rows cannot be written as JSON text.
  json payload;
  std::optional<std::uint64_t> value;  // empty: refused with `message`
  std::string message;
};

TEST(PayloadUint, AcceptsWholeNonNegativeNumbersAndRefusesTheRest) {
  // The parser stores a non-negative whole literal as unsigned, so the signed row is built from a
  // std::int64_t. NaN and infinity are built from doubles, as JSON has no spelling for them. The
  // literal 2^64 is too large for an unsigned integer and is parsed as a double, which is then
  // clamped to kMax64; 18446744073709549568, which is 2^64 - 2048, still converts exactly. A
  // payload that is not an object is reported as missing the member.
  const UintCase cases[] = {
      {"unsigned", json::parse(R"({"v": 3})"), 3, ""},
      {"zero", json::parse(R"({"v": 0})"), 0, ""},
      {"largest unsigned", json::parse(R"({"v": 18446744073709551615})"), kMax64, ""},
      {"signed storage", json{{"v", std::int64_t{7}}}, 7, ""},
      {"whole float", json::parse(R"({"v": 3.0})"), 3, ""},
      {"negative zero", json::parse(R"({"v": -0.0})"), 0, ""},
      {"largest double below 2^64", json::parse(R"({"v": 18446744073709549568.0})"), 18446744073709549568u, ""},
      {"2^64 saturates", json::parse(R"({"v": 18446744073709551616})"), kMax64, ""},
      {"1e30 saturates", json::parse(R"({"v": 1e30})"), kMax64, ""},
      {"fraction", json::parse(R"({"v": 3.5})"), std::nullopt, kNotInteger},
      {"tiny fraction", json::parse(R"({"v": 0.000001})"), std::nullopt, kNotInteger},
      {"negative", json::parse(R"({"v": -1})"), std::nullopt, kNotInteger},
      {"negative float", json::parse(R"({"v": -1.0})"), std::nullopt, kNotInteger},
      {"huge negative float", json::parse(R"({"v": -1e30})"), std::nullopt, kNotInteger},
      {"nan", json{{"v", std::numeric_limits<double>::quiet_NaN()}}, std::nullopt, kNotInteger},
      {"infinity", json{{"v", std::numeric_limits<double>::infinity()}}, std::nullopt, kNotInteger},
      {"bool", json::parse(R"({"v": true})"), std::nullopt, kNotInteger},
      {"numeric text", json::parse(R"({"v": "3"})"), std::nullopt, kNotInteger},
      {"null", json::parse(R"({"v": null})"), std::nullopt, kNotInteger},
      {"array", json::parse(R"({"v": [1]})"), std::nullopt, kNotInteger},
      {"absent", json::parse(R"({"w": 1})"), std::nullopt, kMissing},
      {"payload is an array", json::parse(R"([1])"), std::nullopt, kMissing},
      {"payload is a number", json(5), std::nullopt, kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = payload_uint("cmd", c.payload, "v");
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.value);
    } else {
      // Prints the number that was accepted by mistake.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

// The limit has to be checked before the cast: 256 cut to one byte is 0, and kMax64 cut to one
// byte is 255, which would look like a valid result.
TEST(PayloadFit, LimitsToOneAndTwoBytes) {
  EXPECT_EQ(fit_u8("cmd", 255, "f").value(), 255);
  EXPECT_EQ(fit_u8("cmd", 256, "f").error(), "command 'cmd' field 'f' exceeds one byte");
  EXPECT_EQ(fit_u8("cmd", kMax64, "f").error(), "command 'cmd' field 'f' exceeds one byte");
  EXPECT_EQ(fit_u16("cmd", 65535, "f").value(), 65535);
  EXPECT_EQ(fit_u16("cmd", 65536, "f").error(), "command 'cmd' field 'f' exceeds two bytes");
}

// The error tells which step failed: an absent or non-integer member gives the payload_uint text,
// a number that is too large gives the fit text. A whole float such as 255.0 passes both steps.
TEST(PayloadFit, ReadsThenNarrowsTheMember) {
  EXPECT_EQ(payload_u8("cmd", json::parse(R"({"v": 255.0})"), "v").value(), 255);
  EXPECT_EQ(payload_u8("cmd", json::parse(R"({"v": 256})"), "v").error(), "command 'cmd' field 'v' exceeds one byte");
  EXPECT_EQ(payload_u8("cmd", json::object(), "v").error(), kMissing);
  EXPECT_EQ(payload_u16("cmd", json::parse(R"({"v": 65535})"), "v").value(), 65535);
  EXPECT_EQ(payload_u16("cmd", json::parse(R"({"v": 65536})"), "v").error(),
            "command 'cmd' field 'v' exceeds two bytes");
  EXPECT_EQ(payload_u16("cmd", json::parse(R"({"v": -1})"), "v").error(), kNotInteger);
}

// The range is checked after the conversion to 64 bits. So 1e30 is first clamped to
// 18446744073709551615, and that number appears in the message, while -1 already fails the
// conversion and gets the integer text.
TEST(PayloadIndex, AllowsZeroToSeven) {
  EXPECT_EQ(payload_index("outlet_read", json::parse(R"({"index": 0})")).value(), 0);
  EXPECT_EQ(payload_index("outlet_read", json::parse(R"({"index": 7.0})")).value(), 7);
  EXPECT_EQ(payload_index("outlet_read", json::parse(R"({"index": 8})")).error(),
            "command 'outlet_read' payload field 'index' must be 0..7, got 8");
  EXPECT_EQ(payload_index("outlet_read", json::parse(R"({"index": 1e30})")).error(),
            "command 'outlet_read' payload field 'index' must be 0..7, got 18446744073709551615");
  EXPECT_EQ(payload_index("outlet_read", json::parse(R"({})")).error(), "command 'outlet_read' payload is missing 'index'");
  EXPECT_EQ(payload_index("outlet_read", json::parse(R"({"index": -1})")).error(),
            "command 'outlet_read' payload field 'index' must be a non-negative integer");
}

TEST(PayloadString, RequiresATextMemberOfAnObject) {
  EXPECT_EQ(payload_string("cmd", json::parse(R"({"f": "on"})"), "f").value(), "on");
  EXPECT_EQ(payload_string("cmd", json::parse(R"({"f": ""})"), "f").value(), "");
  // One text covers a wrong type, an absent member and a payload that is not an object;
  // payload_uint reports the last two as a missing member instead. An empty string is a valid
  // value.
  const std::string refused = "command 'cmd' payload field 'f' must be a string";
  for (const char* text : {R"({"f": 1})", R"({"f": null})", R"({"f": ["on"]})", R"({})", R"(["f"])", R"("f")"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(payload_string("cmd", json::parse(text), "f").error(), refused);
  }
}

TEST(PayloadOf, ReturnsThePayloadMember) {
  const json command = json::parse(R"({"type": "config_get", "payload": {"a": 1}})");
  const auto payload = payload_of("config_get", command);
  ASSERT_TRUE(payload.has_value());
  // Compares addresses: the result points into command and is not a copy, so command must outlive
  // it.
  EXPECT_EQ(*payload, &command.at("payload"));

  EXPECT_EQ(payload_of("config_get", json::parse(R"({"type": "config_get"})")).error(),
            "command 'config_get' has no payload");
  // An array holding the string "payload" has no member of that name and is refused like an absent
  // payload.
  EXPECT_EQ(payload_of("config_get", json::parse(R"(["payload"])")).error(), "command 'config_get' has no payload");
}

}  // namespace
}  // namespace vellmor::protocol
