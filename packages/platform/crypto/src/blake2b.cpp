/*
 * Computes the BLAKE2b-512 digest of a whole message with OpenSSL; any step that fails gives
 * LibraryFailure.
 */
#include "vellmor/crypto/blake2b.hpp"

#include <memory>

#include <openssl/evp.h>

namespace vellmor::crypto {
namespace {

EVP_MD* blake2b_algorithm() {
  // Fetched on the first call and kept for the whole run. A failed fetch is kept too, so later
  // calls fail as well.
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  return fetched;
}

}  // namespace

expected<std::array<std::uint8_t, kBlake2b512Size>, CryptoError> blake2b_512(std::span<const std::uint8_t> message) {
  EVP_MD* md = blake2b_algorithm();
  if (md == nullptr) return make_unexpected(CryptoError::LibraryFailure);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<std::uint8_t, kBlake2b512Size> digest{};
  unsigned int written = 0;
  // The chain stops at the first failure, so ctx is tested for null before use.
  const bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
                  (message.empty() || EVP_DigestUpdate(ctx.get(), message.data(), message.size()) == 1) &&
                  EVP_DigestFinal_ex(ctx.get(), digest.data(), &written) == 1 && written == digest.size();
  if (!ok) return make_unexpected(CryptoError::LibraryFailure);
  return digest;
}

}  // namespace vellmor::crypto
