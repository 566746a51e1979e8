/*
 * Turns one JSON command into one binary frame: an opcode byte followed by fields at fixed places,
 * with multi-byte numbers low byte first. encode_small_command reads the command's type, looks it
 * up in the catalogue, turns away encodings that this code does not build, and passes the payload
 * to the matching encoder. An encoder checks its fields one after another and returns the first
 * failure as text, so the order of the checks decides which message a caller sees. Text choices
 * are mostly sent as their position in a name array, which makes the order of those arrays part of
 * the wire format. Nothing is kept between calls.
 */
#include "vellmor/protocol/small_command.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "vellmor/protocol/command_catalogue.hpp"
#include "vellmor/protocol/payload_fields.hpp"

namespace vellmor::protocol {
namespace {

using Json = nlohmann::json;
using Frame = std::vector<std::uint8_t>;
using FrameResult = expected<Frame, std::string>;

// Fixed by the firmware for the encoders outside the extended small-command table.
constexpr std::uint8_t kSensorConfigSetOp = 0x29;
constexpr std::uint8_t kModbusTestReadOp = 0x27;
constexpr std::uint8_t kScheduleSyncBeginOp = 0x10;
constexpr std::uint8_t kScheduleSyncEntryOp = 0x11;
constexpr std::uint8_t kScheduleSyncCommitOp = 0x12;

// Named once because the helpers for a schedule entry take no command argument, yet their error
// texts must still name the command.
constexpr std::string_view kEntryCommand = "schedule_sync_entry";

// Collects a frame byte by byte, beginning with the opcode, so a frame is never empty before
// take(). The append methods return the builder itself, which lets an encoder write the whole
// layout as one chain in wire order.
class FrameBuilder {
 public:
  explicit FrameBuilder(std::uint8_t opcode) { bytes_.push_back(opcode); }
  FrameBuilder& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  // Low byte first: 0x1234 is appended as 34 12. The cast drops the high byte, and the shift then
  // brings it down for the second push.
  FrameBuilder& u16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
  }
  // Low byte first again, with shifts of 0, 8, 16 and 24: 0x01020304 is appended as 04 03 02 01.
  FrameBuilder& u32(std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
  }
  FrameBuilder& bytes(std::span<const std::uint8_t> v) {
    bytes_.insert(bytes_.end(), v.begin(), v.end());
    return *this;
  }
  // Moves the buffer out instead of copying it, so this has to be the last call on a builder. The
  // frame is returned by value and therefore outlives a temporary builder at the end of a chain.
  Frame take() { return std::move(bytes_); }

 private:
  Frame bytes_;
};

// Gives nullptr both for a missing field and for a value that is not an object, so callers need no
// separate object check. A field that is present but holds JSON null still gives a pointer. The
// pointer refers into the object and is valid only as long as that object is left unchanged.
const Json* member_of(const Json& object, std::string_view field) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(field);
  return it == object.end() ? nullptr : &*it;
}

// A missing field and a field of another type both give nullopt; 1 or "true" is not taken for a
// boolean. Callers must test the optional before its value, since false is a valid result.
std::optional<bool> boolean_member(const Json& object, std::string_view field) {
  const Json* value = member_of(object, field);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// Letters continue after the ten digits in either case: 'c' and 'C' both give 2 + 10 = 12.
std::optional<std::uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Two hex digits exactly; sign characters and spaces are not digits.
std::optional<std::uint8_t> hex_octet(std::string_view part) {
  if (part.size() != 2) return std::nullopt;
  const auto hi = hex_value(part[0]);
  const auto lo = hex_value(part[1]);
  if (!hi || !lo) return std::nullopt;
  // The first digit fills the upper four bits: "7f" gives 7 << 4 = 112, and 112 | 15 = 127.
  return static_cast<std::uint8_t>(*hi << 4 | *lo);
}

// Returns the position of the name, which callers send as the wire code. The match is exact,
// including case. The result is cast to one byte, so an array passed here must not have more than
// 256 names.
template <std::size_t N>
std::optional<std::uint8_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::uint8_t>(it - names.begin());
}

std::string unsupported_value(std::string_view command, std::string_view field, std::string_view value) {
  return fmt::format("command '{}' payload field '{}' has unsupported value '{}'", command, field, value);
}

