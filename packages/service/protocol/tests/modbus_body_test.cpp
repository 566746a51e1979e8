/*
 * Drives encode_modbus_config_body with JSON configurations and JSON capabilities, and checks
 * either the exact little-endian bytes it returns or the exact error text. Most refusal tests are
 * tables: a case receives a fresh copy of one small valid configuration and a full set of
 * capabilities, changes a few keys, and names the error expected, with an empty string meaning
 * that it must still encode. Because the starting point is valid, a case has to keep the untouched
 * parts consistent, or another rule would answer first. Several cases break two rules on purpose
 * to pin which error is reported first. The layout tests compare whole bodies or step through them
 * by record size.
 */
#include "vellmor/protocol/modbus_body.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/proto/hex.hpp"

namespace vellmor::protocol {
namespace {

using nlohmann::json;

// Writes everything, every access mode, every value kind, all verification modes, no paging.
json capabilities() {
  // The support masks use bit n for code n. Read functions 30 = 2+4+8+16 gives codes 1 to 4, write
  // functions 98400 = 32+64+32768+65536 gives 5, 6, 15 and 16, value kinds 254 gives 1 to 7, and
  // access 14 gives 1 to 3. In features, bit 0 goes with paging, bit 1 with writes, and bits 2, 3
  // and 4 with verification 1, 2 and 3, so 30 is everything but paging.
  return json::parse(R"({"maxDevices": 128, "maxProfiles": 128, "maxEntriesPerProfile": 64, "maxActiveReads": 1024,
      "maxPoints": 65535, "maxBodyBytes": 65535, "supportedReadFunctions": 30, "supportedWriteFunctions": 98400,
      "supportedValueKinds": 254, "supportedAccess": 14, "maxPages": 0, "maxPageBytes": 0, "maxWriteQueue": 8,
      "features": 30, "maxTotalEntries": 1024, "maxRangedEntries": 1024})");
}

// A read-only single holding register.
json register_entry(int id, int address) {
  // Valid as it stands: the poll interval is nonzero because an entry that is read must be polled,
  // and writeFunction 0 goes with access 1. There is no minimum or maximum key and the tolerance
  // is 0, so the entry does not count as ranged until a caller adds one of them.
  return json{{"id", id},          {"enabled", true},       {"address", address}, {"span", 1},
              {"readFunction", 3}, {"writeFunction", 0},    {"access", 1},        {"valueKind", 1},
              {"wordOrder", 0},    {"bitSource", 0},        {"bitOffset", 0},     {"bitWidth", 0},
              {"verification", 0}, {"vendorSequenceId", 0}, {"scale", 1},         {"offset", 0},
              {"tolerance", 0},    {"pollIntervalMs", 1000}};
}

// One profile (id 3) listing entry 5 (read-only, two holding registers at 0x10, ranged) before
// entry 1 (read-write register at 0x20, verified, minimum 0.0); device 258 at slave 17 selects
// entry 5; the two demanded points are listed 9 before 4.
json small_config() {
  // Both entries count as ranged, this one through its maximum and its tolerance, the other
  // through its minimum of 0.0. Tests that lower maxRangedEntries depend on that count of two.
  json read_only = register_entry(5, 0x10);
  read_only.update(json{{"span", 2},
                        {"valueKind", 3},
                        {"wordOrder", 1},
                        {"scale", 0.5},
                        {"offset", -1},
                        {"maximum", 100.0},
                        {"tolerance", 0.25}});
  // The device's mask does not select this entry, yet its point is demanded because the entry is
  // enabled and writable. Turning it read-only therefore means setting mask bit 1 as well, or
  // dropping its point.
  json read_write = register_entry(1, 0x20);
  read_write.update(
      json{{"writeFunction", 6}, {"access", 3}, {"verification", 1}, {"minimum", 0.0}, {"pollIntervalMs", 120000}});
  // The extra brace level around the single profile and the single device keeps them arrays.
  // nlohmann::json turns a brace list made up of string-keyed pairs into an object, so with one
  // level less the list itself would become the record. Mask 0x20 is bit 5, which selects entry id
  // 5.
  return json{
      {"generation", 0x01020304},
      {"profiles",
       {{{"id", 3},
         {"presetId", 0x1234},
         {"revision", 2},
         {"wake", {{"settleMs", 500}, {"attempts", 3}}},
         {"entries", {read_only, read_write}}}}},
      {"devices",
       {{{"id", 258},
         {"slaveAddress", 17},
         {"profileId", 3},
         {"enabled", true},
         {"activeReadMask", {{"low", 0x20}, {"high", 0}}}}}},
      {"points", {{{"id", 9}, {"deviceId", 258}, {"entryId", 5}}, {{"id", 4}, {"deviceId", 258}, {"entryId", 1}}}}};
}

// Laid out by hand from the record tables.
constexpr const char* kSmallBody =
    "4b4d4f44 04030201 01"
    // profile 3: preset 0x1234, revision 2, 2 entries, settle 500 ms, 3 attempts, reserved
    "03 3412 0200 02 f401 03 00"
    // entry 1: enabled + minimum, 0x20, span 1, fc 3/6, rw, kind 1, order 0, bits 0/0/0, verification 1,
    // vendor 0, scale 1.0, offset 0, minimum 0.0, maximum absent, tolerance 0, poll 120000
    "01 03 2000 0100 03 06 03 01 00 00 00 00 01 00 0000803f 00000000 00000000 00000000 00000000 c0d40100"
    // entry 5: enabled + maximum, 0x10, span 2, fc 3/0, ro, kind 3, order 1, scale 0.5, offset -1.0,
    // minimum absent, maximum 100.0, tolerance 0.25, poll 1000
    "05 05 1000 0200 03 00 01 03 01 00 00 00 00 00 0000003f 000080bf 00000000 0000c842 0000803e e8030000"
    // one device: 258, slave 17, profile 3, enabled, mask 0x20 / 0
    "01 0201 11 03 01 20000000 00000000"
    // two points ascending: 4 -> (258, 1), 9 -> (258, 5)
    "0200 0400 0201 01 0900 0201 05";

// Comparing hex strings instead of vectors lets a failed expectation print both bodies in the same
// form as the expected text.
std::string hex(const std::vector<std::uint8_t>& bytes) { return proto::hex_encode(bytes); }

// Checks the whole body byte for byte. Entries and points are listed in descending id in the input
// and must come out ascending, so the expected text has entry 1 before entry 5 and point 4 before
// point 9.
TEST(ModbusBody, EncodesTheLayoutSortedById) {
  auto body = encode_modbus_config_body(small_config(), capabilities());
  ASSERT_TRUE(body) << body.error();
  // The expected text is spaced by field for reading, so it is reduced to its hex digits before
  // the comparison.
  EXPECT_EQ(hex(*body), proto::filter_hex_digits(kSmallBody));
  // The fixed 12 bytes are 4 of magic, 4 of generation, 1 profile count, 1 device count and 2 of
  // point count. A profile header adds 10, an entry 40, a device 13 and a point 5, so this body
  // has 12 + 10 + 80 + 13 + 10 = 125 bytes.
  EXPECT_EQ(body->size(), 12U + 10 + 2 * 40 + 13 + 2 * 5);
}

// With no records the magic, the generation and the three counts remain: 4 + 4 + 1 + 1 + 2.
// Generation 0 is accepted here because the configuration is empty.
TEST(ModbusBody, EmptyConfigurationIsTwelveBytes) {
  auto body = encode_modbus_config_body(json::parse(R"({"generation": 0, "profiles": [], "devices": [],
      "points": []})"),
                                        capabilities());
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(hex(*body),
            "4b4d4f44"
            "00000000"
            "00"
            "00"
            "0000");
}

