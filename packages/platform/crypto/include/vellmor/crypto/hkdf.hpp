#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vellmor/crypto/crypto_error.hpp"
#include "vellmor/crypto/hmac.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::crypto {

// Largest output of HKDF-SHA-256: 255 blocks of the hash.
inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * kSha256Size;

// HKDF-SHA-256 (RFC 5869), extract then expand into out (1..=8160 bytes). ikm must not be
// empty (OpenSSL refuses a missing key). An empty salt
// means the hash-length string of zeros, as the RFC says.
expected<void, CryptoError> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                        std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The two halves, for callers that expand one PRK several times.
expected<void, CryptoError> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                                std::span<const std::uint8_t> ikm,
                                                std::span<std::uint8_t, kSha256Size> prk);
// prk must hold at least one hash length.
expected<void, CryptoError> hkdf_sha256_expand(std::span<const std::uint8_t> prk,
                                               std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace vellmor::crypto
