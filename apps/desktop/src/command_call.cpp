/*
 * Tags an error string that carries JSON with a leading mark, and reads the JSON back from strings
 * that have it.
 */
#include "vellmor/desktop/command_call.hpp"

namespace vellmor::desktop {

std::string structured_error(const std::string& json_text) { return structured_error_mark + json_text; }

std::optional<nlohmann::json> structured_error_value(const std::string& error) {
  if (error.empty() || error.front() != structured_error_mark) return std::nullopt;
  // With exceptions off, malformed JSON comes back as a discarded value and is treated like a
  // plain error.
  auto value = nlohmann::json::parse(error.substr(1), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace vellmor::desktop
