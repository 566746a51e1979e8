#pragma once

// Counting per source address and window, so that what peers send never becomes a flood of log
// lines: the rate limit counts its datagrams with it, and each log event that a peer's request
// can cause is written in full once per source and window, the rest of the window as one count.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <string_view>
#include <unordered_map>

#include "vellmor/bacnet_stack/allow_list.hpp"
#include "vellmor/bacnet_stack/reading_updates.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::bacnet {

struct IpAddressHash {
  std::size_t operator()(const IpAddress& a) const;
};

// A source's window opens with its first event and lasts `length`; its next event after that
// opens the next one. A clock that reads earlier than the window's start is still inside it.
class SourceWindows {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // A window that has ended, with the number of events it counted.
  using Ended = std::function<void(const IpAddress& source, std::uint64_t count)>;

  explicit SourceWindows(Duration length) : length_(length) {}

  struct Counted {
    std::uint64_t number = 0;  // of this event in its source's window, from 1
    std::uint64_t ended = 0;   // count of the window this event closed, 0 when none
  };
  Counted count(const IpAddress& source, MonotonicTime now);
  // Ends and forgets the windows that opened `age` or longer ago.
  void prune(MonotonicTime now, Duration age, const Ended& ended);
  std::size_t size() const { return windows_.size(); }

 private:
  struct Window {
    std::uint64_t count = 0;
    MonotonicTime start{};
    std::list<IpAddress>::iterator place;  // in opened_
  };
  // A window opened at `start` and its source went last in opened_.
  void went_last(MonotonicTime start);

  Duration length_;
  std::unordered_map<IpAddress, Window, IpAddressHash> windows_;
  // The sources by the start of their window, oldest first, so that prune looks only at the
  // windows it ends; while a clock has read earlier than a start before it, prune looks at all.
  std::list<IpAddress> opened_;
  MonotonicTime latest_start_{};
  bool in_order_ = true;
};

inline constexpr std::chrono::seconds kLogSummaryWindow{10};

// One log event that peers can cause. The first of a source's window is written in full; the
// others are counted and, once the window has ended, written as one line with fields `peer` and
// `repeated`. A window of zero writes every event.
class LogSummary {
 public:
  LogSummary(log::Level level, std::string_view target, std::string_view message,
             SourceWindows::Duration window = kLogSummaryWindow)
      : level_(level), target_(target), message_(message), window_(window), windows_(window) {}

  void log(const IpAddress& source, MonotonicTime now, std::initializer_list<log::Field> fields);
  // Writes the counts of the windows that have ended.
  void flush(MonotonicTime now);
  std::size_t sources() const { return windows_.size(); }

 private:
  void report(const IpAddress& source, std::uint64_t count) const;

  log::Level level_;
  std::string_view target_;   // both literals
  std::string_view message_;
  SourceWindows::Duration window_;
  SourceWindows windows_;
};

}  // namespace vellmor::bacnet