// `addr` of ble_pair / ble_unpair: text first, then the address itself.
expected<std::array<std::uint8_t, 6>, std::string> payload_ble_address(std::string_view command,
                                                                      const Json& payload) {
  // and_then runs the parser only if the text was read; otherwise the error of payload_string is
  // passed on unchanged. The parsed address is returned by value, so it does not depend on the
  // text.
  return payload_string(command, payload, "addr").and_then([&](const std::string& text) {
    return parse_ble_address(command, text);
  });
}

// --- extended small commands -------------------------------------------------------------

FrameResult encode_opcode_only(std::string_view, const Json&, std::uint8_t op) { return FrameBuilder(op).take(); }

// Needs an explicit true: a missing or non-boolean 'confirm' and a false one are refused with
// different messages. The byte after the opcode is therefore a constant 1, not a copy of the
// field.
FrameResult encode_factory_reset(std::string_view, const Json& payload, std::uint8_t op) {
  const auto confirm = boolean_member(payload, "confirm");
  if (!confirm) return make_unexpected(std::string("factory_reset payload field 'confirm' must be boolean"));
  if (!*confirm) return make_unexpected(std::string("factory_reset payload field 'confirm' must be true"));
  return FrameBuilder(op).u8(0x01).take();
}

// The duration follows the opcode low byte first: 300 seconds is 0x012C and goes out as 2C 01.
FrameResult encode_ble_scan_start(std::string_view command, const Json& payload, std::uint8_t op) {
  const auto duration = payload_u16(command, payload, "duration_s");
  if (!duration) return make_unexpected(duration.error());
  return FrameBuilder(op).u16(*duration).take();
}

FrameResult encode_schedule_clear(std::string_view command, const Json& payload, std::uint8_t op) {
  const auto ch = payload_u8(command, payload, "ch");
  if (!ch) return make_unexpected(ch.error());
  return FrameBuilder(op).u8(*ch).take();
}

// Seven bytes in all: the opcode and the six address octets in the order in which the text lists
// them.
FrameResult encode_ble_unpair(std::string_view command, const Json& payload, std::uint8_t op) {
  const auto addr = payload_ble_address(command, payload);
  if (!addr) return make_unexpected(addr.error());
  return FrameBuilder(op).bytes(*addr).take();
}

// Uses the ble_unpair layout plus one kind byte, eight bytes in all. The address is checked before
// the kind, so a payload with both wrong reports the address.
FrameResult encode_ble_pair(std::string_view command, const Json& payload, std::uint8_t op) {
  // The position is the code sent: "unknown" is 0, "soil" 1 and "canopy" 2. New kinds belong at
  // the end, because an insertion would renumber those after it.
  static constexpr std::array<std::string_view, 3> kKinds{"unknown", "soil", "canopy"};
  const auto addr = payload_ble_address(command, payload);
  if (!addr) return make_unexpected(addr.error());
  const auto kind_text = payload_string(command, payload, "kind");
  if (!kind_text) return make_unexpected(kind_text.error());
  const auto kind = index_of(kKinds, *kind_text);
  if (!kind) return make_unexpected(unsupported_value(command, "kind", *kind_text));
  return FrameBuilder(op).bytes(*addr).u8(*kind).take();
}

// Sends the opcode, an owner code and a pinned flag of 0 or 1. For example, "lora_p2p" with
// user_pinned true gives 04 01 after the opcode.
FrameResult encode_radio_mode_set(std::string_view command, const Json& payload, std::uint8_t op) {
  const auto owner_text = payload_string(command, payload, "owner");
  if (!owner_text) return make_unexpected(owner_text.error());
  // The codes are set by hand because they are not consecutive (0, 1, 4), so a position in a name
  // array would give the wrong value for "lora_p2p".
  std::uint8_t owner = 0;
  if (*owner_text == "sidewalk") {
    owner = 0;
  } else if (*owner_text == "lorawan") {
    owner = 1;
  } else if (*owner_text == "lora_p2p") {
    owner = 4;
  } else {
    return make_unexpected(fmt::format("radio_mode_set payload field 'owner' has unsupported value '{}'", *owner_text));
  }
  const auto pinned = boolean_member(payload, "user_pinned");
  if (!pinned) return make_unexpected(std::string("radio_mode_set payload field 'user_pinned' must be boolean"));
  return FrameBuilder(op).u8(owner).u8(*pinned ? 1 : 0).take();
}

