#pragma once

#include <chrono>

namespace vellmor::proto {

// A doubling delay with a cap. Each user picks its own start and cap (the desktop's BLE
// connects use 0.5 s and 60 s).
struct RetryBackoff {
  std::chrono::nanoseconds initial;
  std::chrono::nanoseconds max;
  std::chrono::nanoseconds current;

  RetryBackoff(std::chrono::nanoseconds initial_delay, std::chrono::nanoseconds cap)
      : initial(initial_delay), max(cap), current(initial_delay) {}

  void reset() { current = initial; }
};

// Returns the delay to wait now and doubles the next one, saturating, up to the cap.
std::chrono::nanoseconds next_backoff(RetryBackoff& backoff);

}  // namespace vellmor::proto
