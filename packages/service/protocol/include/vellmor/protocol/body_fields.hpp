#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::protocol {

// Readers of the JSON payloads that configuration bodies are built from. Each takes a context
// (the command or record the field belongs to, e.g. "config_set" or "bacnet point") and fails with
// one sentence that callers return unchanged. A field is present when the object holds the key
// with a non-null value; anything that is not an object holds no key at all.

// The member under `key`, null included; nullptr when absent or when `obj` is not an object.
const nlohmann::json* find_key(const nlohmann::json& obj, std::string_view key);

// True when the key holds a non-null value.
bool field_present(const nlohmann::json& obj, std::string_view key);

// "{ctx} is missing '{key}'".
expected<const nlohmann::json*, std::string> field_required(std::string_view ctx, const nlohmann::json& obj,
                                                            std::string_view key);

// `value` itself when it is an object, else "{name} must be an object".
expected<const nlohmann::json*, std::string> field_object(const nlohmann::json& value, std::string_view name);

// Any JSON number as a double (integers converted to the nearest double).
expected<double, std::string> field_number(std::string_view ctx, const nlohmann::json& obj, std::string_view key);

// A whole, non-negative number up to 2^64 (which saturates to the largest 64-bit value).
expected<std::uint64_t, std::string> field_uint(std::string_view ctx, const nlohmann::json& obj,
                                                std::string_view key);

// `value` when it is at most `max`.
expected<std::uint64_t, std::string> field_max(std::string_view ctx, std::string_view key, std::uint64_t value,
                                               std::uint64_t max);

expected<std::uint32_t, std::string> field_u32(std::string_view ctx, const nlohmann::json& obj, std::string_view key);
expected<std::uint16_t, std::string> field_u16(std::string_view ctx, const nlohmann::json& obj, std::string_view key);
expected<std::uint8_t, std::string> field_u8(std::string_view ctx, const nlohmann::json& obj, std::string_view key);

expected<bool, std::string> field_bool(std::string_view ctx, const nlohmann::json& obj, std::string_view key);

expected<std::string, std::string> field_string(std::string_view ctx, const nlohmann::json& obj,
                                                std::string_view key);

// None when the key is absent; a key holding anything but a string (null included) is refused.
// Only config_set reads optional texts, so the refusal always names config_set.
expected<std::optional<std::string>, std::string> field_string_opt(const nlohmann::json& obj, std::string_view key);

// The array itself (never null on success).
expected<const nlohmann::json*, std::string> field_array(std::string_view ctx, const nlohmann::json& obj,
                                                         std::string_view key);

// `text` when it holds at most `max` UTF-8 bytes (bytes, not characters).
expected<std::string_view, std::string> check_utf8_len(std::string_view ctx, std::string_view key,
                                                       std::string_view text, std::size_t max);

// `updated_at` in milliseconds to whole seconds, floored, within the 32-bit range.
expected<std::uint32_t, std::string> field_epoch_seconds(std::string_view ctx, const nlohmann::json& obj);

// A list length for a one-byte count field, 0..=255.
expected<std::uint8_t, std::string> count_byte(std::string_view ctx, std::size_t count, std::string_view name);

// Appends a length byte then the bytes. The caller has checked the length (check_utf8_len with 255);
// the body encoders build into growing vectors, so this works on a vector rather than a ByteWriter.
void put_short_text(std::vector<std::uint8_t>& out, std::string_view text);

// Little-endian integers appended to a growing body.
void put_u16_le(std::vector<std::uint8_t>& out, std::uint16_t value);
void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value);

// A double as refusal texts show it: shortest digits that read back the same, in positional
// notation without an exponent ("-3", "2.5", "1000000000000000000000000000000").
std::string number_text(double value);

}  // namespace vellmor::protocol
