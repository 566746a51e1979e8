#include <cstdint>
#include <cstdlib>
#include <span>

#include "vellmor/core/controller_identity.hpp"

// A parsed answer always honours the limits the parser promises.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = vellmor::core::parse_kyz_device_info(std::span<const std::uint8_t>(data, size));
  if (!parsed) {
    if (parsed.error().message.empty()) std::abort();
    return 0;
  }
  const auto& id = *parsed;
  if (id.mode != "unknown" && id.mode != "ac" && id.mode != "dc") std::abort();
  if (id.device_id.empty() || id.device_id.size() > vellmor::core::kMaxDeviceIdBytes) std::abort();
  if (id.serial.empty() || id.serial.size() > vellmor::core::kMaxIdentityFieldBytes) std::abort();
  if (id.hw_rev.size() > vellmor::core::kMaxIdentityFieldBytes) std::abort();
  if (id.fw_version.size() > vellmor::core::kMaxIdentityFieldBytes) std::abort();
  // The identity check must cope with whatever the controller reported.
  (void)vellmor::core::verify_controller_identity(id, 0xF1A0B2D4, "VELLMOR-KYZ-B2D4");
  return 0;
}
