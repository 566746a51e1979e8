#pragma once

// The slots in which a controller keeps the latest reading of each BLE soil sensor it hears, as
// rows for the readings store, and the sweep that reads them and hands them to the back end.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/sensor_reading.hpp"
#include "vellmor/controller_link/telemetry.hpp"
#include "vellmor/controller_session/link_connection.hpp"

namespace vellmor::controller_link {
class ControllerLinkBackend;
}

namespace vellmor::controller_session {

using controller_link::UtcTime;
using controller_link::WallClock;

inline constexpr std::size_t kSlotRegisters = 16;

// One Modbus slot (16 registers); nothing for an empty, invalid or never-filled slot.
std::optional<ble::SensorReading> sensor_central_from_registers(std::span<const std::uint16_t> slot,
                                                                std::string_view source, UtcTime now);

// One BACnet slot by field name ("serial_hi", "valid", "age_s", …); nothing without a serial,
// the valid mark or a usable age.
using SlotFields = std::map<std::string, double>;
std::optional<ble::SensorReading> sensor_central_from_points(const SlotFields& fields, std::string_view source,
                                                             UtcTime now);

struct SlotField {
  std::uint8_t slot = 0;
  std::string field;
  friend bool operator==(const SlotField&, const SlotField&) = default;
};
// A normalised key "sensor<N>_link_<field>" with N 0..255; nothing for any other key.
std::optional<SlotField> slot_field_of(std::string_view normalised_key);

// Reads every slot over the link's transport and converts the valid ones, in slot order. Modbus
// reads the block in requests of at most 112 registers; BACnet reads the sensor_central table's
// own points. Settings the check refuses are Config.
boost::asio::awaitable<expected<std::vector<ble::SensorReading>, LinkError>> read_sensor_central(
    const KyzLinkConfig& link, LinkConnection& connection, const WallClock& clock);

// The sensor step: reads the slots and publishes the rows. Disable when the firmware lacks the
// block; Reconnect for I/O, time-outs and malformed replies; refused settings, other device
// refusals and a failed publication leave the step on.
boost::asio::awaitable<StepResult> sweep_sensor_central(const KyzLinkConfig& link, LinkConnection& connection,
                                                        const controller_link::ControllerLinkBackend& backend,
                                                        const WallClock& clock);

}  // namespace vellmor::controller_session
