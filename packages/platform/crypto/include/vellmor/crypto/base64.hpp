#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::crypto {

// Why a text is not canonical standard base64.
struct Base64Error {
  enum class Kind : std::uint8_t {
    InvalidSymbol,      // a byte outside the alphabet (offset, symbol)
    InvalidLength,      // one data symbol too many or too few to make whole bytes (length of the data)
    InvalidLastSymbol,  // the last data symbol carries bits that are not zero (offset, symbol)
    InvalidPadding,     // "=" missing, incomplete, in excess or misplaced
  };
  Kind kind = Kind::InvalidSymbol;
  std::size_t offset = 0;  // offset of the symbol, or the data length for InvalidLength
  std::uint8_t symbol = 0;

  // "invalid base64 symbol '!' at offset 4", "invalid base64 length 5",
  // "invalid last base64 symbol 'R' at offset 2", "invalid base64 padding"
  std::string to_string() const;

  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

// RFC 4648 standard alphabet ("+", "/") with "=" padding, read strictly: padding present and
// complete, nothing after it, no white space, and the unused low bits of the last symbol zero.
// So every byte string has exactly one accepted text, the one encode_base64 writes.
expected<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text);

// RFC 4648 standard alphabet with "=" padding.
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace vellmor::crypto
