/*
 * Parses hexadecimal text into octets, joins two vectors and builds runs of one octet, returning a
 * new vector by value.
 */
#pragma once

// Octet vectors written as hexadecimal text ("81 0a 00 09"), as the protocol tables give them.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vellmor::bacnet::testing {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    digits.push_back(c);
    // Spaces are skipped and do not end an octet, so "810a" reads the same as "81 0a".
    if (digits.size() == 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  // An unpaired digit ends the program instead of yielding a shortened vector.
  if (!digits.empty()) std::abort();
  return out;
}

inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<std::uint8_t> repeat(std::uint8_t octet, std::size_t n) { return std::vector<std::uint8_t>(n, octet); }

}  // namespace vellmor::bacnet::testing
