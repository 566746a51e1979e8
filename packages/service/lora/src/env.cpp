#include "vellmor/lora/env.hpp"

#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "vellmor/json/text.hpp"
#include "vellmor/json/utf8.hpp"

namespace vellmor::lora {
namespace {

std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!json::valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

bool read_u64(std::string_view text, std::uint64_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

expected<std::string, std::string> clean_api_key(std::string_view name, std::string_view raw) {
  const std::string_view key = json::trim_unicode_white_space(raw);
  if (!raw.empty() && key.empty()) return make_unexpected(fmt::format("{} contains only whitespace", name));
  for (std::size_t at = 0; at < key.size();) {
    const auto decoded = json::decode_utf8(key, at);
    // Bytes that are not UTF-8 are reported one by one, as the byte's value.
    const char32_t code = decoded.length == 0 ? static_cast<unsigned char>(key[at]) : decoded.code_point;
    if (code < 0x21 || code > 0x7E) {
      return make_unexpected(fmt::format(
          "{} contains an illegal character (U+{:04X}); an API key must be printable ASCII with no spaces", name,
          static_cast<std::uint32_t>(code)));
    }
    at += decoded.length == 0 ? 1 : decoded.length;
  }
  return std::string(key);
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
