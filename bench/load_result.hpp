/*
 * Turns the raw latencies of load runs into figures that can be printed and compared. A run's
 * samples go through summarize_load, and median_load then folds several runs of one server into a
 * single result of the same type, so one printing path serves both. The ratio functions set such a
 * result against a baseline. Nothing is shared between calls: each works on its arguments alone.
 */
#pragma once

// What a fixed-time load run reports: completed requests per second and latency percentiles.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vellmor::bench {

struct LoadResult {
  std::uint64_t completed = 0;
  std::uint64_t failures = 0;
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  // The rate is derived on each call, so a result with zero seconds gives 0 instead of dividing by
  // zero.
  double per_second() const { return seconds > 0 ? static_cast<double>(completed) / seconds : 0; }
};

// From each client's latencies in microseconds.
inline LoadResult summarize_load(const std::vector<std::vector<std::uint32_t>>& latencies, std::uint64_t failures,
                                 std::chrono::seconds duration) {
  std::vector<std::uint32_t> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  LoadResult result;
  result.completed = all.size();
  result.failures = failures;
  // This is the planned length of the run, not a measured one.
  result.seconds = std::chrono::duration<double>(duration).count();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    // With an even count this takes the upper of the two middle samples: 4 samples give index 2.
    result.p50_us = all[all.size() / 2];
    // 200 samples give index 198, and a single sample gives index 0.
    result.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

// `unit` names what was completed ("reads", "requests").
inline void print_load(const char* name, const char* unit, const LoadResult& result) {
  fmt::print("{:<28} {:>12.0f} {}/s   p50 {:>7.0f} us   p99 {:>7.0f} us   failures {}\n", name, result.per_second(),
             unit, result.p50_us, result.p99_us, result.failures);
}

// The median of each figure over runs of the same length (each taken on its own).
inline LoadResult median_load(std::vector<LoadResult> runs) {
  LoadResult result;
  if (runs.empty()) return result;
  const auto median = [&runs](auto field) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(field(run));
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    // An even number of runs averages the middle two: 10 and 20 give 15.
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  };
  result.seconds = runs.front().seconds;
  // The count is rebuilt from the median rate so that per_second() returns that median, less what
  // the cast cuts off.
  result.completed = static_cast<std::uint64_t>(median([](const LoadResult& r) { return r.per_second(); }) * result.seconds);
  result.p50_us = median([](const LoadResult& r) { return r.p50_us; });
  result.p99_us = median([](const LoadResult& r) { return r.p99_us; });
  // Failures are summed, so one bad run still shows.
  for (const auto& run : runs) result.failures += run.failures;
  return result;
}

// The second run against the first, the baseline.
inline std::string ratio_text(const char* label, const char* unit, const LoadResult& run, const LoadResult& baseline) {
  // A baseline of zero prints 0.00. Above 1, the first figure means more throughput and the second
  // a longer p99.
  return fmt::format("ratio {}: {}/s {:.2f}, p99 {:.2f}", label, unit,
                     baseline.per_second() > 0 ? run.per_second() / baseline.per_second() : 0.0,
                     baseline.p99_us > 0 ? run.p99_us / baseline.p99_us : 0.0);
}

inline void print_ratio(const char* label, const char* unit, const LoadResult& run, const LoadResult& baseline) {
  fmt::print("{}\n", ratio_text(label, unit, run, baseline));
}

}  // namespace vellmor::bench
