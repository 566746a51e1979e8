/*
 * Turns a JSON command into the frames to send over a named transport. encode_managed_command
 * finds the command's spec and picks one of three paths: bulk encodings become a transfer, other
 * commands with a token become a single control frame, and those without one become a small frame,
 * or a transfer if that frame is too long. On the control path a per-encoding function reads the
 * payload into a typed command, which encode_control_frame then range-checks and serialises.
 * Errors are returned as text, and the first failing step decides which one the caller sees.
 */
#include "vellmor/protocol/managed_command.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "vellmor/protocol/bulk_transfer.hpp"
#include "vellmor/protocol/command_catalogue.hpp"
#include "vellmor/protocol/config_body.hpp"
#include "vellmor/protocol/control_frame.hpp"
#include "vellmor/protocol/payload_fields.hpp"
#include "vellmor/protocol/small_command.hpp"

namespace vellmor::protocol {
namespace {

using Json = nlohmann::json;
using Frames = std::vector<std::vector<std::uint8_t>>;
using FramesResult = expected<Frames, std::string>;
using ControlResult = expected<ControlCommand, std::string>;
using E = CommandEncoding;

constexpr std::uint64_t kChannelMax = 3;
constexpr std::size_t kOutletDataMax = 2;

// --- payload readers of the control commands -------------------------------------------------

expected<bool, std::string> payload_bool(std::string_view command, const Json& payload, std::string_view field) {
  if (payload.is_object()) {
    const auto it = payload.find(field);
    if (it != payload.end() && it->is_boolean()) return it->get<bool>();
  }
  return make_unexpected(fmt::format("command '{}' payload field '{}' must be a boolean", command, field));
}

// A text field naming one of `names`; the code is the name's position.
template <class Code, std::size_t N>
expected<Code, std::string> payload_choice(std::string_view command, const Json& payload, std::string_view field,
                                           const std::array<std::string_view, N>& names) {
  auto text = payload_string(command, payload, field);
  if (!text) return make_unexpected(text.error());
  // The match is exact and case-sensitive. The position is cast to the enum and later sent as its
  // number, so the order of each names table is part of the wire format: "bacnet_mstp" is third in
  // kRoles and becomes code 2. Reordering a table would silently send a different setting.
  const auto it = std::find(names.begin(), names.end(), *text);
  if (it == names.end())
    return make_unexpected(
        fmt::format("command '{}' payload field '{}' has unsupported value '{}'", command, field, *text));
  return static_cast<Code>(it - names.begin());
}

// Output channels and input ports are 0..=3; the value is reported as given, not truncated.
expected<std::uint8_t, std::string> payload_channel(std::string_view command, const Json& payload,
                                                    std::string_view field) {
  auto value = payload_uint(command, payload, field);
  if (!value) return make_unexpected(value.error());
  if (*value > kChannelMax)
    return make_unexpected(
        fmt::format("command '{}' payload field '{}' must be 0..{}, got {}", command, field, kChannelMax, *value));
  return static_cast<std::uint8_t>(*value);
}

expected<std::uint16_t, std::string> payload_bits16(std::string_view command, const Json& payload,
                                                    std::string_view field) {
  auto value = payload_uint(command, payload, field);
  if (!value) return make_unexpected(value.error());
  // The comparison is made before narrowing; otherwise 65536 would turn into 0 and pass.
  if (*value > std::numeric_limits<std::uint16_t>::max())
    return make_unexpected(
        fmt::format("command '{}' payload field '{}' must fit 16 bits, got {}", command, field, *value));
  return static_cast<std::uint16_t>(*value);
}

// Only whole JSON integers count as data bytes; 3.0 is refused here although payload_uint accepts it.
expected<std::vector<std::uint8_t>, std::string> payload_outlet_data(std::string_view command, const Json& payload) {
  const auto it = payload.is_object() ? payload.find("data") : payload.end();
  if (!payload.is_object() || it == payload.end() || !it->is_array())
    return make_unexpected(fmt::format("command '{}' payload field 'data' must be an array of bytes", command));
  // An empty array is allowed and yields a write with a data length of 0. The cap matches the one
  // in fields_of for OutletWrite, whose frame has room for two data bytes.
  if (it->size() > kOutletDataMax)
    return make_unexpected(
        fmt::format("command '{}' payload field 'data' holds at most {} bytes", command, kOutletDataMax));
  std::vector<std::uint8_t> data;
  for (const auto& element : *it) {
    std::uint64_t value = 0;
    // Unsigned numbers are tested first because is_number_integer is true for them as well. The
    // signed branch serves values stored as signed, such as a Json built from an int, and lets
    // them through when they are not negative.
    if (element.is_number_unsigned()) {
      value = element.get<std::uint64_t>();
    } else if (element.is_number_integer() && element.get<std::int64_t>() >= 0) {
      value = static_cast<std::uint64_t>(element.get<std::int64_t>());
    } else {
      return make_unexpected(
          fmt::format("command '{}' payload field 'data' must hold non-negative integers", command));
    }
    // The full-width value is handed over, so a number such as 300 is judged as 300 and not as its
    // low byte, 44.
    auto byte = fit_u8(command, value, "data");
    if (!byte) return make_unexpected(byte.error());
    data.push_back(*byte);
  }
  return data;
}

// The prefix goes directly before the word "command", so it must bring its own trailing space:
// "managed " gives "managed command 'x' requires...", an empty one starts with "command 'x'".
std::string missing_token(std::string_view prefix, std::string_view command) {
  return fmt::format("{}command '{}' requires a non-zero 32-bit command token", prefix, command);
}

// --- control-command encoders -----------------------------------------------------------------

ControlResult output_command(std::string_view name, const Json& payload, std::uint32_t token) {
  auto ch = payload_u8(name, payload, "ch");
  if (!ch) return make_unexpected(ch.error());
  if (name == "output_on") return control::OutputOn{*ch, token};
  if (name == "output_off") return control::OutputOff{*ch, token};
  if (name == "output_pulse") {
    static constexpr std::array<std::string_view, 2> kPolarities{"open", "close"};
    auto ms = payload_u16(name, payload, "ms");
    if (!ms) return make_unexpected(ms.error());
    auto polarity = payload_choice<control::PulsePolarity>(name, payload, "polarity", kPolarities);
    if (!polarity) return make_unexpected(polarity.error());
    return control::OutputPulse{*ch, *ms, *polarity, token};
  }
  // Any name not matched above is treated as a level command, so a new command given the Output
  // encoding needs its own branch before this point.
  auto level = payload_u8(name, payload, "value");
  if (!level) return make_unexpected(level.error());
  return control::OutputLevel{*ch, *level, token};
}

ControlResult mode_set(std::string_view name, const Json& payload, std::uint32_t token) {
  static constexpr std::array<std::string_view, 3> kModes{"unknown", "ac", "dc"};
  auto mode = payload_choice<control::PowerMode>(name, payload, "mode", kModes);
  if (!mode) return make_unexpected(mode.error());
  return control::ModeSet{*mode, token};
}

ControlResult set_time(std::string_view name, const Json& payload, std::uint32_t token) {
  auto epoch = payload_uint(name, payload, "epoch");
  if (!epoch) return make_unexpected(epoch.error());
  // The frame has four bytes for the epoch: 4294967295 still fits, 4294967296 is refused instead
  // of wrapping to 0.
  if (*epoch > std::numeric_limits<std::uint32_t>::max())
    return make_unexpected(fmt::format("command '{}' field 'epoch' exceeds four bytes", name));
  return control::SetTime{static_cast<std::uint32_t>(*epoch), token};
}

ControlResult rs485_role_set(std::string_view name, const Json& payload, std::uint32_t token) {
  static constexpr std::array<std::string_view, 4> kRoles{"modbus_master", "modbus_slave", "bacnet_mstp", "usb_app"};
  auto role = payload_choice<control::Rs485Role>(name, payload, "role", kRoles);
  if (!role) return make_unexpected(role.error());
  return control::Rs485RoleSet{*role, token};
}

ControlResult leak_config_set(std::string_view name, const Json& payload, std::uint32_t token) {
  auto enabled = payload_bool(name, payload, "enabled");
  if (!enabled) return make_unexpected(enabled.error());
  return control::LeakConfigSet{*enabled, token};
}

// The kind is read before the port, so a payload with both wrong reports the kind. Port 2 with
// "4-20ma" (code 1) ends up as the single byte 9 in the frame.
ControlResult input_config_set(std::string_view name, const Json& payload, std::uint32_t token) {
  static constexpr std::array<std::string_view, 4> kKinds{"voltage", "4-20ma", "pulse", "none"};
  auto kind = payload_choice<control::InputKind>(name, payload, "kind", kKinds);
  if (!kind) return make_unexpected(kind.error());
  auto port = payload_channel(name, payload, "port");
  if (!port) return make_unexpected(port.error());
  return control::InputConfigSet{*port, *kind, token};
}

ControlResult ble_adv_policy_set(std::string_view name, const Json& payload, std::uint32_t token) {
  static constexpr std::array<std::string_view, 2> kPolicies{"button", "always"};
  auto policy = payload_choice<control::BleAdvPolicy>(name, payload, "policy", kPolicies);
  if (!policy) return make_unexpected(policy.error());
  return control::BleAdvPolicySet{*policy, token};
}

// The channel is range-checked here, unlike in output_command, so the caller gets a message naming
// the field and the value.
ControlResult output_bind_set(std::string_view name, const Json& payload, std::uint32_t token) {
  auto ch = payload_channel(name, payload, "ch");
  if (!ch) return make_unexpected(ch.error());
  auto point_id = payload_bits16(name, payload, "point_id");
  if (!point_id) return make_unexpected(point_id.error());
  return control::OutputBindSet{*ch, *point_id, token};
}

ControlResult local_auto_config_set(std::string_view name, const Json& payload, std::uint32_t token) {
  auto ch = payload_channel(name, payload, "ch");
  if (!ch) return make_unexpected(ch.error());
  auto key = payload_uint(name, payload, "key");
  if (!key) return make_unexpected(key.error());
  // Tested on the full-width number because 260 cut down to eight bits would be 4, a valid key.
  // Only after this check is the cast below lossless. The ranges must stay equal to those of
  // valid_local_auto_key in control_frame.cpp.
  if (!((*key >= 4 && *key <= 10) || (*key >= 16 && *key <= 19)))
    return make_unexpected(
        fmt::format("command '{}' payload field 'key' is not a local-auto config key, got {}", name, *key));
  auto value = payload_bits16(name, payload, "value");
  if (!value) return make_unexpected(value.error());
  return control::LocalAutoConfigSet{*ch, static_cast<std::uint8_t>(*key), *value, token};
}

ControlResult outlet_switch(std::string_view name, const Json& payload, std::uint32_t token) {
  auto on = payload_bool(name, payload, "on");
  if (!on) return make_unexpected(on.error());
  auto index = payload_index(name, payload);
  if (!index) return make_unexpected(index.error());
  return control::OutletSwitch{*on, *index, token};
}

// The frame's length nibble comes from the size of this data vector, so the number of elements in
// the JSON array is itself part of the command.
ControlResult outlet_write(std::string_view name, const Json& payload, std::uint32_t token) {
  auto index = payload_index(name, payload);
  if (!index) return make_unexpected(index.error());
  auto key = payload_u8(name, payload, "key");
  if (!key) return make_unexpected(key.error());
  auto data = payload_outlet_data(name, payload);
  if (!data) return make_unexpected(data.error());
  return control::OutletWrite{*index, *key, std::move(*data), token};
}

ControlResult outlet_read(std::string_view name, const Json& payload, std::uint32_t token) {
  auto index = payload_index(name, payload);
  if (!index) return make_unexpected(index.error());
  return control::OutletRead{*index, token};
}

// The encoder of a token-carrying command, or null for encodings that take no token.
using ControlEncoder = ControlResult (*)(std::string_view, const Json&, std::uint32_t);

// This table decides which encodings may carry a token: control_command refuses a token for
// whatever falls to the default. A new token-carrying encoding needs an entry here, and it then
// gets the Last check and the generic refusal text unless token_check and frame_refusal list it
// too.
ControlEncoder control_encoder(E encoding) {
  switch (encoding) {
    case E::Output: return output_command;
    case E::ModeSet: return mode_set;
    case E::SetTime: return set_time;
    case E::Rs485RoleSet: return rs485_role_set;
    case E::LeakConfigSet: return leak_config_set;
    case E::InputConfigSet: return input_config_set;
    case E::BleAdvPolicySet: return ble_adv_policy_set;
    case E::OutputBindSet: return output_bind_set;
    case E::LocalAutoConfigSet: return local_auto_config_set;
    case E::OutletSwitch: return outlet_switch;
    case E::OutletWrite: return outlet_write;
    case E::OutletRead: return outlet_read;
    default: return nullptr;
  }
}

// Words a refusal by encode_control_frame. Only the Output encoding includes the wire error's own
// text; the others get a fixed sentence.
std::string frame_refusal(std::string_view name, E encoding, const proto::WireError& error) {
  switch (encoding) {
    case E::Output: return fmt::format("encode {}: {}", name, error.to_string());
    case E::ModeSet: return fmt::format("command '{}' contains an invalid mode", name);
    case E::SetTime: return fmt::format("command '{}' contains an invalid epoch", name);
    case E::Rs485RoleSet: return fmt::format("command '{}' contains an invalid RS-485 role", name);
    default: return fmt::format("command '{}' could not be encoded", name);
  }
}

// Output commands refuse a zero token before any field, the one-setting commands after their
// fields; mode_set and set_time leave it to the frame encoder.
enum class TokenCheck { First, Last, ByFrame };

TokenCheck token_check(E encoding) {
  switch (encoding) {
    case E::Output: return TokenCheck::First;
    case E::ModeSet:
    case E::SetTime: return TokenCheck::ByFrame;
    default: return TokenCheck::Last;
  }
}

// Lists the encodings that small_command may pass to encode_small_command without a token.
// Anything else arriving there is answered with the missing-token message.
bool is_small_encoding(E encoding) {
  switch (encoding) {
    case E::ExtendedSmall:
    case E::SensorConfigSet:
    case E::ScheduleSyncBegin:
    case E::ScheduleSyncEntry:
    case E::ScheduleSyncCommit:
    case E::ModbusTestRead: return true;
    default: return false;
  }
}

std::string no_begin_opcode(std::string_view name) {
  return fmt::format("command '{}' has no opcode to name in BEGIN", name);
}

// --- the three paths --------------------------------------------------------------------------

FramesResult bulk_command(const CommandSpec& spec, const Json& command, std::string_view transport,
                    std::uint8_t transfer_id, std::optional<std::uint32_t> token) {
  const bool carries_token = spec.name == "modbus_write";
  if (token && !carries_token)
    return make_unexpected(
        fmt::format("bulk command '{}' uses its transfer id, not an output-command token", spec.name));
  // Zero is refused only when a token was supplied; an absent token passes this point.
  if (token && *token == 0) return make_unexpected(missing_token("managed ", spec.name));
  if (!spec.opcode) return make_unexpected(no_begin_opcode(spec.name));

  auto body = encode_config_body(command, carries_token ? token : std::nullopt);
  if (!body) return make_unexpected(body.error());
  // The body is encoded first, so a bad body is reported ahead of a bad version. The version
  // travels beside the body as the transfer's parameter.
  auto parameter = requested_config_version(command);
  if (!parameter) return make_unexpected(parameter.error());
  return encode_bulk_transfer(spec.name, *spec.opcode, *body, transport, transfer_id, spec.max_payload, *parameter);
}

// The token may be zero on entry; depending on token_check it is refused before the fields are
// read, after them, or by the frame encoder. None of the three lets a zero token reach the
// transport step.
FramesResult control_command(const CommandSpec& spec, const Json& command, std::string_view transport,
                       std::uint32_t token) {
  // Looked up before the payload is read, so a command that takes no token is refused for that
  // reason even if its payload is also bad.
  const ControlEncoder encoder = control_encoder(spec.encoding);
  if (encoder == nullptr)
    return make_unexpected(fmt::format("command token is not valid on '{}' over '{}'", spec.name, transport));
  auto payload = payload_of(spec.name, command);
  if (!payload) return make_unexpected(payload.error());
  const TokenCheck check = token_check(spec.encoding);
  if (check == TokenCheck::First && token == 0) return make_unexpected(missing_token("managed ", spec.name));
  auto typed = encoder(spec.name, **payload, token);
  if (!typed) return make_unexpected(typed.error());
  if (check == TokenCheck::Last && token == 0) return make_unexpected(missing_token("", spec.name));
  auto frame = encode_control_frame(*typed);
  if (!frame) return make_unexpected(frame_refusal(spec.name, spec.encoding, frame.error()));
  // The frame is measured against the transport only now, so problems with the command itself are
  // reported before problems of size. There is no fallback to a transfer here, unlike in
  // small_command.
  auto wrapped = check_frame_fits(spec.name, *frame, transport);
  if (!wrapped) return make_unexpected(wrapped.error());
  return Frames{std::move(*wrapped)};
}

// Reached only when no token was given, which is why an encoding outside the small set is reported
// as lacking one.
FramesResult small_command(const CommandSpec& spec, const Json& command, std::string_view transport,
                     std::uint8_t transfer_id) {
  if (!is_small_encoding(spec.encoding)) return make_unexpected(missing_token("managed ", spec.name));
  auto frame = encode_small_command(command);
  if (!frame) return make_unexpected(frame.error());

  const TransportSpec* carrier = find_transport(transport);
  if (carrier == nullptr) return make_unexpected(fmt::format("'{}' is not a Controller transport", transport));
  // Sidewalk needs one extra byte around the frame, and it must be counted before comparing. A
  // 20-byte frame takes 21 there, so with a frame_size of 20 it goes out as a transfer, while
  // another transport with that size sends it directly.
  const std::size_t on_air = frame->size() + (transport == "sidewalk" ? 1 : 0);
  if (carrier->frame_size >= on_air) return Frames{wrap_for_transport(*frame, transport)};

  // Too long for one frame here: the small frame rides a transfer as its body.
  if (!spec.opcode) return make_unexpected(no_begin_opcode(spec.name));
  // The unwrapped frame is passed as the body, and the parameter is 0 because no config version
  // applies. This is the only case in which a small command uses transfer_id.
  return encode_bulk_transfer(spec.name, *spec.opcode, *frame, *carrier, transfer_id, spec.max_payload, 0);
}

}  // namespace

// The transfer id matters only if the command ends up as a transfer; the control path ignores it.
// The command must stay unchanged during the call, since the name is held as a reference into it.
FramesResult encode_managed_command(const Json& command, std::string_view transport, std::uint8_t transfer_id,
                              std::optional<std::uint32_t> token) {
  const auto type = command.is_object() ? command.find("type") : command.end();
  if (!command.is_object() || type == command.end() || !type->is_string())
    return make_unexpected(std::string("command has no 'type'"));
  const std::string& name = type->get_ref<const std::string&>();

  // A filled optional here means refusal, the reverse of the expected results used elsewhere. It
  // runs before the spec lookup, so its message takes precedence over "is not a Controller
  // command".
  if (auto refusal = resolve_command_transport(name, transport)) return make_unexpected(std::move(*refusal));
  const CommandSpec* spec = find_command_spec(name);
  if (spec == nullptr) return make_unexpected(fmt::format("'{}' is not a Controller command", name));

  // Bulk has to be tested before the token, because modbus_write can carry one and would otherwise
  // be sent to control_command, which has no encoder for bulk.
  if (spec->encoding == E::Bulk) return bulk_command(*spec, command, transport, transfer_id, token);
  // This tests whether a token was given, not its value: a token of 0 still goes to
  // control_command and is refused there.
  if (token) return control_command(*spec, command, transport, *token);
  return small_command(*spec, command, transport, transfer_id);
}

}  // namespace vellmor::protocol
