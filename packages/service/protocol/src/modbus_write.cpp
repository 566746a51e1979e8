/*
 * Builds the binary body of a Modbus write command from a JSON payload. The work takes one of two
 * routes: with a token from the caller, target and value come from the nested `resolved` object
 * and the value is converted by its data type; without one, the payload itself must carry a
 * non-zero token, the target and ready-made raw bits. The verify flag comes from the payload on
 * both routes. The first check that fails ends the call with its error text, and the body is
 * filled in after every field has passed.
 */
#include "vellmor/protocol/modbus_write.hpp"

#include <bit>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/protocol/body_fields.hpp"

namespace vellmor::protocol {
namespace {

constexpr std::string_view kWriteCtx = "modbus_write";
constexpr std::string_view kResolvedCtx = "modbus_write resolved payload";

// Doubles below this round to a finite single; from it on they round to infinity (the tie at
// FLT_MAX + half an ulp goes to the even neighbour, which is infinity).
constexpr double kFloat32Limit = static_cast<double>(FLT_MAX) + 0x1p103;

std::string non_zero_token() { return std::string("modbus_write command_token must be non-zero"); }

// A fraction fails the first test, as 1.5 truncates to 1, and NaN fails it because it equals
// nothing. Infinity passes that test but not the bounds. The integer casts in the callers rely on
// this check, since casting an out-of-range double is undefined.
bool whole_in(double value, double low, double high) {
  return std::trunc(value) == value && value >= low && value <= high;
}

// The target's device and entry, read from the `resolved` object or from the payload itself.
struct Target {
  std::uint16_t device = 0;
  std::uint8_t entry = 0;
};

// Used for both routes, so the same rules hold wherever the target comes from: the device must be
// non-zero, while entry 0 is accepted.
expected<Target, std::string> read_write_target(const nlohmann::json& source) {
  auto device = field_u16(kWriteCtx, source, "wire_device_id");
  if (!device) return make_unexpected(device.error());
  if (*device == 0) return make_unexpected(std::string("modbus_write wire_device_id must be non-zero"));
  auto entry = field_u8(kWriteCtx, source, "wire_entry_id");
  if (!entry) return make_unexpected(entry.error());
  return Target{*device, *entry};
}

}  // namespace

expected<std::uint32_t, std::string> resolve_modbus_raw_value(const nlohmann::json& resolved) {
  auto data_type = field_string(kResolvedCtx, resolved, "data_type");
  if (!data_type) return make_unexpected(data_type.error());
  auto raw_value = field_number(kResolvedCtx, resolved, "raw_value");
  if (!raw_value) return make_unexpected(raw_value.error());
  const double value = *raw_value;
  if (!std::isfinite(value)) return make_unexpected(std::string("modbus_write resolved raw_value must be finite"));

  const std::string& type = *data_type;
  // The body carries raw bits: the controller knows the entry and checks its width (a bit field
  // may span up to 32 bits), so every unsigned name takes the whole 32-bit range.
  if (type == "bit" || type == "u16" || type == "u32" || type == "enum") {
    if (!whole_in(value, 0, 4294967295.0))
      return make_unexpected(fmt::format("modbus_write resolved {} raw_value is not a uint32", type));
    return static_cast<std::uint32_t>(value);
  }
  if (type == "i16") {
    if (!whole_in(value, -32768, 32767))
      return make_unexpected(std::string("modbus_write resolved i16 raw_value is out of range"));
    // The step through uint16 keeps the upper half zero: -1 becomes 0xFFFF and goes out as
    // 0x0000FFFF. Widening the int16 directly would extend the sign to 0xFFFFFFFF.
    return static_cast<std::uint32_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
  }
  if (type == "i32") {
    if (!whole_in(value, -2147483648.0, 2147483647.0))
      return make_unexpected(std::string("modbus_write resolved i32 raw_value is out of range"));
    // Here the sign does fill all 32 bits, so -1 goes out as 0xFFFFFFFF.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
  }
  if (type == "float32") {
    if (!(std::fabs(value) < kFloat32Limit))
      return make_unexpected(std::string("modbus_write resolved float32 raw_value is out of range"));
    // The bit pattern is kept, not the number: 1.0 becomes 0x3F800000. A double with no exact
    // single is rounded first.
    return std::bit_cast<std::uint32_t>(static_cast<float>(value));
  }
  return make_unexpected(fmt::format("modbus_write resolved data_type '{}' is unsupported", type));
}

expected<std::vector<std::uint8_t>, std::string> encode_modbus_write_body(const nlohmann::json& payload,
                                                                          std::optional<std::uint32_t> caller_token) {
  std::uint32_t token = 0;
  const nlohmann::json* resolved = nullptr;

  // With a caller token the payload token is optional, but if present it must be equal. A zero on
  // both sides gets through this block and is refused in the next one.
  if (field_present(payload, "command_token")) {
    auto payload_token = field_u32(kWriteCtx, payload, "command_token");
    if (!payload_token) return make_unexpected(payload_token.error());
    if (caller_token && *payload_token != *caller_token)
      return make_unexpected(fmt::format("modbus_write payload command_token {} does not match supplied token {}",
                                         *payload_token, *caller_token));
    if (!caller_token) {
      if (*payload_token == 0) return make_unexpected(non_zero_token());
      token = *payload_token;
    }
  } else if (!caller_token) {
    return make_unexpected(std::string("modbus_write requires a non-zero database or payload command_token"));
  }

  if (caller_token) {
    if (*caller_token == 0) return make_unexpected(non_zero_token());
    token = *caller_token;
    // On this route `resolved` is mandatory, and a target or raw_bits at the top level of the
    // payload is not consulted. The pointer stays null on the other route, and the choices below
    // depend on that.
    auto member = field_required(kWriteCtx, payload, "resolved");
    if (!member) return make_unexpected(member.error());
    auto object = field_object(**member, kResolvedCtx);
    if (!object) return make_unexpected(object.error());
    resolved = *object;
  }

  auto target = read_write_target(resolved != nullptr ? *resolved : payload);
  if (!target) return make_unexpected(target.error());

  // raw_bits is taken as it stands, with no data type to check it against; only the resolved value
  // goes through a conversion.
  auto raw = resolved != nullptr ? resolve_modbus_raw_value(*resolved) : field_u32(kWriteCtx, payload, "raw_bits");
  if (!raw) return make_unexpected(raw.error());

  auto verify = field_bool(kWriteCtx, payload, "verify");
  if (!verify) return make_unexpected(verify.error());

  // Layout: bytes 0-3 token, 4-5 device, 6 entry, 7 verify as 0 or 1, 8-11 raw value. The writes
  // are not bounds-checked, so kModbusWriteBodySize must be at least 12.
  std::vector<std::uint8_t> body(kModbusWriteBodySize);
  proto::put_u32_le(&body[0], token);
  proto::put_u16_le(&body[4], target->device);
  body[6] = target->entry;
  body[7] = *verify ? 1 : 0;
  proto::put_u32_le(&body[8], *raw);
  return body;
}

}  // namespace vellmor::protocol
