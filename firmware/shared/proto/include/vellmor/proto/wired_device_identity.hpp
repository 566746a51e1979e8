#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "vellmor/expected.hpp"
#include "vellmor/proto/wire_error.hpp"

namespace vellmor::proto {

// What a controller reports about itself over the wired link (device-info response).
struct WiredDeviceIdentity {
  std::string device_id;
  bool provisioned = false;
  std::uint8_t mode = 0;
  std::uint8_t hw_rev = 0;
  std::uint32_t serial = 0;
  std::array<std::uint8_t, 8> dev_eui{};  // transmission order
  std::uint32_t fw_version = 0;
};

// InvalidValue unless the identity is self-consistent: a printable device id of 1..=16
// characters, a firmware version, and either a provisioned controller whose serial is
// 0xF1 followed by the DevEUI's last three bytes, or an unprovisioned one with everything zero.
expected<void, WireError> validate_wired_device_identity(const WiredDeviceIdentity& identity);

}  // namespace vellmor::proto
