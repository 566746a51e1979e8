/*
 * Holds the fixed tables of transports and commands and answers whether a command can go over a
 * transport, with a readable reason when it cannot. resolve_command_transport looks up both names,
 * asks transport_carries about membership, then weighs payload size against frame size.
 * wrap_for_transport and check_frame_fits work on an encoded frame afterwards, adding the
 * transport's prefix and measuring the result. The tables are constant, so the spans and pointers
 * handed out stay valid for the life of the program.
 */
#include "vellmor/protocol/command_catalogue.hpp"

#include <array>

#include <fmt/format.h>

namespace vellmor::protocol {
namespace {

// Each transport has its own bit, so a catalogue entry can combine several with OR and
// transport_carries can test one with AND.
constexpr std::uint8_t kBle = 1;
constexpr std::uint8_t kLora = 2;
constexpr std::uint8_t kSidewalk = 4;
// Appears in the transport table but in no catalogue mask; transport_carries uses it to recognise
// the wired link and switch to the name list.
constexpr std::uint8_t kUsbRs485 = 8;

// Each row gives name, bytes per frame, whether a transfer may be split into fragments, and mask.
// The row order is also the order in which names appear in error messages.
constexpr std::array<TransportSpec, 4> kTransports{{
    {"usb_rs485", 1024, false, kUsbRs485},
    {"ble", 178, true, kBle},
    {"lora", 11, true, kLora},
    {"sidewalk", 19, true, kSidewalk},
}};

using E = CommandEncoding;
// The wired link is not included; a command reaches it by being listed in kUsbRs485Commands.
constexpr std::uint8_t kAllRadios = kBle | kLora | kSidewalk;

// Lookups scan from the top, so the order is part of the table.
constexpr std::array<CommandSpec, 42> kCatalogue{{
    {"output_on", 8, kAllRadios, E::Output, 0x00},
    {"output_off", 8, kAllRadios, E::Output, 0x01},
    {"output_pulse", 8, kAllRadios, E::Output, 0x02},
    {"output_level", 8, kAllRadios, E::Output, 0x03},
    {"mode_set", 8, kBle, E::ModeSet, 0x04},
    {"config_get", 8, kBle, E::ExtendedSmall, 0x05},
    {"factory_reset", 8, kBle, E::ExtendedSmall, 0x06},
    {"ble_scan_start", 8, kBle, E::ExtendedSmall, 0x07},
    {"ble_pair", 8, kAllRadios, E::ExtendedSmall, 0x08},
    {"ble_unpair", 8, kAllRadios, E::ExtendedSmall, 0x09},
    {"ble_paired_list", 8, kBle, E::ExtendedSmall, 0x0A},
    {"lorawan_config_set", 7, kAllRadios, E::ExtendedSmall, 0x0B},
    {"schedule_set", 14, kBle, E::ExtendedSmall, 0x0C},
    {"schedule_clear", 8, kBle, E::ExtendedSmall, 0x0D},
    {"radio_mode_set", 3, kAllRadios, E::ExtendedSmall, 0x14},
    {"lora_p2p_config_set", 20, kBle, E::ExtendedSmall, 0x19},
    {"rs485_role_set", 8, kAllRadios, E::Rs485RoleSet, 0x0E},
    {"leak_config_set", 8, kAllRadios, E::LeakConfigSet, 0x0F},
    {"input_config_set", 8, kAllRadios, E::InputConfigSet, 0x1A},
    {"ble_adv_policy_set", 8, kBle, E::BleAdvPolicySet, 0x1F},
    {"output_bind_set", 8, kAllRadios, E::OutputBindSet, 0x1E},
    {"local_auto_config_set", 8, kAllRadios, E::LocalAutoConfigSet, 0x28},
    {"output_target_set", 36, kBle | kLora, E::Bulk, 0x2A},
    {"outlet_switch", 8, kAllRadios, E::OutletSwitch, 0x1B},
    {"outlet_write", 8, kAllRadios, E::OutletWrite, 0x1C},
    {"outlet_read", 8, kAllRadios, E::OutletRead, 0x1D},
    {"schedule_sync_begin", 4, kAllRadios, E::ScheduleSyncBegin, 0x10},
    {"schedule_sync_entry", 14, kAllRadios, E::ScheduleSyncEntry, 0x11},
    {"schedule_sync_commit", 5, kAllRadios, E::ScheduleSyncCommit, 0x12},
    {"set_time", 8, kAllRadios, E::SetTime, 0x13},
    {"config_set", 1024, kAllRadios, E::Bulk, 0x20},
    {"sensor_links_set", 1024, kBle | kLora, E::Bulk, 0x21},
    {"modbus_config_set", 1024, kBle | kLora, E::Bulk, 0x22},
    {"bacnet_config_set", 1024, kBle | kLora, E::Bulk, 0x23},
    {"sidewalk_provision", 74, kBle, E::Bulk, 0x24},
    {"lora_keys_set", 24, kBle, E::Bulk, 0x25},
    {"modbus_write", 12, kBle | kLora, E::Bulk, 0x26},
    {"modbus_config_bulk", 568, kBle, E::NoWireEncoding, 0x2C},
    {"ota_begin", 0, kBle, E::Bulk, 0x30},
    {"ota_chunk", 0, kBle, E::Bulk, std::nullopt},
    {"modbus_test_read", 8, kLora | kSidewalk, E::ModbusTestRead, 0x27},
    {"sensor_config_set", 10, kLora | kSidewalk, E::SensorConfigSet, 0x29},
}};

// USB-RS485 membership is by name, not by mask bit.
constexpr std::array<std::string_view, 18> kUsbRs485Commands{
    "set_time",         "output_on",        "output_off",          "output_pulse",    "output_level",
    "config_set",       "sensor_links_set", "modbus_config_set",   "bacnet_config_set", "lora_p2p_config_set",
    "rs485_role_set",   "leak_config_set",  "input_config_set",    "output_bind_set", "local_auto_config_set",
    "outlet_switch",    "outlet_write",     "outlet_read",
};

}  // namespace

std::span<const TransportSpec> transport_table() { return kTransports; }
std::span<const CommandSpec> command_catalogue() { return kCatalogue; }

// Exact, case-sensitive match; returns nullptr for an unknown name, so callers must test the
// result.
const CommandSpec* find_command_spec(std::string_view name) {
  for (const auto& spec : kCatalogue) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

const TransportSpec* find_transport(std::string_view name) {
  for (const auto& spec : kTransports) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// lora_p2p_config_set has just the BLE bit, yet rides the wired link too because its name is in
// the list.
bool transport_carries(const CommandSpec& command, const TransportSpec& transport) {
  if (transport.mask == kUsbRs485) {
    for (auto name : kUsbRs485Commands) {
      if (name == command.name) return true;
    }
    return false;
  }
  // modbus_write has mask 1 | 2 = 3; ANDed with Sidewalk's 4 that is 0, so Sidewalk does not carry
  // it.
  return (command.transports & transport.mask) != 0;
}

// An empty optional means the command can be sent; a value is the reason it cannot. Mind the sense
// when testing the result.
std::optional<std::string> resolve_command_transport(std::string_view command, std::string_view transport) {
  const CommandSpec* spec = find_command_spec(command);
  if (spec == nullptr) return fmt::format("'{}' is not a Controller command", command);
  const TransportSpec* carrier = find_transport(transport);
  if (carrier == nullptr) {
    std::string known;
    for (const auto& t : kTransports) {
      if (!known.empty()) known += ", ";
      known += t.name;
    }
    return fmt::format("'{}' is not a Controller transport (known: {})", transport, known);
  }
  if (transport_carries(*spec, *carrier)) {
    // Compares by enum order, so NoWireEncoding and whatever is declared after it count as
    // unsendable. A new encoding that does have a wire form must be declared before it.
    // modbus_config_bulk over BLE ends here.
    if (static_cast<std::uint8_t>(spec->encoding) >= static_cast<std::uint8_t>(CommandEncoding::NoWireEncoding)) {
      return fmt::format("command '{}' has no wire encoding, so it cannot be sent over '{}'", command, transport);
    }
    // A max_payload of 0, as on the ota commands, skips the size comparison, and a fragmenting
    // transport passes at any size. On the wired link config_set just fits, 1024 against 1024.
    if (spec->max_payload == 0 || carrier->frame_size >= spec->max_payload || carrier->fragments) return std::nullopt;
    return fmt::format("command '{}' needs up to {} bytes and '{}' carries {} per frame without fragmenting", command,
                       spec->max_payload, transport, carrier->frame_size);
  }
  // Collects the transports that would work, so the message can suggest one: modbus_write over
  // Sidewalk ends in "it rides ble or lora".
  std::string rides;
  for (const auto& t : kTransports) {
    if (!transport_carries(*spec, t)) continue;
    if (!rides.empty()) rides += " or ";
    rides += t.name;
  }
  const std::string reason = rides.empty() ? std::string("no transport can carry it") : "it rides " + rides;
  return fmt::format("command '{}' cannot be sent over '{}': {}", command, transport, reason);
}

// Returns a new copy with one 0x01 byte in front for Sidewalk and an unchanged copy for any other
// name. Apply it once per frame, since a second call would add a second prefix;
// encode_bulk_transfer's frames are already wrapped.
std::vector<std::uint8_t> wrap_for_transport(std::span<const std::uint8_t> frame, std::string_view transport) {
  std::vector<std::uint8_t> out;
  if (transport == "sidewalk") {
    out.reserve(frame.size() + 1);
    out.push_back(0x01);
  }
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// Takes the unwrapped frame and, on success, returns the wrapped one ready to send.
expected<std::vector<std::uint8_t>, std::string> check_frame_fits(std::string_view command,
                                                                 std::span<const std::uint8_t> frame,
                                                                 std::string_view transport) {
  std::vector<std::uint8_t> wrapped = wrap_for_transport(frame, transport);
  const TransportSpec* carrier = find_transport(transport);
  if (carrier == nullptr) {
    // Callers resolve the transport first; an unknown one cannot carry anything.
    return make_unexpected(fmt::format("'{}' is not a Controller transport", transport));
  }
  // The prefix counts towards the limit: on Sidewalk an 18-byte frame becomes 19 and fits, while a
  // 19-byte frame becomes 20 and is refused.
  if (wrapped.size() > carrier->frame_size) {
    return make_unexpected(fmt::format("command '{}' encodes to {} bytes and '{}' carries {} per frame", command,
                                       wrapped.size(), transport, carrier->frame_size));
  }
  return wrapped;
}

}  // namespace vellmor::protocol