// Two profiles listed 7 then 2 (one entry each), devices listed 40 then 6, each demanding one
// point; the body holds them in ascending id whatever the order given.
TEST(ModbusBody, OrdersProfilesDevicesAndPointsAscending) {
  // The lists start as explicit empty arrays and are filled in the loop below, one profile, one
  // device and one point per pass.
  json config =
      json{{"generation", 1}, {"profiles", json::array()}, {"devices", json::array()}, {"points", json::array()}};
  const int profile_ids[] = {7, 2};
  const int device_ids[] = {40, 6};
  // Pass 0 links profile 7, device 40, entry 0 and point 100; pass 1 links profile 2, device 6,
  // entry 1 and point 99. The four ids of a pass differ, so a record sorted without its own
  // fields, or a count mixed up with an id, shows in the bytes.
  for (int i = 0; i < 2; ++i) {
    config["profiles"].push_back(json{{"id", profile_ids[i]},
                                      {"presetId", 0},
                                      {"revision", 1},
                                      {"wake", nullptr},
                                      {"entries", {register_entry(i, 0)}}});
    // The mask 1 << i selects exactly entry i, which is what makes the read-only entry demand the
    // point added next.
    config["devices"].push_back(json{{"id", device_ids[i]},
                                     {"slaveAddress", 10 + i},
                                     {"profileId", profile_ids[i]},
                                     {"enabled", true},
                                     {"activeReadMask", {{"low", 1 << i}, {"high", 0}}}});
    config["points"].push_back(json{{"id", 100 - i}, {"deviceId", device_ids[i]}, {"entryId", i}});
  }
  auto body = encode_modbus_config_body(config, capabilities());
  ASSERT_TRUE(body) << body.error();
  ASSERT_EQ(body->size(), 12U + 2 * 10 + 2 * 40 + 2 * 13 + 2 * 5);

  // Offsets follow from the record sizes. Byte 8 is the profile count after magic and generation,
  // and the first profile starts at 9. A profile with one entry takes 10 + 40 = 50 bytes, so the
  // second starts at 59 and its entry at 69.
  const std::uint8_t* b = body->data();
  EXPECT_EQ(b[8], 2);       // profile count
  EXPECT_EQ(b[9], 2);       // first profile id
  EXPECT_EQ(b[9 + 10], 1);  // its entry
  EXPECT_EQ(b[9 + 50], 7);  // second profile id
  EXPECT_EQ(b[9 + 60], 0);  // its entry
  // Two profiles of 50 bytes end here, at offset 109, where the device count stands.
  const std::size_t devices = 9 + 100;
  EXPECT_EQ(b[devices], 2);
  EXPECT_EQ(proto::get_u16_le(b + devices + 1), 6);
  EXPECT_EQ(b[devices + 1 + 3], 2);  // device 6 uses profile 2
  // The second device starts after the count byte and one 13-byte record, hence 1 + 13 = 14.
  EXPECT_EQ(proto::get_u16_le(b + devices + 14), 40);
  // One count byte and two 13-byte devices make 27, so the point count is at offset 136.
  const std::size_t points = devices + 27;
  EXPECT_EQ(proto::get_u16_le(b + points), 2);
  // The rest of the body is two 5-byte points. 0x63 is point 99 for device 6, entry 1; 0x64 is
  // point 100 for device 40, entry 0.
  EXPECT_EQ(hex(std::vector<std::uint8_t>(b + points + 2, b + body->size())),
            "6300"
            "0600"
            "01"
            "6400"
            "2800"
            "00");
}

// One row of a refusal table. The change gets both documents by reference, so a row can break a
// configuration rule, a capability rule, or an interplay of the two.
struct Case {
  const char* label;
  std::function<void(json& config, json& caps)> change;
  std::string outcome;  // empty: encodes
};

// Builds the message for errors that carry a name alone. Codes outside their sets use a longer
// message with field and value, which that test builds itself.
std::string rejected(const char* name) { return std::string("canonical Modbus config rejected: ") + name; }

// Builds both documents anew for each row, so no change leaks into the next one. Rows that are
// expected to encode are checked for success and not for their bytes.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Adds the row's label to a failure message; without it, failures in different rows would
    // point to the same line.
    SCOPED_TRACE(c.label);
    json config = small_config();
    json caps = capabilities();
    c.change(config, caps);
    auto body = encode_modbus_config_body(config, caps);
    if (c.outcome.empty()) {
      EXPECT_TRUE(body) << body.error();
    } else {
      // The assertion returns from run() when a body was encoded against expectation, so error()
      // is not read on a success. The rows after it are then not run, unlike after a failed
      // EXPECT.
      ASSERT_FALSE(body) << "encoded " << body->size() << " bytes";
      EXPECT_EQ(body.error(), c.outcome);
    }
  }
}

// The index is the position in the list, not the entry id: 0 is the read-only entry with id 5 and
// 1 is the read-write entry with id 1. The returned reference lets cases edit the document in
// place.
json& entry(json& config, int index) { return config["profiles"][0]["entries"][index]; }
json& device(json& config) { return config["devices"][0]; }

// Failures to read either document carry a different prefix from broken rules and name the
// document at fault.
TEST(ModbusBody, ReadingFailuresNameTheDocument) {
  run({
      {"config", [](json& c, json&) { c.erase("generation"); },
       "invalid canonical Modbus config: missing field `generation`"},
      {"config is read before the capabilities",
       [](json& c, json& k) {
         // Both documents are unreadable here, 300 being above the 255 an 8-bit field can hold.
         // The error has to be the configuration's, which pins that it is read first.
         c["points"][0]["entryId"] = 300;
         k.erase("features");
       },
       "invalid canonical Modbus config: invalid value: integer `300`, expected u8"},
      {"capabilities", [](json&, json& k) { k.erase("features"); },
       "invalid canonical Modbus capabilities: missing field `features`"},
  });
}

