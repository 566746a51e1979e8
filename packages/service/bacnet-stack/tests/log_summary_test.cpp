#include "vellmor/bacnet_stack/log_summary.hpp"

#include <gtest/gtest.h>

#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::bacnet {
namespace log_summary_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

const MonotonicTime t0{seconds(100)};
const IpAddress kA = IpAddress::v4(10, 0, 0, 1);
const IpAddress kB = IpAddress::v4(10, 0, 0, 2);

TEST(LogSummary, FirstOfEachSourcesWindowInFullThenOneCount) {
  fixtures::LogCapture capture;
  LogSummary summary(log::Level::Info, "t", "thing happened", seconds(10));
  for (int i = 0; i < 2000; ++i) summary.log(kA, t0 + milliseconds(i), {{"n", i}});
  summary.log(kB, t0, {{"n", -1}});
  auto events = capture.events("thing happened");
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0]["fields"]["n"], 0);
  EXPECT_EQ(events[1]["fields"]["n"], -1);

  summary.flush(t0 + milliseconds(9999));
  EXPECT_EQ(capture.events("thing happened").size(), 2U);
  summary.flush(t0 + seconds(10));
  events = capture.events("thing happened");
  ASSERT_EQ(events.size(), 3U);  // B had nothing more to say
  EXPECT_EQ(events[2]["fields"]["peer"], "10.0.0.1");
  EXPECT_EQ(events[2]["fields"]["repeated"], 1999);
  EXPECT_EQ(summary.sources(), 0U);

  // Without a flush, the next event after the window reports the window first.
  summary.log(kA, t0 + seconds(20), {{"n", 1}});
  summary.log(kA, t0 + seconds(21), {{"n", 2}});
  summary.log(kA, t0 + seconds(30), {{"n", 3}});
  events = capture.events("thing happened");
  ASSERT_EQ(events.size(), 6U);
  EXPECT_EQ(events[4]["fields"]["repeated"], 1);
  EXPECT_EQ(events[5]["fields"]["n"], 3);
}

TEST(LogSummary, AZeroWindowWritesEveryEvent) {
  fixtures::LogCapture capture;
  LogSummary summary(log::Level::Warn, "t", "thing happened", SourceWindows::Duration::zero());
  for (int i = 0; i < 5; ++i) summary.log(kA, t0, {});
  EXPECT_EQ(capture.count_containing("thing happened"), 5U);
  EXPECT_EQ(summary.sources(), 0U);
}

}  // namespace log_summary_test
}  // namespace vellmor::bacnet
