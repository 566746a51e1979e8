/*
 * Authenticated encryption with ChaCha20-Poly1305 over a reusable OpenSSL context. The constructor
 * binds the cipher once; each seal or open then sets direction, key and nonce and feeds the aad,
 * the data and the final step in that order. The free functions at the end do the same through one
 * object per thread. A context holds the last key until another replaces it or the context is
 * freed.
 */
#include "vellmor/crypto/chacha20_poly1305.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <utility>

namespace vellmor::crypto {
namespace {

// Fetched once: the implicit fetch behind EVP_chacha20_poly1305() costs a lookup per init.
const EVP_CIPHER* cipher() {
  static const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return fetched;
}

constexpr unsigned char kZeroKey[ChaCha20Poly1305::kKeySize] = {};

// OpenSSL's update takes int lengths, so a larger size would be mangled by the casts below.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// Reports no error itself: if the fetch, allocation or init fails, ctx_ stays null and seal and
// open answer LibraryFailure.
ChaCha20Poly1305::ChaCha20Poly1305() {
  const EVP_CIPHER* c = cipher();
  if (c == nullptr) return;
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ != nullptr && EVP_CipherInit_ex2(ctx_, c, nullptr, nullptr, 1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

ChaCha20Poly1305::~ChaCha20Poly1305() { EVP_CIPHER_CTX_free(ctx_); }

// The source is left with a null ctx_, so the context has one owner and is freed once.
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&& other) noexcept {
  // Without this test a self-move would free the context it is about to keep.
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

// Loads kZeroKey over the caller's key; -1 leaves the direction as it is. The cipher stays bound,
// so the object remains usable, since the next seal or open brings its own key.
void ChaCha20Poly1305::forget_key() {
  if (ctx_ != nullptr) EVP_CipherInit_ex2(ctx_, nullptr, kZeroKey, nullptr, -1, nullptr);
}

expected<void, CryptoError> ChaCha20Poly1305::seal_in_place(Key key, Nonce nonce, std::span<const std::uint8_t> aad,
                                                            std::span<std::uint8_t> data,
                                                            std::span<std::uint8_t, kTagSize> tag) {
  // The same buffer serves as input and output, which OpenSSL allows when both start at the same
  // address.
  return seal(key, nonce, aad, data, data, tag);
}

// The caller must never repeat a nonce under one key: two messages would then share a keystream.
// Sizes are checked before the context is touched.
expected<void, CryptoError> ChaCha20Poly1305::seal(Key key, Nonce nonce, std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> plaintext,
                                                   std::span<std::uint8_t> ciphertext,
                                                   std::span<std::uint8_t, kTagSize> tag) {
  if (ctx_ == nullptr) return make_unexpected(CryptoError::LibraryFailure);
  if (!fits_int(aad.size()) || !fits_int(plaintext.size()) || ciphertext.size() != plaintext.size())
    return make_unexpected(CryptoError::InvalidArgument);
  int len = 0;
  unsigned char tail[1];
  // The null cipher argument keeps the one bound in the constructor; 1 selects encryption.
  bool ok = EVP_CipherInit_ex2(ctx_, nullptr, key.data(), nonce.data(), 1, nullptr) == 1;
  // A null output pointer marks the input as aad, which has to go in before any data.
  ok = ok && (aad.empty() || EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
  ok = ok && (plaintext.empty() || EVP_CipherUpdate(ctx_, ciphertext.data(), &len, plaintext.data(),
                                                    static_cast<int>(plaintext.size())) == 1);
  // A stream cipher has no bytes left to flush, so tail just gives the call a valid pointer. The
  // tag can be read only after this step.
  ok = ok && EVP_CipherFinal_ex(ctx_, tail, &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
  if (!ok) {
    OPENSSL_cleanse(tag.data(), tag.size());
    return make_unexpected(CryptoError::LibraryFailure);
  }
  return {};
}

// Decrypts in place before the tag is verified, so data must not be used until this returns
// success. Once decryption has started, a failure wipes the buffer, ciphertext included; a caller
// who may need it again must keep a copy.
expected<void, CryptoError> ChaCha20Poly1305::open_in_place(Key key, Nonce nonce, std::span<const std::uint8_t> aad,
                                                            std::span<std::uint8_t> data,
                                                            std::span<const std::uint8_t, kTagSize> tag) {
  if (ctx_ == nullptr) return make_unexpected(CryptoError::LibraryFailure);
  if (!fits_int(aad.size()) || !fits_int(data.size())) return make_unexpected(CryptoError::InvalidArgument);
  int len = 0;
  unsigned char tail[1];
  bool ok = EVP_CipherInit_ex2(ctx_, nullptr, key.data(), nonce.data(), 0, nullptr) == 1;
  ok = ok && (aad.empty() || EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
  ok = ok && (data.empty() ||
              EVP_CipherUpdate(ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1);
  // OpenSSL's ctrl takes a non-const pointer but only copies the tag in.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                                 const_cast<std::uint8_t*>(tag.data())) == 1;
  // Tells the two failures apart: if all went well up to here, a failing final step means the tag
  // did not match.
  const bool setup_ok = ok;
  ok = ok && EVP_CipherFinal_ex(ctx_, tail, &len) == 1;
  if (!ok) {
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
    return make_unexpected(setup_ok ? CryptoError::AuthenticationFailed : CryptoError::LibraryFailure);
  }
  return {};
}

namespace {
// An OpenSSL context must not be used by two threads at once. One per thread needs no lock and
// saves an allocation per call.
ChaCha20Poly1305& thread_cipher() {
  thread_local ChaCha20Poly1305 instance;
  return instance;
}
}  // namespace

// Reaches the calling thread's key only; other threads have to call it themselves.
void chacha20_poly1305_forget_thread_key() { thread_cipher().forget_key(); }

expected<void, CryptoError> chacha20_poly1305_seal(ChaCha20Poly1305::Key key, ChaCha20Poly1305::Nonce nonce,
                                                   std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                                                   std::span<std::uint8_t, ChaCha20Poly1305::kTagSize> tag) {
  return thread_cipher().seal_in_place(key, nonce, aad, data, tag);
}

expected<void, CryptoError> chacha20_poly1305_seal(ChaCha20Poly1305::Key key, ChaCha20Poly1305::Nonce nonce,
                                                   std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> plaintext,
                                                   std::span<std::uint8_t> ciphertext,
                                                   std::span<std::uint8_t, ChaCha20Poly1305::kTagSize> tag) {
  return thread_cipher().seal(key, nonce, aad, plaintext, ciphertext, tag);
}

expected<void, CryptoError> chacha20_poly1305_open(ChaCha20Poly1305::Key key, ChaCha20Poly1305::Nonce nonce,
                                                   std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                                                   std::span<const std::uint8_t, ChaCha20Poly1305::kTagSize> tag) {
  return thread_cipher().open_in_place(key, nonce, aad, data, tag);
}

}  // namespace vellmor::crypto
