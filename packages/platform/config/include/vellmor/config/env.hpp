#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellmor::config {

// The text of an environment variable, or nothing when it is unset. Injected so that tests
// need not touch the process environment.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment.
EnvReader process_env();

// Reads a fixed set of variables (a captured environment, or a test's).
EnvReader fixed_env(std::map<std::string, std::string, std::less<>> variables);

enum class Override : std::uint8_t {
  Unset,     // unset, or not valid UTF-8: the value stays
  Taken,     // the value was replaced
  Rejected,  // set, but not a number of the value's width: the value stays
};

// A set variable, even an empty one, replaces the text.
Override override_text(const EnvReader& env, std::string_view name, std::string& value);

// Plain decimal: an optional leading "+", then ASCII digits only, at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

Override override_unsigned(const EnvReader& env, std::string_view name, std::uint64_t max, std::uint64_t& value);

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
Override override_number(const EnvReader& env, std::string_view name, T& value) {
  std::uint64_t wide = value;
  const Override result = override_unsigned(env, name, std::numeric_limits<T>::max(), wide);
  value = static_cast<T>(wide);
  return result;
}

}  // namespace vellmor::config
