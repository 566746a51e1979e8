/*
 * Feeds each input to the minisign parsers twice, as file text and as the base64 of that text, and
 * aborts when the two readings disagree, which the fuzzer reports as a crash. A signature that
 * parses goes on to verification.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/crypto/base64.hpp"
#include "vellmor/updater/minisign.hpp"

using namespace vellmor;

// Key and signature texts from outside: never a crash, the base64 form reads as the text itself
// does, and whatever parses goes through verification.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string base64 = crypto::encode_base64({data, size});

  const auto key = updater::parse_public_key_file(text);
  const auto key_again = updater::parse_public_key(base64);
  if (key.has_value() != key_again.has_value()) std::abort();
  if (key && (key->key != key_again->key || key->key_id != key_again->key_id)) std::abort();

  const auto signature = updater::parse_signature_file(text);
  const auto signature_again = updater::parse_signature(base64);
  if (signature.has_value() != signature_again.has_value()) std::abort();
  if (!signature) {
    // Both forms have to fail for the same kind of reason, and the error has to say something.
    if (signature.error().text.empty() || signature.error().kind != signature_again.error().kind) std::abort();
    return 0;
  }
  if (signature->trusted_comment != signature_again->trusted_comment ||
      signature->signature != signature_again->signature) {
    std::abort();
  }
  // The signer takes the signature's own key id, because verify compares ids first and would
  // otherwise return before it reached the signature checks.
  updater::PublicKey signer;
  signer.key_id = signature->key_id;
  (void)updater::verify(signer, *signature, {data, size});
  return 0;
}
