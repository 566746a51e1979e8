/*
 * Checks that a JSON config or capabilities document becomes the expected records, or is refused
 * with an exact sentence. One sample config is written three ways, as JSON objects, as JSON arrays
 * and as C++ records, so a change to one must be made in the other two. The table-driven tests
 * take a fresh copy of the object form, alter one place, read it and examine the record or the
 * error. The remaining tests cover the mask, the code predicates and the choice of register space
 * directly.
 */
#include "vellmor/protocol/modbus_model.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellmor::protocol {
namespace {

using nlohmann::json;

// Leaves out `minimum`, so the plain sample also covers an optional key that is absent. The
// fractions 0.5 and 0.25 are exact in binary, which lets the records be compared with plain
// equality.
json entry_object() {
  return json::parse(R"({"id": 5, "enabled": true, "address": 16, "span": 2, "readFunction": 3,
      "writeFunction": 0, "access": 1, "valueKind": 3, "wordOrder": 1, "bitSource": 0, "bitOffset": 0,
      "bitWidth": 0, "verification": 0, "vendorSequenceId": 0, "scale": 0.5, "offset": -1,
      "maximum": 100.0, "tolerance": 0.25, "pollIntervalMs": 1000})");
}

// Sets only what differs from a fresh JsonEntry. The zeros in entry_object(), such as
// `writeFunction` and `bitWidth`, must therefore equal the struct's defaults, and `minimum` must
// start empty, or the comparisons with config_record() fail.
JsonEntry entry_record() {
  JsonEntry e;
  e.id = 5;
  e.enabled = true;
  e.address = 16;
  e.span = 2;
  e.read_function = 3;
  e.access = 1;
  e.value_kind = 3;
  e.word_order = 1;
  e.scale = 0.5F;
  e.offset = -1.0F;
  e.maximum = 100.0F;
  e.tolerance = 0.25F;
  e.poll_interval_ms = 1000;
  return e;
}

// Uses edge values on purpose: 4294967295 fills 32 bits, 65535 fills 16, and 2147483648 is bit 31
// of the high mask word. Device id 258 does not fit in a byte, so reading it too narrowly would
// show.
json config_object() {
  json config = json::parse(R"({"generation": 4294967295, "profiles": [{"id": 3, "presetId": 65535,
      "revision": 2, "wake": {"settleMs": 500, "attempts": 3}, "entries": []}],
      "devices": [{"id": 258, "slaveAddress": 17, "profileId": 3, "enabled": false,
                   "activeReadMask": {"low": 5, "high": 2147483648}}],
      "points": [{"id": 9, "deviceId": 258, "entryId": 5}]})");
  // Gives the profile its entry at index 0, which the pointer paths and the change lambdas below
  // rely on.
  config["profiles"][0]["entries"].push_back(entry_object());
  return config;
}

JsonConfig config_record() {
  JsonConfig c;
  c.generation = 4294967295U;
  // These records are filled by position, so reordering the members of a struct changes what these
  // numbers mean.
  c.profiles.push_back(JsonProfile{3, 65535, 2, JsonWake{500, 3}, {entry_record()}});
  c.devices.push_back(JsonDevice{258, 17, 3, false, JsonMask{5, 2147483648U}});
  c.points.push_back(JsonPoint{9, 258, 5});
  return c;
}

// The same document with every record written as an array of its values in key order.
json config_array() {
  // A position cannot be left out of an array, so the absent `minimum` becomes the null between -1
  // and 100.0. The entry has 20 values here against 19 keys in entry_object().
  const json entry = json::parse(R"([5, true, 16, 2, 3, 0, 1, 3, 1, 0, 0, 0, 0, 0, 0.5, -1, null, 100.0, 0.25,
      1000])");
  json config = json::parse(R"([4294967295, [[3, 65535, 2, [500, 3], []]],
      [[258, 17, 3, false, [5, 2147483648]]], [[9, 258, 5]]])");
  // Index 1 is the profiles list, 0 its first profile, and 4 that profile's entries, the fifth
  // value after id, preset, revision and wake.
  config[1][0][4].push_back(entry);
  return config;
}

// Both forms are compared with the same record, so a value read from the wrong array position
// shows up as a difference. The assertion comes before the dereference because a failed read holds
// no config.
TEST(ModbusModel, ReadsObjectAndArrayFormsAlike) {
  auto from_objects = read_modbus_config(config_object());
  ASSERT_TRUE(from_objects) << from_objects.error();
  EXPECT_EQ(*from_objects, config_record());

  auto from_arrays = read_modbus_config(config_array());
  ASSERT_TRUE(from_arrays) << from_arrays.error();
  EXPECT_EQ(*from_arrays, config_record());
}

