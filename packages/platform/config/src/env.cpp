/*
 * Looks up named variables through an EnvReader and overwrites a setting when a usable one is
 * found. A variable that is unset or not valid UTF-8 counts as Unset and leaves the setting alone.
 * Numeric text that fails to parse is Rejected, also without touching the setting.
 */
#include "vellmor/config/env.hpp"

#include <cstdlib>

#include "vellmor/json/utf8.hpp"

namespace vellmor::config {
namespace {

// The variable's text when it is set and valid UTF-8.
std::optional<std::string> usable(const EnvReader& env, std::string_view name) {
  auto text = env(name);
  if (!text || !json::valid_utf8(*text)) return std::nullopt;
  return text;
}

}  // namespace

EnvReader process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

EnvReader fixed_env(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

Override override_text(const EnvReader& env, std::string_view name, std::string& value) {
  auto text = usable(env, name);
  if (!text) return Override::Unset;
  value = std::move(*text);
  return Override::Taken;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the number can't wrap. With max 255, "256" reaches 25 and digit
    // 6: (255 - 6) / 10 is 24, so it is refused, while "255" passes. The digit test keeps max -
    // digit from wrapping.
    if (digit > max || number > (max - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

Override override_unsigned(const EnvReader& env, std::string_view name, std::uint64_t max, std::uint64_t& value) {
  auto text = usable(env, name);
  if (!text) return Override::Unset;
  auto number = parse_decimal(*text, max);
  if (!number) return Override::Rejected;
  value = *number;
  return Override::Taken;
}

}  // namespace vellmor::config
