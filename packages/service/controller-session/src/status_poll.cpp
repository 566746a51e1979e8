/*
 * Reads the state of a Controller into a telemetry snapshot. Over Modbus, one read of a fixed
 * register block fills it by position. Over BACnet, the configured points are read one after
 * another and assigned by key, and each raw value is kept under that key as well. The first failed
 * read ends the attempt, so a partly filled snapshot is never returned.
 */
#include "vellmor/controller_session/status_poll.hpp"

#include <algorithm>
#include <cmath>

#include "vellmor/controller_link/modbus.hpp"

namespace vellmor::controller_session {

namespace {

using controller_link::ChannelStatus;

// 16 general registers plus four channels of 16 each.
constexpr std::uint16_t kStatusRegisters = 80;

// Fits a number into 16 bits: absent or NaN gives 0, -5 gives 0, 70000 gives 65535 and fractions
// are cut off.
std::uint16_t register_value(const std::optional<double>& number) {
  if (!number || std::isnan(*number)) return 0;
  return static_cast<std::uint16_t>(std::clamp(*number, 0.0, 65535.0));
}

nlohmann::json point_json(const BacnetValue& value) {
  switch (value.kind) {
    case BacnetValue::Kind::Null:
      return nullptr;
    case BacnetValue::Kind::Bool:
      return value.boolean;
    case BacnetValue::Kind::Unsigned:
    case BacnetValue::Kind::Enumerated:
      return value.unsigned_value;
    case BacnetValue::Kind::Real:
      // JSON has no form for infinity or NaN, so they are stored as null.
      if (!std::isfinite(value.real)) return nullptr;
      return *point_number(value);
  }
  return nullptr;
}

// Finds the channel or appends it zeroed, so channels stand in the order in which their points
// first appear. The reference holds only until another channel is appended.
ChannelStatus& channel(TelemetrySnapshot& snapshot, std::uint8_t id) {
  for (auto& c : snapshot.channels) {
    if (c.id == id) return c;
  }
  snapshot.channels.push_back(ChannelStatus{id, 0, 0, 0, 0});
  return snapshot.channels.back();
}

// Takes "ch2_level" as channel 2, field "level". Only channels 0 to 3 are accepted, and the
// character after the digit may be any ASCII one.
void apply_channel_point(TelemetrySnapshot& snapshot, std::string_view key, const std::optional<double>& number) {
  // "ch" + channel digit + one separator character + field name.
  if (key.size() < 4 || key.substr(0, 2) != "ch" || key[2] < '0' || key[2] > '3' ||
      static_cast<unsigned char>(key[3]) >= 0x80) {
    return;
  }
  // The channel is created before the field name is looked at, so even an unknown field leaves an
  // entry of zeros.
  auto& c = channel(snapshot, static_cast<std::uint8_t>(key[2] - '0'));
  const std::string_view field = key.substr(4);
  const std::uint16_t value = register_value(number);
  if (field == "state") {
    c.state = value;
  } else if (field == "fault") {
    c.fault = value;
  } else if (field == "level" || field == "level_pct") {
    c.level_pct = value;
  } else if (field == "current" || field == "current_ma") {
    c.i_ma = value;
  }
}

}  // namespace

void apply_status_point(TelemetrySnapshot& snapshot, std::string_view key, const BacnetValue& value) {
  const auto number = point_number(value);
  if (key == "vbus_mv") {
    // A Null point leaves the voltage unset, whereas a Null channel field becomes 0.
    snapshot.vbus = number ? std::optional(register_value(number)) : std::nullopt;
  } else if (key == "vboost_mv") {
    snapshot.vboost = number ? std::optional(register_value(number)) : std::nullopt;
  } else if (key == "board_temp" || key == "board_temp_c") {
    snapshot.board_temp_c = number;
  } else if (key == "board_temp_c_x10") {
    // This key carries tenths: 253 gives 25.3. The two keys above are taken as whole degrees.
    snapshot.board_temp_c = number ? std::optional(*number / 10) : std::nullopt;
  } else {
    apply_channel_point(snapshot, key, number);
  }
  // Runs for every key, recognised or not, so a point with no field of its own still reaches the
  // telemetry. A repeated key overwrites the earlier value.
  snapshot.points[std::string(key)] = point_json(value);
}

boost::asio::awaitable<expected<TelemetrySnapshot, LinkError>> read_status(const KyzLinkConfig& link,
                                                                           LinkConnection& connection,
                                                                           const controller_link::WallClock& clock) {
  if (auto* modbus = std::get_if<ModbusConnection>(&connection)) {
    auto read = co_await controller_link::read_input_registers(*modbus, 0, kStatusRegisters);
    if (!read) co_return make_unexpected(read.error());
    const auto& r = *read;
    auto snapshot = controller_link::new_telemetry_snapshot(link.device_id, modbus->rtu ? "rtu-over-tcp" : "modbus-tcp",
                                                            clock);
    snapshot.fw_version = r[0];
    snapshot.mode = r[1];
    snapshot.mode_detected = r[2];
    snapshot.fault = r[3];
    snapshot.vboost = r[4];
    snapshot.vbus = r[5];
    // The cast keeps temperatures below zero: 0xFFCE is -50 and gives -5.0.
    snapshot.board_temp_c = static_cast<std::int16_t>(r[6]) / 10.0;
    snapshot.schedule_active = r[7] != 0;
    for (std::uint8_t k = 0; k < 4; ++k) {
      // Channel 2 starts at register 48 and uses 48 to 51; the other twelve registers of its group
      // are left alone.
      const std::size_t base = 16 + 16 * k;
      snapshot.channels.push_back(ChannelStatus{k, r[base], r[base + 1], r[base + 2], r[base + 3]});
    }
    co_return snapshot;
  }
  auto& bacnet = std::get<BacnetConnection>(connection);
  auto snapshot = controller_link::new_telemetry_snapshot(link.device_id, "bacnet-ip", clock);
  for (const auto& point : link.bacnet_points) {
    auto value = co_await read_point(bacnet, point);
    // An error from any single point fails the whole poll, and the polling session then
    // reconnects.
    if (!value) co_return make_unexpected(value.error());
    apply_status_point(snapshot, normalise_point_key(point.key), *value);
  }
  co_return snapshot;
}

}  // namespace vellmor::controller_session
