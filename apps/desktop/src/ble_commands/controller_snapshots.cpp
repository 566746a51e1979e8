/*
 * Decodes two binary values read from a controller, its live status and its configuration, and
 * renders each decoded snapshot as JSON. Bytes go through a parser into a snapshot struct, and a
 * separate function turns that struct into text, so the layout checks live in the parsers alone.
 * The status layout is read by fixed offsets, while the configuration is walked with a cursor and
 * may end in a counted list of records.
 */
#include "vellmor/desktop/controller_snapshots.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/protocol/wire_error_form.hpp"

#include "sensor_steps.hpp"

namespace vellmor::desktop {
namespace {

constexpr std::uint8_t snapshot_frame_type = 0x18;
constexpr std::uint8_t snapshot_layout = 2;
constexpr std::uint8_t snapshot_channels = 4;
// Size of one trailing record as read below: 4 + 1 + 1 + 2 + 4 bytes. It has to change together
// with those reads, or the whole-length check rejects good values.
constexpr std::size_t record_size = 12;

// The position is the device type code, so 0 is "unconfigured" and 6 is "light". Reordering the
// names would relabel existing codes.
constexpr std::string_view device_type_names[] = {"unconfigured", "dc_pulse_valve", "solenoid_valve", "relay",
                                                  "pump",         "fan",            "light"};

// The cursor's reads cannot fail once the length is checked; a failure still surfaces as its error.
expected<KyzConfigSnapshot, proto::WireError> decode_snapshot(std::span<const std::uint8_t> value) {
  using proto::WireError;
  // Must come first, since the header bytes are indexed directly below.
  if (value.size() < config_snapshot_min_size) {
    return make_unexpected(WireError::bad_length(config_snapshot_min_size, value.size()));
  }
  if (value[0] != snapshot_frame_type) return make_unexpected(WireError::invalid_frame_type(snapshot_frame_type, value[0]));
  // Another layout or channel count is refused outright, because the fixed reads that follow would
  // assign bytes to the wrong fields.
  if (value[1] != snapshot_layout || value[2] != snapshot_channels) return make_unexpected(WireError::invalid_value());
  proto::ByteCursor cursor(value.subspan(3));
  KyzConfigSnapshot out;
  // Each channel takes 12 bytes: eight single-byte fields, then a little-endian 32-bit value.
  for (auto& channel : out.channels) {
    auto bytes = cursor.read_array<8>();
    if (!bytes) return make_unexpected(bytes.error());
    auto tail = cursor.read_u32_le();
    if (!tail) return make_unexpected(tail.error());
    const auto& b = *bytes;
    channel.device_type_code = b[0];
    channel.valve_type = b[1];
    channel.accessory_type = b[2];
    channel.rs485_address = b[3];
    channel.rs485_profile = b[4];
    channel.flags = b[5];
    channel.load_kind = b[6];
    channel.stroke_ds = b[7];
    channel.value = *tail;
  }
  auto flags = cursor.read_u8();
  if (!flags) return make_unexpected(flags.error());
  auto device_value = cursor.read_u32_le();
  if (!device_value) return make_unexpected(device_value.error());
  auto count = cursor.read_u8();
  if (!count) return make_unexpected(count.error());
  // The count comes from the device, so it is capped before it sizes anything.
  if (*count > config_snapshot_max_trailing) return make_unexpected(WireError::invalid_value());
  // The length must match exactly. A count of 2 requires the minimum size plus 24 bytes, and both
  // a cut-off list and surplus bytes are errors.
  const std::size_t whole = config_snapshot_min_size + record_size * *count;
  if (value.size() != whole) return make_unexpected(WireError::bad_length(whole, value.size()));
  out.device_flags = *flags;
  out.value = *device_value;
  for (std::uint8_t i = 0; i < *count; ++i) {
    auto a = cursor.read_u32_le();
    if (!a) return make_unexpected(a.error());
    auto b = cursor.read_u8();
    if (!b) return make_unexpected(b.error());
    auto flag = cursor.read_u8();
    if (!flag) return make_unexpected(flag.error());
    auto c = cursor.read_u16_le();
    if (!c) return make_unexpected(c.error());
    auto d = cursor.read_u32_le();
    if (!d) return make_unexpected(d.error());
    // Only the lowest bit of the flag byte counts: 0x03 gives true and 0x02 gives false.
    out.trailing.push_back({*a, *b, (*flag & 0x01) != 0, *c, *d});
  }
  // Names are looked up from the codes afterwards. An unknown code leaves the name empty and does
  // not fail the snapshot.
  for (auto& channel : out.channels) channel.device_type = device_type_name(channel.device_type_code);
  return out;
}

}  // namespace

expected<KyzStatusSnapshot, std::string> parse_kyz_status(std::int64_t serial, std::span<const std::uint8_t> value) {
  // Only too short a value is refused; bytes beyond the snapshot are ignored, unlike in the
  // configuration.
  if (value.size() < kyz_status_size) {
    return make_unexpected(
        fmt::format("Controller status read returned {} bytes; the snapshot is {} bytes", value.size(), kyz_status_size));
  }
  KyzStatusSnapshot out;
  out.serial = serial;
  out.device_fault = value[0];
  // Fields are grouped by kind, not by channel: the states come first, then faults, levels and
  // two-byte currents. Channel 2 has its state at byte 3, fault at 7, level at 11 and current at
  // 17 and 18.
  for (std::size_t n = 0; n < out.channels.size(); ++n) {
    auto& channel = out.channels[n];
    channel.state = value[1 + n];
    channel.fault = value[5 + n];
    channel.level_pct = value[9 + n];
    // Low byte first: 0x2C followed by 0x01 gives 0x012C, which is 300.
    channel.current_ma = static_cast<std::uint16_t>(value[13 + 2 * n] | (value[14 + 2 * n] << 8));
  }
  // This is the host's clock at parsing time, not a time reported by the controller.
  out.read_at = unix_millis_now();
  return out;
}

std::string kyz_status_json(const KyzStatusSnapshot& snapshot) {
  // The ordered JSON type keeps keys in insertion order, so the order of the assignments is the
  // order in the output.
  nlohmann::ordered_json channels = nlohmann::ordered_json::array();
  for (const auto& c : snapshot.channels) {
    nlohmann::ordered_json channel;
    channel["state"] = c.state;
    channel["fault"] = c.fault;
    channel["levelPct"] = c.level_pct;
    channel["currentMa"] = c.current_ma;
    channels.push_back(std::move(channel));
  }
  nlohmann::ordered_json out;
  out["serialNumber"] = snapshot.serial;
  out["deviceFault"] = snapshot.device_fault;
  out["channels"] = std::move(channels);
  out["readAt"] = snapshot.read_at;
  return out.dump();
}

std::optional<std::string_view> device_type_name(std::uint8_t code) {
  // Codes from 7 upwards have no name, and the check keeps them from reading past the table.
  if (code >= std::size(device_type_names)) return std::nullopt;
  return device_type_names[code];
}

expected<KyzConfigSnapshot, ble::BleError> parse_config_snapshot(std::span<const std::uint8_t> value) {
  auto decoded = decode_snapshot(value);
  if (!decoded) {
    return make_unexpected(
        ble::BleError::invalid_packet("config snapshot did not decode: " + protocol::wire_error_form(decoded.error())));
  }
  return std::move(*decoded);
}

// Carries only part of the snapshot: the 32-bit values of the channels and the device and the
// trailing records are left out.
std::string kyz_config_json(std::int64_t serial, const KyzConfigSnapshot& snapshot) {
  nlohmann::ordered_json channels = nlohmann::ordered_json::array();
  for (std::size_t ch = 0; ch < snapshot.channels.size(); ++ch) {
    const auto& c = snapshot.channels[ch];
    nlohmann::ordered_json channel;
    channel["ch"] = ch;
    // A code without a name becomes JSON null, and the numeric code beside it still tells the
    // reader what the controller sent.
    channel["deviceType"] = c.device_type ? nlohmann::ordered_json(std::string(*c.device_type)) : nlohmann::ordered_json();
    channel["deviceTypeCode"] = c.device_type_code;
    channel["valveType"] = c.valve_type;
    channel["accessoryType"] = c.accessory_type;
    channel["rs485Address"] = c.rs485_address;
    channel["rs485Profile"] = c.rs485_profile;
    channel["flags"] = c.flags;
    channel["loadKind"] = c.load_kind;
    channel["strokeDs"] = c.stroke_ds;
    channels.push_back(std::move(channel));
  }
  nlohmann::ordered_json out;
  out["serialNumber"] = serial;
  out["channels"] = std::move(channels);
  out["deviceFlags"] = snapshot.device_flags;
  return out.dump();
}

}  // namespace vellmor::desktop
