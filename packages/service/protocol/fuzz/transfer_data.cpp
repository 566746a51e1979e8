#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "vellmor/protocol/bulk_transfer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellmor::protocol;
  const auto decoded = decode_transfer_data(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  // Decoding and encoding are inverse: the frame rebuilt from the fields is the input.
  std::vector<std::uint8_t> out(size);
  const auto written = encode_transfer_data(decoded->chunk, decoded->offset, decoded->transfer_id, out);
  if (!written || *written != size) std::abort();
  if (std::memcmp(out.data(), data, size) != 0) std::abort();
  return 0;
}