// Each of these codes is readable as a number but lies outside the field's set. That is reported
// with the field name and the value, before other rules are looked at.
TEST(ModbusBody, RefusesCodesOutsideTheirSets) {
  // Builds the full expected text, for example "canonical Modbus field 'access' has invalid value
  // 4 (InvalidEnum)".
  const auto invalid = [](const char* field, int value) {
    return "canonical Modbus field '" + std::string(field) + "' has invalid value " + std::to_string(value) +
           " (InvalidEnum)";
  };
  run({
      {"read function", [](json& c, json&) { entry(c, 0)["readFunction"] = 5; }, invalid("readFunction", 5)},
      {"write function", [](json& c, json&) { entry(c, 1)["writeFunction"] = 3; }, invalid("writeFunction", 3)},
      {"access 0", [](json& c, json&) { entry(c, 0)["access"] = 0; }, invalid("access", 0)},
      {"access 4", [](json& c, json&) { entry(c, 0)["access"] = 4; }, invalid("access", 4)},
      {"value kind 0", [](json& c, json&) { entry(c, 0)["valueKind"] = 0; }, invalid("valueKind", 0)},
      {"value kind 8", [](json& c, json&) { entry(c, 0)["valueKind"] = 8; }, invalid("valueKind", 8)},
      {"word order", [](json& c, json&) { entry(c, 0)["wordOrder"] = 4; }, invalid("wordOrder", 4)},
      {"bit source", [](json& c, json&) { entry(c, 0)["bitSource"] = 3; }, invalid("bitSource", 3)},
      {"verification", [](json& c, json&) { entry(c, 0)["verification"] = 255; }, invalid("verification", 255)},
      {"fields in their order",
       [](json& c, json&) {
         // Verification is changed first but access must be reported, so the order comes from the
         // field check and not from the document.
         entry(c, 0)["verification"] = 9;
         entry(c, 0)["access"] = 9;
       },
       invalid("access", 9)},
      {"entries in list order",
       [](json& c, json&) {
         // Position 1 holds id 1 and position 0 holds id 5. The error must come from position 0,
         // which shows that codes are checked in the order given, before entries are taken by id.
         entry(c, 1)["readFunction"] = 7;
         entry(c, 0)["wordOrder"] = 7;
       },
       invalid("wordOrder", 7)},
      {"before the capabilities and every other rule",
       [](json& c, json& k) {
         // A profile limit of 0 and a generation of 0 with profiles present would each be refused
         // by their own rule. The bad code has to win over both.
         k["maxProfiles"] = 0;
         c["generation"] = 0;
         entry(c, 1)["bitSource"] = 4;
       },
       invalid("bitSource", 4)},
  });
}

// Capabilities must make sense by themselves, whatever the configuration asks for. Limits are
// tried at zero and one past their largest value, and the masks with a bit outside the known
// codes; 30 | 32, for instance, claims read function 5.
TEST(ModbusBody, RefusesInconsistentCapabilities) {
  const std::string invalid = rejected("CapabilityInvalid");
  // The key and value are captured by copy because the returned lambda runs later, inside run().
  const auto set = [](const char* key, std::uint64_t value) {
    return [key, value](json&, json& k) { k[key] = value; };
  };
  // Without any write function (and no write entries to need one).
  const auto read_only_config = [](json& c, json& k) {
    // A set without write functions must also have no write queue and neither the writes bit nor a
    // verification bit in its features. Entry 1 has to give up its write function too, or the
    // configuration would need what the device lacks.
    k["supportedWriteFunctions"] = 0;
    k["maxWriteQueue"] = 0;
    k["features"] = 0;
    entry(c, 1).update(json{{"writeFunction", 0}, {"access", 1}, {"verification", 0}});
    // 0x22 is bits 1 and 5. Once entry 1 is read-only, its listed point is demanded only if the
    // mask selects the entry.
    device(c)["activeReadMask"]["low"] = 0x22;
  };
  run({
      {"maxProfiles 0", set("maxProfiles", 0), invalid},
      {"maxProfiles 129", set("maxProfiles", 129), invalid},
      {"maxEntriesPerProfile 0", set("maxEntriesPerProfile", 0), invalid},
      {"maxEntriesPerProfile 65", set("maxEntriesPerProfile", 65), invalid},
      {"maxActiveReads 0", set("maxActiveReads", 0), invalid},
      {"maxActiveReads 1025", set("maxActiveReads", 1025), invalid},
      {"maxTotalEntries 0",
       [](json&, json& k) {
         // Both limits go to 0 so that the ranged limit does not exceed the total, which would be
         // a second reason for the same error.
         k["maxTotalEntries"] = 0;
         k["maxRangedEntries"] = 0;
       },
       invalid},
      {"maxTotalEntries 1025", set("maxTotalEntries", 1025), invalid},
      {"maxRangedEntries above maxTotalEntries",
       [](json&, json& k) {
         k["maxTotalEntries"] = 100;
         k["maxRangedEntries"] = 101;
       },
       invalid},
      {"maxBodyBytes 0", set("maxBodyBytes", 0), invalid},
      {"maxDevices 0", set("maxDevices", 0), invalid},
      {"maxDevices 129", set("maxDevices", 129), invalid},
      {"maxPoints 0", set("maxPoints", 0), invalid},
      {"read function bit 0", set("supportedReadFunctions", 31), invalid},
      {"read function bit 5", set("supportedReadFunctions", 30 | 32), invalid},
      {"write function bit 7", set("supportedWriteFunctions", 98400 | 128), invalid},
      {"no value kind", set("supportedValueKinds", 0), invalid},
      {"value kind bit 0", set("supportedValueKinds", 255), invalid},
      {"value kind bit 8", set("supportedValueKinds", 254 | 256), invalid},
      {"no access mode", set("supportedAccess", 0), invalid},
      {"access bit 0", set("supportedAccess", 15), invalid},
      {"access bit 4", set("supportedAccess", 14 | 16), invalid},
      {"feature bit 5", set("features", 30 | 32), invalid},
      {"pages without page bytes",
       [](json&, json& k) {
         // 31 sets feature bit 0, so the page count and the feature agree and the page size left
         // at 0 is the one thing wrong.
         k["maxPages"] = 2;
         k["features"] = 31;
       },
       invalid},
      {"page bytes without pages", set("maxPageBytes", 256), invalid},
      {"paging without its feature bit",
       [](json&, json& k) {
         // Page count and page size agree here, but features stays at 30 with bit 0 clear.
         k["maxPages"] = 2;
         k["maxPageBytes"] = 256;
       },
       invalid},
      {"paging feature bit without pages", set("features", 31), invalid},
      {"paging consistent",
       [](json&, json& k) {
         // Page count, page size and feature bit 0 go together: paging is accepted with all three
         // present, and without paging all three are zero.
         k["maxPages"] = 2;
         k["maxPageBytes"] = 256;
         k["features"] = 31;
       },
       ""},
      {"writes without a write queue", set("maxWriteQueue", 0), invalid},
      {"writes without the writes feature bit", set("features", 28), invalid},
      {"no writes", read_only_config, ""},
      {"no writes but a write queue",
       [&](json& c, json& k) {
         // Starts from the accepted set without writes and adds back one trace of writing, so that
         // trace is the sole cause of the refusal. The next two cases work the same way with
         // feature bits.
         read_only_config(c, k);
         k["maxWriteQueue"] = 1;
       },
       invalid},
      {"no writes but the writes bit",
       [&](json& c, json& k) {
         read_only_config(c, k);
         // 2 is bit 1, the writes bit, with no write function behind it.
         k["features"] = 2;
       },
       invalid},
      {"no writes but a verification bit",
       [&](json& c, json& k) {
         read_only_config(c, k);
         // 4 is bit 2, the feature that verification 1 needs; verifying a write makes no sense
         // without writes.
         k["features"] = 4;
       },
       invalid},
      {"limits at their largest",
       [](json&, json& k) {
         k["maxPoints"] = 65535;
         k["maxActiveReads"] = 1024;
       },
       ""},
  });
}

