#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/crypto/base64.hpp"

// Canonical decoding: every accepted text is exactly what encoding its bytes gives back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = vellmor::crypto::decode_base64(text);
  if (decoded && vellmor::crypto::encode_base64(*decoded) != text) std::abort();
  if (!decoded) (void)decoded.error().to_string();
  return 0;
}
