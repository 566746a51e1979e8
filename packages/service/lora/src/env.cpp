/*
 * Reads text and unsigned numbers from environment variables, using the caller's default when a
 * variable is missing, is not valid UTF-8 or, for a number, does not parse.
 */
#include "vellmor/lora/env.hpp"

#include <cstdlib>
#include <limits>
#include <optional>

#include "vellmor/json/text.hpp"
#include "vellmor/json/utf8.hpp"

namespace vellmor::lora {
namespace {

// The view points into the process environment, so callers copy or parse it at once. A variable
// set to empty text counts as present.
std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!json::valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// Changes `value` only when the whole text parses.
bool read_u64(std::string_view text, std::uint64_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the largest 64-bit value is accepted and one more is refused
    // instead of wrapping.
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

std::string env_text_or(const char* name, std::string_view fallback) {
  return std::string(env_value(name).value_or(fallback));
}

std::uint64_t env_u64_or(const char* name, std::uint64_t fallback) {
  const auto text = env_value(name);
  if (!text) return fallback;
  std::uint64_t value = 0;
  return read_u64(json::trim_unicode_white_space(*text), value) ? value : fallback;
}

}  // namespace vellmor::lora