TEST(ModbusBody, RefusesCountsGenerationAndSizeOverTheLimits) {
  // Disabled and with an empty mask, so it demands no points and adds nothing but to the device
  // count.
  json second_device = json{{"id", 300},
                            {"slaveAddress", 18},
                            {"profileId", 3},
                            {"enabled", false},
                            {"activeReadMask", {{"low", 0}, {"high", 0}}}};
  // The small configuration has one profile, one device, two points, two entries that are both
  // ranged, and a body of 125 bytes. The limits below are set just under these numbers to refuse
  // it, or equal to them to accept it.
  run({
      {"too many profiles",
       [](json& c, json& k) {
         // The copy gets its own id so that it is not a duplicate. No device uses profile 4
         // either, but the count is reported first.
         k["maxProfiles"] = 1;
         c["profiles"].push_back(c["profiles"][0]);
         c["profiles"][1]["id"] = 4;
       },
       rejected("TooManyProfiles")},
      {"too many devices",
       [&](json& c, json& k) {
         k["maxDevices"] = 1;
         c["devices"].push_back(second_device);
       },
       rejected("TooManyDevices")},
      {"too many points listed", [](json&, json& k) { k["maxPoints"] = 1; }, rejected("TooManyPoints")},
      {"generation 0 with profiles and devices", [](json& c, json&) { c["generation"] = 0; },
       rejected("GenerationInvalid")},
      {"body one byte over maxBodyBytes", [](json&, json& k) { k["maxBodyBytes"] = 124; }, rejected("BodyTooLarge")},
      {"body exactly maxBodyBytes", [](json&, json& k) { k["maxBodyBytes"] = 125; }, ""},
      {"entries over maxTotalEntries",
       [](json&, json& k) {
         // The ranged limit is lowered with the total, since a ranged limit above the total is
         // refused as CapabilityInvalid.
         k["maxTotalEntries"] = 1;
         k["maxRangedEntries"] = 1;
       },
       rejected("TooManyEntries")},
      {"ranged entries over maxRangedEntries", [](json&, json& k) { k["maxRangedEntries"] = 1; },
       rejected("TooManyRangedEntries")},
      {"a nonzero tolerance alone makes an entry ranged",
       [](json& c, json& k) {
         // With both bounds gone, entry 5 still has its tolerance of 0.25. That leaves one ranged
         // entry against a limit of 0.
         k["maxRangedEntries"] = 0;
         entry(c, 1).erase("minimum");
         entry(c, 0).erase("maximum");
       },
       rejected("TooManyRangedEntries")},
      {"no bounds and no tolerance",
       [](json& c, json& k) {
         // Removing the tolerance as well brings the ranged count to 0, which fits a limit of 0.
         k["maxRangedEntries"] = 0;
         entry(c, 1).erase("minimum");
         entry(c, 0).erase("maximum");
         entry(c, 0)["tolerance"] = 0;
       },
       ""},
      {"entries over maxEntriesPerProfile", [](json&, json& k) { k["maxEntriesPerProfile"] = 1; },
       rejected("TooManyEntries")},
      {"count limits come before the generation",
       [](json& c, json& k) {
         // Two listed points exceed a limit of 1 and the generation is wrong too; the count has to
         // be reported.
         k["maxPoints"] = 1;
         c["generation"] = 0;
       },
       rejected("TooManyPoints")},
  });
}

// A single point without profiles or devices already makes the configuration non-empty, so
// generation 0 is refused.
TEST(ModbusBody, GenerationZeroOnlyForAnEmptyConfiguration) {
  const json empty = json::parse(R"({"generation": 0, "profiles": [], "devices": [], "points": []})");
  json one_point = empty;
  one_point["points"].push_back(json{{"id", 1}, {"deviceId", 1}, {"entryId", 0}});
  auto zero = encode_modbus_config_body(one_point, capabilities());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), rejected("GenerationInvalid"));
  // A nonzero generation gets past that rule, and the same point now fails because device 1 does
  // not exist.
  one_point["generation"] = 5;
  auto stray = encode_modbus_config_body(one_point, capabilities());
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error(), rejected("InvalidArgument"));
}

