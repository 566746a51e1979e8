/*
 * Collects the grow-sensor readings that a Controller relays and passes them to the back end. A
 * sweep reads all slots first, as one register block over Modbus or point by point over BACnet,
 * and then turns each slot into a row. Slots without a serial number, a valid mark or a known age
 * give no row. The result of a sweep tells the polling session whether to carry on, stop sweeping
 * or reconnect.
 */
#include "vellmor/controller_session/sensor_central.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "vellmor/controller_link/backend.hpp"
#include "vellmor/controller_link/modbus.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/edge_config/validation.hpp"

namespace vellmor::controller_session {

namespace {

// This age means that the slot has no usable time, so the slot is skipped.
constexpr std::uint32_t kNoAge = 0xFFFFFFFF;
// Below the 125 registers that Modbus allows in one read. A read may end in the middle of a slot,
// because slots are cut only from the finished block.
constexpr std::uint16_t kMaxRegistersPerRead = 112;

// NaN becomes 0 and the rest is clamped before the cast, since converting a double that does not
// fit the integer type is undefined.
std::uint64_t clamped_u32(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::uint64_t>(std::clamp(value, 0.0, 4294967295.0));
}

std::optional<double> field(const SlotFields& fields, const char* name) {
  const auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return found->second;
}

ble::SensorReading new_row(std::uint32_t serial, std::string_view source, UtcTime time) {
  ble::SensorReading row;
  row.serial_number = serial;
  row.source = std::string(source);
  row.time = protocol::ReadingTime::from(time);
  return row;
}

}  // namespace

std::optional<ble::SensorReading> sensor_central_from_registers(std::span<const std::uint16_t> slot,
                                                                std::string_view source, UtcTime now) {
  // Guards the fixed indexes below; a short slot counts as empty.
  if (slot.size() < kSlotRegisters) return std::nullopt;
  // The low word comes first: 0x5678 followed by 0x1234 gives 0x12345678. The age in registers 2
  // and 3 is joined in the same way.
  const std::uint32_t serial = slot[0] | (static_cast<std::uint32_t>(slot[1]) << 16);
  if (serial == 0 || (slot[10] & 1) == 0) return std::nullopt;
  const std::uint32_t age = slot[2] | (static_cast<std::uint32_t>(slot[3]) << 16);
  if (age == kNoAge) return std::nullopt;
  // The slot holds an age, not a time, so the reading is dated back from `now`: an age of 90 puts
  // it 90 seconds earlier.
  auto row = new_row(serial, source, now - std::chrono::seconds(age));
  row.cal_vwc = slot[5];
  row.cal_ec = slot[6];
  // Tenths of a degree in two's complement: 0xFFF6 is -10 and gives -1.0. Without the signed cast
  // it would read as 6552.6.
  row.soil_temp = static_cast<std::int16_t>(slot[7]) / 10.0;
  row.soil_vwc = slot[8];
  row.battery_level = slot[9];
  return row;
}

std::optional<ble::SensorReading> sensor_central_from_points(const SlotFields& fields, std::string_view source,
                                                             UtcTime now) {
  const auto hi = field(fields, "serial_hi");
  const auto lo = field(fields, "serial_lo");
  if (!hi || !lo) return std::nullopt;
  // Each half counts as 16 bits: high 1 and low 2 give 65538. Bits of the high half that do not
  // fit are lost in the cast to 32 bits.
  const auto serial = static_cast<std::uint32_t>((clamped_u32(*hi) << 16) | (clamped_u32(*lo) % 65536));
  if (serial == 0) return std::nullopt;
  const auto valid = field(fields, "valid");
  // Written as a negated comparison so that NaN is refused too; the age check below does the same.
  if (!valid || !(*valid >= 0.5)) return std::nullopt;
  const auto age = field(fields, "age_s");
  // The upper bound shuts out the "no age" value and keeps the cast to whole seconds in range.
  if (!age || !(*age >= 0) || !(*age < 4294967295.0)) return std::nullopt;
  auto row = new_row(serial, source, now - std::chrono::seconds(static_cast<std::int64_t>(*age)));
  // A measurement whose point is missing stays unset and does not cost the row. The temperature is
  // taken as it is, unlike the tenths in the register form.
  row.cal_vwc = field(fields, "cal_vwc");
  row.cal_ec = field(fields, "cal_ec");
  row.soil_vwc = field(fields, "soil_vwc");
  row.soil_temp = field(fields, "soil_temp_c");
  row.battery_level = field(fields, "battery");
  return row;
}

// Splits a normalised key into slot and field: "sensor2_link_cal_vwc" gives slot 2 and "cal_vwc".
// The field name is not checked here; an unknown one is stored and then never looked up.
std::optional<SlotField> slot_field_of(std::string_view key) {
  constexpr std::string_view prefix = "sensor";
  constexpr std::string_view separator = "_link_";
  if (key.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::size_t at = prefix.size();
  unsigned number = 0;
  const std::size_t digits_from = at;
  while (at < key.size() && key[at] >= '0' && key[at] <= '9') {
    // Capped at 256 so that a long run of digits cannot overflow. 999 ends as 256, which the check
    // below refuses because a slot must fit in 8 bits.
    number = std::min(number * 10 + static_cast<unsigned>(key[at] - '0'), 256u);
    ++at;
  }
  if (at == digits_from || number > 255) return std::nullopt;
  if (key.substr(at, separator.size()) != separator) return std::nullopt;
  return SlotField{static_cast<std::uint8_t>(number), std::string(key.substr(at + separator.size()))};
}

boost::asio::awaitable<expected<std::vector<ble::SensorReading>, LinkError>> read_sensor_central(
    const KyzLinkConfig& link, LinkConnection& connection, const WallClock& clock) {
  // Throws if `sensor_central` is unset; the polling session enables the sweep only for links that
  // have it.
  const auto& settings = link.sensor_central.value();
  std::vector<ble::SensorReading> rows;

  if (auto* modbus = std::get_if<ModbusConnection>(&connection)) {
    // Checked before the settings are used for sizes and addresses; a refusal is a config error
    // and nothing is sent to the device.
    if (auto refused = edge::validate_sensor_central(settings)) co_return make_unexpected(LinkError::config(*refused));
    const std::size_t total = settings.max_sensors * kSlotRegisters;
    std::vector<std::uint16_t> block;
    block.reserve(total);
    while (block.size() < total) {
      // With 250 registers in all, the reads are 112, 112 and 26 long. One failed read gives up
      // the whole sweep, so no row is built from a partial block.
      const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(kMaxRegistersPerRead, total - block.size()));
      const auto start = static_cast<std::uint16_t>(settings.register_base + block.size());
      auto part = co_await controller_link::read_input_registers(*modbus, start, count);
      if (!part) co_return make_unexpected(part.error());
      block.insert(block.end(), part->begin(), part->end());
    }
    // Taken once after the last read, so all rows of a sweep are dated from the same moment.
    const auto now = clock();
    for (std::size_t k = 0; k < settings.max_sensors; ++k) {
      const std::span<const std::uint16_t> slot(block.data() + k * kSlotRegisters, kSlotRegisters);
      if (auto row = sensor_central_from_registers(slot, settings.source, now)) rows.push_back(std::move(*row));
    }
    co_return rows;
  }

  auto& bacnet = std::get<BacnetConnection>(connection);
  // Points may be listed in any order; they are gathered by slot first, and the rows come out in
  // slot order. If two points name the same field, the later one wins.
  std::map<std::uint8_t, SlotFields> slots;
  for (const auto& point : settings.bacnet_points) {
    auto value = co_await read_point(bacnet, point);
    if (!value) co_return make_unexpected(value.error());
    const auto number = point_number(*value);
    // A Null value counts as a missing field, so it drops the row only if the serial, valid mark
    // or age needed it.
    if (!number) continue;
    if (auto where = slot_field_of(normalise_point_key(point.key))) slots[where->slot][where->field] = *number;
  }
  const auto now = clock();
  for (const auto& [slot, fields] : slots) {
    if (auto row = sensor_central_from_points(fields, settings.source, now)) rows.push_back(std::move(*row));
  }
  co_return rows;
}

boost::asio::awaitable<StepResult> sweep_sensor_central(const KyzLinkConfig& link, LinkConnection& connection,
                                                        const controller_link::ControllerLinkBackend& backend,
                                                        const WallClock& clock) {
  auto rows = co_await read_sensor_central(link, connection, clock);
  if (!rows) {
    const auto& error = rows.error();
    // Tested before the switch, which would otherwise treat these same error kinds as passing and
    // try again at each period.
    if (lacks_surface(error)) {
      log::warn(kPollerTarget,
                "firmware does not expose the sensor-central surface; disabling sensor relay for this session",
                {{"device", link.device_id}});
      co_return StepResult::Disable;
    }
    switch (error.kind) {
      // A setting was refused or the device answered with an error, so the connection is kept and
      // the next sweep tries again. Nothing is logged here.
      case LinkError::Kind::Config:
      case LinkError::Kind::ModbusException:
      case LinkError::Kind::BacnetError:
        co_return StepResult::Continue;
      default:
        log::error(kPollerTarget, "sensor-central sweep failed, reconnecting",
                   {{"device", link.device_id}, {"error", error.to_string()}});
        co_return StepResult::Reconnect;
    }
  }
  if (rows->empty()) co_return StepResult::Continue;
  log::info(kPollerTarget, "publishing relayed grow-sensor readings",
            {{"device", link.device_id}, {"count", rows->size()}});
  auto publishing = backend.publish_sensor_readings(link.device_id, *rows);
  auto published = co_await std::move(publishing);
  // The readings are not kept for another try, but the session goes on, since the device link
  // itself worked.
  if (!published) {
    log::warn(kPollerTarget, "sensor reading publish failed",
              {{"device", link.device_id}, {"error", published.error().to_string()}});
  }
  co_return StepResult::Continue;
}

}  // namespace vellmor::controller_session
