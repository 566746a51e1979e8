/*
 * Turns a link key into three directional frame keys, in a root form used before a session exists
 * and a session form bound to the exchanged hello. Both go through derive(), which differs only in
 * labels, context and the established flag. The caller's link key is consumed by the call, and the
 * resulting key set wipes itself when destroyed.
 */
#include "vellmor/proto/session_keys.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include "vellmor/crypto/hkdf.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/proto/build_settings.hpp"

namespace vellmor::proto {
namespace {

Bytes as_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

struct StageLabels {
  std::string_view stage;
  std::string_view host_to_controller;
  std::string_view controller_to_host_response;
  std::string_view controller_to_host_event;
};

constexpr StageLabels kRootLabels{kWiredRootStageLabel, kWiredRootHostToControllerLabel,
                                  kWiredRootControllerToHostResponseLabel, kWiredRootControllerToHostEventLabel};
constexpr StageLabels kSessionLabels{kWiredSessionStageLabel, kWiredSessionHostToControllerLabel,
                                     kWiredSessionControllerToHostResponseLabel,
                                     kWiredSessionControllerToHostEventLabel};

// Room for a label of up to 31 bytes followed by a full encoded hello; derive() refuses a longer
// combination instead of overrunning the buffer.
constexpr std::size_t kMaxInfo = 31 + kSessionHelloSize;

// HKDF-SHA-256: PRK = HMAC(stage label, link key); each key = HMAC(PRK, direction || context || 0x01).
expected<SessionKeys, WiredFrameError> derive(const StageLabels& labels, Bytes context, bool established,
                                              std::span<std::uint8_t, kLinkKeySize> link_key) {
  const WiredFrameError failure{WireError::invalid_value()};
  std::array<std::uint8_t, crypto::kSha256Size> prk{};
  const bool extracted = crypto::hkdf_sha256_extract(as_bytes(labels.stage), link_key, prk).has_value();
  // Wiped before the result is examined, so the caller's key is gone on failure too. A second
  // derivation needs a fresh copy of the link key.
  crypto::secure_wipe(link_key);
  if (!extracted) {
    crypto::secure_wipe(prk);
    return make_unexpected(failure);
  }

  // The keys are derived straight into the returned object, so no other copy of them exists.
  expected<SessionKeys, WiredFrameError> result;
  // A default-constructed expected already holds a value, so this dereference is valid before any
  // key has been derived.
  SessionKeys& keys = *result;
  keys.established = established;
  const std::pair<std::string_view, SessionKey*> outputs[] = {
      {labels.host_to_controller, &keys.host_to_controller},
      {labels.controller_to_host_response, &keys.controller_to_host_response},
      {labels.controller_to_host_event, &keys.controller_to_host_event},
  };
  std::array<std::uint8_t, kMaxInfo> info{};
  bool ok = true;
  // All three keys share one PRK and one context; the label alone sets them apart, so the labels
  // within a stage must differ. A failure part way stops the loop, and the keys already made are
  // dropped with the result.
  for (const auto& [label, key] : outputs) {
    if (label.size() + context.size() > info.size()) {
      ok = false;
      break;
    }
    std::memcpy(info.data(), label.data(), label.size());
    if (!context.empty()) std::memcpy(info.data() + label.size(), context.data(), context.size());
    if (!crypto::hkdf_sha256_expand(prk, Bytes(info.data(), label.size() + context.size()), *key)) {
      ok = false;
      break;
    }
  }
  crypto::secure_wipe(prk);
  // Replacing the value destroys it, which wipes the keys derived so far.
  if (!ok) result = make_unexpected(failure);
  return result;
}

}  // namespace

expected<SessionKeys, WiredFrameError> derive_root_keys(std::span<std::uint8_t, kLinkKeySize> link_key) {
  return derive(kRootLabels, {}, false, link_key);
}

expected<SessionKeys, WiredFrameError> derive_session_keys(std::span<std::uint8_t, kLinkKeySize> link_key,
                                                           const SessionHello& hello) {
  // The whole encoded hello becomes the context, so a change in the echo, nonce or session id
  // gives different keys.
  const auto context = encode_session_hello(hello);
  return derive(kSessionLabels, context, true, link_key);
}

SessionKeys::~SessionKeys() { wipe_session_keys(*this); }

// Also leaves the set marked as not established, so the frame code then accepts only the hello
// opcode with it.
void wipe_session_keys(SessionKeys& keys) {
  crypto::secure_wipe(keys.host_to_controller);
  crypto::secure_wipe(keys.controller_to_host_response);
  crypto::secure_wipe(keys.controller_to_host_event);
  // Through a volatile store so the optimiser cannot drop it as a dead write.
  *static_cast<volatile bool*>(&keys.established) = false;
}

}  // namespace vellmor::proto
