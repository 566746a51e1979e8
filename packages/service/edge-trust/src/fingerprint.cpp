/*
 * Makes and checks certificate fingerprints, the SHA-256 of the DER bytes as 64 lowercase hex
 * digits. Text from outside goes through normalize_fingerprint first, because is_fingerprint
 * refuses capitals and separators.
 */
#include "vellmor/edge_trust/fingerprint.hpp"

#include <array>

#include <openssl/sha.h>

#include "vellmor/proto/hex.hpp"

namespace vellmor::edge_trust {

bool is_fingerprint(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string certificate_fingerprint(std::span<const std::uint8_t> der) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256(der.data(), der.size(), digest.data());
  return proto::hex_encode(digest);
}

std::optional<std::string> normalize_fingerprint(std::string_view text) {
  std::string out;
  out.reserve(64);
  for (const char c : text) {
    // Separators are dropped wherever they stand, so "AB:CD" and "ab cd" both become "abcd" before
    // the length check.
    if (c == ':' || c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!is_fingerprint(out)) return std::nullopt;
  return out;
}

}  // namespace vellmor::edge_trust
