/*
 * Seals requests to the controller and opens its responses. A frame is a plain header, an
 * encrypted payload and a tag, COBS-stuffed so that a 0x00 can mark its end. Encoding checks,
 * writes the header, seals, stuffs and appends the delimiter; decoding runs the steps backwards
 * and checks the header fields before decrypting. Each direction has its own key, and the key
 * set's established flag decides which opcodes may pass.
 */
#include "vellmor/proto/wired_frame.hpp"

#include <cstring>

#include "vellmor/crypto/chacha20_poly1305.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/proto/cobs.hpp"

namespace vellmor::proto {
namespace {

using Aead = crypto::ChaCha20Poly1305;

constexpr std::size_t kNonceOffset = 6;  // session tag (4) then request id (8), as sent

WiredFrameError frame_error(WireError e) { return WiredFrameError{e}; }

// Opcode 0x00 is the hello: only before a session exists; everything else only within one.
bool opcode_fits_keys(std::uint8_t opcode, const SessionKeys& keys) {
  // True when exactly one of the two holds: hello without a session, or another opcode within one.
  return (opcode == kWiredOpcodeSessionHello) != keys.established;
}

// Fills 20 bytes, with multi-byte fields little-endian. decode_wired_frame reads the same offsets,
// so the two must change together.
void write_header(std::uint8_t* p, const WiredFrameHeader& h, std::uint16_t payload_len) {
  p[0] = 'V';
  p[1] = 'M';
  p[2] = kWiredVersion;
  p[3] = h.frame_type;
  p[4] = h.opcode;
  p[5] = h.status;
  put_u32_le(p + 6, h.session_tag);
  put_u64_le(p + 10, h.request_id);
  put_u16_le(p + 18, payload_len);
}

}  // namespace

// Builds a complete request in out and returns its length, delimiter included. The nonce comes
// from the session tag and request id, so the caller must not use the same pair for two different
// requests under one key.
expected<std::size_t, WiredFrameError> encode_wired_frame_into(const SessionKeys& keys, const WiredFrameHeader& header,
                                                               Bytes payload,
                                                               std::span<std::uint8_t, kWiredMaxFrameSize> out) {
  if (header.frame_type != kWiredFrameRequest)
    return make_unexpected(frame_error(WireError::invalid_frame_type(kWiredFrameRequest, header.frame_type)));
  if (!opcode_fits_keys(header.opcode, keys))
    return make_unexpected(frame_error(WireError::invalid_opcode(header.opcode)));
  if (payload.size() > kWiredMaxPayload)
    return make_unexpected(frame_error(WireError::bad_length(kWiredMaxPayload, payload.size())));

  // The payload is encrypted straight from the caller's buffer into this one, so no copy of
  // the plaintext exists here to wipe. Left uninitialised: only the sealed length is used.
  std::array<std::uint8_t, kWiredMaxSealedSize> sealed;
  const std::size_t n = payload.size();
  // The minimum is a frame with no payload, just header and tag: 10 payload bytes make 20 + 10 +
  // 16 = 46.
  const std::size_t sealed_len = kWiredMinSealedSize + n;
  std::uint8_t* p = sealed.data();
  write_header(p, header, static_cast<std::uint16_t>(n));

  // A context per frame, destroyed when the frame is done: OpenSSL cleanses its key schedule,
  // keystream and MAC state on release, so no key material outlives the frame. The serial line
  // is far slower than the extra context setup.
  Aead aead;
  // The header must be complete by now: it supplies the nonce and is authenticated as associated
  // data, though it stays readable.
  const auto done = aead.seal(
      Aead::Key(keys.host_to_controller), Aead::Nonce(p + kNonceOffset, Aead::kNonceSize), Bytes(p, kWiredHeaderSize),
      payload, MutableBytes(p + kWiredHeaderSize, n),
      std::span<std::uint8_t, Aead::kTagSize>(p + kWiredHeaderSize + n, Aead::kTagSize));
  if (!done) return make_unexpected(frame_error(WireError::invalid_value()));

  const auto stuffed = cobs_encode(Bytes(p, sealed_len), out.first(kWiredMaxStuffedSize));
  if (!stuffed) return make_unexpected(frame_error(stuffed.error()));  // cannot happen: out is sized for the worst case
  // Stuffed data holds no zero byte, so this one marks the end unambiguously.
  out[*stuffed] = 0x00;
  return *stuffed + 1;
}

expected<std::vector<std::uint8_t>, WiredFrameError> encode_wired_frame(const SessionKeys& keys,
                                                                        const WiredFrameHeader& header, Bytes payload) {
  WiredFrameBuffer buffer;
  auto len = encode_wired_frame_into(keys, header, payload, buffer);
  if (!len) return make_unexpected(len.error());
  return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*len));
}

