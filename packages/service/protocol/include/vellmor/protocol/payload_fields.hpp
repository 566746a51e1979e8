#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::protocol {

// Readers of a managed command's payload ({"type": ..., "payload": {...}}). Each takes the
// command name so that its refusal is a sentence the caller can show the user unchanged.

// The `payload` member of the command (never null on success).
expected<const nlohmann::json*, std::string> payload_of(std::string_view command, const nlohmann::json& managed);

// The member as text; absent, not text, or a payload that is not an object are refused.
expected<std::string, std::string> payload_string(std::string_view command, const nlohmann::json& payload,
                                                  std::string_view field);

// A whole, non-negative JSON number. A whole float is accepted (3.0 is 3) and one beyond the
// 64-bit range saturates to the largest 64-bit value.
expected<std::uint64_t, std::string> payload_uint(std::string_view command, const nlohmann::json& payload,
                                                  std::string_view field);

expected<std::uint8_t, std::string> fit_u8(std::string_view command, std::uint64_t value, std::string_view field);
expected<std::uint16_t, std::string> fit_u16(std::string_view command, std::uint64_t value, std::string_view field);

// `payload_uint`, then `fit_u8` / `fit_u16`.
expected<std::uint8_t, std::string> payload_u8(std::string_view command, const nlohmann::json& payload,
                                               std::string_view field);
expected<std::uint16_t, std::string> payload_u16(std::string_view command, const nlohmann::json& payload,
                                                 std::string_view field);

// The `index` member, 0..=7.
expected<std::uint8_t, std::string> payload_index(std::string_view command, const nlohmann::json& payload);

}  // namespace vellmor::protocol
