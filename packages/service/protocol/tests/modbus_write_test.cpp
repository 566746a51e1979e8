/*
 * Checks how a JSON payload becomes the 12-byte body of a write command, and how a typed value
 * becomes the 32 raw bits inside it. Passing a caller token selects the resolved form, where
 * device, entry and value come from the nested `resolved` object. With no caller token the direct
 * form reads them, and the token, from the payload itself. In both forms `verify` is read from the
 * top level. Refusals are compared by their full text.
 */
#include "vellmor/protocol/modbus_write.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellmor::protocol {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Builds a valid resolved payload for device 3 and entry 5. It holds no token, so tests pass one
// as the caller's or add `command_token` themselves.
json resolved_payload(const char* data_type, json raw_value) {
  return json{{"resolved", {{"wire_device_id", 3}, {"wire_entry_id", 5}, {"data_type", data_type},
                            {"raw_value", std::move(raw_value)}}},
              {"verify", true}};
}

TEST(ModbusWriteBody, ResolvedFormTakesTheCallerToken) {
  // Multi-byte fields are little-endian: token 77 in four bytes, device 3 in two, entry 5 in one,
  // verify in one, then four bytes of value. As an i16, -2 is 0xFFFE, and the upper half stays
  // zero instead of being sign-extended.
  const Bytes expected{0x4D, 0x00, 0x00, 0x00, 0x03, 0x00, 0x05, 0x01, 0xFE, 0xFF, 0x00, 0x00};
  json payload = resolved_payload("i16", -2);
  EXPECT_EQ(encode_modbus_write_body(payload, 77).value(), expected);

  // A token in the payload is allowed beside the caller's as long as the two are equal.
  payload["command_token"] = 77;
  EXPECT_EQ(encode_modbus_write_body(payload, 77).value(), expected);
  payload["command_token"] = nullptr;  // null is no token at all
  EXPECT_EQ(encode_modbus_write_body(payload, 77).value(), expected);

  payload["command_token"] = 78;
  EXPECT_EQ(encode_modbus_write_body(payload, 77).error(),
            "modbus_write payload command_token 78 does not match supplied token 77");
}

