/*
 * Checks that a device identity is consistent with itself: the id and firmware version are tested
 * for every device, then the remaining fields must be either fully filled in or entirely zero, as
 * the provisioned flag says.
 */
#include "vellmor/proto/wired_device_identity.hpp"

#include <algorithm>

namespace vellmor::proto {

expected<void, WireError> validate_wired_device_identity(const WiredDeviceIdentity& identity) {
  const auto fail = [] { return make_unexpected(WireError::invalid_value()); };
  const std::string& id = identity.device_id;
  if (id.empty() || id.size() > 16) return fail();
  if (!std::all_of(id.begin(), id.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // Printable ASCII without the space.
        return b >= 0x21 && b <= 0x7E;
      }))
    return fail();
  if (identity.fw_version == 0) return fail();

  const auto& eui = identity.dev_eui;
  if (identity.provisioned) {
    // The serial repeats the last three EUI bytes under a fixed top byte: 0x12, 0x34, 0x56 give
    // 0xF1123456.
    const std::uint32_t expected_serial = 0xF1000000u | (static_cast<std::uint32_t>(eui[5]) << 16) |
                                          (static_cast<std::uint32_t>(eui[6]) << 8) | eui[7];
    if (identity.hw_rev == 0 || identity.mode != 1 || identity.serial != expected_serial) return fail();
  } else {
    const bool eui_zero = std::all_of(eui.begin(), eui.end(), [](std::uint8_t b) { return b == 0; });
    if (identity.mode != 0 || identity.hw_rev != 0 || identity.serial != 0 || !eui_zero) return fail();
  }
  return {};
}

}  // namespace vellmor::proto
