#include <cstdint>
#include <cstdlib>
#include <span>

#include "vellmor/mqtt/codec.hpp"

// The input as a stream of packets, up to the first that is incomplete or refused. Every
// decoded packet encodes, its encoding decodes to the same packet over the whole encoding, and
// encoding that again gives the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellmor::mqtt;
  std::span<const std::uint8_t> bytes(data, size);
  while (!bytes.empty()) {
    const auto header = decode_fixed_header(bytes);
    const auto decoded = decode_packet(bytes);
    // A refused header refuses the packet; an incomplete one leaves it incomplete.
    if (!header && decoded) std::abort();
    if (header && !*header && (!decoded || *decoded)) std::abort();
    if (!decoded || !*decoded) break;
    if ((*header)->packet_size() != (*decoded)->size) std::abort();

    const auto encoded = encode((*decoded)->packet);
    if (!encoded) std::abort();
    const auto again = decode_packet(*encoded);
    if (!again || !*again || (*again)->size != encoded->size() || !((*again)->packet == (*decoded)->packet)) {
      std::abort();
    }
    const auto twice = encode((*again)->packet);
    if (!twice || *twice != *encoded) std::abort();
    bytes = bytes.subspan((*decoded)->size);
  }
  return 0;
}
