// A ComplexACK of ReadProperty from a controller: its value, or a protocol error, never a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vellmor/controller_link/bacnet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> apdu(data, size);
  auto value = vellmor::controller_link::decode_present_value_ack(apdu, size > 1 ? data[1] : 0);
  if (!value && value.error().kind != vellmor::edge::LinkError::Kind::BacnetProtocol) std::abort();
  for (std::size_t at = 0; at < size && at < 8; ++at) {
    auto decoded = vellmor::controller_link::decode_application_value(apdu, at);
    if (decoded && decoded->second > size) std::abort();
  }
  return 0;
}
