#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::crash_report::detail {

// A fatal signal's record, left for the next start: written by the signal handler with nothing
// but system calls, from a head prepared while the process was well.
struct CrashRecord {
  std::string event_id;
  std::string release;
  std::string environment;
  int signal = 0;
  std::int64_t time = 0;  // seconds since the epoch
  std::vector<std::uintptr_t> frames;  // innermost first
};

inline constexpr std::string_view record_suffix = ".crash";
inline constexpr std::string_view partial_suffix = ".partial";

// Prepares the one record this process may write: <dir>/<event_id>.crash. False when the paths
// do not fit the handler's buffers.
bool prepare_crash_record(const std::filesystem::path& dir, std::string_view event_id, std::string_view release,
                          std::string_view environment);
void forget_crash_record();

// Async-signal-safe. Written beside the target and renamed over it, so a record is whole or
// absent. Does nothing unless prepared; writes at most one record.
void write_crash_record(int signal, void* const* frames, int count) noexcept;

// A record's text; an error for one that is not whole.
expected<CrashRecord, std::string> parse_crash_record(std::string_view text);

}  // namespace vellmor::crash_report::detail
