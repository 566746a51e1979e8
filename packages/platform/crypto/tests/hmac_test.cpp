/*
 * Runs HMAC-SHA256 over a small table of keys and messages, one pair of them empty, and compares
 * each MAC with its known value.
 */
#include "vellmor/crypto/hmac.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "test_hex.hpp"

namespace vellmor::crypto {
namespace {

using test::from_hex;

// A string_view made from a literal ends before the terminating NUL, so no stray zero byte gets
// into the MAC.
std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(HmacSha256, KnownAnswers) {
  struct Case {
    std::vector<std::uint8_t> key, message;
    std::string_view mac;
  };
  const Case cases[] = {
      // RFC 4231 test cases 1 and 2.
      {std::vector<std::uint8_t>(20, 0x0b), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Empty key and message (Python: hmac.new(b"", b"", hashlib.sha256)).
      {{}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    // Fresh and zeroed for each case, so an earlier result cannot pass for this one.
    std::array<std::uint8_t, 32> out{};
    ASSERT_TRUE(hmac_sha256(c.key, c.message, out));
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), from_hex(c.mac)) << c.mac;
  }
}

}  // namespace
}  // namespace vellmor::crypto
