/*
 * Checks the two lookups from field name to BACnet unit number, and the text search that ignores
 * ASCII case. Generic names match by substring, standard names as a whole; both fall back to 95.
 */
#include "vellmor/bacnet_stack/units.hpp"

#include <gtest/gtest.h>

namespace vellmor::bacnet {
namespace {

// The order of the rules matters: "temp_humidity" is 62 because temperature precedes humidity, and
// "battery_voltage" is 5 because voltage precedes battery. Substrings match anywhere, so
// "overhead_light" gets 29 through its "rh".
TEST(GenericFieldUnit, FirstMatchingRuleDecides) {
  const struct {
    const char* field;
    std::uint32_t unit;
  } cases[] = {
      {"Temperature", 62},    {"TEMP_C", 62},         {"soil_temp", 62},     {"battery_temp", 62},
      {"RH", 29},             {"overhead_light", 29}, {"temp_humidity", 62}, {"humidity_co2", 29},
      {"ppm_co2", 96},        {"carbon_dioxide", 96}, {"pressure_kpa", 53},  {"barometer", 53},
      {"battery_voltage", 5}, {"Battery_Volts", 5},   {"battery", 98},       {"battery_pct", 98},
      {"percent_full", 98},   {"supply_voltage", 5},  {"", 95},              {"lux", 95},
  };
  for (const auto& c : cases) EXPECT_EQ(bacnet_unit_for_generic_field(c.field), c.unit) << c.field;
}

TEST(GenericFieldUnit, OnlyAsciiLettersFold) {
  EXPECT_TRUE(contains_ignore_ascii_case("xTeMpx", "temp"));
  EXPECT_FALSE(contains_ignore_ascii_case("te", "temp"));
  EXPECT_TRUE(contains_ignore_ascii_case("anything", ""));
  // U+00C4 and U+00E4 differ in octets; no folding beyond ASCII.
  EXPECT_FALSE(contains_ignore_ascii_case("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(contains_ignore_ascii_case("a_b", "a-b"));
}

// Case counts here, so "Air_Temp" falls back to 95. "soil_temp" is 64, though the generic lookup
// gives 62.
TEST(StandardFieldUnit, ExactNames) {
  const struct {
    const char* field;
    std::uint32_t unit;
  } cases[] = {
      {"vpd", 54},       {"co2", 96},       {"pore_ec", 47910},  {"bulk_ec", 47910},    {"soil_vwc", 98},
      {"air_temp", 64},  {"soil_temp", 64}, {"humidity", 29},    {"battery_level", 98}, {"rssi", 95},
      {"snr", 95},       {"Air_Temp", 95},  {"", 95},
  };
  for (const auto& c : cases) EXPECT_EQ(bacnet_unit_for_field(c.field), c.unit) << c.field;
}

}  // namespace
}  // namespace vellmor::bacnet
