/*
 * Checks BLAKE2b-512 against known digests and Ed25519 verification against RFC 8032 signatures.
 * Each genuine signature must verify, and must stop verifying once the message, the signature or
 * the public key is altered. The vectors are kept as hex, and the fixed-size keys and signatures
 * go through a helper that also checks their length.
 */
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "test_hex.hpp"
#include "vellmor/crypto/blake2b.hpp"
#include "vellmor/crypto/ed25519.hpp"

namespace vellmor::crypto {
namespace {

using test::from_hex;

// A vector of the wrong length is recorded as a failure and the copy stops at the shorter size,
// leaving the remaining bytes zero. EXPECT is used because ASSERT cannot return from a function
// that has a result.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  const auto bytes = from_hex(hex);
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

TEST(Blake2b512, KnownAnswers) {
  const std::string_view abc = "abc";
  const auto digest = blake2b_512({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()});
  ASSERT_TRUE(digest);
  // RFC 7693 appendix A.
  EXPECT_EQ(std::vector<std::uint8_t>(digest->begin(), digest->end()),
            from_hex("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                     "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"));
  const auto empty = blake2b_512({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::vector<std::uint8_t>(empty->begin(), empty->end()),
            from_hex("786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
                     "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"));
}

TEST(Ed25519Verify, Rfc8032VectorsAndTheirAlterations) {
  struct Case {
    std::string_view key, message, signature;
  };
  // RFC 8032 section 7.1, tests 1 and 2.
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    auto key = fixed<32>(c.key);
    auto message = from_hex(c.message);
    auto signature = fixed<64>(c.signature);
    EXPECT_EQ(ed25519_verify(key, message, signature), true) << c.key;

    auto other_message = message;
    // Appending works for the first case too, whose message is empty and has no byte to flip.
    other_message.push_back(0);
    EXPECT_EQ(ed25519_verify(key, other_message, signature), false);
    // Byte 0 belongs to R and byte 63 to S, so both halves of the signature are covered. The
    // altered S stays below the group order in both cases (its top byte goes from 0x0b to 0x0a and
    // from 0x00 to 0x01).
    for (std::size_t at : {std::size_t{0}, std::size_t{63}}) {
      auto bent = signature;
      bent[at] ^= 0x01;
      EXPECT_EQ(ed25519_verify(key, message, bent), false) << at;
    }
    auto other_key = key;
    other_key[5] ^= 0x40;
    EXPECT_EQ(ed25519_verify(other_key, message, signature), false);
  }
}

}  // namespace
}  // namespace vellmor::crypto
