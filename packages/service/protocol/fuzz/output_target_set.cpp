/*
 * Fuzzes the output target set encoder with strictly parsed JSON. Two runs must agree, and an
 * accepted record must have its fixed size, header bytes, valid slots and a matching CRC.
 */
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "vellmor/json/strict_reader.hpp"
#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/proto/output_bind_record.hpp"
#include "vellmor/protocol/output_bind.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellmor;
  auto payload = json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!payload) return 0;

  const auto body = protocol::encode_output_target_set(*payload);
  const auto again = protocol::encode_output_target_set(*payload);
  if (body.has_value() != again.has_value()) std::abort();
  if (!body) {
    if (body.error().empty() || body.error() != again.error()) std::abort();
    return 0;
  }
  const auto& b = *body;
  if (b != *again || b.size() != proto::kOutputBindRecordSize) std::abort();
  if (b[0] != 'K' || b[1] != 'O' || b[2] != 'B' || b[3] != 'D' || b[4] != 2 || b[5] != 4) std::abort();
  for (std::size_t slot = 0; slot < proto::kOutputChannels; ++slot) {
    // Slots are 7 bytes each from offset 6, led by the protocol byte: slot 2 starts at 6 + 2 * 7 =
    // 20.
    const std::uint8_t protocol = b[6 + slot * 7];
    if (protocol > 4) std::abort();
    // An unbound slot carries no words.
    if (protocol == 0) {
      for (std::size_t i = 1; i < 7; ++i) {
        if (b[6 + slot * 7 + i] != 0) std::abort();
      }
    }
  }
  // The CRC covers the 34 bytes before it and is stored low byte first.
  if (proto::get_u16_le(&b[34]) != proto::crc16_xmodem(std::span(b).first(34))) std::abort();
  return 0;
}
