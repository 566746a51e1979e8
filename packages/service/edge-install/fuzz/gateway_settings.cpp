// The gateway settings text of the page, with and without a reset pin: any bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vellmor/edge_install/gateway_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the pin (none above 40).
  const std::optional<std::uint64_t> pin = data[0] <= 40 ? std::optional<std::uint64_t>(data[0]) : std::nullopt;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string original = text;
  auto prepared = vellmor::edge_install::prepare_gateway_settings(text, pin);
  if (!text.empty()) __builtin_trap();
  if (!prepared) return 0;
  if (prepared->bytes.size() > vellmor::edge_install::max_gateway_settings_bytes || prepared->gateway_eui.size() != 16) {
    __builtin_trap();
  }
  if (!pin && prepared->bytes != original) __builtin_trap();
  // What was prepared is itself accepted, and unchanged without a pin.
  std::string again = prepared->bytes;
  auto reread = vellmor::edge_install::prepare_gateway_settings(again, std::nullopt);
  if (!reread || reread->bytes != prepared->bytes) __builtin_trap();
  return 0;
}
