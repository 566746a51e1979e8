/*
 * Checks the functions that turn device, zone, field and output names into BACnet object names,
 * and the hash taken over such names. The naming cases compare whole strings, so a changed prefix,
 * token or separator shows up directly; forms that depend on zones or profiles read them from a
 * small registry built for the test. The hash is compared with a published vector and with a
 * Python interpreter started through the shell, so python3 must be on the path.
 */
#include "vellmor/bacnet_stack/naming.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include "vellmor/bacnet_stack/registry.hpp"
#include "vellmor/bacnet_stack/siphash.hpp"

namespace vellmor::bacnet {
namespace {

ObjectRegistry registry_with(std::vector<ZoneConfig> zones, std::vector<DeviceProfile> profiles = {}) {
  ObjectRegistry registry("dev", "/tmp/none.json", 1, {});
  registry.apply_zones(std::move(zones));
  registry.apply_device_profiles(std::move(profiles));
  return registry;
}

TEST(Sanitize, RunsOfOtherCharactersBecomeOneSeparator) {
  // Bytes outside ASCII count as other characters, so the three between a and b give one
  // underscore. Literals are split after a hex escape because the escape would otherwise swallow a
  // following hex digit such as 1 or b.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"bay 3 - east", "BAY_3_EAST"}, {"__x__", "X"}, {"\xC3\x84" "1", "1"}, {"-", ""},
      {"a\xE2\x82\xAC" "b", "A_B"},   {"", ""},       {"Gh2", "GH2"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_identifier(c.in), c.out) << c.in;
  // VM stands in for an empty prefix, not for one that sanitizes to nothing: "!!" stays empty.
  EXPECT_EQ(export_object_prefix(""), "VM");
  EXPECT_EQ(export_object_prefix("gh-north"), "GH_NORTH");
  EXPECT_EQ(export_object_prefix("!!"), "");
}

TEST(Abbreviate, ModelShorteningsThenHyphens) {
  // "QUAVO-E" first shortens to "QUAVO_", then the remaining hyphen becomes an underscore, hence
  // the double one. The match is case-sensitive.
  EXPECT_EQ(abbreviate_device_name("QUAVO-E-00A1"), "QUAVO__00A1");
  EXPECT_EQ(abbreviate_device_name("NIMB-E-7"), "NIMB__7");
  EXPECT_EQ(abbreviate_device_name("QUAVO-EQUAVO-E"), "QUAVO_QUAVO_");
  EXPECT_EQ(abbreviate_device_name("quavo-e-1"), "quavo_e_1");
}

TEST(ObjectNames, EveryForm) {
  const auto registry = registry_with({{"Bay 1", "b1", {"s-1"}}},
                                      {{"leaf*", {{"leaf_wetness", "LW"}}, {}}});
  EXPECT_EQ(build_object_name(registry, "", "s-1", "soil_vwc", true), "VM_B1_S_1_WATER_CONTENT");
  EXPECT_EQ(build_object_name(registry, "", "s-2", "soil_vwc", true), "VM_S_2_WATER_CONTENT");
  // Sanitizing runs after the abbreviation and folds its double underscore into one.
  EXPECT_EQ(build_object_name(registry, "gh", "QUAVO-E-00A1", "soil_vwc", true), "GH_QUAVO_00A1_WATER_CONTENT");
  EXPECT_EQ(zone_average_object_name("", "b1", "air_temp"), "VM_B1_AVG_AIR_TEMP");
  EXPECT_EQ(zone_average_description("Bay 1", "air_temp"), "Bay 1 average air temp");

  // A generic field takes its profile's token in device names, never in zone averages.
  EXPECT_EQ(build_object_name(registry, "", "leaf-9", "leaf_wetness", false), "VM_LEAF_9_LW");
  EXPECT_EQ(build_object_name(registry, "", "s-2", "leaf_wetness", false), "VM_S_2_LEAF_WETNESS");
  EXPECT_EQ(zone_average_object_name("", "b1", "leaf_wetness"), "VM_B1_AVG_LEAF_WETNESS");
  // A standard field ignores the profile.
  EXPECT_EQ(field_token(registry, "leaf-9", "soil_vwc", true), "WATER_CONTENT");

  const KyzOutputConfig unnamed{"k-7", 2, "BO", "", true, false, 0};
  EXPECT_EQ(output_object_name("gh", unnamed), "GH_K_7_CH_2");
  EXPECT_EQ(output_object_description(unnamed), "Kyz k-7 channel 2");
  // A configured name replaces device and channel in the object name, while the description keeps
  // using them.
  const KyzOutputConfig named{"k-7", 200, "AO", "Mist valve #2", true, false, 0};
  EXPECT_EQ(output_object_name("", named), "VM_MIST_VALVE_2");
  EXPECT_EQ(output_object_description(named), "Kyz k-7 channel 200");

  // Legacy and stale-flag names are not sanitized.
  EXPECT_EQ(legacy_object_name(registry, "QUAVO-E-00A1", "soil_vwc", true), "QUAVO__00A1_WATER_CONTENT");
  EXPECT_EQ(legacy_object_name(registry, "s-1", "humidity", true), "VM_b1_REL_HUMIDITY");
  EXPECT_EQ(stale_flag_object_name(registry.zones, "s-1"), "VM_b1_DATA_STALE");
  EXPECT_EQ(stale_flag_object_name(registry.zones, "QUAVO-E-00A1"), "QUAVO__00A1_DATA_STALE");

  // Only punctuation in the prefix leaves its separator.
  EXPECT_EQ(output_object_name("??", unnamed), "_K_7_CH_2");
}

TEST(ObjectKeyHash, SipHashAgreesWithTheReferenceAndWithPython) {
  // The SipHash paper's vector for SipHash-2-4: key 00..0f, message 00..0e.
  std::vector<std::uint8_t> message;
  // Fifteen bytes make one full eight-byte block and a partial one, so the tail handling is
  // covered too.
  for (std::uint8_t i = 0; i < 15; ++i) message.push_back(i);
  EXPECT_EQ(siphash(message, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4), 0xa129ca6149be45e5ULL);

  // CPython 3.11 hashes bytes with SipHash-1-3, keyed by zeros when PYTHONHASHSEED=0.
  const std::vector<std::string> keys = {"", "VM_B1_S_1_WATER_CONTENT", "GH_K_7_CH_2", "abcdefg", "abcdefgh",
                                         "\xC3\x84pfel"};
  // Keys go in as hex escapes, which pass through the shell's double quotes unchanged.
  std::string script = "for k in [";
  for (const auto& key : keys) {
    script += "b'";
    for (const unsigned char c : key) script += fmt::format("\\x{:02x}", c);
    script += "',";
  }
  // Python's hash is signed; the mask gives the same 64 bits as an unsigned number. The 0xff byte
  // is part of what object_key_hash must hash after the key.
  script += "]: print(hash(k + b'\\xff') & (2**64 - 1))";
  FILE* pipe = ::popen(("PYTHONHASHSEED=0 python3 -c \"" + script + "\"").c_str(), "r");
  // popen starts a shell, so a missing python3 shows up as a failed read below, not here.
  ASSERT_NE(pipe, nullptr);
  for (const auto& key : keys) {
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr) << script;
    EXPECT_EQ(object_key_hash(key), std::stoull(line)) << key;
  }
  ASSERT_EQ(::pclose(pipe), 0) << script;
}

}  // namespace
}  // namespace vellmor::bacnet
