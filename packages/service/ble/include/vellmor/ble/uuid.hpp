#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellmor::ble {

// A 128-bit UUID, bytes in the order of its text form (the first digit pair is byte 0).
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The usual hyphenated form, either case; nothing else is accepted.
  static std::optional<Uuid> parse(std::string_view text);
  // Lower-case hyphenated.
  std::string to_string() const;

  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
};

// For tables of constants: a text that is not a UUID stops the compile.
consteval Uuid uuid(const char (&text)[37]) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw "not a hexadecimal digit";
  };
  Uuid out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (text[pos] != '-') throw "hyphen expected";
      ++pos;
    }
    out.bytes[i] = static_cast<std::uint8_t>(digit(text[pos]) * 16 + digit(text[pos + 1]));
    pos += 2;
  }
  return out;
}

}  // namespace vellmor::ble
