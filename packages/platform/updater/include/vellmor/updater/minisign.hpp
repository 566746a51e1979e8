#pragma once

// minisign's key and signature files, and verification against them. A key file is
// "untrusted comment: ..." and the base64 of "Ed" ‖ key id (8 bytes) ‖ Ed25519 key (32 bytes); a
// signature file is "untrusted comment: ...", the base64 of the algorithm ("Ed": the file
// itself signed, "ED": its BLAKE2b-512 hash signed) ‖ key id ‖ signature (64 bytes),
// "trusted comment: ..." and the base64 of the signature over signature ‖ trusted comment.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::updater {

struct MinisignError {
  enum class Kind : std::uint8_t {
    Malformed,              // not a key or signature file of the expected shape
    UnsupportedAlgorithm,   // not an Ed25519 key, or a signature algorithm other than "Ed"/"ED"
    KeyIdMismatch,          // signed with another key
    InvalidSignature,       // the signature does not match the data
    InvalidTrustedComment,  // the global signature does not match signature ‖ trusted comment
    LibraryFailure,         // OpenSSL failed
  };
  Kind kind = Kind::Malformed;
  std::string text;

  const std::string& to_string() const { return text; }
};

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: the 8 bytes read as a little-endian number, in hex without
// leading zeros.
std::string key_id_text(const KeyId& id);

// The text of a .pub file.
expected<PublicKey, MinisignError> parse_public_key_file(std::string_view file_text);
// The base64 of a .pub file, as the updater's key is configured; white space around it is ignored.
expected<PublicKey, MinisignError> parse_public_key(std::string_view base64_text);

// The text of a .minisig file.
expected<Signature, MinisignError> parse_signature_file(std::string_view file_text);
// The base64 of a .minisig file, as update documents carry it.
expected<Signature, MinisignError> parse_signature(std::string_view base64_text);

// Checks the key id, the signature over `data` and the global signature over the trusted comment.
expected<void, MinisignError> verify(const PublicKey& key, const Signature& signature,
                                     std::span<const std::uint8_t> data);

// Checks the key id and the global signature alone, so that the trusted comment can be read
// before the signed data is at hand.
expected<void, MinisignError> verify_trusted_comment(const PublicKey& key, const Signature& signature);

}  // namespace vellmor::updater
