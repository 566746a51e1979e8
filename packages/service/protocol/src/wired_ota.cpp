/*
 * Writes the control requests and image chunks of a wired update into a buffer owned by the
 * caller, and reads the answers back. A request is a variant whose active type picks the encoder;
 * each encoder builds the whole message before copying it out. Encoders return the number of bytes
 * written. No state is kept between calls, so the order of messages and the chunk offsets are up
 * to the caller.
 */
#include "vellmor/protocol/wired_ota.hpp"

#include <cstring>

#include "vellmor/proto/crc32.hpp"

namespace vellmor::protocol {
namespace {

using proto::WireError;

// These values open each request and also come back as the answer kind. The decoder tests them as
// one range from begin to third, so they must stay consecutive.
constexpr std::uint8_t kBeginForm = 0x01;
constexpr std::uint8_t kEndForm = 0x02;
constexpr std::uint8_t kThirdForm = 0x03;

constexpr bool valid_bank(std::uint8_t bank) { return bank <= 2 || bank == kWiredOtaBankDesktop; }

// The request is assembled first and copied in one write, so a short buffer stays untouched.
template <std::size_t N>
expected<std::size_t, WireError> write_whole(const std::array<std::uint8_t, N>& bytes,
                                             proto::MutableBytes out) {
  proto::ByteWriter writer(out);
  if (auto written = writer.write_bytes(bytes); !written) return make_unexpected(written.error());
  return N;
}

// Checks the bank and size before building anything; the largest allowed size itself is accepted.
// The form is at byte 0, the bank at 1, the image id at 2 to 5 and the size at 6 to 9.
expected<std::size_t, WireError> encode(const WiredOtaBegin& begin, proto::MutableBytes out) {
  if (!valid_bank(begin.bank)) return make_unexpected(WireError::invalid_value());
  if (begin.image_size == 0 || begin.image_size > kWiredOtaMaxImageSize)
    return make_unexpected(WireError::invalid_value());
  std::array<std::uint8_t, kWiredOtaBeginLength> bytes{};
  bytes[0] = kBeginForm;
  bytes[1] = begin.bank;
  proto::put_u32_le(&bytes[2], begin.image_id);
  proto::put_u32_le(&bytes[6], begin.image_size);
  return write_whole(bytes, out);
}

// The checksum fills bytes 1 to 4, byte 5 states the signature length, and the signature starts at
// byte 6.
expected<std::size_t, WireError> encode(const WiredOtaEnd& end, proto::MutableBytes out) {
  std::array<std::uint8_t, kWiredOtaEndLength> bytes{};
  bytes[0] = kEndForm;
  proto::put_u32_le(&bytes[1], end.image_crc32);
  bytes[5] = static_cast<std::uint8_t>(kWiredOtaSignatureLength);
  std::memcpy(&bytes[6], end.signature.data(), end.signature.size());
  return write_whole(bytes, out);
}

expected<std::size_t, WireError> encode(const WiredOtaThirdForm&, proto::MutableBytes out) {
  // Only the first byte is given; the language sets the remaining elements of the array to zero.
  return write_whole(std::array<std::uint8_t, kWiredOtaThirdFormLength>{kThirdForm}, out);
}

}  // namespace

WiredOtaEnd make_wired_ota_end(proto::Bytes image,
                               const std::array<std::uint8_t, kWiredOtaSignatureLength>& signature) {
  // The checksum covers the whole image, so the caller must pass all of it and not just the last
  // chunk.
  return WiredOtaEnd{proto::crc32_ieee(image), signature};
}

expected<std::size_t, WireError> encode_wired_ota_request(const WiredOtaRequest& request,
                                                          proto::MutableBytes out) {
  // Overload resolution selects the encoder for the active type, so a new request type without an
  // encode overload does not compile.
  return std::visit([out](const auto& form) { return encode(form, out); }, request);
}

expected<std::size_t, WireError> encode_wired_ota_chunk(std::uint32_t offset, proto::Bytes chunk,
                                                        proto::MutableBytes out) {
  if (chunk.empty()) return make_unexpected(WireError::invalid_value());
  // Comes before the subtraction below, which would otherwise wrap around to a huge room for a
  // short buffer. Both size checks precede the first write, so a refused chunk leaves the buffer
  // unchanged.
  if (out.size() < kWiredOtaChunkHeaderLength)
    return make_unexpected(WireError::output_too_small(0, kWiredOtaChunkHeaderLength, out.size()));
  const std::size_t room = out.size() - kWiredOtaChunkHeaderLength;
  if (chunk.size() > room)
    return make_unexpected(WireError::output_too_small(kWiredOtaChunkHeaderLength, chunk.size(), room));
  proto::put_u32_le(out.data(), offset);
  std::memcpy(out.data() + kWiredOtaChunkHeaderLength, chunk.data(), chunk.size());
  return kWiredOtaChunkHeaderLength + chunk.size();
}

// Reads the kind, then the status, and for a data answer also a 32-bit count. The status limit is
// checked before the kind, so it applies to both answer types.
expected<WiredOtaResponse, WireError> decode_wired_ota_response(proto::Bytes payload) {
  proto::ByteCursor cursor(payload);
  auto kind = cursor.read_u8();
  if (!kind) return make_unexpected(kind.error());
  auto status = cursor.read_u8();
  if (!status) return make_unexpected(status.error());
  if (*status > kWiredOtaMaxStatus) return make_unexpected(WireError::invalid_value());

  WiredOtaResponse response;
  if (*kind == kWiredOtaDataAnswerKind) {
    auto count = cursor.read_u32_le();
    if (!count) return make_unexpected(count.error());
    response = WiredOtaDataAnswer{*status, *count};
  } else if (*kind >= kBeginForm && *kind <= kThirdForm) {
    response = WiredOtaControlAnswer{*kind, *status};
  } else {
    return make_unexpected(WireError::invalid_value());
  }
  // An answer has already been built here, but it is returned only if the cursor also accepts the
  // end of the payload.
  if (auto done = cursor.finish(); !done) return make_unexpected(done.error());
  return response;
}

}  // namespace vellmor::protocol
