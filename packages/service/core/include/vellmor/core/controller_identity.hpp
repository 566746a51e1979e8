#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::core {

// The controller's Device Info answer, texts as received.
struct KyzDeviceIdentityResponse {
  std::string device_id;   // serial text or advertised name; at most 128 bytes
  std::string serial;      // at most 64 bytes
  std::string hw_rev;      // at most 64 bytes
  std::string fw_version;  // at most 64 bytes
  std::string mode;        // "unknown", "ac" or "dc"
  bool provisioned = false;
  std::optional<std::string> dev_eui;  // absent and null both give none
  std::optional<bool> adv;             // absent and null both give none

  friend bool operator==(const KyzDeviceIdentityResponse&, const KyzDeviceIdentityResponse&) = default;
};

inline constexpr std::size_t kMaxDeviceIdBytes = 128;
inline constexpr std::size_t kMaxIdentityFieldBytes = 64;
inline constexpr std::size_t kMaxMaintenanceTokenBytes = 16384;

enum class IdentityErrorKind : std::uint8_t {
  InvalidDeviceInfoJson,      // not JSON, or not the expected object
  InvalidDeviceInfoIdentity,  // a field fails its limit
  InvalidSerial,              // outside 0..=0xFFFFFFFF
  NotAController,             // identity check: not a controller's serial
  IdentityMismatch,           // the reported identity does not name the serial
  CloudIdentityMismatch,      // the cloud's name does not name the serial
  SessionRequired,            // access token too long or padded
  InvalidIdentity,            // maintenance guard: not a controller, or name mismatch
};

struct IdentityError {
  IdentityErrorKind kind = IdentityErrorKind::InvalidIdentity;
  std::string message;  // the English sentence shown to the user

  std::string to_string() const { return message; }
  friend bool operator==(const IdentityError&, const IdentityError&) = default;
};

// Parses the raw Device Info characteristic value. Trailing NUL padding is ignored;
// anything else after the JSON value, a duplicate key, a missing required key or a wrong
// type is invalid JSON.
expected<KyzDeviceIdentityResponse, IdentityError> parse_kyz_device_info(std::span<const std::uint8_t> raw);

// Checks that a reported identity belongs to the serial the user selected and, when a
// cloud name is given, that it names the same serial.
expected<void, IdentityError> verify_controller_identity(const KyzDeviceIdentityResponse& identity,
                                                         std::int64_t selected_serial,
                                                         std::optional<std::string_view> cloud_name);

// The guard before every controller operation over BLE: returns the access token to use,
// or none when it is empty.
expected<std::optional<std::string>, IdentityError> check_controller_maintenance_request(
    std::string_view advertised_name, std::int64_t serial, std::string_view access_token);

// Turns a BLE connection or pairing failure into "kyz-link-error:{code}: {message}" for the
// web front end, or returns the message unchanged when no phrase matches.
std::string classify_pairing_error(std::string_view message, bool used_remembered_bond);

}  // namespace vellmor::core