// Breaks one entry or profile rule at a time. For the address rule, a span of 2 at 65534 ends on
// 65535, the last register, and passes, while the same span at 65535 would need register 65536.
TEST(ModbusBody, RefusesBadProfilesAndEntries) {
  const auto set = [](int index, json change) {
    // Merges the change into the entry at that list position: given keys are replaced and the
    // others keep their valid values. The captures are copies because the lambda outlives this
    // call.
    return [index, change](json& c, json&) { entry(c, index).update(change); };
  };
  // Entry 1 turned read-only and selected, so that the points stay demanded.
  const auto both_read_only = [](json& c, json&) {
    entry(c, 1).update(json{{"writeFunction", 0}, {"access", 1}, {"verification", 0}});
    device(c)["activeReadMask"]["low"] = 0x22;
  };
  // The bounds and factors are written as 32-bit floats, whose largest finite value is about
  // 3.4e38. 1e39 is a finite number in JSON but becomes infinite on that conversion, hence
  // NonFinite. Equal bounds of 100 pass; a minimum of 100.5 over a maximum of 100.0 does not.
  run({
      {"profile id 0", [](json& c, json&) { c["profiles"][0]["id"] = 0; }, rejected("ReservedId")},
      {"profile revision 0", [](json& c, json&) { c["profiles"][0]["revision"] = 0; }, rejected("ReservedId")},
      {"profile id repeated", [](json& c, json&) { c["profiles"].push_back(c["profiles"][0]); },
       rejected("DuplicateId")},
      {"entry id 64", set(0, {{"id", 64}}), rejected("ReservedId")},
      {"entry id repeated", set(1, {{"id", 5}}), rejected("DuplicateId")},
      {"span 0", set(0, {{"span", 0}}), rejected("AddressRange")},
      {"past the last register", set(0, {{"address", 65535}}), rejected("AddressRange")},
      {"up to the last register", set(0, {{"address", 65534}}), ""},
      {"write-only with a read function", set(0, {{"access", 2}}), rejected("AccessMismatch")},
      {"read-write without a write function", set(1, {{"writeFunction", 0}}), rejected("AccessMismatch")},
      {"read-only with a write function", set(0, {{"writeFunction", 16}}), rejected("AccessMismatch")},
      {"read function not supported", [](json&, json& k) { k["supportedReadFunctions"] = 2 | 4 | 16; },
       rejected("FunctionUnsupported")},
      {"write function not supported", [](json&, json& k) { k["supportedWriteFunctions"] = 98400 - 64; },
       rejected("FunctionUnsupported")},
      {"access mode not supported", [](json&, json& k) { k["supportedAccess"] = 2; }, rejected("AccessMismatch")},
      {"value kind not supported", [](json&, json& k) { k["supportedValueKinds"] = 2; },
       rejected("ValueKindUnsupported")},
      {"two-register kind on one register", set(0, {{"span", 1}}), rejected("SpanMismatch")},
      {"one-register kind on two registers", set(1, {{"span", 2}}), rejected("SpanMismatch")},
      {"two-register kind written by a single-register write", set(1, {{"valueKind", 4}, {"span", 2}}),
       rejected("SpanMismatch")},
      {"two-register kind written by a multiple-register write",
       set(1, {{"valueKind", 4}, {"span", 2}, {"writeFunction", 16}}), ""},
      {"register value with a bit width", set(0, {{"bitWidth", 1}}), rejected("BitRange")},
      {"register value with a bit source", set(0, {{"bitSource", 2}}), rejected("BitRange")},
      {"register value read as coils", set(0, {{"readFunction", 1}}), rejected("AccessMismatch")},
      {"register value written as a coil", set(1, {{"writeFunction", 5}}), rejected("AccessMismatch")},
      {"infinite scale", set(0, {{"scale", 1e39}}), rejected("NonFinite")},
      {"infinite offset", set(0, {{"offset", -1e39}}), rejected("NonFinite")},
      {"infinite tolerance", set(0, {{"tolerance", 1e39}}), rejected("NonFinite")},
      {"infinite maximum", set(0, {{"maximum", 1e39}}), rejected("NonFinite")},
      {"infinite minimum", set(1, {{"minimum", -1e39}}), rejected("NonFinite")},
      {"minimum above maximum", set(0, {{"minimum", 100.5}}), rejected("RangeInvalid")},
      {"minimum equal to maximum", set(0, {{"minimum", 100}}), ""},
      {"negative tolerance", set(0, {{"tolerance", -0.25}}), rejected("RangeInvalid")},
      {"read entry never polled", set(0, {{"pollIntervalMs", 0}}), rejected("PollInterval")},
      {"vendor sequence without verification 3", set(0, {{"vendorSequenceId", 1}}), rejected("VerificationInvalid")},
      {"verification 1 without its feature", [](json&, json& k) { k["features"] = 2 | 8 | 16; },
       rejected("VerificationInvalid")},
      {"verification 1 with a vendor sequence", set(1, {{"vendorSequenceId", 2}}), rejected("VerificationInvalid")},
      {"verification 2 on a read-only entry", set(0, {{"verification", 2}}), rejected("VerificationInvalid")},
      {"verification 2", set(1, {{"verification", 2}}), ""},
      {"verification 2 without its feature",
       [](json& c, json& k) {
         // 2 | 4 | 16 leaves out bit 3, the feature that verification 2 needs. The case just above
         // shows the same entry accepted with the full features.
         entry(c, 1)["verification"] = 2;
         k["features"] = 2 | 4 | 16;
       },
       rejected("VerificationInvalid")},
      {"vendor sequence", set(1, {{"verification", 3}, {"vendorSequenceId", 7}}), ""},
      {"vendor sequence 0", set(1, {{"verification", 3}}), rejected("VendorSequenceUnsupported")},
      {"vendor sequence on a read-only entry", set(0, {{"verification", 3}, {"vendorSequenceId", 7}}),
       rejected("VendorSequenceUnsupported")},
      {"vendor sequence without its feature",
       [](json& c, json& k) {
         // 2 | 4 | 8 leaves out bit 4. The entry is the one accepted earlier with sequence 7, so
         // the missing feature alone causes the refusal.
         entry(c, 1).update(json{{"verification", 3}, {"vendorSequenceId", 7}});
         k["features"] = 2 | 4 | 8;
       },
       rejected("VendorSequenceUnsupported")},
      {"entry rules in order: address before access", set(0, {{"span", 0}, {"access", 2}}), rejected("AddressRange")},
      {"entry rules in order: non-finite before the poll interval", set(0, {{"scale", 1e39}, {"pollIntervalMs", 0}}),
       rejected("NonFinite")},
      {"read-write entry on read-only registers", set(1, {{"address", 0x11}}), rejected("AddressOverlap")},
      {"two read-only entries on the same registers",
       [&](json& c, json& k) {
         // Entry 5 covers registers 0x10 and 0x11, so entry 1 at 0x11 shares one with it. Sharing
         // is refused once one of the two can write, but not when both just read.
         both_read_only(c, k);
         entry(c, 1).update(json{{"address", 0x11}});
       },
       ""},
      {"a disabled entry does not overlap",
       [&](json& c, json&) {
         // The same shared register as before, this time with the writable entry disabled.
         entry(c, 1).update(json{{"address", 0x11}, {"enabled", false}});
         // Position 1 is the point of entry 1. A disabled entry demands no point, so leaving it in
         // the list would be refused for that reason instead.
         c["points"].erase(1);
       },
       ""},
      {"input registers do not overlap holding registers", set(1, {{"address", 0x11}, {"readFunction", 4}}), ""},
      {"adjacent registers do not overlap", set(1, {{"address", 0x12}}), ""},
  });
}

