/*
 * Checks how events are counted by source address: LogSummary writes a source's first event in
 * full and the rest of its window as one count, and SourceWindows keeps the counts and hands them
 * over when pruned. Times are offsets from a fixed point, so windows open and close without
 * waiting. A window is reported either by a flush or by the source's next event after its end.
 */
#include "vellmor/bacnet_stack/log_summary.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
  // Stamped t0, earlier than A's latest event, yet it is written in full because B has a window of
  // its own.
  summary.log(kB, t0, {{"n", -1}});
  auto events = capture.events("thing happened");
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0]["fields"]["n"], 0);
  EXPECT_EQ(events[1]["fields"]["n"], -1);

  // One millisecond before A's window ends, so nothing is reported.
  summary.flush(t0 + milliseconds(9999));
  EXPECT_EQ(capture.events("thing happened").size(), 2U);
  summary.flush(t0 + seconds(10));
  events = capture.events("thing happened");
  ASSERT_EQ(events.size(), 3U);  // B had nothing more to say
  EXPECT_EQ(events[2]["fields"]["peer"], "10.0.0.1");
  EXPECT_EQ(events[2]["fields"]["repeated"], 1999);
  // B's window is dropped too, although it ended without a line.
  EXPECT_EQ(summary.sources(), 0U);

  // Without a flush, the next event after the window reports the window first.
  summary.log(kA, t0 + seconds(20), {{"n", 1}});
  summary.log(kA, t0 + seconds(21), {{"n", 2}});
  // Exactly ten seconds after the window opened, so this event belongs to a new one. The old
  // count, 1 for the event at 21 s, is written before it.
  summary.log(kA, t0 + seconds(30), {{"n", 3}});
  events = capture.events("thing happened");
  ASSERT_EQ(events.size(), 6U);
  EXPECT_EQ(events[4]["fields"]["repeated"], 1);
  EXPECT_EQ(events[5]["fields"]["n"], 3);
}

// Each prune ends exactly the windows that opened `age` or longer ago, with their counts, however
// the windows opened and reopened, and also once the clock has read earlier than before.
TEST(SourceWindows, PruneEndsTheWindowsThatOpenedAgeAgo) {
  const IpAddress kC = IpAddress::v4(10, 0, 0, 3);
  struct Step {
    std::optional<IpAddress> source;  // an event of this source; none: a prune
    int at_ms = 0;
    std::map<std::string, std::uint64_t> ended{};  // a prune's
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first case A's three early events are replaced when it reopens at 3000 ms, so the prune
  // at 13000 ms reports 2 and not 5. In the last case A reopens at 2000 ms, after B opened at 4000
  // ms; A must still end first, so the order of insertion cannot stand in for the order of age.
  const std::vector<Case> cases{
      {"in order, A reopened",
       {{kA, 0}, {kA, 10}, {kA, 20}, {kB, 500}, {kC, 2000}, {kA, 3000}, {kA, 3100},
        {std::nullopt, 12500, {{"10.0.0.2", 1}, {"10.0.0.3", 1}}},
        {std::nullopt, 12999, {}},
        {std::nullopt, 13000, {{"10.0.0.1", 2}}}}},
      {"the clock read earlier",
       {{kA, 5000}, {kB, 2000}, {kC, 6000},
        {std::nullopt, 12000, {{"10.0.0.2", 1}}},
        {kB, 7000}, {kB, 8500},
        {std::nullopt, 16000, {{"10.0.0.1", 1}, {"10.0.0.3", 1}}},
        {std::nullopt, 18499, {}},
        {std::nullopt, 18500, {{"10.0.0.2", 1}}}}},
      {"a window reopened at an earlier reading",
       {{kA, 0}, {kB, 4000}, {kA, 2000}, {kA, 2500},
        {std::nullopt, 12000, {{"10.0.0.1", 2}}},
        {std::nullopt, 14000, {{"10.0.0.2", 1}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A window lasts one second here, so a later event of the same source starts a new count. The
    // ten seconds given to prune are a separate age.
    SourceWindows windows(seconds(1));
    // A simple model of what should be held: sources that had an event and have not been ended
    // since.
    std::set<std::string> sources;
    for (const auto& step : c.steps) {
      const MonotonicTime at = t0 + milliseconds(step.at_ms);
      if (step.source) {
        windows.count(*step.source, at);
        sources.insert(step.source->to_string());
        continue;
      }
      std::map<std::string, std::uint64_t> ended;
      windows.prune(at, seconds(10), [&](const IpAddress& source, std::uint64_t count) {
        // Inserting fails if one prune ends the same source twice.
        EXPECT_TRUE(ended.emplace(source.to_string(), count).second) << source.to_string();
      });
      EXPECT_EQ(ended, step.ended) << "prune at " << step.at_ms;
      for (const auto& [source, count] : ended) sources.erase(source);
      EXPECT_EQ(windows.size(), sources.size()) << "prune at " << step.at_ms;
    }
    EXPECT_EQ(windows.size(), 0U);
  }
}

TEST(LogSummary, AZeroWindowWritesEveryEvent) {
  fixtures::LogCapture capture;
  // With no window there is nothing to collect, so five events at the same instant give five lines
  // and no source is kept.
  LogSummary summary(log::Level::Warn, "t", "thing happened", SourceWindows::Duration::zero());
  for (int i = 0; i < 5; ++i) summary.log(kA, t0, {});
  EXPECT_EQ(capture.count_containing("thing happened"), 5U);
  EXPECT_EQ(summary.sources(), 0U);
}

}  // namespace log_summary_test
}  // namespace vellmor::bacnet
