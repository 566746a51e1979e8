#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vellmor/crypto/crypto_error.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::crypto {

inline constexpr std::size_t kSha256Size = 32;

// HMAC-SHA-256 of message under key (any key length), written to out so that a secret
// result lands only where the caller keeps it.
expected<void, CryptoError> hmac_sha256(std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> message,
                                        std::span<std::uint8_t, kSha256Size> out);

}  // namespace vellmor::crypto