// Entry 1 of the small config as a bit field of the given shape.
std::function<void(json&, json&)> bit_field(json shape) {
  return [shape](json& c, json&) {
    // Moves the entry to 0x40, clear of entry 5, and drops verification, so that the shape alone
    // decides the outcome.
    entry(c, 1).update(json{{"valueKind", 6}, {"verification", 0}, {"address", 0x40}});
    // Applied second so that the shape wins. The overlap cases rely on this to put the address
    // back near entry 5.
    entry(c, 1).update(shape);
  };
}

// Covers the two sources of bits: source 1 takes them from coils or discrete inputs, source 2 from
// inside registers. The source decides which read and write functions are allowed and how the span
// is checked.
TEST(ModbusBody, ChecksBitFields) {
  // With coils the span counts bits, so it must equal the width, and the bit offset must be 0.
  // Width cases therefore change both keys: 33 with a span of 33 fails on the width alone, and 32
  // with 32 passes.
  const json coils = {{"bitSource", 1}, {"bitWidth", 4}, {"span", 4}, {"readFunction", 1}, {"writeFunction", 15}};
  const auto coil_field = [&](json change) {
    json shape = coils;
    // An empty brace list passed as the argument arrives as null, and update() throws on a value
    // that is not an object. The check lets {} stand for the shape unchanged.
    if (!change.is_null()) shape.update(change);
    return bit_field(shape);
  };
  // Offset 12 plus width 4 ends at 16, exactly filling one register. Offset 13 would end at 17,
  // which is refused with a span of 1 and accepted with a span of 2, where 32 bits are available.
  const json bits = {{"bitSource", 2}, {"bitOffset", 12},   {"bitWidth", 4},
                     {"span", 1},      {"readFunction", 3}, {"writeFunction", 16}};
  // For the overlap case, address 0x11 with offset 0 starts at bit 16 x 17 = 272, which lies among
  // the bits 256 to 287 of entry 5.
  const auto register_bits = [&](json change) {
    json shape = bits;
    if (!change.is_null()) shape.update(change);
    return bit_field(shape);
  };
  run({
      {"coils", coil_field({}), ""},
      {"discrete inputs read-only",
       [&](json& c, json& k) {
         // Discrete inputs have no write function, so the entry becomes read-only along with the
         // change of read function.
         coil_field({{"readFunction", 2}, {"writeFunction", 0}, {"access", 1}})(c, k);
         // Selects the entry that is now read-only, so that its listed point is still demanded.
         device(c)["activeReadMask"]["low"] = 0x22;
       },
       ""},
      {"single coil", coil_field({{"bitWidth", 1}, {"span", 1}, {"writeFunction", 5}}), ""},
      {"single coil write of a wider field", coil_field({{"writeFunction", 5}}), rejected("SpanMismatch")},
      {"register write to coils", coil_field({{"writeFunction", 6}}), rejected("AccessMismatch")},
      {"coils read as registers", coil_field({{"readFunction", 3}}), rejected("AccessMismatch")},
      {"span differs from the width", coil_field({{"span", 5}}), rejected("SpanMismatch")},
      {"coils with a bit offset", coil_field({{"bitOffset", 1}}), rejected("SpanMismatch")},
      {"width 0", coil_field({{"bitWidth", 0}}), rejected("BitRange")},
      {"width 33", coil_field({{"bitWidth", 33}, {"span", 33}}), rejected("BitRange")},
      {"width 32", coil_field({{"bitWidth", 32}, {"span", 32}}), ""},
      {"whole registers", coil_field({{"bitSource", 0}}), rejected("BitRange")},
      {"bits of a register", register_bits({}), ""},
      {"bits past the register", register_bits({{"bitOffset", 13}}), rejected("BitRange")},
      {"bits across two registers", register_bits({{"bitOffset", 13}, {"span", 2}}), ""},
      {"register bits read as coils", register_bits({{"readFunction", 1}}), rejected("AccessMismatch")},
      {"register bits written as coils", register_bits({{"writeFunction", 15}}), rejected("AccessMismatch")},
      {"register bits written as a single coil", register_bits({{"writeFunction", 5}}), rejected("AccessMismatch")},
      {"register bits read as discrete inputs", register_bits({{"readFunction", 2}}), rejected("AccessMismatch")},
      // Bit ranges: 16 x 0x10 .. +32 for entry 5; these bits start inside it.
      {"register bits inside read-only registers", register_bits({{"address", 0x11}, {"bitOffset", 0}}),
       rejected("AddressOverlap")},
      {"coils do not overlap registers", coil_field({{"address", 0x10}}), ""},
  });
}

