#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vellmor/crypto/crypto_error.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::crypto {

inline constexpr std::size_t kBlake2b512Size = 64;

// BLAKE2b with a 64-byte digest and no key (RFC 7693).
expected<std::array<std::uint8_t, kBlake2b512Size>, CryptoError> blake2b_512(std::span<const std::uint8_t> message);

}  // namespace vellmor::crypto
