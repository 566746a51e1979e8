/*
 * Random bytes from OpenSSL, and a 32-bit number built from four of them.
 */
#include "vellmor/crypto/random.hpp"

#include <array>
#include <climits>

#include <openssl/rand.h>

namespace vellmor::crypto {

expected<void, CryptoError> fill_random(std::span<std::uint8_t> bytes) {
  // RAND_bytes takes an int count: large requests go in several calls.
  while (!bytes.empty()) {
    // A request of 3 GiB takes two calls. If a later call fails, earlier chunks stay written, so
    // the caller must discard the whole buffer.
    const std::size_t chunk = bytes.size() < static_cast<std::size_t>(INT_MAX) ? bytes.size() : INT_MAX;
    if (RAND_bytes(bytes.data(), static_cast<int>(chunk)) != 1) return make_unexpected(CryptoError::LibraryFailure);
    bytes = bytes.subspan(chunk);
  }
  return {};
}

expected<std::uint32_t, CryptoError> random_u32() {
  std::array<std::uint8_t, 4> raw{};
  auto filled = fill_random(raw);
  if (!filled) return make_unexpected(filled.error());
  // Widened before shifting, as a promoted int could overflow at << 24.
  return static_cast<std::uint32_t>(raw[0]) | static_cast<std::uint32_t>(raw[1]) << 8 |
         static_cast<std::uint32_t>(raw[2]) << 16 | static_cast<std::uint32_t>(raw[3]) << 24;
}

}  // namespace vellmor::crypto