// Checks device ids, slave addresses, profile references and read masks. Mask bit n stands for
// entry id n, with the high half starting at 32: 0x21 also selects a missing entry 0, and high 1 a
// missing entry 32.
TEST(ModbusBody, RefusesBadDevices) {
  // Adds a second device on profile 3. The duplicate cases leave it disabled with an empty mask,
  // so it demands no points and the repeated id or address is what gets reported. Enabled with the
  // same empty mask, it still demands a point for writable entry 1.
  const auto add_device = [](int id, int slave, bool enabled, std::uint32_t low) {
    return [=](json& c, json&) {
      c["devices"].push_back(json{{"id", id},
                                  {"slaveAddress", slave},
                                  {"profileId", 3},
                                  {"enabled", enabled},
                                  {"activeReadMask", {{"low", low}, {"high", 0}}}});
    };
  };
  run({
      {"device id 0", [](json& c, json&) { device(c)["id"] = 0; }, rejected("ReservedId")},
      {"slave address 0", [](json& c, json&) { device(c)["slaveAddress"] = 0; }, rejected("AddressRange")},
      {"slave address 248", [](json& c, json&) { device(c)["slaveAddress"] = 248; }, rejected("AddressRange")},
      {"slave address 247", [](json& c, json&) { device(c)["slaveAddress"] = 247; }, ""},
      {"device id repeated", add_device(258, 18, false, 0), rejected("DuplicateId")},
      {"slave address repeated", add_device(259, 17, false, 0), rejected("AddressConflict")},
      {"a disabled device demands no points", add_device(259, 18, false, 0x20), ""},
      {"an enabled device demands its points", add_device(259, 18, true, 0), rejected("InvalidArgument")},
      {"unknown profile", [](json& c, json&) { device(c)["profileId"] = 4; }, rejected("MissingProfile")},
      {"mask bit without an entry", [](json& c, json&) { device(c)["activeReadMask"]["low"] = 0x21; },
       rejected("MaskOutsideProfile")},
      {"high mask bit without an entry", [](json& c, json&) { device(c)["activeReadMask"]["high"] = 1; },
       rejected("MaskOutsideProfile")},
      {"mask selects a disabled entry", [](json& c, json&) { entry(c, 0)["enabled"] = false; },
       rejected("MaskSelectsUnreadable")},
      {"mask selects a write-only entry",
       [](json& c, json&) {
         // Read function, access and poll interval change together because a write-only entry must
         // not have a read function. The mask then selects it through bit 1, which is what the
         // case is about.
         entry(c, 1).update(json{{"readFunction", 0}, {"access", 2}, {"pollIntervalMs", 0}});
         device(c)["activeReadMask"]["low"] = 0x22;
       },
       rejected("MaskSelectsUnreadable")},
      {"a disabled device's mask is still checked",
       [](json& c, json&) {
         // 0x80 is bit 7 and profile 3 has no entry 7. Disabling the device frees it from
         // demanding points but not from this rule.
         device(c)["enabled"] = false;
         device(c)["activeReadMask"]["low"] = 0x80;
       },
       rejected("MaskOutsideProfile")},
      {"active reads over the limit",
       [](json& c, json& k) {
         // Mask 0x22 selects two entries, one more than the limit. The next case keeps the single
         // selected entry and passes with the same limit.
         k["maxActiveReads"] = 1;
         device(c)["activeReadMask"]["low"] = 0x22;
       },
       rejected("TooManyActiveReads")},
      {"active reads at the limit", [](json&, json& k) { k["maxActiveReads"] = 1; }, ""},
      // Three points listed, fewer than maxPoints, but the two devices demand four.
      {"demanded points over the limit",
       [&](json& c, json& k) {
         k["maxPoints"] = 3;
         // Each enabled device demands entry 5 through its mask and entry 1 because it is
         // writable, so two devices demand 2 + 2 = 4 points against a limit of 3.
         add_device(259, 18, true, 0x20)(c, k);
       },
       rejected("TooManyPoints")},
      {"profile no device uses",
       [](json& c, json&) {
         // The copy is a valid profile with its own id, so the lack of a device pointing to it is
         // the reason for the refusal.
         c["profiles"].push_back(c["profiles"][0]);
         c["profiles"][1]["id"] = 8;
       },
       rejected("UnreferencedProfile")},
  });
}

// The listed points must match the demanded set in both directions: one too few is refused, and so
// is one for an entry that is neither writable nor selected. Point ids run from 1 to 61439.
TEST(ModbusBody, RefusesPointsThatAreNotExactlyTheDemandedOnes) {
  // Positions again, not ids: 0 is point 9 for entry 5, and 1 is point 4 for entry 1. Giving
  // position 1 entry 5 therefore repeats the device and entry pair of position 0.
  const auto point = [](int index, json change) {
    return [index, change](json& c, json&) { c["points"][index].update(change); };
  };
  run({
      {"point id 0", point(0, {{"id", 0}}), rejected("ReservedId")},
      {"point id 61440", point(0, {{"id", 61440}}), rejected("ReservedId")},
      {"point id 61439", point(0, {{"id", 61439}}), ""},
      {"entry id 64", point(0, {{"entryId", 64}}), rejected("ReservedId")},
      {"point id repeated", point(1, {{"id", 9}}), rejected("DuplicateId")},
      {"device and entry repeated", point(1, {{"entryId", 5}}), rejected("DuplicateId")},
      {"unknown device", point(0, {{"deviceId", 999}}), rejected("InvalidArgument")},
      {"entry outside the profile", point(0, {{"entryId", 7}}), rejected("MaskOutsideProfile")},
      {"read-only entry the device does not select",
       [](json& c, json&) {
         // Entry 2 is valid and clear of the other registers, but mask 0x20 does not have bit 2.
         // It may exist unselected; giving it a point is what is refused.
         c["profiles"][0]["entries"].push_back(register_entry(2, 0x30));
         c["points"].push_back(json{{"id", 12}, {"deviceId", 258}, {"entryId", 2}});
       },
       rejected("InvalidArgument")},
      {"a demanded point missing", [](json& c, json&) { c["points"].erase(0); }, rejected("InvalidArgument")},
      {"points of a disabled device", [](json& c, json&) { device(c)["enabled"] = false; },
       rejected("InvalidArgument")},
      {"a disabled device without points",
       [](json& c, json&) {
         // Disabling the device empties the demanded set, so the list has to be empty as well. The
         // case before this one keeps the points and is refused.
         device(c)["enabled"] = false;
         c["points"] = json::array();
       },
       ""},
      {"a disabled entry demands no point",
       [](json& c, json&) {
         // The point goes together with the entry, as the disabled entry 1 no longer demands it.
         entry(c, 1)["enabled"] = false;
         c["points"].erase(1);
       },
       ""},
  });
}

// A settle time of 0 means no wake, and the number of attempts is then not checked; null is
// accepted as well. With a settle time, 3 and 8 attempts pass while 0, 1 and 9 are refused, and
// the time may be at most 30000 ms.
TEST(ModbusBody, ChecksTheWakeLast) {
  const auto wake = [](json value) { return [value](json& c, json&) { c["profiles"][0]["wake"] = value; }; };
  run({
      {"settle time without attempts", wake({{"settleMs", 500}, {"attempts", 0}}), rejected("InvalidArgument")},
      {"attempts without settle time", wake({{"settleMs", 0}, {"attempts", 3}}), ""},
      {"no wake at all", wake({{"settleMs", 0}, {"attempts", 0}}), ""},
      {"null wake", wake(nullptr), ""},
      {"one attempt", wake({{"settleMs", 100}, {"attempts", 1}}), rejected("InvalidArgument")},
      {"nine attempts", wake({{"settleMs", 100}, {"attempts", 9}}), rejected("InvalidArgument")},
      {"eight attempts, longest settle time", wake({{"settleMs", 30000}, {"attempts", 8}}), ""},
      {"settle time over 30 s", wake({{"settleMs", 30001}, {"attempts", 2}}), rejected("InvalidArgument")},
      {"after every other rule",
       [](json& c, json&) {
         // Both profiles end up with a bad wake, since the copy is made after the change. The
         // unreferenced profile 8 must still be reported, so wake values are looked at after the
         // profile references.
         c["profiles"][0]["wake"] = json{{"settleMs", 500}, {"attempts", 0}};
         c["profiles"].push_back(c["profiles"][0]);
         c["profiles"][1]["id"] = 8;
       },
       rejected("UnreferencedProfile")},
  });
}

