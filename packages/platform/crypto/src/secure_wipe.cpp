#include "vellmor/crypto/secure_wipe.hpp"

#include <openssl/crypto.h>

namespace vellmor::crypto {

void secure_wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace vellmor::crypto
