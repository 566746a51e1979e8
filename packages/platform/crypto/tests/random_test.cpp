#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "vellmor/crypto/random.hpp"

namespace random_test {

TEST(CryptoRandom, FillsEveryByteAndDrawsDiffer) {
  // A generator that left the buffer alone or repeated itself fails one of these.
  std::array<std::uint8_t, 64> first{};
  std::array<std::uint8_t, 64> second{};
  ASSERT_TRUE(vellmor::crypto::fill_random(first));
  ASSERT_TRUE(vellmor::crypto::fill_random(second));
  EXPECT_NE(first, second);
  EXPECT_GT(std::count_if(first.begin(), first.end(), [](std::uint8_t b) { return b != 0; }), 48);

  std::set<std::uint32_t> words;
  for (int i = 0; i < 32; ++i) {
    auto word = vellmor::crypto::random_u32();
    ASSERT_TRUE(word);
    words.insert(*word);
  }
  EXPECT_GT(words.size(), 30u);
}

}  // namespace random_test
