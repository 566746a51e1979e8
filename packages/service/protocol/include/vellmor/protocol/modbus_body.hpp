#pragma once

// The stored Modbus configuration body of a controller ("KMOD", generation, profiles with their
// entries, devices, points; all sorted by id, little-endian), encoded after the configuration was
// validated against the receiving controller's capabilities.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::protocol {

// Codes shared with the controller; the encoder reports 6..=33 and 35..=37, the rest belong to
// the controller's reading of a body.
enum class ModbusConfigError : std::uint8_t {
  Ok = 0,
  Truncated = 1,
  TrailingBytes = 2,
  BadMagic = 3,
  InvalidLength = 4,
  NonCanonicalOrder = 5,
  ReservedId = 6,
  DuplicateId = 7,
  TooManyProfiles = 8,
  TooManyDevices = 9,
  TooManyEntries = 10,
  TooManyActiveReads = 11,
  BodyTooLarge = 12,
  AddressRange = 13,
  AddressConflict = 14,
  AddressOverlap = 15,
  MissingProfile = 16,
  UnreferencedProfile = 17,
  MaskOutsideProfile = 18,
  MaskSelectsUnreadable = 19,
  FunctionUnsupported = 20,
  AccessMismatch = 21,
  ValueKindUnsupported = 22,
  SpanMismatch = 23,
  BitRange = 24,
  NonFinite = 25,
  RangeInvalid = 26,
  PollInterval = 27,
  VerificationInvalid = 28,
  VendorSequenceUnsupported = 29,
  GenerationInvalid = 30,
  CapabilityInvalid = 31,
  BufferTooSmall = 32,
  InvalidEnum = 33,
  FieldReserved = 34,
  InvalidArgument = 35,
  TooManyPoints = 36,
  TooManyRangedEntries = 37,
  RuntimeInactive = 38,
};

// The code's name as the controller's table spells it ("TooManyProfiles"); "Unknown" outside it.
std::string_view modbus_config_error_name(ModbusConfigError error);

inline constexpr std::uint8_t kModbusBodyMagic[4] = {'K', 'M', 'O', 'D'};
inline constexpr std::size_t kModbusBodyFixedBytes = 12;
inline constexpr std::size_t kModbusProfileRecordBytes = 10;
inline constexpr std::size_t kModbusEntryRecordBytes = 40;
inline constexpr std::size_t kModbusDeviceRecordBytes = 13;
inline constexpr std::size_t kModbusPointRecordBytes = 5;

// `config` (a Modbus configuration document) and `capabilities` (the receiving controller's) are
// JSON objects; the caller checks that. Returns the body, or one sentence:
// "invalid canonical Modbus config: {reader's sentence}" (likewise capabilities),
// "canonical Modbus field '{key}' has invalid value {n} (InvalidEnum)", or
// "canonical Modbus config rejected: {ModbusConfigError name}". Pure.
expected<std::vector<std::uint8_t>, std::string> encode_modbus_config_body(const nlohmann::json& config,
                                                                           const nlohmann::json& capabilities);

}  // namespace vellmor::protocol
