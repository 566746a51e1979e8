// The configuration reply polled from the time-series API: outside bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/modbus/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = vellmor::modbus::parse_config_response(body);
  if (!parsed && parsed.error().empty()) std::abort();
  return 0;
}
