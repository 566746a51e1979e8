// Slot conversions, and the slot block read from pymodbus and @bacnet-js/client controllers.

#include <gtest/gtest.h>

#include "simulated_controllers.hpp"
#include "vellmor/controller_session/sensor_central.hpp"

namespace vellmor::controller_session {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::seconds;

// A fixed time makes the expected reading times exact. The 250 ms show that subtracting an age in
// whole seconds keeps the fraction.
const UtcTime kNow = UtcTime(seconds(1765000000)) + std::chrono::milliseconds(250);

// Builds one 16-register slot as the firmware lays it out. The 32-bit serial and age are split low
// word first: 0x00F11234 becomes 0x1234 and 0x00F1.
std::vector<std::uint16_t> slot_registers(std::uint32_t serial, std::uint32_t age, bool valid) {
  std::vector<std::uint16_t> r(16, 0);
  r[0] = serial & 0xFFFF;
  r[1] = serial >> 16;
  r[2] = age & 0xFFFF;
  r[3] = age >> 16;
  r[4] = 999;  // not read
  r[5] = 312;
  r[6] = 1450;
  // As a signed 16-bit number this is -100, in tenths of a degree -10.0. Read as unsigned it would
  // be 6543.6.
  r[7] = 0xFF9C;
  r[8] = 280;
  r[9] = 87;
  // An invalid slot gets 2 and not 0, so a check for "not zero" would wrongly accept it: only the
  // lowest bit counts.
  r[10] = valid ? 1 : 2;
  return r;
}

TEST(SensorCentralRegisters, ConvertAValidSlotAndRefuseTheOthers) {
  auto row = sensor_central_from_registers(slot_registers(0x00F11234, 90, true), "kyz-ble-central", kNow);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->serial_number, 0x00F11234);
  EXPECT_EQ(row->time, protocol::ReadingTime::from(kNow - seconds(90)));
  EXPECT_EQ(row->source, "kyz-ble-central");
  EXPECT_EQ(row->cal_vwc, 312.0);
  EXPECT_EQ(row->cal_ec, 1450.0);
  EXPECT_EQ(row->soil_temp, -10.0);
  EXPECT_EQ(row->soil_vwc, 280.0);
  EXPECT_EQ(row->battery_level, 87.0);
  // The slot has no registers for these values, so they must stay unset and not turn into zeros.
  EXPECT_FALSE(row->air_temp || row->humidity || row->vpd || row->bulk_ec || row->pore_ec || row->raw_vwc ||
               row->raw_ec || row->rssi || row->snr || row->co2);

  auto warm = slot_registers(7, 0, true);
  // 250 tenths are 25.0, the positive counterpart of the value above.
  warm[7] = 0x00FA;
  EXPECT_EQ(sensor_central_from_registers(warm, "s", kNow)->soil_temp, 25.0);

  EXPECT_FALSE(sensor_central_from_registers(slot_registers(0, 5, true), "s", kNow)) << "empty slot";
  EXPECT_FALSE(sensor_central_from_registers(slot_registers(7, 5, false), "s", kNow)) << "valid bit clear";
  // An age of all ones is a marker, not a number. One less is accepted as a real age, although it
  // puts the reading before 1970.
  EXPECT_FALSE(sensor_central_from_registers(slot_registers(7, 0xFFFFFFFF, true), "s", kNow)) << "no reading yet";
  EXPECT_TRUE(sensor_central_from_registers(slot_registers(7, 0xFFFFFFFE, true), "s", kNow)) << "oldest age";
}

