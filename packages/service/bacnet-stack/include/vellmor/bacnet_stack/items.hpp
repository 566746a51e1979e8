#pragma once

// Whole tagged items, each in a vector holding exactly its octets; the server appends them to
// the APDU it builds.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vellmor::bacnet {

using Octets = std::vector<std::uint8_t>;

// 16 slots, slot 0 holding priority 1.
using PrioritySlots = std::array<std::optional<float>, 16>;

Octets encode_application_null();
Octets encode_application_boolean_false();
Octets encode_application_unsigned(std::uint32_t value);
Octets encode_application_real(float value);
// UTF-8 (character set 0), the octets unchanged.
Octets encode_application_character_string(std::string_view text);
// Element i is bit 7 - i % 8 of content octet i / 8. `bits` must not be empty.
Octets encode_application_bit_string(const std::vector<bool>& bits);
Octets encode_application_enumerated(std::uint32_t value);
// (type << 22) | (instance & 0x3FFFFF) in 32 bits: higher bits of either are lost.
Octets encode_application_object_id(std::uint32_t object_type, std::uint32_t instance);
Octets encode_context_unsigned(std::uint8_t tag_number, std::uint32_t value);
Octets encode_context_object_id(std::uint8_t tag_number, std::uint32_t object_type, std::uint32_t instance);
// Analog outputs: Null or Real per slot.
Octets encode_ao_priority_array(const PrioritySlots& slots);
// Binary outputs: Null, or Enumerated 1 for a slot of at least 0.5 and 0 otherwise (NaN too).
Octets encode_bo_priority_array(const PrioritySlots& slots);

std::uint32_t object_id_word(std::uint32_t object_type, std::uint32_t instance);

}  // namespace vellmor::bacnet
