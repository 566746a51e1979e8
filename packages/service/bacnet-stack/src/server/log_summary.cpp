#include "vellmor/bacnet_stack/log_summary.hpp"

namespace vellmor::bacnet {

std::size_t IpAddressHash::operator()(const IpAddress& a) const {
  std::size_t h = a.v6 ? 1 : 0;
  for (auto b : a.octets) h = h * 131 + b;
  return h;
}

SourceWindows::Counted SourceWindows::count(const IpAddress& source, MonotonicTime now) {
  auto [it, inserted] = windows_.try_emplace(source, Window{0, now});
  Window& window = it->second;
  Counted out;
  if (now - window.start >= length_) {
    out.ended = window.count;
    window = Window{0, now};
  }
  out.number = ++window.count;
  return out;
}

void SourceWindows::prune(MonotonicTime now, Duration age, const Ended& ended) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < age) {
      ++it;
      continue;
    }
    ended(it->first, it->second.count);
    it = windows_.erase(it);
  }
}

void LogSummary::log(const IpAddress& source, MonotonicTime now, std::initializer_list<log::Field> fields) {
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
  log::log(level_, target_, message_, {{"peer", source.to_string()}, {"repeated", count - 1}});
}

}  // namespace vellmor::bacnet
