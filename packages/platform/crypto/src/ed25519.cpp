#include "vellmor/crypto/ed25519.hpp"

#include <memory>

#include <openssl/evp.h>

namespace vellmor::crypto {

expected<bool, CryptoError> ed25519_verify(std::span<const std::uint8_t, kEd25519PublicKeySize> public_key,
                                           std::span<const std::uint8_t> message,
                                           std::span<const std::uint8_t, kEd25519SignatureSize> signature) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
  // OpenSSL refuses no 32-byte string here: points off the curve fail at verification.
  if (!key) return make_unexpected(CryptoError::LibraryFailure);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return make_unexpected(CryptoError::LibraryFailure);
  }
  // Ed25519 is one-shot: the whole message at once. 1 valid, 0 invalid, below 0 a malformed
  // signature (also invalid).
  static constexpr unsigned char empty[1] = {0};
  const int result = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                      message.empty() ? empty : message.data(), message.size());
  return result == 1;
}

}  // namespace vellmor::crypto
