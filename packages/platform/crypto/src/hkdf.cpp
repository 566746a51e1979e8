/*
 * HKDF with SHA-256 through OpenSSL, as extract and expand together or as either half alone. The
 * three entry points check sizes and choose the mode, and run_hkdf does the work. Extracting and
 * then expanding the result gives the same bytes as the combined call.
 */
#include "vellmor/crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace vellmor::crypto {
namespace {

EVP_KDF* hkdf_algorithm() {
  // Fetched once and shared by later calls; a null result is kept as well.
  static EVP_KDF* fetched = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return fetched;
}

// Runs OpenSSL's HKDF in one mode. Empty salt and info are left out: OpenSSL then uses the
// RFC defaults (zero salt, empty info).
expected<void, CryptoError> run_hkdf(int mode, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = hkdf_algorithm();
  if (kdf == nullptr) return make_unexpected(CryptoError::LibraryFailure);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return make_unexpected(CryptoError::LibraryFailure);

  char digest[] = "SHA256";
  // Room for digest, mode, key, the optional salt and info, and the end marker.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  // Length 0 lets OpenSSL measure the string. The params hold pointers, not copies, so digest and
  // mode must live until the derive call.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  // The constructor wants a non-const pointer, but the derivation only reads the key, salt and
  // info.
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                                  key.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                    salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                    info.size());
  params[n] = OSSL_PARAM_construct_end();

  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);  // cleanses the key, PRK and HMAC states held in the context
  if (!ok) return make_unexpected(CryptoError::LibraryFailure);
  return {};
}

}  // namespace

expected<void, CryptoError> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                        std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  // HKDF numbers its blocks with a single byte, so SHA-256 can give at most 255 blocks of 32
  // bytes, 8160 in all.
  if (ikm.empty() || out.empty() || out.size() > kHkdfSha256MaxOutput)
    return make_unexpected(CryptoError::InvalidArgument);
  return run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, info, out);
}

expected<void, CryptoError> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                                std::span<const std::uint8_t> ikm,
                                                std::span<std::uint8_t, kSha256Size> prk) {
  if (ikm.empty()) return make_unexpected(CryptoError::InvalidArgument);
  // Extraction takes no info, and its output is exactly one hash, which the type of prk fixes at
  // compile time.
  return run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk);
}

expected<void, CryptoError> hkdf_sha256_expand(std::span<const std::uint8_t> prk,
                                               std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  // Expansion expects a key of at least one hash length, such as hkdf_sha256_extract produces.
  if (prk.size() < kSha256Size || out.empty() || out.size() > kHkdfSha256MaxOutput)
    return make_unexpected(CryptoError::InvalidArgument);
  return run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out);
}

}  // namespace vellmor::crypto
