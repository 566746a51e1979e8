#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::protocol {

// One short frame (opcode first, fields packed little-endian after it) for a managed command
// that carries no command token: the extended small commands, sensor_config_set,
// modbus_test_read and the three schedule sync steps. Any other command is refused with the
// sentence that says how it is sent instead.
expected<std::vector<std::uint8_t>, std::string> encode_small_command(const nlohmann::json& command);

// "AA:bb:01:02:03:04": six colon-separated parts of two hex digits each, in text order; an
// all-zero address names no sensor and is refused.
expected<std::array<std::uint8_t, 6>, std::string> parse_ble_address(std::string_view command,
                                                                    std::string_view text);

}  // namespace vellmor::protocol