// Seven bytes: the opcode, a 16-bit interval and a 32-bit version. The interval is checked first,
// although a zero version is refused as well.
FrameResult encode_lorawan_config_set(std::string_view command, const Json& payload, std::uint8_t op) {
  const auto interval = payload_u16(command, payload, "uplink_interval_s");
  if (!interval) return make_unexpected(interval.error());
  const auto version = payload_uint(command, payload, "version");
  if (!version) return make_unexpected(version.error());
  // The version is read as a wider integer and compared before the cast below. Without this check
  // 0x1'0000'0001 would be cut down to 1 and sent as a valid version.
  if (*version > 0xFFFF'FFFFu) return make_unexpected(std::string("lorawan_config_set version exceeds four bytes"));
  if (*version == 0) return make_unexpected(std::string("lorawan_config_set version must be non-zero"));
  return FrameBuilder(op).u16(*interval).u32(static_cast<std::uint32_t>(*version)).take();
}

// Twenty bytes: the opcode, two for the version, one for the spreading factor and sixteen for the
// key.
FrameResult encode_lora_p2p_config_set(std::string_view command, const Json& payload, std::uint8_t op) {
  const auto version = payload_u16(command, payload, "version");
  if (!version) return make_unexpected(version.error());
  if (*version == 0) return make_unexpected(std::string("lora_p2p_config_set version must be non-zero"));
  const auto sf = payload_u8(command, payload, "spreading_factor");
  if (!sf) return make_unexpected(sf.error());
  if (*sf < 7 || *sf > 10)
    return make_unexpected(std::string("lora_p2p_config_set payload field 'spreading_factor' must be 7..=10"));
  const auto key_text = payload_string(command, payload, "key");
  if (!key_text) return make_unexpected(key_text.error());
  std::array<std::uint8_t, 16> key{};
  // The length test comes first and && stops there on a mismatch, so the loop can take pairs at 0,
  // 2, up to 30 without leaving the text. Each pair becomes one byte: a key starting with "0a1b"
  // gives 0x0A, then 0x1B.
  const bool key_ok = key_text->size() == 2 * key.size() && [&] {
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto octet = hex_octet(std::string_view(*key_text).substr(2 * i, 2));
      if (!octet) return false;
      key[i] = *octet;
    }
    return true;
  }();
  // The message names the field but leaves out the rejected text, unlike the messages for
  // unsupported names.
  if (!key_ok) return make_unexpected(fmt::format("command '{}' payload field '{}' must be 32 hex chars", command, "key"));
  return FrameBuilder(op).u16(*version).u8(*sf).bytes(key).take();
}

// Checks channel, days, start time, duration and action in turn, then the level that belongs to
// the action. Nothing is written until all of them have passed.
FrameResult encode_schedule_set(std::string_view command, const Json& payload, std::uint8_t op) {
  static constexpr std::array<std::string_view, 4> kActions{"on", "off", "pulse", "level"};
  const auto ch = payload_u8(command, payload, "ch");
  if (!ch) return make_unexpected(ch.error());
  const auto days = payload_u8(command, payload, "days_mask");
  if (!days) return make_unexpected(days.error());
  // Only the low seven bits may be set, and at least one must be: 127 is 0x7F, so 128 and 0 are
  // both refused.
  if (*days < 1 || *days > 127)
    return make_unexpected(fmt::format("command '{}' payload field 'days_mask' must be in 1..=127", command));
  const auto hour = payload_u8(command, payload, "start_hour");
  if (!hour) return make_unexpected(hour.error());
  if (*hour > 23) return make_unexpected(fmt::format("command '{}' payload field 'start_hour' must be in 0..=23", command));
  const auto minute = payload_u8(command, payload, "start_minute");
  if (!minute) return make_unexpected(minute.error());
  if (*minute > 59)
    return make_unexpected(fmt::format("command '{}' payload field 'start_minute' must be in 0..=59", command));
  const auto duration = payload_u16(command, payload, "duration_s");
  if (!duration) return make_unexpected(duration.error());
  const auto action_text = payload_string(command, payload, "action");
  if (!action_text) return make_unexpected(action_text.error());

  // Stays 0 for the actions other than "level", so the level byte is present in the frame
  // whichever action was chosen.
  std::uint8_t level = 0;
  // Presence alone counts here. With "on", "off" or "pulse", even a level_value of 0 or null is
  // refused and not silently dropped.
  const bool has_level = member_of(payload, "level_value") != nullptr;
  if (*action_text == "level") {
    if (!has_level) return make_unexpected(fmt::format("command '{}' level action requires 'level_value'", command));
    const auto value = payload_u8(command, payload, "level_value");
    if (!value) return make_unexpected(value.error());
    level = *value;
  } else if (has_level) {
    return make_unexpected(
        fmt::format("command '{}' payload field 'level_value' is only valid for a level action", command));
  }
  // The action name is looked up only after the level rules. An unknown action sent together with
  // level_value is thus reported as a misplaced level_value, not as an unsupported action.
  const auto action = index_of(kActions, *action_text);
  if (!action) return make_unexpected(unsupported_value(command, "action", *action_text));

  return FrameBuilder(op).u8(*ch).u8(*ch).u8(*days).u8(*hour).u8(*minute).u8(*action).u16(*duration).u8(level).take();
}

