#pragma once

// The controller firmware update over BLE: the image and its detached signature picked by the
// installer, confirmed in a native dialog, streamed to the connected and authorized controller,
// with "kyz-ota-progress", then "kyz-ota-complete" or "kyz-ota-failed".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/desktop/shell.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::desktop {

std::span<const CommandEntry> controller_ota_commands();

// The update's progress events: the first at 5 % or more, then at least 5 points apart, and 100
// always for the whole image.
class OtaProgressEvents {
 public:
  OtaProgressEvents(Shell& shell, std::int64_t serial, std::string_view transport = "ble")
      : shell_(shell), serial_(serial), transport_(transport) {}
  void operator()(std::uint32_t sent, std::uint32_t total);

 private:
  Shell& shell_;
  std::int64_t serial_;
  std::string_view transport_;
  std::uint32_t last_percent_ = 0;
};

// Both transports' image and signature: the paths checked, the files read with their bounds,
// off the runtime's threads.
struct FirmwareFiles {
  std::vector<std::uint8_t> image;
  std::vector<std::uint8_t> signature;
};
boost::asio::awaitable<expected<FirmwareFiles, std::string>> read_firmware_files_off_loop(const DesktopApp& app,
                                                                                         std::string gbl_path,
                                                                                         std::string sig_path);

void emit_ota_complete(Shell& shell, std::int64_t serial, std::size_t image_bytes, std::string_view transport);
void emit_ota_failed(Shell& shell, std::int64_t serial, const std::string& error, std::string_view transport);

}  // namespace vellmor::desktop
