/*
 * Checks the bytes that encode_output_target_set builds from a JSON payload and the exact text it
 * returns when it refuses one. The accepting tests parse their JSON through targets() and compare
 * either the whole record, put together by record(), or one channel slot cut out of it. The
 * refusing test walks a table of bad lists and compares error strings. A full record is 36 bytes:
 * the 6 of kHeader, four slots of 7 bytes in channel order and two CRC bytes, so the slot of
 * channel n starts at offset 6 + 7n.
 */
#include "vellmor/protocol/output_bind.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellmor::protocol {
namespace output_bind_test {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

const Bytes kHeader{0x4B, 0x4F, 0x42, 0x44, 0x02, 0x04};

// Joins kHeader, the slots and the two CRC bytes, low byte first. The CRC is passed in as literal
// values and not calculated here, so a change in the encoder's checksum shows up as a mismatch. An
// edit to an expected slot needs new CRC bytes as well.
Bytes record(std::initializer_list<Bytes> slots, std::uint8_t crc_low, std::uint8_t crc_high) {
  Bytes out = kHeader;
  for (const Bytes& slot : slots) out.insert(out.end(), slot.begin(), slot.end());
  out.push_back(crc_low);
  out.push_back(crc_high);
  return out;
}

// Slot of a channel with no target. The parentheses matter: they ask for seven zero bytes, where
// braces would make a vector of two.
const Bytes kUnbound(7, 0x00);

// Pastes the text in as it is, so a caller may pass something other than a list: "{}" puts an
// object under 'targets' and reaches the must-be-an-array refusal.
json targets(const char* list) { return json::parse(std::string(R"({"targets": )") + list + "}"); }

TEST(OutputTargetSet, EmptyListUnbindsEveryChannel) {
  EXPECT_EQ(encode_output_target_set(targets("[]")).value(),
            record({kUnbound, kUnbound, kUnbound, kUnbound}, 0xAC, 0x62));
}

// The slot starts with 0x01 for modbus, and point_id 3 shows up as 0x03 in the byte after it.
TEST(OutputTargetSet, ModbusPointInChannelZero) {
  EXPECT_EQ(
      encode_output_target_set(targets(R"([{"ch": 0, "target": {"protocol": "modbus", "point_id": 3}}])")).value(),
      record({{0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}, kUnbound, kUnbound, kUnbound}, 0x92, 0x79));
}

// The list is not in channel order, yet each slot lands at its own channel. Channel 0 appears
// twice: the last element replaces the modbus target with none, which leaves an all-zero slot.
// That element also shows that 0.0 counts as the integer 0 and that a 'none' target does not look
// at its point_id.
TEST(OutputTargetSet, EveryProtocolInItsChannelAndTheLaterElementWins) {
  const json payload = targets(R"([
    {"ch": 0, "target": {"protocol": "modbus", "point_id": 3}},
    {"ch": 3, "target": {"protocol": "bacnet", "mac": 127, "object_type": "binary_value", "instance": 4194303,
                         "priority": 16}},
    {"ch": 1, "target": {"protocol": "canopen_sdo", "node_id": 5, "index": 25088, "subindex": 1, "width": 2}},
    {"ch": 2, "target": {"protocol": "canopen_rpdo", "node_id": 127, "pdo": 4, "offset": 4, "width": 4}},
    {"ch": 0.0, "target": {"protocol": "none", "point_id": "not read"}}
  ])");
  // Wide values are split low byte first. Index 25088 is 0x6200 and appears as 0x00 0x62. Instance
  // 4194303 is 0x3FFFFF, the largest 22-bit number, and appears as 0xFF 0xFF 0x3F, followed by
  // priority 16 as 0x10.
  EXPECT_EQ(encode_output_target_set(payload).value(),
            record({kUnbound,
                    {0x03, 0x05, 0x02, 0x00, 0x62, 0x01, 0x00},
                    {0x04, 0x7F, 0x04, 0x04, 0x04, 0x00, 0x00},
                    {0x02, 0x7F, 0x05, 0xFF, 0xFF, 0x3F, 0x10}},
                   0x3D, 0x62));
}

TEST(OutputTargetSet, BacnetWordsSplitTheInstance) {
  // instance 0x012345: low word 0x2345, the high 6 bits (0x01) beside priority 8 in w3.
  const auto body = encode_output_target_set(targets(R"([{"ch": 1, "target": {"protocol": "bacnet", "mac": 0,
      "object_type": "analog_output", "instance": 74565, "priority": 1}}])"));
  // ASSERT, because the next line reads through body and must not run after a refusal.
  ASSERT_TRUE(body.has_value()) << body.error();
  // Channel 1 starts at 6 + 7 = 13. Its last two bytes are the high bits of the instance, 0x012345
  // >> 16 = 0x01, and the priority, which is 1 in this payload.
  EXPECT_EQ(Bytes(body->begin() + 13, body->begin() + 20), (Bytes{0x02, 0x00, 0x01, 0x45, 0x23, 0x01, 0x01}));
}

struct Refusal {
  const char* label;
  // JSON text of the list alone; targets() wraps it in the payload object.
  const char* targets;
  std::string message;
};