TEST(ModbusModel, ReadsOptionalFieldsAndNumberForms) {
  struct Case {
    const char* label;
    const char* pointer;  // member to change; "-" suffix removes it
    json value;
    // Picks erasing over assigning; `value` is ignored when this is true. The flag is needed
    // because an absent key and a key holding null are separate cases.
    bool remove;
    std::function<bool(const JsonConfig&)> holds;
  };
  // Returns a copy of the entry, and at() throws on an empty list where operator[] would be
  // undefined.
  const auto first_entry = [](const JsonConfig& c) { return c.profiles.at(0).entries.at(0); };
  // An empty optional never equals 0.0F, so the zero case proves that the value is present. 0.1
  // has to become the nearest single, the same as 0.1F, and 1e300 is accepted and becomes
  // infinity.
  const std::vector<Case> cases = {
      {"wake absent", "/profiles/0/wake", nullptr, true,
       [](const JsonConfig& c) { return !c.profiles[0].wake.has_value(); }},
      {"wake null", "/profiles/0/wake", nullptr, false,
       [](const JsonConfig& c) { return !c.profiles[0].wake.has_value(); }},
      {"minimum absent", "/profiles/0/entries/0/minimum", nullptr, true,
       [&](const JsonConfig& c) { return !first_entry(c).minimum.has_value(); }},
      {"minimum null", "/profiles/0/entries/0/minimum", nullptr, false,
       [&](const JsonConfig& c) { return !first_entry(c).minimum.has_value(); }},
      {"minimum zero is present", "/profiles/0/entries/0/minimum", 0.0, false,
       [&](const JsonConfig& c) { return first_entry(c).minimum == 0.0F; }},
      {"maximum null", "/profiles/0/entries/0/maximum", nullptr, false,
       [&](const JsonConfig& c) { return !first_entry(c).maximum.has_value(); }},
      {"integer scale reads as a float", "/profiles/0/entries/0/scale", 1, false,
       [&](const JsonConfig& c) { return first_entry(c).scale == 1.0F; }},
      {"negative integer offset", "/profiles/0/entries/0/offset", -40, false,
       [&](const JsonConfig& c) { return first_entry(c).offset == -40.0F; }},
      {"scale rounds to a single", "/profiles/0/entries/0/scale", 0.1, false,
       [&](const JsonConfig& c) { return first_entry(c).scale == 0.1F; }},
      {"no range check on floats", "/profiles/0/entries/0/tolerance", 1e300, false,
       [&](const JsonConfig& c) { return std::isinf(first_entry(c).tolerance); }},
      {"largest 32-bit poll interval", "/profiles/0/entries/0/pollIntervalMs", 4294967295U, false,
       [&](const JsonConfig& c) { return first_entry(c).poll_interval_ms == 4294967295U; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each case, so one change cannot leak into the next.
    json config = config_object();
    const json::json_pointer pointer(c.pointer);
    if (c.remove) {
      // Erasing needs the container and the last key: "/profiles/0/wake" splits into "/profiles/0"
      // and "wake". Erasing `minimum`, which the sample lacks, does nothing.
      config[pointer.parent_pointer()].erase(pointer.back());
    } else {
      // Assigning through a pointer creates a missing key, which the `minimum` cases depend on.
      config[pointer] = c.value;
    }
    auto read = read_modbus_config(config);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(c.holds(*read));
  }
}

// Low word 5 is binary 101 and selects ids 0 and 2. High word 0x80000001 has bits 0 and 31 set,
// which are ids 32 and 63.
TEST(ModbusModel, MaskBitsSelectEntryIds) {
  const JsonMask low{5, 0};
  const JsonMask high{0, 0x80000001U};
  const struct {
    const JsonMask& mask;
    std::vector<unsigned> selected;
  } cases[] = {{low, {0, 2}}, {high, {32, 63}}};
  for (const auto& c : cases) {
    std::vector<unsigned> selected;
    // Runs past 63 so that ids 64 to 79, which have no bit in the mask, are shown to select
    // nothing.
    for (unsigned id = 0; id < 80; ++id) {
      if (c.mask.selects(id)) selected.push_back(id);
    }
    EXPECT_EQ(selected, c.selected);
  }
  // The high word fills the upper half: 0x80000001 shifted left by 32.
  EXPECT_EQ(high.bits(), 0x8000000100000000ULL);
}

// Compares whole messages, so the wording, the number format and the order of the listed keys are
// all fixed here. Changing any of them in the reader means changing this table.
TEST(ModbusModel, RefusesWithTheReadersSentence) {
  struct Case {
    const char* label;
    std::function<void(json&)> change;
    std::string message;
  };
  // Each change breaks one rule and leaves the rest of the document valid, apart from the last
  // case, which adds two bad points. Integer fields refuse 1.0 although it is whole, because the
  // JSON number type counts and not the value.
  const std::vector<Case> cases = {
      {"unknown key in a device, all required keys present", [](json& c) { c["devices"][0]["name"] = "pump"; },
       "unknown field `name`, expected one of `id`, `slaveAddress`, `profileId`, `enabled`, `activeReadMask`"},
      {"unknown key in a two-key record", [](json& c) { c["devices"][0]["activeReadMask"]["mid"] = 0; },
       "unknown field `mid`, expected `low` or `high`"},
      {"unknown key at the top", [](json& c) { c["version"] = 1; },
       "unknown field `version`, expected one of `generation`, `profiles`, `devices`, `points`"},
      {"missing key", [](json& c) { c["profiles"][0].erase("revision"); }, "missing field `revision`"},
      {"missing key in a wake", [](json& c) { c["profiles"][0]["wake"].erase("attempts"); },
       "missing field `attempts`"},
      {"missing key in an entry", [](json& c) { c["profiles"][0]["entries"][0].erase("tolerance"); },
       "missing field `tolerance`"},
      {"integer written as a float", [](json& c) { c["devices"][0]["slaveAddress"] = 1.0; },
       "invalid type: floating point `1.0`, expected u8"},
      {"fraction", [](json& c) { c["generation"] = 2.5; }, "invalid type: floating point `2.5`, expected u32"},
      {"u8 out of range", [](json& c) { c["profiles"][0]["id"] = 256; }, "invalid value: integer `256`, expected u8"},
      {"u16 out of range", [](json& c) { c["devices"][0]["id"] = 65536; },
       "invalid value: integer `65536`, expected u16"},
      {"u32 out of range", [](json& c) { c["generation"] = 4294967296ULL; },
       "invalid value: integer `4294967296`, expected u32"},
      {"negative", [](json& c) { c["points"][0]["entryId"] = -1; }, "invalid value: integer `-1`, expected u8"},
      {"boolean as a number", [](json& c) { c["devices"][0]["enabled"] = 1; },
       "invalid type: integer `1`, expected a boolean"},
      {"float field as text", [](json& c) { c["profiles"][0]["entries"][0]["scale"] = "1"; },
       "invalid type: string \"1\", expected f32"},
      {"required field null", [](json& c) { c["profiles"][0]["presetId"] = nullptr; },
       "invalid type: null, expected u16"},
      {"list that is not a list", [](json& c) { c["points"] = json::object(); },
       "invalid type: map, expected a sequence"},
      {"record that is neither object nor array", [](json& c) { c["points"][0] = 9; },
       "invalid type: integer `9`, expected struct JsonPoint"},
      {"array form with four of five values", [](json& c) { c["profiles"][0] = json::parse("[3, 1, 2, null]"); },
       "invalid length 4, expected struct JsonProfile with 5 elements"},
      {"array form with an extra value", [](json& c) { c["points"][0] = json::parse("[9, 258, 5, 0]"); },
       "invalid length 4, expected struct JsonPoint with 3 elements"},
      {"the first failing list element ends the reading",
       [](json& c) {
         // 70000 is above 65535, and this point follows a valid one, so the error arises partway
         // through the list.
         c["points"].push_back(json::parse(R"({"id": 70000, "deviceId": 1, "entryId": 0})"));
         // Lacks `entryId`. It would give a different message, so the expected text proves that
         // the earlier element is reported.
         c["points"].push_back(json::parse(R"({"id": 1, "deviceId": 1})"));
       },
       "invalid value: integer `70000`, expected u16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json config = config_object();
    c.change(config);
    auto read = read_modbus_config(config);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.message);
  }
}

// 98400 needs 17 bits, so that field cannot be read as 16 bits wide. It has bits 5, 6, 15 and 16
// set, the same numbers as the non-zero write codes accepted further down.
json capabilities_object() {
  return json::parse(R"({"maxDevices": 128, "maxProfiles": 64, "maxEntriesPerProfile": 32, "maxActiveReads": 1024,
      "maxPoints": 2000, "maxBodyBytes": 1024, "supportedReadFunctions": 30, "supportedWriteFunctions": 98400,
      "supportedValueKinds": 254, "supportedAccess": 14, "maxPages": 4, "maxPageBytes": 256, "maxWriteQueue": 8,
      "features": 31, "maxTotalEntries": 512, "maxRangedEntries": 100})");
}

TEST(ModbusModel, ReadsCapabilities) {
  // Filled by position, in the same order as the key list below.
  const JsonCapabilities expected{128, 64, 32, 1024, 2000, 1024, 30, 98400, 254, 14, 4, 256, 8, 31, 512, 100};
  auto from_object = read_modbus_capabilities(capabilities_object());
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(*from_object, expected);

  json array = json::array();
  // The order is spelled out because a json object iterates its keys alphabetically, while the
  // array form depends on field order.
  for (const char* key :
       {"maxDevices", "maxProfiles", "maxEntriesPerProfile", "maxActiveReads", "maxPoints", "maxBodyBytes",
        "supportedReadFunctions", "supportedWriteFunctions", "supportedValueKinds", "supportedAccess", "maxPages",
        "maxPageBytes", "maxWriteQueue", "features", "maxTotalEntries", "maxRangedEntries"}) {
    array.push_back(capabilities_object()[key]);
  }
  auto from_array = read_modbus_capabilities(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, expected);

  json unknown = capabilities_object();
  unknown["maxWrites"] = 1;
  auto refused = read_modbus_capabilities(unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "unknown field `maxWrites`, expected one of `maxDevices`, `maxProfiles`, `maxEntriesPerProfile`, "
            "`maxActiveReads`, `maxPoints`, `maxBodyBytes`, `supportedReadFunctions`, `supportedWriteFunctions`, "
            "`supportedValueKinds`, `supportedAccess`, `maxPages`, `maxPageBytes`, `maxWriteQueue`, `features`, "
            "`maxTotalEntries`, `maxRangedEntries`");

  json narrow = capabilities_object();
  // One field is put past its width: 300 does not fit in the 0 to 255 of a u8.
  narrow["maxProfiles"] = 300;
  auto too_wide = read_modbus_capabilities(narrow);
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error(), "invalid value: integer `300`, expected u8");
}

