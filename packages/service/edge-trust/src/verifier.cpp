/*
 * Judges a TLS server by the fingerprint of its leaf certificate, with no chain of authorities.
 * new_pinning_verifier hands out the verifier together with the slot both sides share; configure
 * hooks the verifier into an SSL_CTX, the handshake then fills the slot, and its holder can read
 * the result afterwards, even when the handshake was refused.
 */
#include "vellmor/edge_trust/verifier.hpp"

#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "vellmor/edge_trust/fingerprint.hpp"

namespace vellmor::edge_trust {
namespace {

// Takes the place of OpenSSL's chain verification for the whole handshake.
int verify_pinned_certificate(X509_STORE_CTX* store, void* arg) {
  const auto& verifier = *static_cast<const EdgeCertVerifier*>(arg);
  X509* leaf = ::X509_STORE_CTX_get0_cert(store);
  // With a null output i2d_X509 just returns the DER length. A missing leaf becomes -1, so both
  // failures share one branch.
  const int length = leaf == nullptr ? -1 : ::i2d_X509(leaf, nullptr);
  if (length <= 0) {
    ::X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  // i2d_X509 moves the pointer it is given past the written bytes, hence a separate variable.
  unsigned char* out = der.data();
  ::i2d_X509(leaf, &out);
  std::string fingerprint = certificate_fingerprint(der);
  const bool accepted =
      verifier.policy().kind == EdgeCertPolicy::Kind::Capture || fingerprint == verifier.policy().expected;
  // Stored before the verdict, so a refused handshake still leaves the presented fingerprint
  // behind.
  verifier.presented()->store(std::move(fingerprint), !accepted);
  if (!accepted) {
    ::X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

void PresentedSlot::store(std::string fingerprint, bool mismatch) {
  std::lock_guard lock(mutex_);
  fingerprint_ = std::move(fingerprint);
  mismatch_ = mismatch;
}

std::optional<std::string> PresentedSlot::fingerprint() const {
  std::lock_guard lock(mutex_);
  return fingerprint_;
}

bool PresentedSlot::mismatched() const {
  std::lock_guard lock(mutex_);
  return mismatch_;
}

EdgeCertVerifier::EdgeCertVerifier(EdgeCertPolicy policy, std::shared_ptr<PresentedSlot> presented)
    : policy_(std::move(policy)), presented_(std::move(presented)) {}

// The context receives a bare pointer to this verifier and takes no ownership, so the verifier
// must outlive the handshakes made from it.
bool EdgeCertVerifier::configure(void* ssl_ctx) const {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (ctx == nullptr) return false;
  if (::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  if (::SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) return false;
  ::SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  ::SSL_CTX_set_cert_verify_callback(ctx, verify_pinned_certificate, const_cast<EdgeCertVerifier*>(this));
  return true;
}

NewVerifier new_pinning_verifier(std::optional<std::string> expected) {
  auto slot = std::make_shared<PresentedSlot>();
  EdgeCertPolicy policy;
  if (expected) policy = EdgeCertPolicy{EdgeCertPolicy::Kind::Pin, std::move(*expected)};
  return NewVerifier{std::make_shared<const EdgeCertVerifier>(std::move(policy), slot), slot};
}

}  // namespace vellmor::edge_trust
