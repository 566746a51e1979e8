/*
 * Serialises a set of output targets into one fixed-layout record: magic, version and channel
 * count, then one 7-byte slot per target, then a CRC over everything before it. The encoder checks
 * the buffer size and every protocol value before its first write, so a refused call leaves the
 * buffer untouched.
 */
#include "vellmor/proto/output_bind_record.hpp"

#include <algorithm>
#include <iterator>

#include "vellmor/proto/byte_cursor.hpp"

namespace vellmor::proto {
namespace {

constexpr std::uint8_t kMagic[4] = {'K', 'O', 'B', 'D'};
constexpr std::size_t kSlotSize = 7;
// Six header bytes plus four slots of 7 give 6 + 28 = 34, so the CRC takes bytes 34 and 35.
constexpr std::size_t kCrcOffset = 34;

}  // namespace

std::string_view to_string(OutputBindError error) {
  switch (error) {
    case OutputBindError::BufferTooSmall: return "BufferTooSmall";
    case OutputBindError::BadLength: return "BadLength";
    case OutputBindError::BadMagic: return "BadMagic";
    case OutputBindError::BadVersion: return "BadVersion";
    case OutputBindError::BadCount: return "BadCount";
    case OutputBindError::BadCrc: return "BadCrc";
    case OutputBindError::BadProto: return "BadProto";
  }
  return "unknown";
}

// Bitwise CRC with polynomial 0x1021, top bit first, starting at 0 and without a final XOR. Empty
// input gives 0 and "123456789" gives 0x31C3.
std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : data) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

expected<std::size_t, OutputBindError> encode_output_bind_record(const OutputTargets& slots,
                                                                 std::span<std::uint8_t> out) {
  if (out.size() < kOutputBindRecordSize) return make_unexpected(OutputBindError::BufferTooSmall);
  for (const OutputTarget& slot : slots) {
    if (slot.protocol > static_cast<std::uint8_t>(OutputProtocol::CanopenRpdo))
      return make_unexpected(OutputBindError::BadProto);
  }
  std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
  out[4] = kOutputBindVersion;
  out[5] = static_cast<std::uint8_t>(kOutputChannels);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    std::uint8_t* p = &out[6 + i * kSlotSize];
    p[0] = slots[i].protocol;
    put_u16_le(p + 1, slots[i].w1);
    put_u16_le(p + 3, slots[i].w2);
    put_u16_le(p + 5, slots[i].w3);
  }
  // Must come last, because the CRC covers bytes 0 to 33 as written above.
  put_u16_le(&out[kCrcOffset], crc16_xmodem(out.first(kCrcOffset)));
  return kOutputBindRecordSize;
}

}  // namespace vellmor::proto
