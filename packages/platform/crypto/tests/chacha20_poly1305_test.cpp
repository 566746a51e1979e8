/*
 * Runs the cipher on the RFC 8439 example, through both an object and the per-thread functions.
 * Further tests change one input at a time, leave the plaintext empty and move an object. Because
 * the free functions share a context within a thread, these tests also show that one call does not
 * disturb the next.
 */
#include "vellmor/crypto/chacha20_poly1305.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "test_hex.hpp"

namespace vellmor::crypto {
namespace {

using test::from_hex;
using test::range_bytes;
using ::testing::Each;

// RFC 8439 section 2.8.2.
struct Rfc8439 : ::testing::Test {
  std::vector<std::uint8_t> key = range_bytes(0x80, 32);
  std::vector<std::uint8_t> nonce = from_hex("070000004041424344454647");
  std::vector<std::uint8_t> aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  // Built from text, which must be declared first, as members are initialised in declaration
  // order.
  std::vector<std::uint8_t> plaintext{text.begin(), text.end()};
  std::vector<std::uint8_t> ciphertext = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116");
  std::vector<std::uint8_t> tag = from_hex("1ae10b594f09e26a7e902ecbd0600691");

  // Only a view of the fixture's vector, so the vector must hold 32 bytes and outlive the call.
  ChaCha20Poly1305::Key k() const { return ChaCha20Poly1305::Key(key.data(), 32); }
  ChaCha20Poly1305::Nonce n() const { return ChaCha20Poly1305::Nonce(nonce.data(), 12); }
};

TEST_F(Rfc8439, SealGivesTheRfcCiphertextAndTag) {
  ChaCha20Poly1305 aead;
  // Three times on one object, forgetting the key in between: the reused context must start
  // clean each time.
  for (int round = 0; round < 3; ++round) {
    // Round 0 uses a new context, round 1 one that still holds the key, and round 2 one whose key
    // was replaced.
    if (round == 2) aead.forget_key();
    // A new copy each round, because sealing overwrites it.
    auto data = plaintext;
    std::array<std::uint8_t, 16> out_tag{};
    ASSERT_TRUE(aead.seal_in_place(k(), n(), aad, data, out_tag));
    EXPECT_EQ(data, ciphertext);
    EXPECT_EQ(std::vector<std::uint8_t>(out_tag.begin(), out_tag.end()), tag);
  }
}

TEST_F(Rfc8439, SealIntoASeparateBufferLeavesThePlaintextAlone) {
  // Being const, it can only be passed where the plaintext is a read-only span.
  const auto input = plaintext;
  std::vector<std::uint8_t> out(input.size());
  std::array<std::uint8_t, 16> out_tag{};
  ASSERT_TRUE(chacha20_poly1305_seal(k(), n(), aad, input, out, out_tag));
  EXPECT_EQ(out, ciphertext);
  EXPECT_EQ(std::vector<std::uint8_t>(out_tag.begin(), out_tag.end()), tag);

  // One byte short: the size check refuses it before any encryption.
  std::vector<std::uint8_t> short_out(input.size() - 1);
  auto r = chacha20_poly1305_seal(k(), n(), aad, input, short_out, out_tag);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::InvalidArgument);
}

TEST_F(Rfc8439, OpenRestoresThePlaintext) {
  auto data = ciphertext;
  ASSERT_TRUE(chacha20_poly1305_open(k(), n(), aad, data, std::span<const std::uint8_t, 16>(tag.data(), 16)));
  EXPECT_EQ(data, plaintext);
}

TEST_F(Rfc8439, AnyTamperingIsRefusedAndLeavesNoPlaintext) {
  enum class Part { Tag, Ciphertext, Aad, Nonce, Key };
  // Each pass starts from fresh copies and flips a single bit in one part, so a refusal can be
  // traced to that part alone.
  for (Part part : {Part::Tag, Part::Ciphertext, Part::Aad, Part::Nonce, Part::Key}) {
    auto data = ciphertext;
    auto t = tag;
    auto a = aad;
    auto nn = nonce;
    auto kk = key;
    switch (part) {
      // The last tag byte, so a comparison that stopped early would be noticed.
      case Part::Tag: t[15] ^= 0x01; break;
      case Part::Ciphertext: data[40] ^= 0x80; break;
      case Part::Aad: a[0] ^= 0x01; break;
      case Part::Nonce: nn[11] ^= 0x01; break;
      case Part::Key: kk[0] ^= 0x01; break;
    }
    auto r = chacha20_poly1305_open(ChaCha20Poly1305::Key(kk.data(), 32), ChaCha20Poly1305::Nonce(nn.data(), 12), a,
                                    data, std::span<const std::uint8_t, 16>(t.data(), 16));
    ASSERT_FALSE(r) << static_cast<int>(part);
    EXPECT_EQ(r.error(), CryptoError::AuthenticationFailed);
    // Decryption runs before the tag check, so zeros here prove that the buffer was wiped and not
    // merely left alone.
    EXPECT_THAT(data, Each(0)) << static_cast<int>(part);
  }
  // A refused open leaves the context usable for the genuine frame.
  auto data = ciphertext;
  ASSERT_TRUE(chacha20_poly1305_open(k(), n(), aad, data, std::span<const std::uint8_t, 16>(tag.data(), 16)));
  EXPECT_EQ(data, plaintext);
}

TEST_F(Rfc8439, EmptyPlaintextStillAuthenticatesTheAad) {
  std::array<std::uint8_t, 16> t{};
  // A default span has a null pointer and size 0, which takes the branches that skip the data
  // update; the tag then covers the aad alone.
  std::span<std::uint8_t> none;
  ASSERT_TRUE(chacha20_poly1305_seal(k(), n(), aad, none, t));
  EXPECT_TRUE(chacha20_poly1305_open(k(), n(), aad, none, t));
  // Key, nonce and tag stay as in the successful open above, so the changed aad is the only reason
  // to refuse.
  aad[3] ^= 0x40;
  auto r = chacha20_poly1305_open(k(), n(), aad, none, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::AuthenticationFailed);
}

TEST(ChaCha20Poly1305Object, MovedObjectKeepsWorking) {
  ChaCha20Poly1305 first;
  // The context passes to second and first is left with a null one.
  ChaCha20Poly1305 second(std::move(first));
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 8> data{1, 2, 3, 4, 5, 6, 7, 8};
  std::array<std::uint8_t, 16> tag{};
  ASSERT_TRUE(second.seal_in_place(key, nonce, {}, data, tag));
  // Opens the buffer the seal has just overwritten, so the original bytes must come back.
  EXPECT_TRUE(second.open_in_place(key, nonce, {}, data, tag));
  EXPECT_EQ(data, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  // A moved-from object answers with an error instead of using a null context.
  EXPECT_FALSE(first.seal_in_place(key, nonce, {}, data, tag));
}

}  // namespace
}  // namespace vellmor::crypto
