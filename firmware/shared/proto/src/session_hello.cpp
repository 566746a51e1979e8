/*
 * Packs and unpacks the two messages of the session handshake: a request carrying a challenge, and
 * a hello carrying the echoed challenge, a controller nonce and a session id. Decoding refuses
 * zero fields, while encode_session_hello writes whatever it is given. Comparing the echo with the
 * challenge sent is left to the caller.
 */
#include "vellmor/proto/session_hello.hpp"

#include <algorithm>
#include <cstring>

namespace vellmor::proto {
namespace {

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

expected<std::array<std::uint8_t, kSessionHelloRequestSize>, WireError> encode_session_hello_request(
    const SessionHelloRequest& request) {
  if (all_zero(request.challenge)) return make_unexpected(WireError::invalid_value());
  std::array<std::uint8_t, kSessionHelloRequestSize> out{};
  out[0] = kSessionHelloVersion;
  std::memcpy(out.data() + 1, request.challenge.data(), request.challenge.size());
  return out;
}

expected<SessionHello, WireError> decode_session_hello(Bytes payload) {
  // The length test must stay first: it keeps payload[0] from being read on an empty payload.
  if (payload.size() != kSessionHelloSize || payload[0] != kSessionHelloVersion)
    return make_unexpected(WireError::invalid_value());
  SessionHello hello;
  std::memcpy(hello.challenge_echo.data(), payload.data() + 1, 16);
  std::memcpy(hello.controller_nonce.data(), payload.data() + 17, 16);
  // Version at 0, echo at 1 to 16, nonce at 17 to 32, so the little-endian id starts at 33.
  hello.session_id = get_u64_le(payload.data() + 33);
  if (all_zero(hello.challenge_echo) || all_zero(hello.controller_nonce) || hello.session_id == 0)
    return make_unexpected(WireError::invalid_value());
  return hello;
}

std::array<std::uint8_t, kSessionHelloSize> encode_session_hello(const SessionHello& hello) {
  std::array<std::uint8_t, kSessionHelloSize> out{};
  out[0] = kSessionHelloVersion;
  std::memcpy(out.data() + 1, hello.challenge_echo.data(), 16);
  std::memcpy(out.data() + 17, hello.controller_nonce.data(), 16);
  put_u64_le(out.data() + 33, hello.session_id);
  return out;
}

}  // namespace vellmor::proto
