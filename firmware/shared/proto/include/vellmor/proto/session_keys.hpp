#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vellmor/expected.hpp"
#include "vellmor/proto/session_hello.hpp"
#include "vellmor/proto/wired_frame_error.hpp"

namespace vellmor::proto {

inline constexpr std::size_t kLinkKeySize = 16;
inline constexpr std::size_t kSessionKeySize = 32;

using SessionKey = std::array<std::uint8_t, kSessionKeySize>;

// One key set of the USB-RS485 link. Root keys (established false) serve only the hello;
// session keys (established true) everything after it. Every copy wipes itself when it is
// destroyed; wipe_session_keys drops a set that lives on.
struct SessionKeys {
  SessionKey host_to_controller{};           // seals requests
  SessionKey controller_to_host_response{};  // opens responses
  SessionKey controller_to_host_event{};     // held for the controller's events
  bool established = false;

  ~SessionKeys();
};

// Both derivations consume the caller's copy of the link key: it holds zeros when they
// return, whether they succeed or not.
expected<SessionKeys, WiredFrameError> derive_root_keys(std::span<std::uint8_t, kLinkKeySize> link_key);
// Session keys bound to the controller's hello answer (the 41-byte encoding is the context).
expected<SessionKeys, WiredFrameError> derive_session_keys(std::span<std::uint8_t, kLinkKeySize> link_key,
                                                           const SessionHello& hello);

// Zeros the three keys and the flag.
void wipe_session_keys(SessionKeys& keys);

}  // namespace vellmor::proto