// Takes the stuffed bytes without the closing 0x00. The returned payload is a view into scratch,
// so it is valid only while scratch lives and is not reused.
expected<DecodedWiredFrame, WiredFrameError> decode_wired_frame(const SessionKeys& keys, Bytes frame,
                                                                std::span<std::uint8_t, kWiredScratchSize> scratch) {
  if (frame.empty() || frame.size() > kWiredMaxStuffedSize)
    return make_unexpected(frame_error(WireError::bad_length(kWiredMaxStuffedSize, frame.size())));

  const auto unstuffed = cobs_decode(frame, scratch);
  if (!unstuffed) return make_unexpected(frame_error(unstuffed.error()));
  const std::size_t len = *unstuffed;
  // Guards the fixed-offset header reads below and the subtraction that gives the present payload
  // length.
  if (len < kWiredMinSealedSize)
    return make_unexpected(frame_error(WireError::bad_length(kWiredMinSealedSize, len)));

  std::uint8_t* p = scratch.data();
  if (p[0] != 'V' || p[1] != 'M' || p[2] != kWiredVersion)
    return make_unexpected(frame_error(WireError::invalid_value()));
  DecodedWiredFrame out;
  out.frame_type = p[3];
  out.opcode = p[4];
  out.status = p[5];
  if (out.frame_type < kWiredFrameRequest || out.frame_type > kWiredFrameEvent)
    return make_unexpected(frame_error(WireError::invalid_frame_type(kWiredFrameRequest, out.frame_type)));
  if (!is_wired_opcode(out.opcode)) return make_unexpected(frame_error(WireError::invalid_opcode(out.opcode)));
  if (out.status > kWiredMaxStatus) return make_unexpected(frame_error(WireError::invalid_status(out.status)));
  out.session_tag = get_u32_le(p + 6);
  out.request_id = get_u64_le(p + 10);
  const std::size_t payload_len = get_u16_le(p + 18);
  const std::size_t present = len - kWiredMinSealedSize;
  // The declared length must match the bytes really there, since it places the tag and sizes the
  // decryption.
  if (payload_len > kWiredMaxPayload || payload_len != present)
    return make_unexpected(frame_error(WireError::bad_length(payload_len, present)));

  // Requests and events are known types and pass the range check above, but the key used below is
  // the one for responses.
  if (out.frame_type != kWiredFrameResponse) {
    crypto::secure_wipe(scratch);
    return make_unexpected(frame_error(WireError::invalid_frame_type(kWiredFrameResponse, out.frame_type)));
  }
  if (!opcode_fits_keys(out.opcode, keys)) return make_unexpected(frame_error(WireError::invalid_opcode(out.opcode)));

  Aead aead;  // this frame's own, as in encoding
  // Header fields copied out earlier are confirmed only here: a change to any header byte makes
  // the tag check fail.
  const auto opened = aead.open_in_place(
      Aead::Key(keys.controller_to_host_response), Aead::Nonce(p + kNonceOffset, Aead::kNonceSize),
      Bytes(p, kWiredHeaderSize), MutableBytes(p + kWiredHeaderSize, payload_len),
      std::span<const std::uint8_t, Aead::kTagSize>(p + kWiredHeaderSize + payload_len, Aead::kTagSize));
  if (!opened) {
    // Decryption works inside scratch, so a failed open clears the whole buffer before returning.
    crypto::secure_wipe(scratch);
    return make_unexpected(frame_error(opened.error() == crypto::CryptoError::AuthenticationFailed
                                           ? WireError::authentication_failed()
                                           : WireError::invalid_value()));
  }
  out.payload = Bytes(p + kWiredHeaderSize, payload_len);
  return out;
}

}  // namespace vellmor::proto