using SmallEncoder = FrameResult (*)(std::string_view, const Json&, std::uint8_t);

// Ties a command name to its encoder. The opcode is not stored here; it comes from the command's
// specification and is handed to the encoder as an argument.
struct SmallRow {
  std::string_view name;
  SmallEncoder encode;
};

// Searched by name, so the order of the rows has no effect on the frames. The size must match the
// number of rows: with a larger size the code would still compile, and the spare rows would hold
// an empty name and a null encoder.
constexpr std::array<SmallRow, 11> kSmallCommands{{
    {"config_get", encode_opcode_only},
    {"ble_paired_list", encode_opcode_only},
    {"factory_reset", encode_factory_reset},
    {"ble_scan_start", encode_ble_scan_start},
    {"schedule_clear", encode_schedule_clear},
    {"ble_unpair", encode_ble_unpair},
    {"ble_pair", encode_ble_pair},
    {"radio_mode_set", encode_radio_mode_set},
    {"lorawan_config_set", encode_lorawan_config_set},
    {"lora_p2p_config_set", encode_lora_p2p_config_set},
    {"schedule_set", encode_schedule_set},
}};

// Needs both an opcode in the specification and a row in the table. A command that the catalogue
// marks as extended small but that has no row here ends in the second error, so adding a command
// means changing both places.
FrameResult encode_extended_small(const CommandSpec& spec, const Json& payload) {
  if (!spec.opcode) return make_unexpected(fmt::format("command '{}' has no opcode", spec.name));
  const auto row = std::find_if(kSmallCommands.begin(), kSmallCommands.end(),
                                [&](const SmallRow& r) { return r.name == spec.name; });
  if (row == kSmallCommands.end())
    return make_unexpected(fmt::format("'{}' is not an extended small command", spec.name));
  return row->encode(spec.name, payload, *spec.opcode);
}

// --- sensor configuration and Modbus test read ---------------------------------------------

FrameResult encode_sensor_config_set(std::string_view command, const Json& payload) {
  // The medium is sent as its position, from 0 for "rockwool" to 5 for "custom".
  static constexpr std::array<std::string_view, 6> kMedia{"rockwool", "coco", "soil", "peat", "perlite", "custom"};
  // The serial sits at the top of the payload, while the settings are read from the nested
  // 'config' object. The type is tested here because get_ref below demands a value that really is
  // a string.
  const Json* serial = member_of(payload, "sensor_serial");
  if (serial == nullptr || !serial->is_string())
    return make_unexpected(fmt::format("command '{}' requires sensor_serial as a BLE address", command));
  const auto addr = parse_ble_address(command, serial->get_ref<const std::string&>());
  if (!addr) return make_unexpected(addr.error());
  const Json* config = member_of(payload, "config");
  if (config == nullptr) return make_unexpected(fmt::format("command '{}' payload is missing 'config'", command));

  const auto interval = payload_u8(command, *config, "reporting_interval_min");
  if (!interval) return make_unexpected(interval.error());
  if (*interval < 1 || *interval > 240)
    return make_unexpected(fmt::format("command '{}' reporting interval must be in 1..=240", command));
  const auto medium_text = payload_string(command, *config, "grow_medium");
  if (!medium_text) return make_unexpected(medium_text.error());
  const auto medium = index_of(kMedia, *medium_text);
  if (!medium) return make_unexpected(fmt::format("command '{}' has unsupported grow medium '{}'", command, *medium_text));
  const auto profile = payload_u8(command, *config, "calibration_profile");
  if (!profile) return make_unexpected(profile.error());

  // The medium goes before the interval on the wire, although the interval is checked first. With
  // "coco", 15 minutes and profile 2, the bytes after the address are 01 0F 02.
  return FrameBuilder(kSensorConfigSetOp).bytes(*addr).u8(*medium).u8(*interval).u8(*profile).take();
}

