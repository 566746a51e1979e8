/*
 * Fuzzes the transfer ACK decoder with raw bytes. Rejected input passes, while an accepted ACK
 * must match the input bytes, with its value read low byte first, carry a known status and yield a
 * status text that is not empty.
 */
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/protocol/bulk_transfer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellmor::protocol;
  const auto ack = decode_transfer_ack(std::span<const std::uint8_t>(data, size));
  if (ack) {
    // An accepted ACK is exactly its 8 bytes, field for field.
    if (size != kTransferAckSize || data[0] != kTransferAckType) std::abort();
    if (ack->transfer_id != data[1] || ack->status != data[2] || ack->detail != data[3]) std::abort();
    if (ack->value != vellmor::proto::get_u32_le(data + 4)) std::abort();
    if (!is_transfer_status(ack->status)) std::abort();
    if (transfer_status_text(ack->status, ack->detail).empty()) std::abort();
  }
  return 0;
}
