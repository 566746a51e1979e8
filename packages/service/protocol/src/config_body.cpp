/*
 * Turns a JSON configuration command into the binary body that a bulk transfer carries, and reads
 * out the version a command asks for. encode_config_body takes the type and payload, lets dispatch
 * pick the encoder for that type, and checks the finished body against the transfer limit. The
 * config_set body is built here field by field; the other types go to encoders declared elsewhere.
 * Errors are returned as text, and the first failing read ends the work, so the order of the reads
 * decides which problem the caller hears about.
 */
#include "vellmor/protocol/config_body.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vellmor/protocol/bacnet_body.hpp"
#include "vellmor/protocol/body_fields.hpp"
#include "vellmor/protocol/bulk_transfer.hpp"
#include "vellmor/protocol/modbus_body.hpp"
#include "vellmor/protocol/modbus_write.hpp"
#include "vellmor/protocol/output_bind.hpp"
#include "vellmor/protocol/payload_fields.hpp"

namespace vellmor::protocol {
namespace {

using Json = nlohmann::json;
using Body = std::vector<std::uint8_t>;
using BodyResult = expected<Body, std::string>;

constexpr std::string_view kConfigSetCtx = "config_set";
constexpr std::size_t kLabelMaxBytes = 255;
// Bounds for a stroke given explicitly; 0 is accepted as well and is written as 0.
constexpr std::uint64_t kStrokeMinMs = 50;
constexpr std::uint64_t kStrokeMaxMs = 1000;
// Written as the profile when the transport is "direct". Zero would not do, because 0 is the code
// of a real profile in kRs485Profiles.
constexpr std::uint8_t kDirectProfileCode = 255;

// One row of a name-to-byte table. The codes go into the body as they stand, so changing one
// changes the wire format.
struct Code {
  std::string_view name;
  std::uint8_t code;
};

constexpr std::array kDeviceTypes{
    Code{"unconfigured", 0}, Code{"dc_pulse_valve", 1}, Code{"solenoid_valve", 2}, Code{"relay", 3}, Code{"pump", 4},
    Code{"fan", 5},          Code{"light", 6},
};
// Codes start at 1, which leaves 0 for channels that are not valves.
constexpr std::array kValveTypes{
    Code{"solenoid_24vac", 1},
    Code{"dc_continuous", 2},
    Code{"dc_pulse", 3},
    Code{"motorized_ball", 4},
};
constexpr std::array kAccessoryTypes{
    Code{"", 0},
    Code{"dc_latching", 1},
    Code{"ac_solenoid", 2},
    Code{"rs485", 3},
};
constexpr std::array kRs485Profiles{
    Code{"modbus_0_10v_dimmer", 0}, Code{"modbus_vfd_speed", 1},   Code{"modbus_generic_holding", 2},
    Code{"analog_0_10v_dimmer", 3}, Code{"analog_0_10v_speed", 4},
};
// Code 0 is a real load, large_pump, so a load byte of 0 is ambiguous by itself; bit 1 of the
// channel flags tells whether a load kind was given.
constexpr std::array kLoadKinds{
    Code{"large_pump", 0},   Code{"light", 1},       Code{"exhaust_fan", 2},     Code{"circulation_fan", 3},
    Code{"vent_opener", 4},  Code{"heater", 5},      Code{"humidifier", 6},      Code{"dehumidifier", 7},
    Code{"co2_solenoid", 8}, Code{"dosing_pump", 9}, Code{"misting_system", 10}, Code{"shade_curtain_motor", 11},
    Code{"other", 12},
};
// These are bit patterns, ORed straight into the channel flags: 1 sets bit 0, and 5 sets bits 0
// and 2. A new code must keep clear of bits 1, 3 and 4, which hold other flags.
constexpr std::array kLeakResponses{
    Code{"none", 0},
    Code{"turn_off", 1},
    Code{"turn_on", 5},
};

template <std::size_t N>
std::optional<std::uint8_t> lookup(const std::array<Code, N>& table, std::string_view name) {
  for (const Code& entry : table) {
    if (entry.name == name) return entry.code;
  }
  return std::nullopt;
}

// Wraps lookup so that an unlisted name becomes an error naming both the field and the value.
template <std::size_t N>
expected<std::uint8_t, std::string> field_code(const std::array<Code, N>& table, std::string_view key,
                                               std::string_view value) {
  if (auto code = lookup(table, value)) return *code;
  return make_unexpected(fmt::format("config_set field '{}' has unsupported value '{}'", key, value));
}

// The first failing read ends the body; this keeps the order of the reads visible.
#define VELLMOR_CONFIG_TRY(var, expr)                                         \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return make_unexpected(std::move(var##_result).error()); \
  auto var = std::move(*var##_result)

// `n` must be 0 to 7; a higher bit would be lost in the cast to one byte.
constexpr std::uint8_t bit(bool on, unsigned n) { return on ? static_cast<std::uint8_t>(1u << n) : 0; }

// The all-zero default is what goes into the body for a channel that cannot set a level.
struct LevelRange {
  std::uint16_t min = 0;
  std::uint16_t max = 0;
  std::uint16_t step = 0;
};

expected<LevelRange, std::string> read_level_range(const Json& capabilities, bool can_level) {
  if (!can_level) {
    // The key's presence alone is refused, so a range that would have no effect is reported
    // instead of being dropped silently.
    if (find_key(capabilities, "level_range") != nullptr)
      return make_unexpected(std::string("config_set capability 'level_range' is only valid when can_level is true"));
    return LevelRange{};
  }
  if (!field_present(capabilities, "level_range"))
    return make_unexpected(std::string("config_set capability 'level_range' is required when can_level is true"));
  // find_key can be dereferenced here because field_present has just confirmed the key.
  VELLMOR_CONFIG_TRY(range, field_object(*find_key(capabilities, "level_range"), "config_set capability level_range"));
  VELLMOR_CONFIG_TRY(min, field_u16(kConfigSetCtx, *range, "min"));
  VELLMOR_CONFIG_TRY(max, field_u16(kConfigSetCtx, *range, "max"));
  VELLMOR_CONFIG_TRY(step, field_u16(kConfigSetCtx, *range, "step"));
  return LevelRange{min, max, step};
}

// An optional boolean that sets one channel flag; `null_is_absent` says whether null passes.
expected<bool, std::string> optional_flag(const Json& payload, std::string_view key, bool null_is_absent) {
  const Json* value = find_key(payload, key);
  // An absent flag counts as false. The caller chooses whether null does too: close_on_comms_loss
  // accepts null, dc_continuous_ack refuses it.
  if (value == nullptr || (null_is_absent && value->is_null())) return false;
  if (!value->is_boolean()) return make_unexpected(fmt::format("config_set field '{}' must be a boolean", key));
  return value->get<bool>();
}

// Reads and cross-checks all fields first and builds the body last, so a failure leaves no partial
// body. The numbered steps give the order of the reads, and moving one changes which error is
// reported for a payload with several faults.
BodyResult encode_config_set(const Json& payload) {
  // 1. Capabilities and the level range.
  VELLMOR_CONFIG_TRY(capabilities_value, field_required(kConfigSetCtx, payload, "capabilities"));
  VELLMOR_CONFIG_TRY(capabilities, field_object(*capabilities_value, "config_set capabilities"));
  VELLMOR_CONFIG_TRY(can_level, field_bool(kConfigSetCtx, *capabilities, "can_level"));
  VELLMOR_CONFIG_TRY(range, read_level_range(*capabilities, can_level));

  // 2.-4. The channel kind decides which of valve_type and load_kind it takes.
  VELLMOR_CONFIG_TRY(device_type, field_string(kConfigSetCtx, payload, "device_type"));
  // device_type is compared as text here and checked against its table only in step 14. Until then
  // an unknown kind counts as neither valve nor relay, so a stray valve_type or load_kind is
  // reported before the unknown kind is.
  const bool valve = device_type == "dc_pulse_valve" || device_type == "solenoid_valve";
  const bool relay = device_type == "relay";

  VELLMOR_CONFIG_TRY(valve_type, field_string_opt(payload, "valve_type"));
  std::uint8_t valve_code = 0;
  if (valve) {
    // A valve needs a non-empty valve_type, while any other channel must leave it out. load_kind
    // below follows the same rule for relays.
    if (!valve_type || valve_type->empty())
      return make_unexpected(std::string("config_set field 'valve_type' is required for valve channels"));
    VELLMOR_CONFIG_TRY(code, field_code(kValveTypes, "valve_type", *valve_type));
    valve_code = code;
  } else if (valve_type) {
    return make_unexpected(std::string("config_set field 'valve_type' is only valid for valve channels"));
  }

  VELLMOR_CONFIG_TRY(load_kind, field_string_opt(payload, "load_kind"));
  if (relay && !load_kind)
    return make_unexpected(std::string("config_set field 'load_kind' is required for relay channels"));
  if (!relay && load_kind)
    return make_unexpected(std::string("config_set field 'load_kind' is only valid for relay channels"));

  // 5.-6. Channel flags.
  std::uint8_t leak_code = 0;
  // Valves must state a leak response; other channels may give one or leave it out, in which case
  // the code stays 0. An explicit null is refused, since it is not a string.
  if (const Json* leak = find_key(payload, "leak_response")) {
    if (!leak->is_string())
      return make_unexpected(std::string("config_set field 'leak_response' must be 'none', 'turn_off', or 'turn_on'"));
    VELLMOR_CONFIG_TRY(code, field_code(kLeakResponses, "leak_response", leak->get_ref<const std::string&>()));
    leak_code = code;
  } else if (valve) {
    return make_unexpected(std::string("config_set field 'leak_response' is required for valve channels"));
  }
  VELLMOR_CONFIG_TRY(close_on_comms_loss, optional_flag(payload, "close_on_comms_loss", true));
  VELLMOR_CONFIG_TRY(dc_continuous_ack, optional_flag(payload, "dc_continuous_ack", false));
  // Bits 0 and 2 come from the leak code, bit 1 marks a load kind, bit 3 the DC acknowledgement
  // and bit 4 closing on lost communication. A valve with turn_off that closes on comms loss gives
  // 1 | 16 = 17.
  const std::uint8_t channel_flags = static_cast<std::uint8_t>(leak_code | bit(load_kind.has_value(), 1) |
                                                               bit(dc_continuous_ack, 3) | bit(close_on_comms_loss, 4));

  // 7.-8. Capabilities, accessory and the RS-485 link.
  VELLMOR_CONFIG_TRY(can_onoff, field_bool(kConfigSetCtx, *capabilities, "can_onoff"));
  VELLMOR_CONFIG_TRY(can_pulse, field_bool(kConfigSetCtx, *capabilities, "can_pulse"));
  VELLMOR_CONFIG_TRY(transport, field_string(kConfigSetCtx, *capabilities, "transport"));
  VELLMOR_CONFIG_TRY(accessory_type, field_string(kConfigSetCtx, payload, "accessory_type"));
  VELLMOR_CONFIG_TRY(accessory_code, field_code(kAccessoryTypes, "accessory_type", accessory_type));
  // Bits 3 (RS-485) and 4 (rpm) are added further down. On/off plus level over RS-485 in rpm ends
  // as 1 | 4 | 8 | 16 = 29.
  std::uint8_t capability_flags = static_cast<std::uint8_t>(bit(can_onoff, 0) | bit(can_pulse, 1) | bit(can_level, 2));

  std::uint8_t rs485_address = 0;
  std::uint8_t rs485_profile = kDirectProfileCode;
  // Transport and accessory have to agree in both directions: "rs485" as one requires "rs485" as
  // the other. Address and profile are required on this path and refused on the direct one.
  if (transport == "rs485") {
    if (accessory_type != "rs485")
      return make_unexpected(std::string("config_set transport 'rs485' requires accessory_type 'rs485'"));
    VELLMOR_CONFIG_TRY(address, field_u8(kConfigSetCtx, payload, "rs485_address"));
    VELLMOR_CONFIG_TRY(profile_name, field_string(kConfigSetCtx, payload, "rs485_profile"));
    VELLMOR_CONFIG_TRY(profile, field_code(kRs485Profiles, "rs485_profile", profile_name));
    rs485_address = address;
    rs485_profile = profile;
    capability_flags = static_cast<std::uint8_t>(capability_flags | bit(true, 3));
  } else if (transport == "direct") {
    // Tests for the keys themselves, so leftover RS-485 settings cause an error rather than being
    // ignored.
    if (find_key(payload, "rs485_address") != nullptr || find_key(payload, "rs485_profile") != nullptr)
      return make_unexpected(std::string("config_set RS-485 fields are only valid when transport is 'rs485'"));
    if (accessory_type == "rs485")
      return make_unexpected(std::string("config_set accessory_type 'rs485' requires transport 'rs485'"));
  } else {
    return make_unexpected(fmt::format("config_set capability transport has unsupported value '{}'", transport));
  }

  // 9. Level unit.
  VELLMOR_CONFIG_TRY(level_unit, field_string_opt(*capabilities, "level_unit"));
  if (can_level) {
    if (!level_unit)
      return make_unexpected(std::string("config_set capability 'level_unit' is required when can_level is true"));
    // "pct" leaves bit 4 clear, so percent is the unit a receiver sees when the bit is not set.
    if (*level_unit == "rpm") {
      capability_flags = static_cast<std::uint8_t>(capability_flags | bit(true, 4));
    } else if (*level_unit != "pct") {
      return make_unexpected(fmt::format("config_set capability level_unit has unsupported value '{}'", *level_unit));
    }
  } else if (level_unit) {
    return make_unexpected(std::string("config_set capability 'level_unit' is only valid when can_level is true"));
  }

  // 10.-13. Label, stroke, edit time, channel.
  VELLMOR_CONFIG_TRY(label, field_string(kConfigSetCtx, payload, "label"));
  // The limit counts bytes of UTF-8, not characters, so a label with multi-byte characters reaches
  // 255 sooner. The body uses the checked result, not the raw label.
  VELLMOR_CONFIG_TRY(label_checked, check_utf8_len(kConfigSetCtx, "label", label, kLabelMaxBytes));

  std::uint8_t stroke_tens = 0;
  if (field_present(payload, "stroke_ms")) {
    if (device_type != "dc_pulse_valve")
      return make_unexpected(std::string("config_set field 'stroke_ms' is only valid for dc_pulse_valve channels"));
    VELLMOR_CONFIG_TRY(stroke_ms, field_uint(kConfigSetCtx, payload, "stroke_ms"));
    // Zero skips the range check and leaves stroke_tens at 0, the same byte as when the field is
    // missing.
    if (stroke_ms != 0) {
      if (stroke_ms < kStrokeMinMs || stroke_ms > kStrokeMaxMs)
        return make_unexpected(fmt::format("config_set field 'stroke_ms' is {}, outside 50-1000", stroke_ms));
      // Rounds to the nearest ten milliseconds: 54 gives 5, 55 gives 6. The upper bound of 1000
      // gives 100, so the result fits one byte.
      stroke_tens = static_cast<std::uint8_t>((stroke_ms + 5) / 10);
    }
  }

  // A missing edit time is sent as 0, because the field has a fixed place in the body and cannot
  // be left out.
  std::uint32_t edited_at = 0;
  if (field_present(payload, "edited_at")) {
    VELLMOR_CONFIG_TRY(value, field_u32(kConfigSetCtx, payload, "edited_at"));
    edited_at = value;
  }
  VELLMOR_CONFIG_TRY(ch, field_u8(kConfigSetCtx, payload, "ch"));

  // 14.-15. Codes of the texts read above.
  VELLMOR_CONFIG_TRY(device_code, field_code(kDeviceTypes, "device_type", device_type));
  std::uint8_t load_code = 0;
  if (load_kind) {
    VELLMOR_CONFIG_TRY(code, field_code(kLoadKinds, "load_kind", *load_kind));
    load_code = code;
  }

  // 16. The body.
  Body body;
  // Nine single bytes, three u16 values, the stroke byte and the u32 edit time make 20; one more
  // is set aside for put_short_text besides the label itself. This is just a capacity, so a wrong
  // figure costs a reallocation, not correctness.
  body.reserve(21 + label_checked.size());
  // The order of these values is the wire layout: ch is byte 0 and capability_flags byte 8. The
  // level range follows at bytes 9 to 14 and the stroke at byte 15. The label varies in length, so
  // the edit time after it has no fixed offset.
  body.insert(body.end(), {ch, device_code, valve_code, accessory_code, rs485_address, rs485_profile, channel_flags,
                           load_code, capability_flags});
  put_u16_le(body, range.min);
  put_u16_le(body, range.max);
  put_u16_le(body, range.step);
  body.push_back(stroke_tens);
  put_short_text(body, label_checked);
  put_u32_le(body, edited_at);
  return body;
}

// A payload that must itself be an object, refused as "{type} payload must be an object".
expected<const Json*, std::string> payload_object(std::string_view type, const Json& payload) {
  return field_object(payload, fmt::format("{} payload", type));
}

// The named member of the payload, which must be an object described by `what`.
expected<const Json*, std::string> payload_member_object(std::string_view type, const Json& payload,
                                                         std::string_view key, std::string_view what) {
  // A missing member and a member of the wrong type give different errors: field_required reports
  // the first, field_object the second.
  VELLMOR_CONFIG_TRY(value, field_required(type, payload, key));
  return field_object(*value, what);
}

// Picks the encoder by exact type name. Some encoders get the whole payload and others just the
// named member objects, so the errors for a missing member are raised here. caller_token reaches
// modbus_write and is ignored for the other types.
BodyResult dispatch(std::string_view type, const Json& payload, std::optional<std::uint32_t> caller_token) {
  if (type == "config_set") {
    VELLMOR_CONFIG_TRY(object, payload_object(type, payload));
    return encode_config_set(*object);
  }
  if (type == "modbus_write") {
    VELLMOR_CONFIG_TRY(object, payload_object(type, payload));
    return encode_modbus_write_body(*object, caller_token);
  }
  if (type == "sensor_links_set") {
    VELLMOR_CONFIG_TRY(links, payload_member_object(type, payload, "links", "sensor link set"));
    return encode_sensor_links_body(*links);
  }
  if (type == "modbus_config_set") {
    VELLMOR_CONFIG_TRY(config, payload_member_object(type, payload, "config", "canonical modbus config"));
    VELLMOR_CONFIG_TRY(capabilities, payload_member_object(type, payload, "capabilities", "modbus capabilities"));
    return encode_modbus_config_body(*config, *capabilities);
  }
  if (type == "bacnet_config_set") {
    VELLMOR_CONFIG_TRY(config, payload_member_object(type, payload, "config", "bacnet config"));
    return encode_bacnet_config_body(*config);
  }
  if (type == "output_target_set") {
    VELLMOR_CONFIG_TRY(object, payload_object(type, payload));
    return encode_output_target_set(*object);
  }
  // Being marked Bulk in the command catalogue is not enough to have a body here: lora_keys_set
  // and sidewalk_provision, for example, end in this error.
  return make_unexpected(fmt::format("command '{}' has no typed config-transfer body", type));
}

// The returned view points into the string held by `command`, so the JSON object has to stay alive
// and unchanged while the view is in use.
expected<std::string_view, std::string> command_type(const Json& command) {
  const Json* type = find_key(command, "type");
  if (type == nullptr || !type->is_string()) return make_unexpected(std::string("command has no 'type'"));
  return std::string_view(type->get_ref<const std::string&>());
}

// The uint32 `key` of the payload's member object `holder`, read in the context `type`.
expected<std::uint32_t, std::string> nested_u32(std::string_view type, const Json& payload, std::string_view holder,
                                                std::string_view key) {
  VELLMOR_CONFIG_TRY(object, field_required(type, payload, holder));
  return field_u32(type, *object, key);
}

}  // namespace

// A body of exactly kTransferBodyMax bytes is still accepted. caller_token is passed through to
// dispatch unchanged.
BodyResult encode_config_body(const Json& command, std::optional<std::uint32_t> caller_token) {
  VELLMOR_CONFIG_TRY(type, command_type(command));
  VELLMOR_CONFIG_TRY(payload, payload_of(type, command));
  VELLMOR_CONFIG_TRY(body, dispatch(type, *payload, caller_token));
  // The controller buffers the whole body before applying it; a longer one is never split.
  if (body.size() > kTransferBodyMax)
    return make_unexpected(fmt::format("command '{}' encodes to a {}-byte body and the controller buffers {}", type,
                                       body.size(), kTransferBodyMax));
  return body;
}

// Reads the version without encoding or fully checking the command, so a result here does not mean
// that encode_config_body will accept it.
expected<std::uint32_t, std::string> requested_config_version(const Json& command) {
  VELLMOR_CONFIG_TRY(type, command_type(command));
  // Stands in for a missing payload, so the branches below can work with a reference and report
  // the absence through their own field errors. Being static, it outlives that reference.
  static const Json kNull;
  const Json* found = find_key(command, "payload");
  const Json& payload = found != nullptr ? *found : kNull;

  if (type == "modbus_write") {
    VELLMOR_CONFIG_TRY(object, payload_object(type, payload));
    // The resolved form names the controller's configuration version, the direct form its generation.
    const std::string_view key =
        find_key(*object, "resolved") != nullptr ? "expected_config_version" : "expected_config_generation";
    VELLMOR_CONFIG_TRY(version, field_u32(type, *object, key));
    // Zero is refused because this function returns 0 for types that have no version field;
    // letting it through would make the two cases look alike.
    if (version == 0)
      return make_unexpected(std::string("modbus_write field 'expected_config_generation' must be non-zero"));
    return version;
  }
  // The three nested forms differ in member and key: modbus_config_set keeps its number under
  // "generation", the other two under "version".
  if (type == "modbus_config_set") return nested_u32(type, payload, "config", "generation");
  if (type == "bacnet_config_set") return nested_u32(type, payload, "config", "version");
  if (type == "sensor_links_set") return nested_u32(type, payload, "links", "version");
  // Types without a version field, config_set and output_target_set among them, give 0. An unknown
  // type does so as well, without an error; encode_config_body is where it is refused.
  return std::uint32_t{0};
}

}  // namespace vellmor::protocol

#undef VELLMOR_CONFIG_TRY
