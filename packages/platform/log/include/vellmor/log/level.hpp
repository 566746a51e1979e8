#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vellmor::log {

// Ordered from the most verbose to the most severe.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// The most verbose level a filter lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
std::string_view level_name(Level level);

// "trace", "debug", "info", "warn", "error", "off", in any letter case.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

constexpr bool admits(LevelFilter filter, Level level) {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(filter);
}

}  // namespace vellmor::log