// Absent bounds and bounds of zero share the same four bytes, so the flags are what tells them
// apart.
TEST(ModbusBody, WritesAbsentBoundsAsZeroWithTheirFlagsClear) {
  json config = small_config();
  // The minimum of this entry is 0.0. Negative zero compares equal to it, so the range rule holds,
  // while its sign bit lets the test see that the value is written unchanged.
  entry(config, 1)["maximum"] = -0.0;
  entry(config, 0).erase("maximum");
  // Null counts as absent, just like the missing maximum removed above.
  entry(config, 0)["minimum"] = nullptr;
  auto body = encode_modbus_config_body(config, capabilities());
  ASSERT_TRUE(body) << body.error();
  // Entry 1 is written first (offset 19), entry 5 second (offset 59).
  const std::uint8_t* first = body->data() + 19;
  // Offset 19 is the 9-byte start plus the 10-byte profile header, and 59 is one 40-byte entry
  // further. Within an entry the minimum is at 24 and the maximum at 28, after 16 bytes of small
  // fields, scale and offset.
  const std::uint8_t* second = body->data() + 59;
  EXPECT_EQ(first[1], 0b111);  // enabled, minimum 0.0, maximum -0.0
  EXPECT_EQ(proto::get_u32_le(first + 24), 0U);
  // Only the sign bit is set in a 32-bit float of -0.0.
  EXPECT_EQ(proto::get_u32_le(first + 28), 0x80000000U);
  // The enabled bit alone. The minimum reads as zero here just as in the first entry, where bit 1
  // marks it as present.
  EXPECT_EQ(second[1], 0b001);
  EXPECT_EQ(proto::get_u32_le(second + 24), 0U);
  EXPECT_EQ(proto::get_u32_le(second + 28), 0U);
}

// Samples the table of names, with a number that has no name giving "Unknown". The last check
// fixes a numeric value, so inserting a code before it would fail the test.
TEST(ModbusBody, ErrorNamesFollowTheCodeTable) {
  EXPECT_EQ(modbus_config_error_name(ModbusConfigError::Ok), "Ok");
  EXPECT_EQ(modbus_config_error_name(ModbusConfigError::NonCanonicalOrder), "NonCanonicalOrder");
  EXPECT_EQ(modbus_config_error_name(ModbusConfigError::InvalidEnum), "InvalidEnum");
  EXPECT_EQ(modbus_config_error_name(ModbusConfigError::RuntimeInactive), "RuntimeInactive");
  EXPECT_EQ(modbus_config_error_name(static_cast<ModbusConfigError>(39)), "Unknown");
  EXPECT_EQ(static_cast<int>(ModbusConfigError::TooManyRangedEntries), 37);
}

// 128 profiles of 8 read-only entries, 128 devices each reading its own profile whole, 1024
// points; every list given in descending id.
json largest_config() {
  json config =
      json{{"generation", 77}, {"profiles", json::array()}, {"devices", json::array()}, {"points", json::array()}};
  // Counts down while the loops also run downwards, so the last point added has id 1 and belongs
  // to device 100, entry 0. Sorting by id must therefore reverse the whole list.
  int point_id = 1024;
  for (int p = 128; p >= 1; --p) {
    json entries = json::array();
    // Entry ids are 0, 8, up to 56, spread over both halves of the mask, at registers 0 to 7.
    for (int e = 7; e >= 0; --e) entries.push_back(register_entry(e * 8, e));
    // The wake key is left out altogether, which is accepted like a null wake.
    config["profiles"].push_back(json{{"id", p}, {"presetId", p}, {"revision", 1}, {"entries", entries}});
    // Each half of the mask has bits 0, 8, 16 and 24 set, matching the eight entry ids. Slave
    // addresses 1 to 128 stay distinct and within the limit of 247.
    config["devices"].push_back(json{{"id", p * 100},
                                     {"slaveAddress", p},
                                     {"profileId", p},
                                     {"enabled", true},
                                     {"activeReadMask", {{"low", 0x01010101}, {"high", 0x01010101}}}});
    for (int e = 7; e >= 0; --e) {
      config["points"].push_back(json{{"id", point_id--}, {"deviceId", p * 100}, {"entryId", e * 8}});
    }
  }
  return config;
}

// Reaches the limits of 128 profiles, 128 devices, 1024 entries and 1024 active reads at once. The
// body takes 12 + 1280 + 40960 + 1664 + 5120 = 49036 bytes, which is still under maxBodyBytes.
TEST(ModbusBody, EncodesTheLargestConfigurationInOrder) {
  auto body = encode_modbus_config_body(largest_config(), capabilities());
  ASSERT_TRUE(body) << body.error();
  ASSERT_EQ(body->size(), 12U + 128 * 10 + 1024 * 40 + 128 * 13 + 1024 * 5);
  const std::uint8_t* b = body->data();
  // Walks the body with one running offset, starting after magic, generation and profile count. A
  // record of the wrong size would shift everything behind it and fail at the next id.
  std::size_t at = 9;
  for (unsigned p = 1; p <= 128; ++p) {
    ASSERT_EQ(b[at], p);
    // The entry count follows the id, the preset and the revision: 1 + 2 + 2 = 5.
    ASSERT_EQ(b[at + 5], 8);
    at += 10;
    for (unsigned e = 0; e < 8; ++e, at += 40) ASSERT_EQ(b[at], e * 8) << "profile " << p;
  }
  ASSERT_EQ(b[at++], 128);
  for (unsigned d = 1; d <= 128; ++d, at += 13) ASSERT_EQ(proto::get_u16_le(b + at), d * 100);
  ASSERT_EQ(proto::get_u16_le(b + at), 1024);
  at += 2;
  for (unsigned n = 1; n <= 1024; ++n, at += 5) ASSERT_EQ(proto::get_u16_le(b + at), n);
  // The walk must end exactly at the end of the body, so nothing is left over after the last
  // point.
  EXPECT_EQ(at, body->size());

  // One entry too many over all profiles.
  json caps = capabilities();
  caps["maxTotalEntries"] = 1023;
  // Must not exceed the lowered total of 1023. Zero is enough because these entries have no bounds
  // and no tolerance.
  caps["maxRangedEntries"] = 0;
  auto over = encode_modbus_config_body(largest_config(), caps);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), rejected("TooManyEntries"));
}

}  // namespace
}  // namespace vellmor::protocol
