#pragma once

#include <cstdint>
#include <span>

#include "vellmor/crypto/crypto_error.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::crypto {

// Fills the bytes from OpenSSL's CSPRNG (RAND_bytes); LibraryFailure when it is not seeded.
expected<void, CryptoError> fill_random(std::span<std::uint8_t> bytes);

// Four bytes of fill_random, little-endian.
expected<std::uint32_t, CryptoError> random_u32();

}  // namespace vellmor::crypto
