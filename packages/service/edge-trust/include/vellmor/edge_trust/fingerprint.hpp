#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellmor::edge_trust {

// Exactly 64 characters of [0-9a-f]: the SHA-256 of a certificate's DER bytes as stored.
bool is_fingerprint(std::string_view text);

// SHA-256 of the DER bytes, 64 lower-case hexadecimal characters.
std::string certificate_fingerprint(std::span<const std::uint8_t> der);

// Drops ":", tab, line feed, carriage return and space, lower-cases A-Z, and answers the result
// when it is a fingerprint: so "AB:CD:…" as certificate viewers and openssl print it is accepted.
std::optional<std::string> normalize_fingerprint(std::string_view text);

}  // namespace vellmor::edge_trust
