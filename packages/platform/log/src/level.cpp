#include "vellmor/log/level.hpp"

#include <array>
#include <cctype>

namespace vellmor::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  struct Name {
    std::string_view name;
    LevelFilter level;
  };
  static constexpr std::array<Name, 6> names{{
      {"trace", LevelFilter::Trace},
      {"debug", LevelFilter::Debug},
      {"info", LevelFilter::Info},
      {"warn", LevelFilter::Warn},
      {"error", LevelFilter::Error},
      {"off", LevelFilter::Off},
  }};
  for (const Name& entry : names) {
    if (entry.name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(text[i])) == entry.name[i];
    }
    if (same) return entry.level;
  }
  return std::nullopt;
}

}  // namespace vellmor::log
