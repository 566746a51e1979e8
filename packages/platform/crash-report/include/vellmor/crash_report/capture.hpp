#pragma once

// What library code reports to the process-wide crash-report client. Every call is a no-op while
// no client is active (crash_report::init), so callers need not know whether reporting is on.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vellmor::crash_report {

enum class Level : std::uint8_t { Debug, Info, Warning, Error, Fatal };

// "debug", "info", "warning", "error", "fatal"
std::string_view level_name(Level level);

// Queues one event with the text as its message; dropped (and counted) when the queue is full.
void capture_message(Level level, std::string_view message);

// Kept with the next events (the newest 100).
void add_breadcrumb(Level level, std::string_view category, std::string_view message);

// Whether a process-wide client is active.
bool active();

// Waits until the queued events are delivered or the time is up; true when none is left.
bool flush(std::chrono::milliseconds timeout);

}  // namespace vellmor::crash_report
