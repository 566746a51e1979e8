#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vellmor/crypto/crypto_error.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// Whether `signature` is a valid Ed25519 signature (RFC 8032, pure, no context) of `message`
// under `public_key`. An error only when OpenSSL itself fails.
expected<bool, CryptoError> ed25519_verify(std::span<const std::uint8_t, kEd25519PublicKeySize> public_key,
                                           std::span<const std::uint8_t> message,
                                           std::span<const std::uint8_t, kEd25519SignatureSize> signature);

}  // namespace vellmor::crypto
