/*
 * Strict base64 in both directions over one alphabet string: the encoder indexes it, and the
 * decoder uses a 256-entry inverse table built from it at compile time. Decoding checks the whole
 * text first, in the order symbols, padding, length, leftover bits, and builds bytes only
 * afterwards, so an error never comes with partial output. As a result a byte string has exactly
 * one accepted spelling.
 */
#include "vellmor/crypto/base64.hpp"

#include <array>
#include <string_view>

namespace vellmor::crypto {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotSymbol = 0xff;

// Inverts kAlphabet: 'A' maps to 0 and '/' to 63. Bytes outside the alphabet keep kNotSymbol,
// which no 6-bit value can equal.
constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& value : values) value = kNotSymbol;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return values;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

// "'x'" for printable ASCII, "0xNN" otherwise, so the text stays readable.
std::string describe(std::uint8_t symbol) {
  if (symbol >= 0x21 && symbol < 0x7f) return std::string{'\'', static_cast<char>(symbol), '\''};
  constexpr std::string_view hex = "0123456789abcdef";
  return std::string{'0', 'x', hex[symbol >> 4], hex[symbol & 0x0f]};
}

Base64Error error(Base64Error::Kind kind, std::size_t offset = 0, std::uint8_t symbol = 0) {
  return Base64Error{kind, offset, symbol};
}

}  // namespace

std::string Base64Error::to_string() const {
  switch (kind) {
    case Kind::InvalidSymbol:
      return "invalid base64 symbol " + describe(symbol) + " at offset " + std::to_string(offset);
    // For this kind the offset field holds the count of data symbols, not a position.
    case Kind::InvalidLength:
      return "invalid base64 length " + std::to_string(offset);
    case Kind::InvalidLastSymbol:
      return "invalid last base64 symbol " + describe(symbol) + " at offset " + std::to_string(offset);
    case Kind::InvalidPadding:
      break;
  }
  return "invalid base64 padding";
}

expected<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text) {
  using Kind = Base64Error::Kind;
  // The data symbols end at the first "="; only "=" may follow.
  std::size_t data_length = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto symbol = static_cast<std::uint8_t>(text[i]);
    // Must come before the table lookup: "=" is not in the alphabet and would be refused as a
    // symbol.
    if (symbol == '=') {
      data_length = i;
      break;
    }
    if (kValues[symbol] == kNotSymbol) return make_unexpected(error(Kind::InvalidSymbol, i, symbol));
  }
  for (std::size_t i = data_length; i < text.size(); ++i) {
    if (text[i] != '=') return make_unexpected(error(Kind::InvalidPadding));
  }
  const std::size_t tail = data_length % 4;
  // One leftover symbol has 6 bits, too few for a byte, so no padding could complete it.
  if (tail == 1) return make_unexpected(error(Kind::InvalidLength, data_length));
  const std::size_t padding = tail == 0 ? 0 : 4 - tail;
  if (text.size() - data_length != padding) return make_unexpected(error(Kind::InvalidPadding));

  if (tail != 0) {
    // 2 symbols carry 12 bits for one byte, 3 carry 18 for two: the rest must be zero.
    const std::uint8_t unused_mask = tail == 2 ? 0x0f : 0x03;
    const auto last = static_cast<std::uint8_t>(text[data_length - 1]);
    // "Zh==" is refused: 'h' is 33, whose low four bits are 0001. 'g' is 32, so "Zg==" passes.
    if ((kValues[last] & unused_mask) != 0) {
      return make_unexpected(error(Kind::InvalidLastSymbol, data_length - 1, last));
    }
  }

  std::vector<std::uint8_t> bytes;
  bytes.reserve(data_length / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int pending = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    // pending counts the bits not yet written. For "Zg", 25 and 32 join to 1632 with 12 bits
    // pending; 1632 >> 4 is 102, 'f', and the four bits left are zeros.
    bits = (bits << 6) | kValues[static_cast<std::uint8_t>(text[i])];
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> pending));
      bits &= (1U << pending) - 1;
    }
  }
  return bytes;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text += kAlphabet[group >> 18];
    text += kAlphabet[(group >> 12) & 0x3f];
    text += kAlphabet[(group >> 6) & 0x3f];
    text += kAlphabet[group & 0x3f];
  }
  if (const std::size_t rest = bytes.size() - i; rest != 0) {
    // Absent bytes count as zeros, which gives the zero leftover bits decode_base64 insists on.
    // One byte becomes two symbols and "==", two become three and "=".
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    text += kAlphabet[group >> 18];
    text += kAlphabet[(group >> 12) & 0x3f];
    text += rest == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=';
    text += '=';
  }
  return text;
}

}  // namespace vellmor::crypto
