#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vellmor/expected.hpp"
#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/proto/cobs.hpp"
#include "vellmor/proto/session_keys.hpp"
#include "vellmor/proto/wired_frame_error.hpp"

namespace vellmor::proto {

// Sealed USB-RS485 frame: COBS(header || ChaCha20-Poly1305 ciphertext || tag) then 0x00.
// The 20-byte clear header is the associated data; its session tag and request id form the
// nonce, so a response (same tag and id, other key) never reuses a request's keystream.
inline constexpr std::size_t kWiredHeaderSize = 20;
inline constexpr std::size_t kWiredTagSize = 16;
inline constexpr std::size_t kWiredMaxPayload = 1024;
inline constexpr std::size_t kWiredMinSealedSize = kWiredHeaderSize + kWiredTagSize;      // 36
inline constexpr std::size_t kWiredMaxSealedSize = kWiredMinSealedSize + kWiredMaxPayload;  // 1060
inline constexpr std::size_t kWiredMaxStuffedSize = 1065;
inline constexpr std::size_t kWiredMaxFrameSize = kWiredMaxStuffedSize + 1;  // with the delimiter
inline constexpr std::size_t kWiredScratchSize = kWiredMaxSealedSize;
static_assert(cobs_max_encoded_size(kWiredMaxSealedSize) == kWiredMaxStuffedSize);

inline constexpr std::uint8_t kWiredVersion = 1;
inline constexpr std::uint8_t kWiredFrameRequest = 1;
inline constexpr std::uint8_t kWiredFrameResponse = 2;
inline constexpr std::uint8_t kWiredFrameEvent = 3;  // parsed, never accepted here
inline constexpr std::uint8_t kWiredMaxStatus = 8;

inline constexpr std::uint8_t kWiredOpcodeSessionHello = 0x00;
inline constexpr std::uint8_t kWiredOpcodeDeviceInfo = 0x02;
inline constexpr std::uint8_t kWiredOpcodeSessionConfirm = 0x04;
inline constexpr std::uint8_t kWiredOpcodeOtaControl = 0x20;
inline constexpr std::uint8_t kWiredOpcodeOtaChunk = 0x21;

// One of 0x00..=0x04, 0x10, 0x11, 0x20..=0x23.
constexpr bool is_wired_opcode(std::uint8_t opcode) {
  return opcode <= 0x04 || opcode == 0x10 || opcode == 0x11 || (opcode >= 0x20 && opcode <= 0x23);
}

// What the caller chooses of a header; magic, version and payload length are filled in.
struct WiredFrameHeader {
  std::uint8_t frame_type = kWiredFrameRequest;
  std::uint8_t opcode = 0;
  std::uint8_t status = 0;
  std::uint32_t session_tag = 0;
  std::uint64_t request_id = 0;
};

struct DecodedWiredFrame {
  std::uint8_t frame_type = kWiredFrameResponse;
  std::uint8_t opcode = 0;
  std::uint8_t status = 0;
  std::uint32_t session_tag = 0;
  std::uint64_t request_id = 0;
  Bytes payload;  // a view into the caller's scratch buffer
};

using WiredFrameBuffer = std::array<std::uint8_t, kWiredMaxFrameSize>;
using WiredScratch = std::array<std::uint8_t, kWiredScratchSize>;

// Seals a host request and writes the stuffed, delimited frame into out; returns its length.
// Allocates nothing, for the firmware-update path that sends frames back to back.
expected<std::size_t, WiredFrameError> encode_wired_frame_into(const SessionKeys& keys, const WiredFrameHeader& header,
                                                               Bytes payload,
                                                               std::span<std::uint8_t, kWiredMaxFrameSize> out);

// The same, returning the frame as its own buffer.
expected<std::vector<std::uint8_t>, WiredFrameError> encode_wired_frame(const SessionKeys& keys,
                                                                        const WiredFrameHeader& header, Bytes payload);

// Unstuffs and opens one controller response (frame without its 0x00 delimiter) in scratch.
// The scratch is zeroed when authentication fails or a frame of another type arrives.
expected<DecodedWiredFrame, WiredFrameError> decode_wired_frame(const SessionKeys& keys, Bytes frame,
                                                                std::span<std::uint8_t, kWiredScratchSize> scratch);

}  // namespace vellmor::proto
