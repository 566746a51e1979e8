/*
 * Tracks when the service last made progress and reports a stall in two ways. write_heartbeat
 * stores the time in the shared Liveness object and in a file. liveness_watchdog polls the object
 * from inside the process and calls its exit action when progress is too old, while the health
 * check reads just the file and so works from a separate process. Both compare an age in whole
 * seconds with a limit, and an age equal to the limit still passes.
 */
#include "vellmor/lora/liveness.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/files/atomic_write.hpp"
#include "vellmor/files/read_file.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/lora/env.hpp"

namespace vellmor::lora {
namespace {

constexpr std::string_view kLivenessTarget = "vellmor_lora::liveness";
// A heartbeat is a decimal number; anything much longer is not one.
constexpr std::size_t kHeartbeatLimit = 256;

// The reason texts of an unreadable heartbeat, as the health check has always printed them.
std::optional<std::string_view> heartbeat_fault(std::string_view text) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return "invalid digit found in string";
  for (const char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  std::uint64_t value = 0;
  // Runs after the digit check, so a refusal here is reported as a range fault:
  // 18446744073709551616 is one more than 64 bits can hold.
  if (!read_u64(text, value)) return "number too large to fit in target type";
  return std::nullopt;
}

}  // namespace

std::uint64_t now_unix_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a time
  // far in the future.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// last_progress_ calls clock_, so clock_ has to be declared before it in the class. Starting from
// the present time gives a new process the full limit before it counts as stalled.
Liveness::Liveness(std::filesystem::path heartbeat_file, UnixClock clock)
    : heartbeat_file_(std::move(heartbeat_file)), clock_(std::move(clock)), last_progress_(clock_()) {}

void write_heartbeat(Liveness& liveness) {
  const std::uint64_t now = liveness.now();
  // Set before the early return and the file work, so the watchdog sees progress even when the
  // file is skipped or cannot be written.
  liveness.set_last_progress(now);
  // The file holds whole seconds: a second write within the same second would change nothing
  // but cost a file creation and two fsyncs for every message.
  if (liveness.file_second() == now) return;
  const std::filesystem::path& path = liveness.heartbeat_file();
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto written = files::create_folder(folder, 0700).and_then([&] {
    return files::write_private_file(path, std::to_string(now), files::FolderCheck::NotWorldWritable);
  });
  // A failed write clears the remembered second, so the next call tries again even within the same
  // second.
  liveness.set_file_second(written ? std::optional<std::uint64_t>(now) : std::nullopt);
  if (!written) {
    const std::string shown = path.string();
    const std::string error = written.error().to_string();
    log::warn(kLivenessTarget, "cannot write heartbeat", {{"path", shown}, {"error", error}});
  }
}

expected<std::uint64_t, std::string> read_heartbeat_age(const std::filesystem::path& path, std::uint64_t max_age_secs,
                                                        std::uint64_t now_secs) {
  // read_file never follows a symbolic link at the path.
  const auto content = files::read_file(path, kHeartbeatLimit);
  if (!content) {
    return make_unexpected(
        fmt::format("no heartbeat at {}: {}", path.string(), std::generic_category().message(content.error().code)));
  }
  const std::string_view text = json::trim_unicode_white_space(*content);
  if (const auto fault = heartbeat_fault(text)) {
    return make_unexpected(fmt::format("bad heartbeat in {}: {}", path.string(), *fault));
  }
  std::uint64_t last = 0;
  // The result can be ignored because heartbeat_fault has already read this same text
  // successfully.
  read_u64(text, last);
  // A heartbeat ahead of now_secs, as after a clock correction, counts as age 0 instead of
  // wrapping to a huge number.
  const std::uint64_t age = now_secs > last ? now_secs - last : 0;
  if (age > max_age_secs) return make_unexpected(fmt::format("last progress {}s ago (limit {}s)", age, max_age_secs));
  return age;
}

// Status 0 means healthy and 1 means unhealthy; a missing or malformed heartbeat is unhealthy too,
// with the reason in the line.
HealthReport health_check(const std::filesystem::path& path, std::uint64_t max_age_secs, std::uint64_t now_secs) {
  const auto age = read_heartbeat_age(path, max_age_secs, now_secs);
  if (age) return {fmt::format("ok: last progress {}s ago\n", *age), 0};
  return {fmt::format("unhealthy: {}\n", age.error()), 1};
}

HealthReport health_check_from_env() {
  const std::uint64_t max_age = env_u64_or("LIVENESS_MAX_AGE_SECS", kDefaultLivenessMaxAgeSecs);
  const std::string path = env_text_or("LIVENESS_FILE", kDefaultLivenessFile);
  return health_check(path, max_age, now_unix_secs());
}

// _Exit runs no destructors or atexit handlers, so a stuck thread cannot hold up the end. Buffered
// output has to be flushed first or the last log lines could be lost.
void exit_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// A quarter of the limit, held between one second and 24 hours: 100 gives 25 seconds, and 2 gives
// one second instead of half. The upper bound is tested first, which also keeps the multiplication
// by 1'000'000'000 within 64 bits.
std::chrono::nanoseconds watchdog_period(std::uint64_t limit_secs) {
  constexpr std::uint64_t kLongest = 24 * 60 * 60;
  if (limit_secs / 4 >= kLongest) return std::chrono::hours(24);
  const auto quarter = std::chrono::nanoseconds(static_cast<std::int64_t>(limit_secs) * 1'000'000'000 / 4);
  return std::max<std::chrono::nanoseconds>(quarter, std::chrono::seconds(1));
}

std::optional<std::uint64_t> overdue_age(const Liveness& liveness, std::uint64_t limit_secs) {
  const std::uint64_t now = liveness.now();
  const std::uint64_t last = liveness.last_progress();
  const std::uint64_t age = now > last ? now - last : 0;
  if (age > limit_secs) return age;
  return std::nullopt;
}

// Taking the shared_ptr by value keeps the Liveness alive for as long as the coroutine exists.
// With a limit of 100 seconds a stall is noticed up to about 25 seconds after the limit has
// passed.
boost::asio::awaitable<void> liveness_watchdog(std::uint64_t limit_secs, std::shared_ptr<Liveness> liveness,
                                               ExitAction exit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto period = watchdog_period(limit_secs);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (const auto age = overdue_age(*liveness, limit_secs)) {
      log::error(kLivenessTarget, "no ingest progress; exiting so the container restarts",
                 {{"age_secs", *age}, {"limit_secs", limit_secs}, {"stalled", liveness->stalled()}});
      exit(1);
      // Needed when the exit action returns, as a substitute for a real process exit may; the loop
      // would otherwise report the same stall again.
      co_return;
    }
  }
}

}  // namespace vellmor::lora
