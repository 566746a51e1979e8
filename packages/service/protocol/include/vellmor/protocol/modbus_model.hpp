#pragma once

// The two documents of a modbus_config_set command: the Modbus configuration a controller is to
// poll with, and the capabilities of that controller. Both are only read, never written. Ranges
// narrower than a field's type are checked when the body is encoded (modbus_body.hpp), not here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::protocol {

// JSON keys: settleMs, attempts.
struct JsonWake {
  std::uint16_t settle_ms = 0;
  std::uint8_t attempts = 0;

  friend bool operator==(const JsonWake&, const JsonWake&) = default;
};

// One readable and/or writable value of a device. JSON keys, in array-form order: id, enabled,
// address, span, readFunction, writeFunction, access, valueKind, wordOrder, bitSource, bitOffset,
// bitWidth, verification, vendorSequenceId, scale, offset, minimum, maximum, tolerance,
// pollIntervalMs.
struct JsonEntry {
  std::uint8_t id = 0;
  bool enabled = false;
  std::uint16_t address = 0;
  std::uint16_t span = 0;
  std::uint8_t read_function = 0;
  std::uint8_t write_function = 0;
  std::uint8_t access = 0;
  std::uint8_t value_kind = 0;
  std::uint8_t word_order = 0;
  std::uint8_t bit_source = 0;
  std::uint8_t bit_offset = 0;
  std::uint8_t bit_width = 0;
  std::uint8_t verification = 0;
  std::uint8_t vendor_sequence_id = 0;
  float scale = 0;
  float offset = 0;
  std::optional<float> minimum;
  std::optional<float> maximum;
  float tolerance = 0;
  std::uint32_t poll_interval_ms = 0;

  friend bool operator==(const JsonEntry&, const JsonEntry&) = default;
};

// A set of entry ids 0..=63: bit n of `low` is id n, bit n of `high` is id 32 + n.
struct JsonMask {
  std::uint32_t low = 0;
  std::uint32_t high = 0;

  bool selects(unsigned entry_id) const {
    return entry_id < 32 ? ((low >> entry_id) & 1U) != 0 : entry_id < 64 && ((high >> (entry_id - 32)) & 1U) != 0;
  }
  std::uint64_t bits() const { return (static_cast<std::uint64_t>(high) << 32) | low; }

  friend bool operator==(const JsonMask&, const JsonMask&) = default;
};

// JSON keys: id, presetId, revision, wake (optional), entries.
struct JsonProfile {
  std::uint8_t id = 0;
  std::uint16_t preset_id = 0;
  std::uint16_t revision = 0;
  std::optional<JsonWake> wake;
  std::vector<JsonEntry> entries;

  friend bool operator==(const JsonProfile&, const JsonProfile&) = default;
};

// JSON keys: id, slaveAddress, profileId, enabled, activeReadMask.
struct JsonDevice {
  std::uint16_t id = 0;
  std::uint8_t slave_address = 0;
  std::uint8_t profile_id = 0;
  bool enabled = false;
  JsonMask active_read_mask;

  friend bool operator==(const JsonDevice&, const JsonDevice&) = default;
};

// JSON keys: id, deviceId, entryId.
struct JsonPoint {
  std::uint16_t id = 0;
  std::uint16_t device_id = 0;
  std::uint8_t entry_id = 0;

  friend bool operator==(const JsonPoint&, const JsonPoint&) = default;
};

// JSON keys: generation, profiles, devices, points.
struct JsonConfig {
  std::uint32_t generation = 0;
  std::vector<JsonProfile> profiles;
  std::vector<JsonDevice> devices;
  std::vector<JsonPoint> points;

  friend bool operator==(const JsonConfig&, const JsonConfig&) = default;
};

// JSON keys, in array-form order: maxDevices, maxProfiles, maxEntriesPerProfile, maxActiveReads,
// maxPoints, maxBodyBytes, supportedReadFunctions, supportedWriteFunctions, supportedValueKinds,
// supportedAccess, maxPages, maxPageBytes, maxWriteQueue, features, maxTotalEntries,
// maxRangedEntries.
struct JsonCapabilities {
  std::uint16_t max_devices = 0;
  std::uint8_t max_profiles = 0;
  std::uint8_t max_entries_per_profile = 0;
  std::uint16_t max_active_reads = 0;
  std::uint16_t max_points = 0;
  std::uint16_t max_body_bytes = 0;
  std::uint16_t supported_read_functions = 0;
  std::uint32_t supported_write_functions = 0;
  std::uint16_t supported_value_kinds = 0;
  std::uint8_t supported_access = 0;
  std::uint8_t max_pages = 0;
  std::uint16_t max_page_bytes = 0;
  std::uint8_t max_write_queue = 0;
  std::uint32_t features = 0;
  std::uint16_t max_total_entries = 0;
  std::uint16_t max_ranged_entries = 0;

  friend bool operator==(const JsonCapabilities&, const JsonCapabilities&) = default;
};

// Codes of the enumerated entry fields (the read and write codes are Modbus function codes).
namespace modbus_code {
inline constexpr std::uint8_t kReadCoils = 1;
inline constexpr std::uint8_t kReadDiscreteInputs = 2;
inline constexpr std::uint8_t kReadHoldingRegisters = 3;
inline constexpr std::uint8_t kReadInputRegisters = 4;
inline constexpr std::uint8_t kWriteSingleCoil = 5;
inline constexpr std::uint8_t kWriteSingleRegister = 6;
inline constexpr std::uint8_t kWriteMultipleCoils = 15;
inline constexpr std::uint8_t kWriteMultipleRegisters = 16;

inline constexpr std::uint8_t kAccessRead = 1;
inline constexpr std::uint8_t kAccessWrite = 2;
inline constexpr std::uint8_t kAccessReadWrite = 3;

inline constexpr std::uint8_t kValueKindBitField = 6;

inline constexpr std::uint8_t kBitSourceRegisters = 0;
inline constexpr std::uint8_t kBitSourceCoils = 1;
inline constexpr std::uint8_t kBitSourceRegisterBits = 2;

inline constexpr std::uint8_t kVerificationVendorSequence = 3;
}  // namespace modbus_code

bool valid_read_function(std::uint8_t code);
bool valid_write_function(std::uint8_t code);
bool valid_access(std::uint8_t code);
bool valid_value_kind(std::uint8_t code);
bool valid_word_order(std::uint8_t code);
bool valid_bit_source(std::uint8_t code);
bool valid_verification(std::uint8_t code);

// Registers a value kind occupies: 1 for kinds 1, 2 and 7, 2 for kinds 3, 4 and 5, 0 for the bit
// field (6) and for invalid kinds.
unsigned value_kind_registers(std::uint8_t value_kind);

enum class RegisterSpace : std::uint8_t { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };

// The space an entry addresses: its read function decides, else its write function; none when
// neither is a known code.
std::optional<RegisterSpace> register_space(const JsonEntry& entry);

// The JSON readers' sentences on failure ("missing field `id`", "unknown field `name`, expected
// one of `id`, ...", "invalid value: integer `300`, expected u8", ...). Objects are read by key,
// unknown keys refused; arrays give every field in key order (null for an absent optional).
expected<JsonConfig, std::string> read_modbus_config(const nlohmann::json& value);
expected<JsonCapabilities, std::string> read_modbus_capabilities(const nlohmann::json& value);

}  // namespace vellmor::protocol
