#include "vellmor/runtime/cores.hpp"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace vellmor::runtime {
namespace {

// The affinity, not the machine's count: a thread held to one core sees one.
TEST(AvailableCores, FollowsTheAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(available_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned seen = 0;
  std::thread held([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) seen = available_cores();
  });
  held.join();
  EXPECT_EQ(seen, 1U);
}

}  // namespace
}  // namespace vellmor::runtime
