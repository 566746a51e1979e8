#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vellmor::desktop {

// The one gateway OS image this program is pinned to, and how it is fetched.
struct GatewayImageSettings {
  std::string version;
  std::string file_name;
  std::string url;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
  std::chrono::milliseconds connect_timeout{15'000};
  // A transfer under this many bytes a second for this long has stalled.
  std::size_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // Trust anchors instead of the system's; empty: the system's.
  std::string ca_file;
  // How often a second caller looks whether the first has finished.
  std::chrono::milliseconds busy_poll{500};
};

// The build's pinned image; trees configured for tests take VELLMOR_TEST_GATEWAY_IMAGE_URL,
// _SHA256 and _SIZE from the environment instead.
GatewayImageSettings pinned_gateway_image();

}  // namespace vellmor::desktop