// Each field shows its byte order: 16909060 is 0x01020304 and is written 04 03 02 01, and 513 is
// 0x0201, written 01 02. The string under `resolved` would be refused in the other form, so
// success shows that it is not looked at.
TEST(ModbusWriteBody, DirectFormCarriesItsOwnTokenAndRawBits) {
  const json payload = json::parse(R"({"command_token": 16909060, "wire_device_id": 513, "wire_entry_id": 255,
                                       "raw_bits": 4294967295, "verify": false,
                                       "resolved": "ignored in this form"})");
  EXPECT_EQ(encode_modbus_write_body(payload, std::nullopt).value(),
            (Bytes{0x04, 0x03, 0x02, 0x01, 0x01, 0x02, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// The text in `raw_bits` would fail as a number if it were read. The value comes from `resolved`
// instead: 258 is 0x0102, written 02 01 00 00.
TEST(ModbusWriteBody, ResolvedFormIgnoresRawBits) {
  json payload = resolved_payload("u32", 258);
  payload["raw_bits"] = "not read";
  payload["verify"] = false;
  EXPECT_EQ(encode_modbus_write_body(payload, 0x0A0B0C0D).value(),
            (Bytes{0x0D, 0x0C, 0x0B, 0x0A, 0x03, 0x00, 0x05, 0x00, 0x02, 0x01, 0x00, 0x00}));
}

struct Refusal {
  const char* label;
  json payload;
  // Empty selects the direct form; a number, even 0, counts as a caller token.
  std::optional<std::uint32_t> caller;
  std::string message;
};

TEST(ModbusWriteBody, RefusesWithTheFieldsSentence) {
  const json direct = json::parse(
      R"({"command_token": 9, "wire_device_id": 2, "wire_entry_id": 1, "raw_bits": 0, "verify": true})");
  // Returns a copy of the valid direct payload with one key replaced or removed, leaving the
  // original intact for the next case.
  const auto direct_with = [&](const char* key, json value) {
    json p = direct;
    if (value.is_discarded()) {
      p.erase(key);
    } else {
      p[key] = std::move(value);
    }
    return p;
  };
  // Marks a key for removal. Null cannot serve as the marker because a null token is itself one of
  // the cases.
  const json gone(json::value_t::discarded);
  json no_verify = resolved_payload("u16", 1);
  no_verify.erase("verify");
  no_verify["resolved"]["verify"] = true;  // only the payload's own verify counts
  json zero_device = resolved_payload("u16", 1);
  zero_device["resolved"]["wire_device_id"] = 0;

  // A token that is absent or null gets a different sentence from one that is zero. Cases built on
  // the direct payload with a caller pass 9, the payload's own token, so the mismatch check is
  // satisfied and the fault in `resolved` is what gets reported.
  const Refusal cases[] = {
      {"no token anywhere", direct_with("command_token", gone), std::nullopt,
       "modbus_write requires a non-zero database or payload command_token"},
      {"null payload token, no caller", direct_with("command_token", nullptr), std::nullopt,
       "modbus_write requires a non-zero database or payload command_token"},
      {"zero payload token", direct_with("command_token", 0), std::nullopt,
       "modbus_write command_token must be non-zero"},
      {"zero caller token", resolved_payload("u16", 1), 0u, "modbus_write command_token must be non-zero"},
      {"token not a number", direct_with("command_token", "9"), std::nullopt,
       "modbus_write field 'command_token' must be a number"},
      {"token above u32", direct_with("command_token", 4294967296), std::nullopt,
       "modbus_write field 'command_token' is 4294967296, above the maximum 4294967295"},
      {"zero device", direct_with("wire_device_id", 0), std::nullopt, "modbus_write wire_device_id must be non-zero"},
      {"zero resolved device", zero_device, 4u, "modbus_write wire_device_id must be non-zero"},
      {"entry above a byte", direct_with("wire_entry_id", 300), std::nullopt,
       "modbus_write field 'wire_entry_id' is 300, above the maximum 255"},
      {"raw bits above u32", direct_with("raw_bits", 4294967296), std::nullopt,
       "modbus_write field 'raw_bits' is 4294967296, above the maximum 4294967295"},
      {"missing verify", direct_with("verify", gone), std::nullopt, "modbus_write is missing 'verify'"},
      {"verify only inside resolved", no_verify, 4u, "modbus_write is missing 'verify'"},
      {"caller token without resolved", direct, 9u, "modbus_write is missing 'resolved'"},
      {"resolved not an object", direct_with("resolved", json::array({1})), 9u,
       "modbus_write resolved payload must be an object"},
      {"resolved value refused", resolved_payload("i16", 40000), 1u,
       "modbus_write resolved i16 raw_value is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = encode_modbus_write_body(c.payload, c.caller);
    // Must come before error() is read, because a successful result holds no error.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
  }
}

struct RawCase {
  const char* data_type;
  json raw_value;
  std::optional<std::uint32_t> bits;  // empty: refused with `message`
  std::string message;
};

// A u16 value is not cut to 16 bits: 70000 is 0x00011170, so the body ends in 70 11 01 00.
TEST(ModbusWriteBody, WideUnsignedValueReachesTheBody) {
  EXPECT_EQ(encode_modbus_write_body(resolved_payload("u16", 70000), 77).value(),
            (Bytes{0x4D, 0x00, 0x00, 0x00, 0x03, 0x00, 0x05, 0x01, 0x70, 0x11, 0x01, 0x00}));
}

// Unsigned types, `bit` and `enum` included, accept whole numbers from 0 to 4294967295, whether
// stored as integer or float. Signed types hold to their own width.
TEST(ResolveModbusRawValue, EachTypeWithinItsRange) {
  const std::string not_u16 = "modbus_write resolved u16 raw_value is not a uint32";
  const std::string i16_range = "modbus_write resolved i16 raw_value is out of range";
  const std::string i32_range = "modbus_write resolved i32 raw_value is out of range";
  const std::string f32_range = "modbus_write resolved float32 raw_value is out of range";
  // Just below 2^128 singles are 2^104 apart, so adding 2^102 is a quarter step and the nearest
  // single is still FLT_MAX. A double has enough digits to hold both sums exactly.
  const double kNextTieBelow = static_cast<double>(FLT_MAX) + 0x1p102;  // rounds down to FLT_MAX
  // Half a step above FLT_MAX. A tie goes to the even neighbour, which here is 2^128, beyond the
  // range of a single, so this is the smallest positive value refused.
  const double kTie = static_cast<double>(FLT_MAX) + 0x1p103;           // rounds to infinity
  // -1 as i16 gives 0x0000FFFF but as i32 gives 0xFFFFFFFF. NaN and infinity get the finiteness
  // message and not a range one, and a null `raw_value` is reported as missing.
  const RawCase cases[] = {
      {"bit", 0, 0u, ""},
      {"bit", 1.0, 1u, ""},
      // The unsigned names carry raw bits: the controller checks the entry's width, not this encoder.
      {"bit", 2, 2u, ""},
      {"bit", 4294967295u, 4294967295u, ""},
      {"bit", 4294967296.0, std::nullopt, "modbus_write resolved bit raw_value is not a uint32"},
      {"bit", 0.5, std::nullopt, "modbus_write resolved bit raw_value is not a uint32"},
      {"u16", 65535, 65535u, ""},
      {"u16", 65536, 65536u, ""},
      {"u16", 70000, 70000u, ""},
      {"u16", 4294967295u, 4294967295u, ""},
      {"u16", 4294967296.0, std::nullopt, not_u16},
      {"u16", 2.5, std::nullopt, not_u16},
      {"u16", -1, std::nullopt, not_u16},
      {"u32", 4294967295u, 4294967295u, ""},
      {"u32", 4294967296u, std::nullopt, "modbus_write resolved u32 raw_value is not a uint32"},
      {"enum", 7, 7u, ""},
      {"enum", 4294967295u, 4294967295u, ""},
      {"enum", 4294967296.0, std::nullopt, "modbus_write resolved enum raw_value is not a uint32"},
      {"enum", -0.5, std::nullopt, "modbus_write resolved enum raw_value is not a uint32"},
      {"i16", -1, 0x0000FFFFu, ""},
      {"i16", -32768, 0x00008000u, ""},
      {"i16", 32767, 0x00007FFFu, ""},
      {"i16", 32768, std::nullopt, i16_range},
      {"i16", -32769, std::nullopt, i16_range},
      {"i16", 1.5, std::nullopt, i16_range},
      {"i32", -1, 0xFFFFFFFFu, ""},
      {"i32", -2147483648.0, 0x80000000u, ""},
      {"i32", 2147483647, 0x7FFFFFFFu, ""},
      {"i32", 2147483648u, std::nullopt, i32_range},
      {"i32", -2147483649.0, std::nullopt, i32_range},
      {"float32", 1.5, 1069547520u, ""},
      {"float32", -2, 0xC0000000u, ""},
      {"float32", kNextTieBelow, 0x7F7FFFFFu, ""},
      {"float32", kTie, std::nullopt, f32_range},
      {"float32", 1e39, std::nullopt, f32_range},
      {"float32", -1e39, std::nullopt, f32_range},
      {"u16", std::numeric_limits<double>::quiet_NaN(), std::nullopt, "modbus_write resolved raw_value must be finite"},
      {"float32", -std::numeric_limits<double>::infinity(), std::nullopt,
       "modbus_write resolved raw_value must be finite"},
      {"f64", 1, std::nullopt, "modbus_write resolved data_type 'f64' is unsupported"},
      {"i16", "5", std::nullopt, "modbus_write resolved payload field 'raw_value' must be a number"},
      {"u16", nullptr, std::nullopt, "modbus_write resolved payload is missing 'raw_value'"},
  };
  for (const auto& c : cases) {
    // dump() writes NaN as null, so the NaN and null cases of u16 share one trace label; the
    // expected message tells them apart.
    SCOPED_TRACE(std::string(c.data_type) + " " + c.raw_value.dump());
    const auto got = resolve_modbus_raw_value(json{{"data_type", c.data_type}, {"raw_value", c.raw_value}});
    if (c.bits) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.bits);
    } else {
      // The streamed dereference is evaluated only when the assertion fails, which is exactly when
      // a value exists.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

TEST(ResolveModbusRawValue, Float32RoundsToTheNearestSingle) {
  const auto bits = resolve_modbus_raw_value(json{{"data_type", "float32"}, {"raw_value", 3.4e38}});
  ASSERT_TRUE(bits.has_value()) << bits.error();
  // The double 3.4e38 has no exact single. Turning the bits back into a float and comparing with
  // the literal shows that the nearest one was chosen.
  EXPECT_EQ(std::bit_cast<float>(*bits), 3.4e38f);
  // `raw_value` is present and valid here, so the missing type alone causes the refusal.
  EXPECT_EQ(resolve_modbus_raw_value(json{{"raw_value", 1}}).error(),
            "modbus_write resolved payload is missing 'data_type'");
}

}  // namespace
}  // namespace vellmor::protocol