TEST(ModbusModel, CodeSetsAndRegisterSpaces) {
  // Runs a predicate over every byte value and collects what it accepts, so an extra code is
  // caught as well as a missing one. The counter is wider than a byte because a byte would wrap
  // from 255 to 0 and the loop would never end.
  const auto valid_codes = [](bool (*valid)(std::uint8_t)) {
    std::vector<unsigned> codes;
    for (unsigned code = 0; code < 256; ++code) {
      if (valid(static_cast<std::uint8_t>(code))) codes.push_back(code);
    }
    return codes;
  };
  EXPECT_EQ(valid_codes(valid_read_function), (std::vector<unsigned>{0, 1, 2, 3, 4}));
  EXPECT_EQ(valid_codes(valid_write_function), (std::vector<unsigned>{0, 5, 6, 15, 16}));
  EXPECT_EQ(valid_codes(valid_access), (std::vector<unsigned>{1, 2, 3}));
  EXPECT_EQ(valid_codes(valid_value_kind), (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(valid_codes(valid_word_order), (std::vector<unsigned>{0, 1, 2, 3}));
  EXPECT_EQ(valid_codes(valid_bit_source), (std::vector<unsigned>{0, 1, 2}));
  EXPECT_EQ(valid_codes(valid_verification), (std::vector<unsigned>{0, 1, 2, 3}));

  // Indexed by kind. Kinds 1, 2 and 7 take one register and 3, 4 and 5 take two. Kind 6 is valid
  // yet gives zero, as do 0 and 8, which are outside the valid set.
  const std::vector<unsigned> registers = {0, 1, 1, 2, 2, 2, 0, 1, 0};
  for (unsigned kind = 0; kind < registers.size(); ++kind) {
    EXPECT_EQ(value_kind_registers(static_cast<std::uint8_t>(kind)), registers[kind]) << "kind " << kind;
  }

  using S = RegisterSpace;
  // A non-zero read function decides the space: read 4 with write 6 gives InputRegisters. The
  // write function counts only when read is 0. An unknown read code such as 9 gives no space, even
  // beside a valid write code.
  const struct {
    std::uint8_t read;
    std::uint8_t write;
    std::optional<S> space;
  } spaces[] = {
      {1, 0, S::Coils},          {2, 0, S::DiscreteInputs},  {3, 0, S::HoldingRegisters}, {4, 0, S::InputRegisters},
      {0, 5, S::Coils},          {0, 15, S::Coils},          {0, 6, S::HoldingRegisters}, {0, 16, S::HoldingRegisters},
      {4, 6, S::InputRegisters}, {2, 15, S::DiscreteInputs}, {0, 0, std::nullopt},        {9, 6, std::nullopt},
  };
  for (const auto& c : spaces) {
    JsonEntry entry;
    entry.read_function = c.read;
    entry.write_function = c.write;
    // The int conversions make the codes print as numbers, since a stream shows a std::uint8_t as
    // a character.
    EXPECT_EQ(register_space(entry), c.space) << int(c.read) << "/" << int(c.write);
  }
}

}  // namespace
}  // namespace vellmor::protocol
