#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/bridge_core/uplink_event.hpp"

// Any bytes give an event or a non-empty error text, never a crash, and an accepted event
// reads the same the second time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto uplink = vellmor::bridge_core::read_chirpstack_uplink(payload);
  if (!uplink) {
    if (uplink.error().text.empty()) std::abort();
    return 0;
  }
  const auto again = vellmor::bridge_core::read_chirpstack_uplink(payload);
  if (!again || !(*again == *uplink)) std::abort();
  return 0;
}
