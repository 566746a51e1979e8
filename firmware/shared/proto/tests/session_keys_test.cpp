/*
 * Checks how a 16-byte link key becomes three directional keys, either root keys from the link key
 * alone or session keys that also depend on a hello. Fixed inputs are compared with reference
 * digests, then varied to show what the keys depend on. Both derivations clear the link key passed
 * to them, so every call here gets a fresh copy.
 */
#include "vellmor/proto/session_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vellmor/proto/hex.hpp"
#include "wired_test_support.hpp"

namespace vellmor::proto {
namespace {

using ::testing::Each;

std::array<std::uint8_t, 16> link_key_00_0f() {
  std::array<std::uint8_t, 16> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Changing nonce_first shifts the whole nonce: 0x20 gives 20..2f and 0x21 gives 21..30. The echo
// and session id stay the same, so any difference in the keys comes from the nonce.
SessionHello fixed_hello(std::uint8_t nonce_first = 0x20) {
  SessionHello h;
  for (std::size_t i = 0; i < 16; ++i) {
    h.challenge_echo[i] = static_cast<std::uint8_t>(0x10 + i);
    h.controller_nonce[i] = static_cast<std::uint8_t>(nonce_first + i);
  }
  h.session_id = 0x0102030405060708u;
  return h;
}

// Each direction needs its own key; sharing one would let a frame from one direction authenticate
// in another.
void expect_three_distinct(const SessionKeys& k) {
  EXPECT_NE(k.host_to_controller, k.controller_to_host_response);
  EXPECT_NE(k.host_to_controller, k.controller_to_host_event);
  EXPECT_NE(k.controller_to_host_response, k.controller_to_host_event);
}

// Expected keys computed once with Python's hmac/hashlib, independently of this code:
//   prk = hmac.new(stage_label, bytes(range(16)), sha256).digest()
//   key = hmac.new(prk, direction_label + context + b"\x01", sha256).digest()
TEST(SessionKeys, RootKeysMatchTheReferenceDerivation) {
  auto link = link_key_00_0f();
  auto keys = derive_root_keys(link);
  ASSERT_TRUE(keys);
  // The flag tells root keys from session keys, and the frame codec picks the permitted opcodes by
  // it.
  EXPECT_FALSE(keys->established);
  EXPECT_EQ(hex_encode(keys->host_to_controller),
            "2fa61652af33e3ff1ef27eff5fea224bd95148eddeda5825dfa52cf3d101dad5");
  EXPECT_EQ(hex_encode(keys->controller_to_host_response),
            "e3b6e2e723a687910174f7d835cef89115d83636baef0efe94c8c3ec76b2659e");
  EXPECT_EQ(hex_encode(keys->controller_to_host_event),
            "69a085565ea67a23942f0dd9773935d0b994fcc0fa9778dc48f9bbf8a3d9a66c");
  // The derivation overwrites the caller's array in place, so a caller that needs the link key
  // again must keep its own copy.
  EXPECT_THAT(link, Each(0));
}

// Context = 01 || 10..1f || 20..2f || 08 07 06 05 04 03 02 01 (the 41-byte hello answer).
TEST(SessionKeys, SessionKeysMatchTheReferenceDerivation) {
  auto link = link_key_00_0f();
  auto keys = derive_session_keys(link, fixed_hello());
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->established);
  EXPECT_EQ(hex_encode(keys->host_to_controller),
            "24a82e115233db20ed28fef2287df2edd686ea85474d73541b2a3d2275952304");
  EXPECT_EQ(hex_encode(keys->controller_to_host_response),
            "e1bd65f6a88e8984a26106dabf6c353ce92366d7221df3ee66876e488a568509");
  EXPECT_EQ(hex_encode(keys->controller_to_host_event),
            "74340760a95fe213705a90dcb06c76808ef49a11d39da57351dcaa04df90630c");
  EXPECT_THAT(link, Each(0));
}

TEST(SessionKeys, DerivationIsDeterministicAndBoundToTheHello) {
  // Two arrays with equal contents, because the first derivation zeroes the one it is given.
  auto l1 = link_key_00_0f(), l2 = link_key_00_0f();
  const auto a = derive_root_keys(l1).value();
  const auto b = derive_root_keys(l2).value();
  EXPECT_EQ(a.host_to_controller, b.host_to_controller);
  EXPECT_EQ(a.controller_to_host_response, b.controller_to_host_response);
  EXPECT_EQ(a.controller_to_host_event, b.controller_to_host_event);
  expect_three_distinct(a);

  auto l3 = link_key_00_0f(), l4 = link_key_00_0f();
  // The hellos differ in the nonce alone, yet all three keys must change.
  const auto s1 = derive_session_keys(l3, fixed_hello(0x20)).value();
  const auto s2 = derive_session_keys(l4, fixed_hello(0x21)).value();
  expect_three_distinct(s1);
  EXPECT_NE(s1.host_to_controller, s2.host_to_controller);
  EXPECT_NE(s1.controller_to_host_response, s2.controller_to_host_response);
  EXPECT_NE(s1.controller_to_host_event, s2.controller_to_host_event);
  // The stages are separated: a session key is never a root key.
  EXPECT_NE(s1.host_to_controller, a.host_to_controller);
}

// Starts from session keys so that the flag is true beforehand and its reset can be seen.
TEST(SessionKeys, WipeClearsKeysAndFlag) {
  auto link = link_key_00_0f();
  auto keys = derive_session_keys(link, fixed_hello()).value();
  wipe_session_keys(keys);
  EXPECT_THAT(keys.host_to_controller, Each(0));
  EXPECT_THAT(keys.controller_to_host_response, Each(0));
  EXPECT_THAT(keys.controller_to_host_event, Each(0));
  EXPECT_FALSE(keys.established);
}

// The frame error wraps a wire error and puts the transport name before its text; the frame tests
// compare such complete strings.
TEST(SessionKeys, InternalFailureTextCarriesTheFramePrefix) {
  EXPECT_EQ(WiredFrameError{WireError::invalid_value()}.to_string(), "USB-RS485 frame: invalid wire field value");
}

}  // namespace
}  // namespace vellmor::proto
