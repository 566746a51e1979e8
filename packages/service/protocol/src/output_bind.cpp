/*
 * Turns a JSON list of per-channel output targets into one binary record. The encoder checks each
 * element's channel, and the target's protocol name then picks a reader. Each reader validates its
 * own fields and packs them into the same four OutputTarget numbers: a protocol code and three
 * more whose meaning depends on that protocol. The filled table goes to the record encoder in one
 * piece. A single bad element fails the whole call, so no partial table is returned.
 */
#include "vellmor/protocol/output_bind.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vellmor/protocol/body_fields.hpp"

namespace vellmor::protocol {
namespace {

using proto::OutputProtocol;
using proto::OutputTarget;

constexpr std::string_view kBindCtx = "output_target_set";
// This is 2^22 - 1, so an instance splits into a low 16-bit part and a high part of at most six
// bits; read_bacnet packs it that way.
constexpr std::uint64_t kBacnetInstanceMax = 4194303;

using Text = expected<std::uint64_t, std::string>;

// `field_uint`, then `field_max`.
Text uint_at_most(const nlohmann::json& obj, std::string_view key, std::uint64_t max) {
  auto value = field_uint(kBindCtx, obj, key);
  if (!value) return value;
  return field_max(kBindCtx, key, *value, max);
}

Text width_of(const nlohmann::json& target) {
  auto width = field_uint(kBindCtx, target, "width");
  if (!width) return width;
  if (*width != 1 && *width != 2 && *width != 4)
    return make_unexpected(fmt::format("output_target_set field 'width' must be 1, 2 or 4, got {}", *width));
  return width;
}

// Both arguments must already fit one byte: pair(2, 5) gives 0x0205. A larger value would spill
// into the other half or be cut off by the cast without an error, which is why the readers check
// ranges first.
std::uint16_t pair(std::uint64_t high, std::uint64_t low) { return static_cast<std::uint16_t>(high * 256 + low); }

expected<OutputTarget, std::string> read_modbus(const nlohmann::json& target) {
  auto point = uint_at_most(target, "point_id", 65535);
  if (!point) return make_unexpected(point.error());
  // Zero passes the range check above, so it needs a refusal of its own.
  if (*point == 0) return make_unexpected(std::string("a Modbus output target needs a nonzero point_id"));
  return OutputTarget{static_cast<std::uint8_t>(OutputProtocol::Modbus), static_cast<std::uint16_t>(*point), 0, 0};
}

expected<OutputTarget, std::string> read_bacnet(const nlohmann::json& target) {
  // This table is also the list of permitted types: a name that is not here is refused. The number
  // becomes the high byte of the second OutputTarget value.
  static constexpr std::pair<std::string_view, std::uint8_t> kWritableTypes[] = {
      {"analog_output", 1}, {"analog_value", 2}, {"binary_output", 4}, {"binary_value", 5}};
  auto mac = uint_at_most(target, "mac", 127);
  if (!mac) return make_unexpected(mac.error());
  const nlohmann::json* type = find_key(target, "object_type");
  if (type == nullptr || !type->is_string())
    return make_unexpected(std::string("bacnet target has no 'object_type'"));
  // get_ref throws on a value of another type, so the is_string test has to come first.
  const std::string& type_name = type->get_ref<const std::string&>();
  const auto* code = std::find_if(std::begin(kWritableTypes), std::end(kWritableTypes),
                                  [&](const auto& entry) { return entry.first == type_name; });
  if (code == std::end(kWritableTypes))
    return make_unexpected(fmt::format("bacnet object_type '{}' is not writable here", type_name));
  auto instance = uint_at_most(target, "instance", kBacnetInstanceMax);
  if (!instance) return make_unexpected(instance.error());
  auto priority = field_uint(kBindCtx, target, "priority");
  if (!priority) return make_unexpected(priority.error());
  if (*priority < 1 || *priority > 16)
    return make_unexpected(fmt::format("output_target_set field 'priority' must be 1..16, got {}", *priority));
  // Example: analog_value, mac 12, instance 70000 (0x11170) and priority 8 give 0x020C, 0x1170 and
  // 0x0801. The upper instance bits share the last number with the priority, and the range check
  // on the instance means the 0x3F mask loses nothing.
  return OutputTarget{static_cast<std::uint8_t>(OutputProtocol::Bacnet), pair(code->second, *mac),
                      static_cast<std::uint16_t>(*instance & 0xFFFF), pair(*priority, (*instance >> 16) & 0x3F)};
}

expected<OutputTarget, std::string> read_canopen_sdo(const nlohmann::json& target) {
  auto node = uint_at_most(target, "node_id", 127);
  if (!node) return make_unexpected(node.error());
  auto index = uint_at_most(target, "index", 65535);
  if (!index) return make_unexpected(index.error());
  auto subindex = uint_at_most(target, "subindex", 255);
  if (!subindex) return make_unexpected(subindex.error());
  auto width = width_of(target);
  if (!width) return make_unexpected(width.error());
  // Width and node share a number, so width 2 on node 5 gives 0x0205; index and subindex each get
  // one to themselves.
  return OutputTarget{static_cast<std::uint8_t>(OutputProtocol::CanopenSdo), pair(*width, *node),
                      static_cast<std::uint16_t>(*index), static_cast<std::uint16_t>(*subindex)};
}

expected<OutputTarget, std::string> read_canopen_rpdo(const nlohmann::json& target) {
  auto node = uint_at_most(target, "node_id", 127);
  if (!node) return make_unexpected(node.error());
  auto pdo = field_uint(kBindCtx, target, "pdo");
  if (!pdo) return make_unexpected(pdo.error());
  if (*pdo < 1 || *pdo > 4)
    return make_unexpected(fmt::format("output_target_set field 'pdo' must be 1..4, got {}", *pdo));
  auto offset = uint_at_most(target, "offset", 7);
  if (!offset) return make_unexpected(offset.error());
  auto width = width_of(target);
  if (!width) return make_unexpected(width.error());
  // The value must end within the 8 data bytes: width 2 at offset 6 just fits, width 4 at offset 6
  // would need 10. Both numbers are already bounded here, so the sum cannot wrap.
  if (*offset + *width > 8)
    return make_unexpected(
        fmt::format("output_target_set RPDO width {} at offset {} does not fit 8 bytes", *width, *offset));
  // Example: pdo 2 on node 5 with width 4 at offset 4 gives 0x0205 and 0x0404.
  return OutputTarget{static_cast<std::uint8_t>(OutputProtocol::CanopenRpdo), pair(*pdo, *node),
                      pair(*width, *offset), 0};
}

expected<OutputTarget, std::string> read_output_target(const nlohmann::json& target) {
  const nlohmann::json* protocol = find_key(target, "protocol");
  if (protocol == nullptr || !protocol->is_string())
    return make_unexpected(std::string("output target has no 'protocol'"));
  const std::string& name = protocol->get_ref<const std::string&>();
  // A default target needs no further fields, so any others in the object are ignored.
  if (name == "none") return OutputTarget{};
  if (name == "modbus") return read_modbus(target);
  if (name == "bacnet") return read_bacnet(target);
  if (name == "canopen_sdo") return read_canopen_sdo(target);
  if (name == "canopen_rpdo") return read_canopen_rpdo(target);
  return make_unexpected(fmt::format("output target protocol '{}' is unknown", name));
}

}  // namespace

expected<std::vector<std::uint8_t>, std::string> encode_output_target_set(const nlohmann::json& payload) {
  auto targets = field_array(kBindCtx, payload, "targets");
  if (!targets) return make_unexpected(targets.error());

  // The table starts out at its defaults, and channels that the payload does not list stay that
  // way. The record therefore describes the full table, not just the listed changes.
  proto::OutputTargets slots{};
  for (const nlohmann::json& element : **targets) {
    auto ch = field_uint(kBindCtx, element, "ch");
    if (!ch) return make_unexpected(ch.error());
    // Must come before the slot is indexed below. The message spells out 0..3, so it has to change
    // together with kOutputChannels.
    if (*ch >= proto::kOutputChannels)
      return make_unexpected(fmt::format("output_target_set field 'ch' must be 0..3, got {}", *ch));
    auto member = field_required(kBindCtx, element, "target");
    if (!member) return make_unexpected(member.error());
    auto object = field_object(**member, "output target");
    if (!object) return make_unexpected(object.error());
    auto slot = read_output_target(**object);
    if (!slot) return make_unexpected(slot.error());
    // If a channel is listed twice, the later element replaces the earlier one, though both have
    // to be valid.
    slots[*ch] = *slot;
  }

  // The encoder writes into this buffer in place, so it must have its full size beforehand.
  std::vector<std::uint8_t> body(proto::kOutputBindRecordSize);
  auto written = proto::encode_output_bind_record(slots, body);
  if (!written)
    return make_unexpected(fmt::format("output target table did not encode: {}", proto::to_string(written.error())));
  return body;
}

}  // namespace vellmor::protocol
