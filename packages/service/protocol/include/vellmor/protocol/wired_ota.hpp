#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "vellmor/expected.hpp"
#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/proto/wire_error.hpp"

namespace vellmor::protocol {

// Wired controller firmware update: BEGIN and END travel with frame opcode 0x20, image
// chunks with 0x21, inside sealed USB-RS485 frames.
inline constexpr std::uint8_t kWiredOtaControlOpcode = 0x20;
inline constexpr std::uint8_t kWiredOtaDataOpcode = 0x21;

inline constexpr std::uint8_t kWiredOtaBankDesktop = 0xFE;  // the only bank the desktop sends
inline constexpr std::uint32_t kWiredOtaMaxImageSize = 1'572'864;
inline constexpr std::size_t kWiredOtaSignatureLength = 64;

inline constexpr std::size_t kWiredOtaBeginLength = 10;
inline constexpr std::size_t kWiredOtaEndLength = 70;
inline constexpr std::size_t kWiredOtaThirdFormLength = 1;
inline constexpr std::size_t kWiredOtaChunkHeaderLength = 4;

struct WiredOtaBegin {
  std::uint8_t bank = kWiredOtaBankDesktop;  // 0, 1, 2 or 0xFE
  std::uint32_t image_id = 0;                // supplied by the updater
  std::uint32_t image_size = 0;              // 1..=kWiredOtaMaxImageSize

  friend bool operator==(const WiredOtaBegin&, const WiredOtaBegin&) = default;
};

struct WiredOtaEnd {
  std::uint32_t image_crc32 = 0;  // CRC-32 (IEEE 802.3) of the whole image
  std::array<std::uint8_t, kWiredOtaSignatureLength> signature{};  // detached signature

  friend bool operator==(const WiredOtaEnd&, const WiredOtaEnd&) = default;
};

// The one-byte request 0x03; the controller accepts it, the desktop never sends it.
struct WiredOtaThirdForm {
  friend bool operator==(const WiredOtaThirdForm&, const WiredOtaThirdForm&) = default;
};

using WiredOtaRequest = std::variant<WiredOtaBegin, WiredOtaEnd, WiredOtaThirdForm>;

// END for an image: its CRC-32 and the signature.
WiredOtaEnd make_wired_ota_end(proto::Bytes image,
                               const std::array<std::uint8_t, kWiredOtaSignatureLength>& signature);

// Writes one request and returns its length. InvalidValue for a bank other than 0, 1, 2 or
// 0xFE or an image size outside 1..=kWiredOtaMaxImageSize; OutputTooSmall (offset 0) when
// the whole request does not fit, in which case nothing is written.
expected<std::size_t, proto::WireError> encode_wired_ota_request(const WiredOtaRequest& request,
                                                                 proto::MutableBytes out);

// Writes the chunk offset (u32 LE) and the chunk bytes; returns 4 + chunk length.
// InvalidValue for an empty chunk; OutputTooSmall (0, 4, capacity) below 4 bytes of
// capacity, OutputTooSmall (4, chunk length, capacity - 4) when the chunk does not fit.
// Nothing is written on failure.
expected<std::size_t, proto::WireError> encode_wired_ota_chunk(std::uint32_t offset, proto::Bytes chunk,
                                                               proto::MutableBytes out);

inline constexpr std::uint8_t kWiredOtaDataAnswerKind = 0x10;
inline constexpr std::uint8_t kWiredOtaMaxStatus = 9;

// Answer to BEGIN (operation 1), END (2) or the third form (3).
struct WiredOtaControlAnswer {
  std::uint8_t operation = 0;
  std::uint8_t status = 0;

  friend bool operator==(const WiredOtaControlAnswer&, const WiredOtaControlAnswer&) = default;
};

// Answer to a chunk: how many image bytes the controller holds so far.
struct WiredOtaDataAnswer {
  std::uint8_t status = 0;
  std::uint32_t bytes_received = 0;

  friend bool operator==(const WiredOtaDataAnswer&, const WiredOtaDataAnswer&) = default;
};

using WiredOtaResponse = std::variant<WiredOtaControlAnswer, WiredOtaDataAnswer>;

// Kind byte, status byte (0..=9), and for kind 0x10 a u32 byte count. Other kinds and
// statuses give InvalidValue; bytes left over give TrailingBytes.
expected<WiredOtaResponse, proto::WireError> decode_wired_ota_response(proto::Bytes payload);

}  // namespace vellmor::protocol
