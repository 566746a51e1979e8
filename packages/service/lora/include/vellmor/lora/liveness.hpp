#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::lora {

// Whole seconds of the wall clock since 1970; 0 before it.
std::uint64_t now_unix_secs();
using UnixClock = std::function<std::uint64_t()>;

// In a folder of its own: the heartbeat is only written into a folder that is not
// world-writable, and the program creates this one (mode 0700) when it is missing.
inline constexpr std::string_view kDefaultLivenessFile = "/tmp/vellmor-lora/alive";
inline constexpr std::uint64_t kDefaultLivenessExitSecs = 300;
inline constexpr std::uint64_t kDefaultLivenessMaxAgeSecs = 120;

// The last progress of the running consumer, shared by the MQTT loop (writer) and the watchdog
// (reader) through atomics.
class Liveness {
 public:
  // Last progress starts at the clock's current time.
  explicit Liveness(std::filesystem::path heartbeat_file, UnixClock clock = now_unix_secs);

  const std::filesystem::path& heartbeat_file() const { return heartbeat_file_; }
  std::uint64_t now() const { return clock_(); }

  std::uint64_t last_progress() const { return last_progress_.load(std::memory_order_acquire); }
  void set_last_progress(std::uint64_t unix_secs) { last_progress_.store(unix_secs, std::memory_order_release); }

  // Set while a message is held back for redelivery: connection events are then no progress.
  bool stalled() const { return stalled_.load(std::memory_order_acquire); }
  void set_stalled(bool stalled) { stalled_.store(stalled, std::memory_order_release); }

  // The second last written to the heartbeat file, so a second's further progress costs no write.
  std::optional<std::uint64_t> file_second() const { return file_second_; }
  void set_file_second(std::optional<std::uint64_t> second) { file_second_ = second; }

 private:
  std::filesystem::path heartbeat_file_;
  UnixClock clock_;
  std::atomic<std::uint64_t> last_progress_;
  std::atomic<bool> stalled_{false};
  std::optional<std::uint64_t> file_second_;  // only the writer (the loop's task) uses it
};

// Records progress: last progress = now, then (unless the file already holds this second) the
// heartbeat file gets now in decimal, written
// to a temporary file (0600, never following a link) renamed over it, in a folder that is not
// world-writable (created 0700 when missing). A failed write is logged as WARN "cannot write
// heartbeat" and changes nothing else.
void write_heartbeat(Liveness& liveness);

// The heartbeat's age in seconds, or the health check's error text: "no heartbeat at {path}:
// {error}", "bad heartbeat in {path}: {reason}", "last progress {age}s ago (limit {limit}s)".
expected<std::uint64_t, std::string> read_heartbeat_age(const std::filesystem::path& path, std::uint64_t max_age_secs,
                                                        std::uint64_t now_secs);

struct HealthReport {
  std::string line;  // with its line end
  int exit_status = 0;
};

// "ok: last progress {age}s ago" with 0, or "unhealthy: {error}" with 1.
HealthReport health_check(const std::filesystem::path& path, std::uint64_t max_age_secs, std::uint64_t now_secs);
// The health-check mode: LIVENESS_MAX_AGE_SECS and LIVENESS_FILE and nothing else; logs nothing.
HealthReport health_check_from_env();

// Ends the process at once with the status; tests put their own in its place.
using ExitAction = std::function<void(int status)>;
void exit_process(int status);

// A quarter of the limit, at least 1 s (and at most a day, so the timer never overflows).
std::chrono::nanoseconds watchdog_period(std::uint64_t limit_secs);

// The age of the last progress when it exceeds the limit; a last progress in the future is age 0.
std::optional<std::uint64_t> overdue_age(const Liveness& liveness, std::uint64_t limit_secs);

// Checks every watchdog_period; once the age exceeds the limit, logs ERROR "no ingest progress;
// exiting so the container restarts" and calls `exit` with 1. Returns only when `exit` does.
boost::asio::awaitable<void> liveness_watchdog(std::uint64_t limit_secs, std::shared_ptr<Liveness> liveness,
                                               ExitAction exit = exit_process);

}  // namespace vellmor::lora