// Points arrive as floating-point numbers under names, so each part has to be range-checked and
// truncated before the serial number is put together.
TEST(SensorCentralPoints, ConvertTheNamedNumbers) {
  struct Case {
    const char* name;
    SlotFields fields;
    std::optional<std::int64_t> serial;  // none: no row
  };
  // The serial is 1 * 65536 + 2 = 65538, and the age of 30.9 s counts as 30.
  const SlotFields base = {{"serial_hi", 1}, {"serial_lo", 2}, {"valid", 1}, {"age_s", 30.9}};
  // Works on a copy, so each case differs from the base in one field only.
  auto with = [&base](std::string key, double value) {
    SlotFields f = base;
    f[key] = value;
    return f;
  };
  auto without = [&base](const std::string& key) {
    SlotFields f = base;
    f.erase(key);
    return f;
  };
  // From serial_lo only the low 16 bits are used: 70000 - 65536 = 4464, with no carry into the
  // high word. A serial_hi of 1e12 is clamped to 0xFFFFFFFF, whose low 16 bits give 0xFFFF0002
  // together with 2. The valid point counts from 0.5 upwards, and an age that is missing,
  // negative, NaN or all ones drops the row.
  const std::vector<Case> cases = {
      {"hi 1 lo 2", base, 65538},
      {"lo beyond 16 bits", with("serial_lo", 70000), 65536 + 4464},
      {"hi beyond 32 bits is clamped", with("serial_hi", 1e12), 0xFFFF0002},
      {"fractions dropped", with("serial_hi", 1.9), 65538},
      {"serial 0", SlotFields{{"serial_hi", 0}, {"serial_lo", 65536}, {"valid", 1}, {"age_s", 3}}, std::nullopt},
      {"no serial_lo", without("serial_lo"), std::nullopt},
      {"valid 0.4", with("valid", 0.4), std::nullopt},
      {"valid 0.5", with("valid", 0.5), 65538},
      {"no valid", without("valid"), std::nullopt},
      {"no age", without("age_s"), std::nullopt},
      {"negative age", with("age_s", -1), std::nullopt},
      {"age all ones", with("age_s", 4294967295.0), std::nullopt},
      {"NaN age", with("age_s", std::nan("")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = sensor_central_from_points(c.fields, "relay", kNow);
    ASSERT_EQ(row.has_value(), c.serial.has_value());
    if (row) {
      EXPECT_EQ(row->serial_number, *c.serial);
    }
  }
  auto full = base;
  // insert() adds these keys and leaves the base fields as they are. cal_ec is left out on
  // purpose, to show that a missing point gives an unset field.
  full.insert({{"cal_vwc", 31.5}, {"soil_vwc", 28}, {"soil_temp_c", 19.25}, {"battery", 90}});
  const auto row = sensor_central_from_points(full, "relay", kNow);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->time, protocol::ReadingTime::from(kNow - seconds(30)));
  EXPECT_EQ(row->cal_vwc, 31.5);
  EXPECT_FALSE(row->cal_ec.has_value());
  // Points carry degrees, so the value is taken over unscaled, unlike the tenths in the registers.
  EXPECT_EQ(row->soil_temp, 19.25);
  EXPECT_EQ(row->battery_level, 90.0);
  EXPECT_EQ(row->source, "relay");
}

// The slot number may have leading zeros but must not exceed 255. The eleven-digit case must be
// refused and not wrapped round to some small slot.
TEST(SensorCentralPoints, KeysNameASlotAndAField) {
  const std::vector<std::pair<std::string, std::optional<SlotField>>> cases = {
      {"sensor3_link_serial_hi", SlotField{3, "serial_hi"}},
      {"sensor003_link_valid", SlotField{3, "valid"}},
      {"sensor255_link_age_s", SlotField{255, "age_s"}},
      {"sensor256_link_valid", std::nullopt},
      {"sensor99999999999_link_valid", std::nullopt},
      {"sensors_link_valid", std::nullopt},
      {"sensor_1_link_valid", std::nullopt},
      {"sensor1_valid", std::nullopt},
      {"ch1_level", std::nullopt},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(slot_field_of(key), want) << key;
  // The parser expects underscores, so keys written with hyphens have to be normalised first.
  EXPECT_EQ(slot_field_of(normalise_point_key("sensor1-link-serial-lo")), (SlotField{1, "serial_lo"}));
}

// No host or port is set, because the tests open the connection themselves and pass it to the
// read.
KyzLinkConfig relay_link(std::uint16_t base, std::uint8_t max_sensors) {
  KyzLinkConfig link;
  link.device_id = "kyz-relay";
  edge::KyzSensorCentralConfig central;
  central.register_base = base;
  central.max_sensors = max_sensors;
  central.source = "kyz-ble-central";
  link.sensor_central = central;
  return link;
}

expected<std::vector<ble::SensorReading>, LinkError> read_modbus(fixtures::IoThreads& io, std::uint16_t port,
                                                                 const KyzLinkConfig& link) {
  // Starts as an error, so a body that never ran cannot pass for an empty but successful read.
  expected<std::vector<ble::SensorReading>, LinkError> out = make_unexpected(LinkError::config("not run"));
  const WallClock clock = [] { return kNow; };
  testing::on_modbus(io, port, [&](LinkConnection& c) -> asio::awaitable<void> {
    out = co_await read_sensor_central(link, c, clock);
  });
  return out;
}

// Eight slots are 128 registers, more than the 125 that one Modbus read may ask for. Pieces of 112
// hold seven whole slots, so no slot is split between two answers.
TEST(SensorCentralRead, ReadsTheModbusBlockInPiecesOfAtMost112) {
  fixtures::IoThreads io{2};
  testing::SimulatedModbus sim;
  // Slot n starts at 96 + 16 * n. Slot 7 begins at 208, the first register of the second piece,
  // and the untouched slots have serial 0 and give no row.
  sim.ir(96 + 16 * 0, slot_registers(0x00F11234, 90, true));
  sim.ir(96 + 16 * 2, slot_registers(77, 5, false));
  sim.ir(96 + 16 * 7, slot_registers(0xA1000009, 0, true));
  // Taking the log also empties it, so each later check sees only the reads made since the
  // previous one.
  sim.log();
  const auto rows = read_modbus(io, sim.port(), relay_link(96, 8));
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].serial_number, 0x00F11234);
  EXPECT_EQ((*rows)[1].serial_number, 0xA1000009);
  EXPECT_EQ((*rows)[1].time, protocol::ReadingTime::from(kNow));
  EXPECT_EQ(sim.log(), json::parse(R"([["r",96,112],["r",208,16]])"));

  // Seven slots fill one piece exactly and must not cause an empty second read.
  EXPECT_TRUE(read_modbus(io, sim.port(), relay_link(96, 7)).has_value());
  EXPECT_EQ(sim.log(), json::parse(R"([["r",96,112]])"));

  // Refused settings are Config, and nothing is read.
  const auto refused = read_modbus(io, sim.port(), relay_link(65409, 8));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "configuration error: sensor-central register span 0xFF81 + 128 registers exceeds 0xFFFF");
  EXPECT_EQ(sim.log(), json::array());

  // A firmware without the block answers exception 2.
  const auto missing = read_modbus(io, sim.port(), relay_link(200, 8));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Modbus exception 0x02 for function 0x04");
}

