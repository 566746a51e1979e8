#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vellmor/expected.hpp"
#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/proto/wire_error.hpp"

namespace vellmor::proto {

inline constexpr std::uint8_t kSessionHelloVersion = 1;
inline constexpr std::size_t kSessionChallengeSize = 16;
inline constexpr std::size_t kSessionHelloRequestSize = 17;
inline constexpr std::size_t kSessionHelloSize = 41;

using SessionChallenge = std::array<std::uint8_t, kSessionChallengeSize>;

// Payload of the host's hello (opcode 0x00, sealed with root keys): version 1 and a random
// challenge.
struct SessionHelloRequest {
  SessionChallenge challenge{};
};

// The 17 bytes; InvalidValue when the challenge is all zero.
expected<std::array<std::uint8_t, kSessionHelloRequestSize>, WireError> encode_session_hello_request(
    const SessionHelloRequest& request);

// The controller's hello answer. Its version is always 1, so it is not kept.
struct SessionHello {
  SessionChallenge challenge_echo{};
  std::array<std::uint8_t, 16> controller_nonce{};
  std::uint64_t session_id = 0;

  friend bool operator==(const SessionHello&, const SessionHello&) = default;
};

// InvalidValue unless the payload is exactly 41 bytes, version 1, both 16-byte fields hold a
// non-zero byte and the session id is not zero.
expected<SessionHello, WireError> decode_session_hello(Bytes payload);

// The 41-byte wire form (version, echo, nonce, session id LE); also the session key context.
std::array<std::uint8_t, kSessionHelloSize> encode_session_hello(const SessionHello& hello);

}  // namespace vellmor::proto
