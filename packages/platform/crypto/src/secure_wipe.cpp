/*
 * Wipes a byte span or a string in place through OPENSSL_cleanse; empty input is skipped.
 */
#include "vellmor/crypto/secure_wipe.hpp"

#include <openssl/crypto.h>

namespace vellmor::crypto {

void secure_wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void secure_wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace vellmor::crypto
