#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::protocol {

// How a command's frame is built.
enum class CommandEncoding : std::uint8_t {
  Output = 0,             // output_on/off/pulse/level: control frame
  ModeSet = 1,            // control frame
  ExtendedSmall = 2,      // short frame of the small-command encoder
  SetTime = 3,            // control frame
  SensorConfigSet = 4,    // small-command encoder
  ScheduleSyncBegin = 5,  // small-command encoder
  ScheduleSyncEntry = 6,
  ScheduleSyncCommit = 7,
  ModbusTestRead = 8,
  Rs485RoleSet = 9,  // 9..=17: one-setting control commands
  LeakConfigSet = 10,
  InputConfigSet = 11,
  BleAdvPolicySet = 12,
  OutputBindSet = 13,
  LocalAutoConfigSet = 14,
  OutletSwitch = 15,
  OutletWrite = 16,
  OutletRead = 17,
  Bulk = 18,          // configuration body sent as a BEGIN/DATA/COMMIT transfer
  NoWireEncoding = 19,
};

struct TransportSpec {
  std::string_view name;
  std::uint16_t frame_size;
  bool fragments;
  std::uint8_t mask;
};

struct CommandSpec {
  std::string_view name;
  std::uint32_t max_payload;  // 0: not checked here (firmware update)
  std::uint8_t transports;    // OR of the BLE, LoRa and Sidewalk mask bits
  CommandEncoding encoding;
  std::optional<std::uint8_t> opcode;
};

// In table order, which is the order of every list of transports in messages.
std::span<const TransportSpec> transport_table();
// The 42 commands in catalogue order.
std::span<const CommandSpec> command_catalogue();

const CommandSpec* find_command_spec(std::string_view name);
const TransportSpec* find_transport(std::string_view name);
bool transport_carries(const CommandSpec& command, const TransportSpec& transport);

// Empty when the command may travel over the transport, else the sentence saying why not.
std::optional<std::string> resolve_command_transport(std::string_view command, std::string_view transport);

// Sidewalk frames carry a leading 0x01; every other transport sends the frame as it is.
std::vector<std::uint8_t> wrap_for_transport(std::span<const std::uint8_t> frame, std::string_view transport);

// The frame wrapped for the transport, or the sentence when it is larger than one frame there.
expected<std::vector<std::uint8_t>, std::string> check_frame_fits(std::string_view command,
                                                                 std::span<const std::uint8_t> frame,
                                                                 std::string_view transport);

}  // namespace vellmor::protocol
