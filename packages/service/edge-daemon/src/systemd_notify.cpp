#include "vellmor/edge_daemon/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace vellmor::edge {

namespace {

template <class T>
std::optional<T> parse_unsigned(std::string_view text, bool allow_plus) {
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

expected<void, std::string> notify_systemd(std::string_view message) {
  const std::string text(message);
  const int rc = ::sd_notify(0, text.c_str());
  if (rc < 0) return make_unexpected(std::string(std::strerror(-rc)));
  return {};
}

std::optional<std::chrono::microseconds> watchdog_interval(std::optional<std::string_view> watchdog_usec,
                                                          std::optional<std::string_view> watchdog_pid,
                                                          pid_t own_pid) {
  if (!watchdog_usec || !watchdog_pid) return std::nullopt;
  const auto usec = parse_unsigned<std::uint64_t>(*watchdog_usec, true);
  if (!usec || *usec == 0) return std::nullopt;
  const auto pid = parse_unsigned<std::uint32_t>(*watchdog_pid, false);
  if (!pid || static_cast<std::int64_t>(*pid) != static_cast<std::int64_t>(own_pid)) return std::nullopt;
  const auto half = *usec / 2;
  if (half > static_cast<std::uint64_t>(std::numeric_limits<std::chrono::microseconds::rep>::max())) {
    return std::chrono::microseconds::max();
  }
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(half));
}

}  // namespace vellmor::edge
