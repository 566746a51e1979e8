/*
 * Maps each error code to a fixed text; the views point at literals and so never dangle.
 */
#include "vellmor/crypto/crypto_error.hpp"

namespace vellmor::crypto {

std::string_view to_string(CryptoError error) {
  switch (error) {
    case CryptoError::InvalidArgument:
      return "invalid argument size for the cryptographic primitive";
    case CryptoError::AuthenticationFailed:
      return "authenticated decryption failed";
    case CryptoError::LibraryFailure:
      return "cryptographic library failure";
  }
  // Reached only by a value outside the enumerators above.
  return "cryptographic library failure";
}

}  // namespace vellmor::crypto