// Every configured point is read, then the values are grouped by the slot number in their keys. A
// key that names no slot is read but contributes nothing.
TEST(SensorCentralRead, GroupsBacnetPointsIntoSlots) {
  if (!testing::bacnet_peer_installed()) GTEST_SKIP() << "@bacnet-js/client is not installed";
  fixtures::IoThreads io{2};
  testing::SimulatedBacnet sim;
  auto link = relay_link(96, 8);
  link.transport = edge::KyzLinkTransport::BacnetIp;
  // Slot 1 gives serial 0 * 65536 + 4660 and an age of 12 s. Its valid point is a boolean, where
  // true counts as 1. Slot 2 has a complete serial and age, but its valid value of 0.25 is below
  // 0.5.
  const std::vector<std::tuple<std::uint32_t, std::string, std::string, std::string>> points = {
      {1, "sensor1_link_serial_hi", "unsigned", "0"}, {2, "sensor1-link-serial-lo", "real", "4660"},
      {3, "sensor1_link_valid", "bool", "true"},      {4, "sensor1_link_age_s", "real", "12.7"},
      {5, "sensor1_link_cal_ec", "null", ""},         {6, "sensor1_link_soil_temp_c", "real", "21.5"},
      {7, "sensor2_link_serial_hi", "unsigned", "1"}, {8, "sensor2_link_serial_lo", "unsigned", "1"},
      {9, "sensor2_link_valid", "real", "0.25"},      {10, "sensor2_link_age_s", "unsigned", "3"},
      {11, "sensor_3_link_valid", "bool", "true"},    {12, "board_temp", "real", "40"},
  };
  for (const auto& [instance, key, kind, value] : points) {
    // Object type 2 is analog value in BACnet, matching the "analog-value" name in the link
    // settings.
    sim.set(2, instance, kind, value);
    link.sensor_central->bacnet_points.push_back(edge::KyzBacnetPoint{"analog-value", instance, key, std::nullopt});
  }
  expected<std::vector<ble::SensorReading>, LinkError> rows = make_unexpected(LinkError::config("not run"));
  const WallClock clock = [] { return kNow; };
  testing::on_bacnet(io, sim.port(), [&](LinkConnection& c) -> asio::awaitable<void> {
    rows = co_await read_sensor_central(link, c, clock);
  });
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);  // slot 2 is not valid
  EXPECT_EQ((*rows)[0].serial_number, 4660);
  EXPECT_EQ((*rows)[0].time, protocol::ReadingTime::from(kNow - seconds(12)));
  EXPECT_FALSE((*rows)[0].cal_ec.has_value()) << "a Null point leaves its field out";
  EXPECT_EQ((*rows)[0].soil_temp, 21.5);
  EXPECT_EQ(sim.log().size(), points.size()) << "every point is read once";

  // One object type that the relay does not accept makes the whole read a configuration error,
  // even though the twelve other points are still good.
  link.sensor_central->bacnet_points.push_back(edge::KyzBacnetPoint{"multi-state-value", 1, "x", std::nullopt});
  testing::on_bacnet(io, sim.port(), [&](LinkConnection& c) -> asio::awaitable<void> {
    rows = co_await read_sensor_central(link, c, clock);
  });
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind, LinkError::Kind::Config);
}

}  // namespace
}  // namespace vellmor::controller_session
