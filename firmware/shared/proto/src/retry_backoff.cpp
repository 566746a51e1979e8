/*
 * Returns the current wait and stores its double, capped at max, testing before it doubles so
 * nothing overflows.
 */
#include "vellmor/proto/retry_backoff.hpp"

#include <algorithm>

namespace vellmor::proto {

std::chrono::nanoseconds next_backoff(RetryBackoff& backoff) {
  using ns = std::chrono::nanoseconds;
  const ns now = backoff.current;
  const ns doubled = now.count() > ns::max().count() / 2 ? ns::max() : now * 2;
  backoff.current = std::min(backoff.max, doubled);
  return now;
}

}  // namespace vellmor::proto
