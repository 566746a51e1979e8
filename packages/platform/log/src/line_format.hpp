#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "vellmor/log/level.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::log::detail {

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
};

// "2026-12-15T01:02:03.456789Z": UTC, microseconds.
std::string format_timestamp(std::chrono::system_clock::time_point time);

// One line, without its line feed.
std::string format_text(const Event& event, bool color);
std::string format_json(const Event& event);

}  // namespace vellmor::log::detail