// Builds an eight-byte frame. The two names are resolved before the numbers are read, so an
// unknown type or word order is reported ahead of a bad address. The sending order differs: slave
// address first, then register address, function code, the combined byte and the request id.
FrameResult encode_modbus_test_read(std::string_view command, const Json& payload) {
  // Both positions share one byte, so each array must stay at sixteen names or fewer. "i32" is 3
  // and "CDAB" is 1, which gives 3 | (1 << 4) = 0x13.
  static constexpr std::array<std::string_view, 5> kTypes{"u16", "i16", "u32", "i32", "float"};
  static constexpr std::array<std::string_view, 4> kWordOrders{"ABCD", "CDAB", "BADC", "DCBA"};
  const auto type_text = payload_string(command, payload, "type");
  if (!type_text) return make_unexpected(type_text.error());
  const auto type = index_of(kTypes, *type_text);
  if (!type) return make_unexpected(fmt::format("Unknown Modbus data type: {}", *type_text));
  const auto order_text = payload_string(command, payload, "word_order");
  if (!order_text) return make_unexpected(order_text.error());
  const auto order = index_of(kWordOrders, *order_text);
  if (!order) return make_unexpected(fmt::format("Unknown Modbus word order: {}", *order_text));
  const auto addr = payload_u16(command, payload, "addr");
  if (!addr) return make_unexpected(addr.error());
  const auto slave = payload_u8(command, payload, "slave_address");
  if (!slave) return make_unexpected(slave.error());
  const auto fc = payload_u8(command, payload, "fc");
  if (!fc) return make_unexpected(fc.error());
  const auto request_id = payload_u8(command, payload, "request_id");
  if (!request_id) return make_unexpected(request_id.error());

  // Word order sits in the high nibble, data type in the low one.
  const auto type_and_order = static_cast<std::uint8_t>(*type | (*order << 4));
  return FrameBuilder(kModbusTestReadOp).u8(*slave).u16(*addr).u8(*fc).u8(type_and_order).u8(*request_id).u8(0).take();
}

// --- schedule sync -------------------------------------------------------------------------

expected<std::uint8_t, std::string> entry_clock_field(const Json& entry, std::string_view field, std::uint64_t max) {
  const auto value = payload_uint(kEntryCommand, entry, field);
  if (!value) return make_unexpected(value.error());
  if (*value > max) return make_unexpected(fmt::format("command '{}' field '{}' must be 0..={}", kEntryCommand, field, max));
  return static_cast<std::uint8_t>(*value);
}

