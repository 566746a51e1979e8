/*
 * Reads minisign key and signature texts into structs and verifies data against them. The base64
 * entry points only unwrap their text and hand it to the file parsers, so the shape of a file is
 * checked in one place. Verification compares key ids first, then checks the signature over the
 * data, then the one that covers the trusted comment. Every failure comes back as a MinisignError
 * whose kind tells callers what went wrong.
 */
#include "vellmor/updater/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "vellmor/crypto/base64.hpp"
#include "vellmor/crypto/blake2b.hpp"
#include "vellmor/crypto/ed25519.hpp"

namespace vellmor::updater {
namespace {

using MinisignKind = MinisignError::Kind;

// The space at the end belongs to the prefix: a line that stops at the colon is refused.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// minisign's own files are a few hundred bytes; its comments are bounded by a few kilobytes.
constexpr std::size_t max_key_file = 4096;
constexpr std::size_t max_signature_file = 16384;

unexpected<MinisignError> minisign_failure(MinisignKind kind, std::string text) {
  return make_unexpected(MinisignError{kind, std::move(text)});
}

// The lines of a file that ends with a line feed or not; a carriage return before a line feed is
// dropped, as minisign itself does.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which has to outlive them. "a\r\nb\n" gives "a" and "b": a final
  // line feed adds no line, but a blank line in between or a second line feed at the end gives an
  // empty one.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end on a last line without a line feed.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

expected<std::vector<std::uint8_t>, MinisignError> decode(std::string_view text, std::string_view what) {
  auto bytes = crypto::decode_base64(text);
  if (!bytes)
    return minisign_failure(MinisignKind::Malformed,
                            fmt::format("{} is not valid base64: {}", what, bytes.error().to_string()));
  return std::move(*bytes);
}

// Unwraps a whole file carried as base64. Surrounding white space is trimmed before the length is
// measured, so it doesn't count towards the limit.
expected<std::string, MinisignError> decode_text(std::string_view base64_text, std::string_view what,
                                                 std::size_t limit) {
  const auto first = base64_text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return minisign_failure(MinisignKind::Malformed, fmt::format("{} is empty", what));
  base64_text = base64_text.substr(first, base64_text.find_last_not_of(" \t\r\n") - first + 1);
  // Bounds the text before anything is decoded, at four characters for every three bytes begun. A
  // limit of 4096 allows 1366 * 4 = 5464 characters, which can still hold 4098 bytes; file_lines
  // applies the exact limit afterwards.
  if (base64_text.size() > (limit + 2) / 3 * 4) {
    return minisign_failure(MinisignKind::Malformed, fmt::format("{} is longer than {} bytes", what, limit));
  }
  auto bytes = decode(base64_text, what);
  if (!bytes) return make_unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

// A text shorter than the prefix compares unequal, since substr stops at its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The `count` lines of a key or signature file, the first an untrusted comment.
expected<std::vector<std::string_view>, MinisignError> file_lines(std::string_view text, std::string_view what,
                                                                  std::size_t count, std::size_t limit) {
  if (text.size() > limit) {
    return minisign_failure(MinisignKind::Malformed, fmt::format("{} is longer than {} bytes", what, limit));
  }
  auto lines = lines_of(text);
  // Empty input has no lines, so this has to be tested before lines[0] is read.
  if (lines.empty() || !starts_with(lines[0], untrusted_prefix)) {
    return minisign_failure(MinisignKind::Malformed, fmt::format("{} does not start with an untrusted comment", what));
  }
  // The count is exact, so a blank line after the last one is an error, while a single final line
  // feed is not. Callers rely on it when they index the lines.
  if (lines.size() != count) {
    return minisign_failure(MinisignKind::Malformed, fmt::format("{} has {} lines, not {}", what, lines.size(), count));
  }
  return lines;
}

// A base64 line of exactly `size` bytes.
expected<std::vector<std::uint8_t>, MinisignError> decode_line(std::string_view line, std::string_view what,
                                                               std::size_t size) {
  auto bytes = decode(line, what);
  // A failed decode skips the size check and is returned below with its own error.
  if (bytes && bytes->size() != size) {
    return minisign_failure(MinisignKind::Malformed, fmt::format("{} is {} bytes, not {}", what, bytes->size(), size));
  }
  return bytes;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  // Nothing is checked here: `bytes` has to hold at least offset + N bytes. The callers ensure it
  // by the exact sizes they ask of decode_line, such as 10 + 64 = 74 for a signature.
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::uint64_t value = 0;
  // Goes from the last byte to the first, so id[0] ends up lowest: the bytes 01 02 followed by six
  // zeros give 0x201, printed as "201".
  for (std::size_t i = id.size(); i-- > 0;) value = value << 8 | id[i];
  return fmt::format("{:X}", value);
}

expected<PublicKey, MinisignError> parse_public_key_file(std::string_view file_text) {
  const auto lines = file_lines(file_text, "the public key file", 2, max_key_file);
  if (!lines) return make_unexpected(lines.error());
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2 and
  // 10 below.
  auto bytes = decode_line((*lines)[1], "the public key", 42);
  if (!bytes) return make_unexpected(std::move(bytes.error()));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return minisign_failure(MinisignKind::UnsupportedAlgorithm, "the public key is not an Ed25519 minisign key");
  }
  PublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

expected<PublicKey, MinisignError> parse_public_key(std::string_view base64_text) {
  // `file` owns the decoded text only until the return; the parsed key holds copies, so nothing
  // refers to it afterwards.
  auto file = decode_text(base64_text, "the public key file", max_key_file);
  if (!file) return make_unexpected(std::move(file.error()));
  return parse_public_key_file(*file);
}

expected<Signature, MinisignError> parse_signature_file(std::string_view file_text) {
  const auto read_lines = file_lines(file_text, "the signature file", 4, max_signature_file);
  if (!read_lines) return make_unexpected(read_lines.error());
  const auto& lines = *read_lines;
  if (!starts_with(lines[2], trusted_prefix)) {
    return minisign_failure(MinisignKind::Malformed, "the signature file's third line is not a trusted comment");
  }
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  auto signature_bytes = decode_line(lines[1], "the signature", 74);
  if (!signature_bytes) return make_unexpected(std::move(signature_bytes.error()));
  const auto& raw = *signature_bytes;
  // The case of the second letter chooses how the data is verified; a key, by contrast, is
  // accepted with "Ed" alone.
  if (raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D')) {
    return minisign_failure(MinisignKind::UnsupportedAlgorithm, "the signature algorithm is neither \"Ed\" nor \"ED\"");
  }
  auto global_bytes = decode_line(lines[3], "the trusted comment's signature", 64);
  if (!global_bytes) return make_unexpected(std::move(global_bytes.error()));
  Signature signature;
  signature.prehashed = raw[1] == 'D';
  copy_into(signature.key_id, raw, 2);
  copy_into(signature.signature, raw, 10);
  // The prefix is left out because the global signature covers only the text after it. That text
  // has to stay byte for byte as read, or the signature no longer matches.
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  copy_into(signature.global_signature, *global_bytes, 0);
  return signature;
}

expected<Signature, MinisignError> parse_signature(std::string_view base64_text) {
  auto file = decode_text(base64_text, "the signature file", max_signature_file);
  if (!file) return make_unexpected(std::move(file.error()));
  return parse_signature_file(*file);
}

namespace {

// Reports a wrong key with both ids before any cryptography runs. The id is only a label in the
// file: equal ids prove nothing until the signatures have been checked.
expected<void, MinisignError> check_key_id(const PublicKey& key, const Signature& signature) {
  if (signature.key_id == key.key_id) return {};
  return minisign_failure(MinisignKind::KeyIdMismatch, fmt::format("the signature was made with key {}, not with the key {}",
                                                                   key_id_text(signature.key_id), key_id_text(key.key_id)));
}

expected<void, MinisignError> check_global_signature(const PublicKey& key, const Signature& signature) {
  // The signed message is the 64 signature bytes followed directly by the comment, which ties the
  // comment to this one signature: moved to another signature, it fails.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  const auto valid = crypto::ed25519_verify(key.key, global, signature.global_signature);
  // The outer result says whether the check could be carried out, the inner bool whether the
  // signature matched; the two become different kinds of error.
  if (!valid) return minisign_failure(MinisignKind::LibraryFailure, std::string(crypto::to_string(valid.error())));
  if (!*valid)
    return minisign_failure(MinisignKind::InvalidTrustedComment, "the trusted comment's signature is not valid");
  return {};
}

}  // namespace

expected<void, MinisignError> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  if (auto same_key = check_key_id(key, signature); !same_key) return same_key;
  return check_global_signature(key, signature);
}

expected<void, MinisignError> verify(const PublicKey& key, const Signature& signature,
                                     std::span<const std::uint8_t> data) {
  if (auto same_key = check_key_id(key, signature); !same_key) return same_key;
  // The starting value is only a placeholder, as both branches below assign the result.
  expected<bool, crypto::CryptoError> valid = false;
  if (signature.prehashed) {
    // For "ED" the signed message is the 64-byte hash, not the data itself; mixing up the two
    // branches would make every genuine signature fail.
    const auto digest = crypto::blake2b_512(data);
    if (!digest) return minisign_failure(MinisignKind::LibraryFailure, std::string(crypto::to_string(digest.error())));
    valid = crypto::ed25519_verify(key.key, *digest, signature.signature);
  } else {
    valid = crypto::ed25519_verify(key.key, data, signature.signature);
  }
  if (!valid) return minisign_failure(MinisignKind::LibraryFailure, std::string(crypto::to_string(valid.error())));
  // Checked before the comment, so altered data is reported as InvalidSignature whatever the state
  // of the comment.
  if (!*valid) return minisign_failure(MinisignKind::InvalidSignature, "the signature does not match the signed data");
  return check_global_signature(key, signature);
}

}  // namespace vellmor::updater
