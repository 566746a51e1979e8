/*
 * Counts events per source in time windows, so that a repeated log line is written once in full
 * and then summed up. LogSummary drives SourceWindows, where a map holds the counts and a list
 * keeps sources in order of window start. Each window stores its place in the list, so map and
 * list must change together.
 */
#include "vellmor/bacnet_stack/log_summary.hpp"

namespace vellmor::bacnet {

std::size_t IpAddressHash::operator()(const IpAddress& a) const {
  std::size_t h = a.v6 ? 1 : 0;
  for (auto b : a.octets) h = h * 131 + b;
  return h;
}

SourceWindows::Counted SourceWindows::count(const IpAddress& source, MonotonicTime now) {
  auto [it, inserted] = windows_.try_emplace(source, Window{0, now, {}});
  Window& window = it->second;
  if (inserted) {
    window.place = opened_.insert(opened_.end(), source);
    went_last(now);
  }
  Counted out;
  if (now - window.start >= length_) {
    // The old count goes to the caller and this event opens the next window: after 5 events, a
    // late sixth gives ended 5 and number 1.
    out.ended = window.count;
    window.count = 0;
    window.start = now;
    // Splicing moves the node without invalidating the stored `place`.
    opened_.splice(opened_.end(), opened_, window.place);
    went_last(now);
  }
  out.number = ++window.count;
  return out;
}

void SourceWindows::went_last(MonotonicTime start) {
  if (opened_.size() == 1 || start >= latest_start_) {
    latest_start_ = start;
  } else {
    // A start earlier than the latest one breaks the list's order. Prune then has to look at every
    // window until it has sorted them.
    in_order_ = false;
  }
}

void SourceWindows::prune(MonotonicTime now, Duration age, const Ended& ended) {
  if (in_order_) {
    // The windows that opened `age` ago or longer are the first ones.
    while (!opened_.empty()) {
      const auto found = windows_.find(opened_.front());
      if (now - found->second.start < age) break;
      ended(found->first, found->second.count);
      windows_.erase(found);
      opened_.pop_front();
    }
    return;
  }
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < age) {
      ++it;
      continue;
    }
    ended(it->first, it->second.count);
    opened_.erase(it->second.place);
    it = windows_.erase(it);
  }
  // Back in the order of the starts, the clock's slip forgotten.
  opened_.sort([this](const IpAddress& a, const IpAddress& b) { return windows_.at(a).start < windows_.at(b).start; });
  in_order_ = true;
  if (!opened_.empty()) latest_start_ = windows_.at(opened_.back()).start;
}

void LogSummary::log(const IpAddress& source, MonotonicTime now, std::initializer_list<log::Field> fields) {
  // With a zero window each event is written in full and nothing is counted.
  if (window_ > SourceWindows::Duration::zero()) {
    const auto counted = windows_.count(source, now);
    report(source, counted.ended);
    if (counted.number > 1) return;
  }
  log::log(level_, target_, message_, fields);
}

void LogSummary::flush(MonotonicTime now) {
  windows_.prune(now, window_, [this](const IpAddress& source, std::uint64_t count) { report(source, count); });
}

void LogSummary::report(const IpAddress& source, std::uint64_t count) const {
  // The window's first event was written in full.
  if (count <= 1) return;
  // A count of 5 gives "repeated" 4.
  log::log(level_, target_, message_, {{"peer", source.to_string()}, {"repeated", count - 1}});
}

}  // namespace vellmor::bacnet
