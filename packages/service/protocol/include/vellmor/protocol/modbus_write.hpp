#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::protocol {

// token u32, wire_device_id u16, wire_entry_id u8, verify u8, raw value u32.
inline constexpr std::size_t kModbusWriteBodySize = 12;

// The body of a modbus_write command from its payload (an object). With a caller token (the managed
// command's) the target and value come from the payload's `resolved` object; without one the payload
// carries its own non-zero `command_token` and the raw bits directly.
expected<std::vector<std::uint8_t>, std::string> encode_modbus_write_body(const nlohmann::json& payload,
                                                                          std::optional<std::uint32_t> caller_token);

// The raw 32 bits for a `resolved` object's `data_type` and `raw_value`. The unsigned names ("bit",
// "u16", "u32", "enum") take any whole 32-bit value: the controller checks it against the entry's
// width. The signed and float names are converted to their bit patterns within their own ranges.
expected<std::uint32_t, std::string> resolve_modbus_raw_value(const nlohmann::json& resolved);

}  // namespace vellmor::protocol