TEST(OutputTargetSet, RefusesTheFirstBadElement) {
  // Several rows leave out later members, which pins the order of the checks: mac 200 is reported
  // although object_type is missing, and pdo 5 although offset and width are missing. Some wrong
  // types are reported as absence: the object_type 4 counts as none, and the element 7 is said to
  // lack 'ch'. The RPDO fit is checked on top of the single ranges: offset 6 and width 4 are each
  // allowed, but 6 + 4 = 10 exceeds 8 bytes.
  const Refusal cases[] = {
      {"ch 4", R"([{"ch": 4, "target": {"protocol": "none"}}])", "output_target_set field 'ch' must be 0..3, got 4"},
      {"ch fraction", R"([{"ch": 1.5, "target": {"protocol": "none"}}])",
       "output_target_set field 'ch' must be a non-negative integer, got 1.5"},
      {"no ch", R"([{"target": {"protocol": "none"}}])", "output_target_set is missing 'ch'"},
      {"no target", R"([{"ch": 0}])", "output_target_set is missing 'target'"},
      {"target not object", R"([{"ch": 0, "target": "modbus"}])", "output target must be an object"},
      {"no protocol", R"([{"ch": 0, "target": {}}])", "output target has no 'protocol'"},
      {"protocol not text", R"([{"ch": 0, "target": {"protocol": 1}}])", "output target has no 'protocol'"},
      {"unknown protocol", R"([{"ch": 0, "target": {"protocol": "knx"}}])", "output target protocol 'knx' is unknown"},
      {"zero point", R"([{"ch": 0, "target": {"protocol": "modbus", "point_id": 0}}])",
       "a Modbus output target needs a nonzero point_id"},
      {"wide point", R"([{"ch": 0, "target": {"protocol": "modbus", "point_id": 65536}}])",
       "output_target_set field 'point_id' is 65536, above the maximum 65535"},
      {"bacnet mac", R"([{"ch": 0, "target": {"protocol": "bacnet", "mac": 200}}])",
       "output_target_set field 'mac' is 200, above the maximum 127"},
      {"bacnet no type", R"([{"ch": 0, "target": {"protocol": "bacnet", "mac": 1, "object_type": 4}}])",
       "bacnet target has no 'object_type'"},
      {"bacnet input", R"([{"ch": 0, "target": {"protocol": "bacnet", "mac": 1, "object_type": "analog_input"}}])",
       "bacnet object_type 'analog_input' is not writable here"},
      {"bacnet instance",
       R"([{"ch": 0, "target": {"protocol": "bacnet", "mac": 1, "object_type": "analog_value", "instance": 4194304}}])",
       "output_target_set field 'instance' is 4194304, above the maximum 4194303"},
      {"bacnet priority 0",
       R"([{"ch": 0, "target": {"protocol": "bacnet", "mac": 1, "object_type": "binary_output", "instance": 1,
           "priority": 0}}])",
       "output_target_set field 'priority' must be 1..16, got 0"},
      {"bacnet priority 17",
       R"([{"ch": 0, "target": {"protocol": "bacnet", "mac": 1, "object_type": "binary_output", "instance": 1,
           "priority": 17}}])",
       "output_target_set field 'priority' must be 1..16, got 17"},
      {"sdo node", R"([{"ch": 0, "target": {"protocol": "canopen_sdo", "node_id": 128}}])",
       "output_target_set field 'node_id' is 128, above the maximum 127"},
      {"sdo subindex",
       R"([{"ch": 0, "target": {"protocol": "canopen_sdo", "node_id": 1, "index": 1, "subindex": 256}}])",
       "output_target_set field 'subindex' is 256, above the maximum 255"},
      {"sdo width",
       R"([{"ch": 0, "target": {"protocol": "canopen_sdo", "node_id": 1, "index": 1, "subindex": 0, "width": 3}}])",
       "output_target_set field 'width' must be 1, 2 or 4, got 3"},
      {"rpdo pdo", R"([{"ch": 0, "target": {"protocol": "canopen_rpdo", "node_id": 1, "pdo": 5}}])",
       "output_target_set field 'pdo' must be 1..4, got 5"},
      {"rpdo offset",
       R"([{"ch": 0, "target": {"protocol": "canopen_rpdo", "node_id": 1, "pdo": 1, "offset": 8, "width": 1}}])",
       "output_target_set field 'offset' is 8, above the maximum 7"},
      {"rpdo overflow",
       R"([{"ch": 0, "target": {"protocol": "canopen_rpdo", "node_id": 1, "pdo": 1, "offset": 6, "width": 4}}])",
       "output_target_set RPDO width 4 at offset 6 does not fit 8 bytes"},
      {"rpdo width",
       R"([{"ch": 0, "target": {"protocol": "canopen_rpdo", "node_id": 1, "pdo": 1, "offset": 0, "width": 8}}])",
       "output_target_set field 'width' must be 1, 2 or 4, got 8"},
      {"later element bad", R"([{"ch": 0, "target": {"protocol": "none"}}, {"ch": 9}])",
       "output_target_set field 'ch' must be 0..3, got 9"},
      {"element not object", R"([7])", "output_target_set is missing 'ch'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = encode_output_target_set(targets(c.targets));
    // Ends the test at the first list that is accepted by mistake, since there is no error text to
    // compare then.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
  }
  EXPECT_EQ(encode_output_target_set(json::object()).error(), "output_target_set is missing 'targets'");
  EXPECT_EQ(encode_output_target_set(targets("{}")).error(), "output_target_set field 'targets' must be an array");
}

// Boundary partner of the 'rpdo overflow' row: 4 + 4 = 8 exactly fills the 8 bytes, so a fit check
// that refused equality would fail here.
TEST(OutputTargetSet, RpdoFillingTheLastBytesPasses) {
  const auto body = encode_output_target_set(targets(
      R"([{"ch": 0, "target": {"protocol": "canopen_rpdo", "node_id": 1, "pdo": 1, "offset": 4, "width": 4}}])"));
  ASSERT_TRUE(body.has_value()) << body.error();
  // Channel 0 follows the header directly, so its slot is bytes 6 to 12.
  EXPECT_EQ(Bytes(body->begin() + 6, body->begin() + 13), (Bytes{0x04, 0x01, 0x01, 0x04, 0x04, 0x00, 0x00}));
}

}  // namespace output_bind_test
}  // namespace vellmor::protocol
