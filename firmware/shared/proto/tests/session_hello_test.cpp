/*
 * Checks the session hello exchange at byte level: a 17-byte request carrying a challenge, and a
 * 41-byte answer. One valid answer serves as the template; the refusal cases copy it and spoil one
 * property each, so a failure points to a single rule.
 */
#include "vellmor/proto/session_hello.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vellmor::proto {
namespace {

// Layout: version at 0, echo at 1..16, nonce at 17..32, session id at 33..40. The offsets used in
// the tests below depend on it.
std::vector<std::uint8_t> valid_hello() {
  std::vector<std::uint8_t> v{0x01};
  for (int i = 0; i < 16; ++i) v.push_back(static_cast<std::uint8_t>(0xA0 + i));  // challenge echo
  for (int i = 0; i < 16; ++i) v.push_back(static_cast<std::uint8_t>(0xB0 + i));  // controller nonce
  for (int i = 1; i <= 8; ++i) v.push_back(static_cast<std::uint8_t>(i));         // session id LE
  return v;
}

TEST(SessionHello, DecodesTheFieldsAndEncodesBackTheSameBytes) {
  const auto wire = valid_hello();
  auto hello = decode_session_hello(wire);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->challenge_echo[0], 0xA0);
  EXPECT_EQ(hello->challenge_echo[15], 0xAF);
  EXPECT_EQ(hello->controller_nonce[0], 0xB0);
  // The wire bytes 01 to 08 run from least to most significant, so 08 ends up on top.
  EXPECT_EQ(hello->session_id, 0x0807060504030201u);
  const auto again = encode_session_hello(*hello);
  EXPECT_EQ(std::vector<std::uint8_t>(again.begin(), again.end()), wire);
}

TEST(SessionHello, MalformedAnswersAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  auto base = valid_hello();
  cases.push_back({"40 bytes", {base.begin(), base.end() - 1}});
  auto longer = base;
  longer.push_back(0);
  cases.push_back({"42 bytes", longer});
  cases.push_back({"empty", {}});
  auto v2 = base;
  v2[0] = 2;
  cases.push_back({"version 2", v2});
  auto v0 = base;
  v0[0] = 0;
  cases.push_back({"version 0", v0});
  // Sizes and version stay valid in the three cases from here on, so the all-zero field alone
  // causes the refusal.
  auto no_echo = base;
  std::fill(no_echo.begin() + 1, no_echo.begin() + 17, 0);
  cases.push_back({"zero echo", no_echo});
  auto no_nonce = base;
  std::fill(no_nonce.begin() + 17, no_nonce.begin() + 33, 0);
  cases.push_back({"zero nonce", no_nonce});
  auto no_session = base;
  std::fill(no_session.begin() + 33, no_session.end(), 0);
  cases.push_back({"session id 0", no_session});

  for (const auto& c : cases) {
    auto r = decode_session_hello(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), WireError::invalid_value()) << c.name;
  }

  // One non-zero byte anywhere in a 16-byte field is enough.
  auto one_bit = base;
  std::fill(one_bit.begin() + 17, one_bit.begin() + 33, 0);
  // Byte 32 is the last nonce byte, so a check that stops early would refuse this answer.
  one_bit[32] = 0x01;
  EXPECT_TRUE(decode_session_hello(one_bit));
}

TEST(SessionHelloRequest, VersionThenChallengeAndNeverAllZero) {
  SessionHelloRequest req;
  for (std::size_t i = 0; i < req.challenge.size(); ++i) req.challenge[i] = static_cast<std::uint8_t>(i);
  auto wire = encode_session_hello_request(req);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->size(), 17u);
  EXPECT_EQ((*wire)[0], 0x01);
  EXPECT_TRUE(std::equal(req.challenge.begin(), req.challenge.end(), wire->begin() + 1));

  // A default request has an all-zero challenge, and the encoder refuses it instead of sending it.
  auto zero = encode_session_hello_request(SessionHelloRequest{});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), WireError::invalid_value());
}

}  // namespace
}  // namespace vellmor::proto