// ch, days_mask, hour, minute, action, duration_s, level; pulse_interval adds interval_min,
// end_hour, end_minute.
expected<void, std::string> append_schedule_entry(FrameBuilder& frame, const Json& entry) {
  // The position is the action code, and kPulseInterval below must stay equal to the position of
  // "pulse_interval". If the two drift apart, the wrong action gets the extra fields.
  static constexpr std::array<std::string_view, 5> kActions{"on", "off", "pulse", "level", "pulse_interval"};
  constexpr std::uint8_t kPulseInterval = 4;

  const auto duration = payload_u16(kEntryCommand, entry, "duration_s");
  if (!duration) return make_unexpected(duration.error());
  const auto action_text = payload_string(kEntryCommand, entry, "action");
  if (!action_text) return make_unexpected(action_text.error());
  const auto action = index_of(kActions, *action_text);
  if (!action)
    return make_unexpected(fmt::format("schedule_sync_entry field 'action' has unsupported value '{}'", *action_text));
  const auto hour = entry_clock_field(entry, "hour", 23);
  if (!hour) return make_unexpected(hour.error());
  const auto minute = entry_clock_field(entry, "minute", 59);
  if (!minute) return make_unexpected(minute.error());
  const auto days = payload_u8(kEntryCommand, entry, "days_mask");
  if (!days) return make_unexpected(days.error());
  const auto ch = payload_u8(kEntryCommand, entry, "ch");
  if (!ch) return make_unexpected(ch.error());
  const auto level = payload_u8(kEntryCommand, entry, "level");
  if (!level) return make_unexpected(level.error());

  // Eight bytes common to every action. They are appended before the pulse_interval fields are
  // checked, so a later failure leaves the frame half built and the caller must discard it.
  frame.u8(*ch).u8(*days).u8(*hour).u8(*minute).u8(*action).u16(*duration).u8(*level);
  if (*action != kPulseInterval) return {};

  const auto interval = payload_u16(kEntryCommand, entry, "interval_min");
  if (!interval) return make_unexpected(interval.error());
  const auto end_hour = entry_clock_field(entry, "end_hour", 23);
  if (!end_hour) return make_unexpected(end_hour.error());
  const auto end_minute = entry_clock_field(entry, "end_minute", 59);
  if (!end_minute) return make_unexpected(end_minute.error());

  // This day check applies to pulse_interval only; the other actions have already returned above.
  if (*days < 1 || *days > 0x7F)
    return make_unexpected(std::string("schedule_sync_entry pulse_interval requires days_mask 1..=0x7F"));
  if (*interval < 1 || *interval > 1440)
    return make_unexpected(std::string("schedule_sync_entry field 'interval_min' must be 1..=1440"));
  // The pulse may fill the whole interval but not exceed it: an interval of 30 minutes allows 1 to
  // 1800 seconds. The product can reach 1440 * 60 = 86400, which does not fit in 16 bits, hence
  // the wider type.
  if (*duration < 1 || *duration > std::uint32_t{*interval} * 60)
    return make_unexpected(
        std::string("schedule_sync_entry pulse_interval duration must be > 0 and <= interval_min*60"));
  // Both times are compared as minutes since midnight. A start of 22:30 is 1350 and an end of
  // 06:00 is 360, so that window is refused; equal times pass.
  if (*end_hour * 60 + *end_minute < *hour * 60 + *minute)
    return make_unexpected(std::string("schedule_sync_entry pulse_interval overnight windows are not supported"));

  frame.u16(*interval).u8(*end_hour).u8(*end_minute);
  return {};
}

// Chooses among the three sync commands by name, each with its own opcode constant. Begin and
// commit both carry a version. The CRC in commit is taken from the payload as given and is not
// computed from the entries.
FrameResult encode_schedule_sync(std::string_view command, const Json& payload) {
  if (command == "schedule_sync_begin") {
    const auto version = payload_u16(command, payload, "version");
    if (!version) return make_unexpected(version.error());
    const auto count = payload_u8(command, payload, "count");
    if (!count) return make_unexpected(count.error());
    return FrameBuilder(kScheduleSyncBeginOp).u16(*version).u8(*count).take();
  }
  if (command == "schedule_sync_entry") {
    const Json* entry = member_of(payload, "entry");
    if (entry == nullptr) return make_unexpected(std::string("schedule_sync_entry payload is missing 'entry'"));
    const auto index = payload_u8(command, payload, "index");
    if (!index) return make_unexpected(index.error());
    // A named builder is used here because the entry is appended by another function. The frame is
    // ten bytes with the index, or fourteen for pulse_interval. On failure it is dropped without
    // take(), so no partial frame reaches the caller.
    FrameBuilder frame(kScheduleSyncEntryOp);
    frame.u8(*index);
    if (auto appended = append_schedule_entry(frame, *entry); !appended) return make_unexpected(appended.error());
    return frame.take();
  }
  if (command == "schedule_sync_commit") {
    const auto version = payload_u16(command, payload, "version");
    if (!version) return make_unexpected(version.error());
    const auto crc = payload_u16(command, payload, "crc16");
    if (!crc) return make_unexpected(crc.error());
    return FrameBuilder(kScheduleSyncCommitOp).u16(*version).u16(*crc).take();
  }
  return make_unexpected(fmt::format("'{}' is not a schedule sync command", command));
}

}  // namespace

