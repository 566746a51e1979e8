/*
 * Checks SHA-256 as a single call and as an incremental hash fed in uneven pieces, both against
 * the same known digest. The incremental object is then used again after finish, to show that
 * nothing of the first message carries over.
 */
#include "vellmor/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>


namespace vellmor::crypto {
namespace {

std::string hex(const Sha256Digest& digest) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  for (auto b : digest) {
    // High nibble first and in lower case, as the tables are written: 0xba gives "ba".
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

TEST(Sha256, KnownAnswersWholeAndPieceByPiece) {
  struct Case {
    std::string message;
    std::string_view digest;
  };
  // FIPS 180-4 examples and the million "a" of NIST's test suite.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto whole = sha256(std::span(reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size()));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(hex(*whole), c.digest) << c.message.size();
    // Uneven pieces, crossing the 64-byte blocks at odd places.
    Sha256 pieces;
    // Steps run 1, 4, 13, 40, 24, so the piece at offset 58 crosses byte 64. The +1 keeps the step
    // above zero, substr clips the last piece, and the empty message reaches finish without an
    // update.
    for (std::size_t at = 0, step = 1; at < c.message.size(); at += step, step = step * 3 % 97 + 1) {
      pieces.update(std::string_view(c.message).substr(at, step));
    }
    auto fed = pieces.finish();
    ASSERT_TRUE(fed.has_value());
    EXPECT_EQ(hex(*fed), c.digest) << c.message.size();
    // finish starts over: the next digest is of what comes after.
    pieces.update(std::string_view("abc"));
    EXPECT_EQ(hex(*pieces.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

}  // namespace
}  // namespace vellmor::crypto
