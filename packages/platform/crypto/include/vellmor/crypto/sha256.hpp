#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "vellmor/crypto/crypto_error.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::crypto {

inline constexpr std::size_t kSha256DigestSize = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256DigestSize>;

// SHA-256 fed piece by piece, for data too large to hold at once (a download, a disk image).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  // A failure (OpenSSL refused) sticks: finish then answers it.
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // The digest of everything fed; the computation starts over afterwards.
  expected<Sha256Digest, CryptoError> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest of one whole message.
expected<Sha256Digest, CryptoError> sha256(std::span<const std::uint8_t> data);

}  // namespace vellmor::crypto
