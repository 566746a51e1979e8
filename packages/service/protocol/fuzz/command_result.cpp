/*
 * Feeds raw bytes to the command result decoder and aborts if an accepted frame has the wrong
 * size, code range or fixed bytes.
 */
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vellmor/protocol/control_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto result = vellmor::protocol::decode_command_result(std::span<const std::uint8_t>(data, size));
  if (result) {
    if (size != vellmor::protocol::kCommandResultSize) std::abort();
    if (result->code < -1 || result->code > 31) std::abort();
    if (data[0] != 1 || data[8] != 0) std::abort();
  }
  return 0;
}
