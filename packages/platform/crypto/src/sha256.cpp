/*
 * Incremental SHA-256 over an OpenSSL digest context that the header only forward-declares. A flag
 * in that context carries a failure from any step to finish, which alone reports it.
 */
#include "vellmor/crypto/sha256.hpp"

#include <openssl/evp.h>

namespace vellmor::crypto {

struct Sha256::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool ok = false;

  void start() { ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1; }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) { context_->start(); }
// Defaulted here because unique_ptr can delete Context only where the type is complete.
Sha256::~Sha256() = default;
// A moved-from object has no context and must be assigned to before further use.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (!context_->ok || data.empty()) return;
  context_->ok = EVP_DigestUpdate(context_->ctx.get(), data.data(), data.size()) == 1;
}

void Sha256::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

expected<Sha256Digest, CryptoError> Sha256::finish() {
  Sha256Digest digest{};
  unsigned int written = 0;
  const bool ok = context_->ok && EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &written) == 1 &&
                  written == digest.size();
  // Runs after a failure too, so the next message starts with a fresh flag.
  context_->start();
  if (!ok) return make_unexpected(CryptoError::LibraryFailure);
  return digest;
}

expected<Sha256Digest, CryptoError> sha256(std::span<const std::uint8_t> data) {
  Sha256 hash;
  hash.update(data);
  return hash.finish();
}

}  // namespace vellmor::crypto
