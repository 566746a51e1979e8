// APDU headers of arbitrary input: a header that decodes ends inside the input and carries a
// maximum APDU size of the standard's table.
#include <cstdint>
#include <cstdlib>

#include "vellmor/bacnet_stack/apdu.hpp"

using namespace vellmor::bacnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto header = decode_apdu_header(Bytes(data, size));
  if (!header) return 0;
  if (header->body_offset > size || header->body_offset < 2) std::abort();
  if (header->type == PduType::ConfirmedRequest) {
    const auto m = header->max_apdu;
    if (m != 50 && m != 128 && m != 206 && m != 480 && m != 1024 && m != 1476) std::abort();
    if (header->body_offset != (header->segmented ? 6U : 4U)) std::abort();
  }
  return 0;
}
