#pragma once

#include <cstdint>
#include <string_view>

namespace vellmor::crypto {

// The failures of our OpenSSL wrappers. Texts never carry key material.
enum class CryptoError : std::uint8_t {
  InvalidArgument,       // a size outside what the primitive accepts
  AuthenticationFailed,  // the AEAD tag did not verify
  LibraryFailure,        // OpenSSL refused (allocation, missing algorithm, internal error)
};

std::string_view to_string(CryptoError error);

}  // namespace vellmor::crypto
