/*
 * Computes HMAC-SHA-256 in one call. Each call makes and frees its own OpenSSL context, so no key
 * state passes from one to the next; only the fetched algorithm is shared.
 */
#include "vellmor/crypto/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace vellmor::crypto {
namespace {

EVP_MAC* hmac_algorithm() {
  // Fetched on first use; if that fails, the null stays and each later call answers
  // LibraryFailure.
  static EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return fetched;
}

// OpenSSL treats a null key as "keep the previous key"; an empty key must still be a key.
constexpr unsigned char kEmpty[1] = {0};

}  // namespace

expected<void, CryptoError> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                                        std::span<std::uint8_t, kSha256Size> out) {
  EVP_MAC* mac = hmac_algorithm();
  if (mac == nullptr) return make_unexpected(CryptoError::LibraryFailure);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return make_unexpected(CryptoError::LibraryFailure);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  std::size_t written = 0;
  // The key's real size is passed even with kEmpty, so its one byte is never read as key material.
  // The chain ends at the first failure, and a short result counts as one.
  const bool ok = EVP_MAC_init(ctx, key.empty() ? kEmpty : key.data(), key.size(), params) == 1 &&
                  (message.empty() || EVP_MAC_update(ctx, message.data(), message.size()) == 1) &&
                  EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == out.size();
  EVP_MAC_CTX_free(ctx);  // cleanses the HMAC states
  if (!ok) return make_unexpected(CryptoError::LibraryFailure);
  return {};
}

}  // namespace vellmor::crypto
