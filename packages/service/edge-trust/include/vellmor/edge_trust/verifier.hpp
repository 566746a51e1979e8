#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vellmor::edge_trust {

// The fingerprint of the last end-entity certificate a peer presented, shared between a
// verifier and its creator, who reads it after the handshake.
class PresentedSlot {
 public:
  void store(std::string fingerprint, bool mismatch);
  std::optional<std::string> fingerprint() const;
  // Whether the last certificate was refused because it was not the pinned one.
  bool mismatched() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> fingerprint_;
  bool mismatch_ = false;
};

// Pin: only the certificate with this fingerprint; Capture: any certificate, recorded.
struct EdgeCertPolicy {
  enum class Kind : unsigned char { Pin, Capture };
  Kind kind = Kind::Capture;
  std::string expected;  // Pin only
};

// The verifier of every TLS configuration of the Edge connections: no chain, host name or
// validity-period check, only the certificate's fingerprint. The handshake signatures are still
// verified by OpenSSL's default provider, so the peer must hold the certificate's key.
class EdgeCertVerifier {
 public:
  EdgeCertVerifier(EdgeCertPolicy policy, std::shared_ptr<PresentedSlot> presented);

  // TLS 1.3 and 1.2 and this verifier on an OpenSSL SSL_CTX (as void*); false when OpenSSL
  // refuses. The verifier must outlive the context.
  bool configure(void* ssl_ctx) const;

  const EdgeCertPolicy& policy() const { return policy_; }
  const std::shared_ptr<PresentedSlot>& presented() const { return presented_; }

 private:
  EdgeCertPolicy policy_;
  std::shared_ptr<PresentedSlot> presented_;
};

struct NewVerifier {
  std::shared_ptr<const EdgeCertVerifier> verifier;
  std::shared_ptr<PresentedSlot> presented;  // the creator's handle on the slot
};

// Pin with the expected fingerprint, or Capture without one; the slot starts empty.
NewVerifier new_pinning_verifier(std::optional<std::string> expected);

}  // namespace vellmor::edge_trust
