#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vellmor/crypto/crypto_error.hpp"
#include "vellmor/expected.hpp"

struct evp_cipher_ctx_st;

namespace vellmor::crypto {

// ChaCha20-Poly1305 AEAD of RFC 8439 (256-bit key, 96-bit nonce, 128-bit tag).
//
// One object keeps one OpenSSL cipher context for its whole life: sealing many small frames
// must not allocate or look the algorithm up each time. The context holds the key schedule of
// its last call until the next call, forget_key() or destruction (OpenSSL cleanses it when
// freed); scrubbing after every call would cost a second key setup per frame. Not
// thread-safe; use one object per thread (the free functions below do).
class ChaCha20Poly1305 {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  using Key = std::span<const std::uint8_t, kKeySize>;
  using Nonce = std::span<const std::uint8_t, kNonceSize>;

  ChaCha20Poly1305();
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&& other) noexcept;

  // Encrypts data in place and writes the tag over aad and ciphertext.
  expected<void, CryptoError> seal_in_place(Key key, Nonce nonce, std::span<const std::uint8_t> aad,
                                            std::span<std::uint8_t> data, std::span<std::uint8_t, kTagSize> tag);

  // Encrypts plaintext into ciphertext (same size; the same buffer or a disjoint one), so a
  // caller can seal straight into its frame without keeping a plaintext copy.
  expected<void, CryptoError> seal(Key key, Nonce nonce, std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> ciphertext,
                                   std::span<std::uint8_t, kTagSize> tag);

  // Decrypts data in place when the tag verifies. On any failure data is wiped, so no
  // unauthenticated plaintext is left behind.
  expected<void, CryptoError> open_in_place(Key key, Nonce nonce, std::span<const std::uint8_t> aad,
                                            std::span<std::uint8_t> data,
                                            std::span<const std::uint8_t, kTagSize> tag);

  // Re-keys the context with zeros, so no key of an earlier call remains in it.
  void forget_key();

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
};

// The same operations on a context owned by the calling thread.
//
// Call chacha20_poly1305_forget_thread_key() when a key is dropped, so the calling thread's
// context forgets it too.
void chacha20_poly1305_forget_thread_key();

expected<void, CryptoError> chacha20_poly1305_seal(ChaCha20Poly1305::Key key, ChaCha20Poly1305::Nonce nonce,
                                                   std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                                                   std::span<std::uint8_t, ChaCha20Poly1305::kTagSize> tag);
expected<void, CryptoError> chacha20_poly1305_seal(ChaCha20Poly1305::Key key, ChaCha20Poly1305::Nonce nonce,
                                                   std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> plaintext,
                                                   std::span<std::uint8_t> ciphertext,
                                                   std::span<std::uint8_t, ChaCha20Poly1305::kTagSize> tag);
expected<void, CryptoError> chacha20_poly1305_open(ChaCha20Poly1305::Key key, ChaCha20Poly1305::Nonce nonce,
                                                   std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                                                   std::span<const std::uint8_t, ChaCha20Poly1305::kTagSize> tag);

}  // namespace vellmor::crypto
