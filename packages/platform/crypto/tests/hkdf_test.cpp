/*
 * Checks HKDF-SHA256 against published vectors, at its output-size limits and against a separately
 * computed HMAC. The vectors run as a parameterised suite: each case is extracted, the resulting
 * key is expanded, and the one-shot call then has to reach the same output from the raw inputs.
 * Plain tests cover the refused sizes and how the first output block is built.
 */
#include "vellmor/crypto/hkdf.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string_view>

#include "test_hex.hpp"
#include "vellmor/crypto/hmac.hpp"

namespace vellmor::crypto {
namespace {

using test::from_hex;
using test::range_bytes;

struct HkdfCase {
  std::string_view name;
  // The tables below fill these by position as ikm, salt, info, while the calls under test take
  // the salt before the ikm.
  std::vector<std::uint8_t> ikm, salt, info;
  std::string_view prk, okm;
};

// RFC 5869 appendix A, test cases 1 to 3 (SHA-256).
std::vector<HkdfCase> rfc5869_cases() {
  return {
      {"case1", std::vector<std::uint8_t>(22, 0x0b), range_bytes(0x00, 13), range_bytes(0xf0, 10),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case2", range_bytes(0x00, 80), range_bytes(0x60, 80), range_bytes(0xb0, 80),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32"
       "75600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case3", std::vector<std::uint8_t>(22, 0x0b), {}, {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HkdfCase.
void PrintTo(const HkdfCase& c, std::ostream* os) { *os << c.name; }

class Rfc5869 : public ::testing::TestWithParam<HkdfCase> {};

TEST_P(Rfc5869, ExtractExpandAndTheOneShotAgree) {
  const HkdfCase& c = GetParam();
  const auto want_okm = from_hex(c.okm);

  std::array<std::uint8_t, 32> prk{};
  ASSERT_TRUE(hkdf_sha256_extract(c.salt, c.ikm, prk));
  EXPECT_EQ(std::vector<std::uint8_t>(prk.begin(), prk.end()), from_hex(c.prk));

  // The buffer's size is the length asked for: 42 bytes in case 1 (two blocks, the second cut to
  // 10) and 82 in case 2 (three blocks, the last cut to 18).
  std::vector<std::uint8_t> okm(want_okm.size());
  ASSERT_TRUE(hkdf_sha256_expand(prk, c.info, okm));
  EXPECT_EQ(okm, want_okm);

  std::vector<std::uint8_t> one_shot(want_okm.size());
  ASSERT_TRUE(hkdf_sha256(c.salt, c.ikm, c.info, one_shot));
  EXPECT_EQ(one_shot, want_okm);
}

INSTANTIATE_TEST_SUITE_P(Sha256, Rfc5869, ::testing::ValuesIn(rfc5869_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Hkdf, OutputSizesOutsideTheRfcRangeAreRefused) {
  const std::array<std::uint8_t, 32> prk{1};
  // RFC 5869 allows 255 blocks of output, because the block counter is a single byte.
  std::vector<std::uint8_t> too_long(kHkdfSha256MaxOutput + 1);
  std::vector<std::uint8_t> longest(kHkdfSha256MaxOutput);
  std::span<std::uint8_t> empty;

  EXPECT_EQ(hkdf_sha256_expand(prk, {}, too_long).error(), CryptoError::InvalidArgument);
  EXPECT_EQ(hkdf_sha256_expand(prk, {}, empty).error(), CryptoError::InvalidArgument);
  EXPECT_EQ(hkdf_sha256(prk, prk, {}, too_long).error(), CryptoError::InvalidArgument);
  // The output length is acceptable here, so only the key, one byte shorter than a SHA-256 digest,
  // can cause the refusal.
  EXPECT_EQ(hkdf_sha256_expand(std::span(prk).first(31), {}, longest).error(), CryptoError::InvalidArgument);
  EXPECT_TRUE(hkdf_sha256_expand(prk, {}, longest));
}

// HKDF is defined on HMAC: one block of expand is HMAC(PRK, info || 0x01).
TEST(Hkdf, FirstBlockIsHmacOfInfoAndCounter) {
  const std::array<std::uint8_t, 32> prk{9, 8, 7};
  const std::vector<std::uint8_t> info{'a', 'b', 'c'};
  // 32 bytes is exactly one block, so nothing is cut off and no second block is chained on.
  std::array<std::uint8_t, 32> block{};
  ASSERT_TRUE(hkdf_sha256_expand(prk, info, block));
  const std::vector<std::uint8_t> message{'a', 'b', 'c', 0x01};
  std::array<std::uint8_t, 32> mac{};
  ASSERT_TRUE(hmac_sha256(prk, message, mac));
  EXPECT_EQ(block, mac);
}

}  // namespace
}  // namespace vellmor::crypto
