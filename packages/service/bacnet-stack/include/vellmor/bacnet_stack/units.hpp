#pragma once

// BACnetEngineeringUnits of the readings' fields.

#include <cstdint>
#include <string_view>

namespace vellmor::bacnet {

namespace units {
inline constexpr std::uint32_t kVolts = 5;
inline constexpr std::uint32_t kPercentRelativeHumidity = 29;
inline constexpr std::uint32_t kPascals = 53;
inline constexpr std::uint32_t kKilopascals = 54;
inline constexpr std::uint32_t kDegreesCelsius = 62;
inline constexpr std::uint32_t kDegreesFahrenheit = 64;
inline constexpr std::uint32_t kNoUnits = 95;
inline constexpr std::uint32_t kPartsPerMillion = 96;
inline constexpr std::uint32_t kPercent = 98;
inline constexpr std::uint32_t kMillisiemensPerCentimeter = 47910;
}  // namespace units

// The needle as a contiguous run of the text, ASCII letters compared without case.
bool contains_ignore_ascii_case(std::string_view text, std::string_view needle);

// A guess from the name of a field whose unit nobody told us.
std::uint32_t bacnet_unit_for_generic_field(std::string_view field);

// The unit of a standard sensor field (exact names); no-units for any other.
std::uint32_t bacnet_unit_for_field(std::string_view field);

}  // namespace vellmor::bacnet