// Accepts exactly six two-digit octets separated by colons, and refuses an address made up of
// zeros only. The octets are stored in text order. The command name is used only in the messages.
expected<std::array<std::uint8_t, 6>, std::string> parse_ble_address(std::string_view command,
                                                                    std::string_view text) {
  std::array<std::uint8_t, 6> out{};
  // Parts are read left to right, so the first bad part decides the message.
  std::size_t pos = 0;
  bool more = true;
  for (auto& octet : out) {
    // Stops when the text ran out before the sixth octet. This test must precede the search,
    // because after the last part pos is one past the end of the text and substr would throw.
    if (!more) return make_unexpected(fmt::format("command '{}' BLE address must contain six hex octets", command));
    const std::size_t colon = text.find(':', pos);
    const std::size_t end = colon == std::string_view::npos ? text.size() : colon;
    const auto value = hex_octet(text.substr(pos, end - pos));
    if (!value) return make_unexpected(fmt::format("command '{}' BLE address contains an invalid octet", command));
    octet = *value;
    // A trailing colon keeps this true: "AA:" then yields an empty second part, which fails as an
    // invalid octet and not as a missing one.
    more = colon != std::string_view::npos;
    pos = end + 1;
  }
  const bool all_zero = std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; });
  // If more is still set after six octets, the text goes on with a further part, so a seven-part
  // address ends here.
  if (more || all_zero)
    return make_unexpected(fmt::format("command '{}' BLE address must contain six nonzero-target hex octets", command));
  return out;
}

// Works in two stages: the first switch decides whether this encoding can be built here at all,
// the second picks the encoder. The payload is fetched in between, so a command of the wrong kind
// is reported as such even if its payload is bad too.
expected<std::vector<std::uint8_t>, std::string> encode_small_command(const nlohmann::json& command) {
  const Json* type = member_of(command, "type");
  if (type == nullptr || !type->is_string()) return make_unexpected(std::string("command has no 'type'"));
  // Refers to the string inside the command without copying it, so the command must stay unchanged
  // during the call.
  const std::string& name = type->get_ref<const std::string&>();

  const CommandSpec* spec = find_command_spec(name);
  if (spec == nullptr) return make_unexpected(fmt::format("'{}' is not a Controller command", name));

  const auto encoding = static_cast<std::uint8_t>(spec->encoding);
  switch (spec->encoding) {
    case CommandEncoding::ExtendedSmall:
    case CommandEncoding::SensorConfigSet:
    case CommandEncoding::ScheduleSyncBegin:
    case CommandEncoding::ScheduleSyncEntry:
    case CommandEncoding::ScheduleSyncCommit:
    case CommandEncoding::ModbusTestRead:
      break;
    case CommandEncoding::Bulk:
      return make_unexpected(fmt::format(
          "command '{}' is a bulk transfer: its body is carried by the transfer grammar (BEGIN/DATA/COMMIT), not by a "
          "single frame. Fragment it with the sender's config-transfer encoder and send the frames; this function "
          "encodes ONE frame.",
          name));
    case CommandEncoding::NoWireEncoding:
      return make_unexpected(
          fmt::format("command '{}' is decoded by firmware but built by the BLE small-frame encoder, not by this one", name));
    // The comparison relies on the order of the enumerators: an encoding not listed above and not
    // beyond OutletRead is reported as needing a token, a later one as having no downlink form.
    // Moving or inserting enumerators changes which message appears.
    default:
      if (encoding <= static_cast<std::uint8_t>(CommandEncoding::OutletRead))
        return make_unexpected(fmt::format("managed command '{}' requires a non-zero 32-bit command token", name));
      return make_unexpected(fmt::format(
          "command '{}' has no downlink wire encoding (it is cloud-database-only or client-side; see the command "
          "registry)",
          name));
  }

  const auto payload = payload_of(name, command);
  if (!payload) return make_unexpected(payload.error());

  // The default takes the three schedule sync encodings, the only ones left after the first
  // switch. An encoding newly admitted above also needs a case here, or it would end in the
  // schedule sync encoder and be refused by name.
  switch (spec->encoding) {
    case CommandEncoding::ExtendedSmall:
      return encode_extended_small(*spec, **payload);
    case CommandEncoding::SensorConfigSet:
      return encode_sensor_config_set(name, **payload);
    case CommandEncoding::ModbusTestRead:
      return encode_modbus_test_read(name, **payload);
    default:
      return encode_schedule_sync(name, **payload);
  }
}

}  // namespace vellmor::protocol
