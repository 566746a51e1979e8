#pragma once

// Builds frames the way the controller does, independently of the host encoder, so the
// decoder is tested against what actually arrives on the line.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vellmor/crypto/chacha20_poly1305.hpp"
#include "vellmor/proto/cobs.hpp"
#include "vellmor/proto/session_keys.hpp"
#include "vellmor/proto/wired_frame.hpp"

namespace vellmor::proto::test {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

// The 20 clear header bytes, laid out field by field.
inline std::array<std::uint8_t, 20> header_bytes(const WiredFrameHeader& h, std::size_t payload_len) {
  std::array<std::uint8_t, 20> b{'V', 'M', 0x01, h.frame_type, h.opcode, h.status};
  for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<std::uint8_t>(h.session_tag >> (8 * i));
  for (int i = 0; i < 8; ++i) b[10 + i] = static_cast<std::uint8_t>(h.request_id >> (8 * i));
  b[18] = static_cast<std::uint8_t>(payload_len);
  b[19] = static_cast<std::uint8_t>(payload_len >> 8);
  return b;
}

// header || ChaCha20-Poly1305(key, nonce = header[6..18], aad = header)(payload) || tag.
inline std::vector<std::uint8_t> seal_with(const SessionKey& key, const std::array<std::uint8_t, 20>& header,
                                           Bytes payload) {
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(out.size() + 16);
  auto r = crypto::chacha20_poly1305_seal(key, crypto::ChaCha20Poly1305::Nonce(header.data() + 6, 12), header,
                                          MutableBytes(out.data() + 20, payload.size()),
                                          std::span<std::uint8_t, 16>(out.data() + 20 + payload.size(), 16));
  if (!r) out.clear();
  return out;
}

inline std::vector<std::uint8_t> stuff(Bytes raw) {
  std::vector<std::uint8_t> out(cobs_max_encoded_size(raw.size()));
  out.resize(cobs_encode(raw, out).value());
  return out;
}

// A controller's answer as it arrives, without the 0x00 delimiter.
inline std::vector<std::uint8_t> controller_response(const SessionKeys& keys, WiredFrameHeader h, Bytes payload) {
  return stuff(seal_with(keys.controller_to_host_response, header_bytes(h, payload.size()), payload));
}

}  // namespace vellmor::proto::test
