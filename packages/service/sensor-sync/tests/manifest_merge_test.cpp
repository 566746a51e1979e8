/*
 * Checks how update_sync_manifest joins a fresh sensor download to the manifest stored for the
 * same sensor. Readings are spelled as words, one letter per point and newest first; letters()
 * builds them, merge() passes them in and word_of() turns the merged readings back into a word.
 * The outcome is either Merged with one manifest or Conflict with the stored manifest and the
 * download side by side. Alignment goes by measured values, so the tests give the two sides
 * different clocks and look at whose times survive.
 */
#include "vellmor/sensor_sync/manifest_merge.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "sync_test_support.hpp"

namespace vellmor::sensor_sync {
namespace manifest_merge_test {

using namespace testing;
constexpr std::int64_t kSerial = 42;

// Letters stand for distinct fingerprints; a download's times are its own (offset 1000 s).
std::vector<SensorReading> letters(const std::string& word, std::int64_t newest) {
  std::vector<double> marks;
  // The character code becomes the mark, so 'u' is stored as 117.0 and word_of() casts it back to
  // 'u'.
  for (char c : word) marks.push_back(c);
  return readings(kSerial, marks, newest);
}
std::string word_of(const std::vector<SensorReading>& rs) {
  std::string out;
  // Reads air_temp without a check, so it suits only readings that carry one, as those from
  // letters() do.
  for (const auto& r : rs) out += static_cast<char>(*r.air_temp);
  return out;
}

struct Download {
  const char* word;
  std::uint32_t received, total;
};

// The download's newest reading sits at second 1000 while the stored ones in these tests start at
// 0. A merge that took the download's clock would therefore show up as times about 1000 seconds
// off.
MergeOutcome merge(const SyncManifest& earlier, const Download& d, std::uint16_t interval = 60) {
  return update_sync_manifest(earlier, kSerial, interval, "4.1.2", d.received, d.total, letters(d.word, 1000));
}

TEST(ManifestMerge, AlignsDownloadsByMeasuredValues) {
  struct Case {
    const char* earlier;
    std::uint32_t r0, t0;
    Download download;
    std::string_view merged;          // empty: conflict
    std::vector<std::int64_t> times;  // merged times relative to the stored newest
  };
  // The two "uu" cases hold the same letters and differ in the counters. With 2 of 2 followed by 3
  // of 3 the extra point must be the newest, hence 60, 0, -60; with 1 of 2 followed by 1 of 3 the
  // position stays open and a conflict is expected.
  const std::vector<Case> cases = {
      // The log grew by two newer points: they are timed ahead of the stored newest.
      {"uvw", 3, 3, {"xyuvw", 5, 5}, "xyuvw", {120, 60, 0, -60, -120}},
      // A cut-short download completed: the rest is timed behind the stored oldest.
      {"uv", 2, 5, {"uvwxy", 5, 5}, "uvwxy", {0, -60, -120, -180, -240}},
      {"uv", 2, 2, {"xy", 2, 2}, "", {}},
      // Two equally long overlaps: the counters decide (the log grew by one).
      {"uu", 2, 2, {"uuu", 3, 3}, "uuu", {60, 0, -60}},
      {"uu", 1, 2, {"uuu", 1, 3}, "", {}},
      // The download is older than and overlaps the stored one at its end.
      {"abc", 3, 3, {"bcd", 3, 3}, "abcd", {0, -60, -120, -180}},
      // Found inside the stored readings: nothing new.
      {"abcde", 5, 5, {"bcd", 3, 5}, "abcde", {0, -60, -120, -180, -240}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.earlier) + " + " + c.download.word);
    const auto earlier = manifest(kSerial, letters(c.earlier, 0), c.r0, c.t0);
    const auto outcome = merge(earlier, c.download);
    if (c.merged.empty()) {
      ASSERT_TRUE(std::holds_alternative<Conflict>(outcome));
      const auto& conflict = std::get<Conflict>(outcome);
      // Both sides must come back whole: the stored manifest unchanged and the download as a
      // manifest of its own, still Pending because none of it has been uploaded.
      EXPECT_EQ(conflict.earlier, earlier);
      EXPECT_EQ(word_of(conflict.fresh.readings), c.download.word);
      EXPECT_EQ(conflict.fresh.persistence, ManifestPersistence::Pending);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Merged>(outcome));
    const auto& m = std::get<Merged>(outcome).manifest;
    EXPECT_EQ(word_of(m.readings), c.merged);
    std::vector<std::int64_t> times;
    for (const auto& r : m.readings) times.push_back((r.time.seconds - at_second(0).seconds).count());
    EXPECT_EQ(times, c.times);
    // The counters describe the last download, not the merged list. "abc" with "bcd" gives four
    // readings, yet points_received is 3.
    EXPECT_EQ(m.points_received, c.download.received);
    EXPECT_EQ(m.total_points, c.download.total);
    EXPECT_EQ(m.persistence, ManifestPersistence::Pending);
  }
}

// Without a stored manifest there is no clock to keep, so the readings hold their own times from
// second 1000 on.
TEST(ManifestMerge, NoPendingManifestGivesTheDownloadAsIs) {
  const auto outcome = update_sync_manifest(std::nullopt, kSerial, 60, "4.1.2", 2, 3, letters("ab", 1000));
  ASSERT_TRUE(std::holds_alternative<Merged>(outcome));
  const auto expected = manifest(kSerial, letters("ab", 1000), 2, 3);
  EXPECT_EQ(std::get<Merged>(outcome).manifest, expected);
}

// The Confirmed state survives only when nothing changed. The same three readings with a total of
// 4 instead of 3 turn the manifest back to Pending.
TEST(ManifestMerge, ARepeatedDownloadKeepsTimesAndState) {
  auto earlier = manifest(kSerial, letters("abc", 0), 3, 3);
  earlier.persistence = ManifestPersistence::Confirmed;
  const auto same = merge(earlier, {"abc", 3, 3});
  ASSERT_TRUE(std::holds_alternative<Merged>(same));
  EXPECT_EQ(std::get<Merged>(same).manifest, earlier);
  const auto other_counts = merge(earlier, {"abc", 3, 4});
  ASSERT_TRUE(std::holds_alternative<Merged>(other_counts));
  EXPECT_EQ(std::get<Merged>(other_counts).manifest.persistence, ManifestPersistence::Pending);
}

// The raw values and source of 'a' and the time of 'b' are altered in the download, and "ab" must
// still be found inside "cab".
TEST(ManifestMerge, OnlyMeasuredValuesCount) {
  auto earlier = manifest(kSerial, letters("ab", 0), 2, 2);
  auto download = letters("cab", 1000);
  download[1].raw_vwc = 7;
  download[1].raw_ec = 8;
  download[1].source = "other";
  download[2].time = at_second(-99999);
  auto outcome = update_sync_manifest(earlier, kSerial, 60, "4.1.2", 3, 3, download);
  ASSERT_TRUE(std::holds_alternative<Merged>(outcome));
  EXPECT_EQ(word_of(std::get<Merged>(outcome).manifest.readings), "cab");
  // A value of another bit pattern is another point: 0.0 and -0.0 differ.
  download = letters("cab", 1000);
  // The two zeros compare equal with ==, so a plain floating-point comparison would merge here;
  // the expected conflict requires comparing the bits.
  download[1].humidity = -0.0;
  earlier.readings[0].humidity = 0.0;
  EXPECT_TRUE(std::holds_alternative<Conflict>(update_sync_manifest(earlier, kSerial, 60, "4.1.2", 3, 3, download)));
}

// With an interval of 0 the new point 'c' would get the time of the stored 'a'. It is placed at
// second 1 instead, which keeps the two times distinct.
TEST(ManifestMerge, IntervalZeroSpacesNewPointsOneSecondApart) {
  const auto earlier = manifest(kSerial, letters("ab", 0), 2, 2);
  const auto outcome = merge(earlier, {"cab", 3, 3}, 0);
  ASSERT_TRUE(std::holds_alternative<Merged>(outcome));
  EXPECT_EQ(std::get<Merged>(outcome).manifest.readings[0].time, at_second(1));
}

TEST(ManifestMerge, AMergeBeyondTheStoreLimitIsAConflict) {
  std::vector<double> marks(max_manifest_readings);
  for (std::size_t i = 0; i < marks.size(); ++i) marks[i] = static_cast<double>(i);
  const auto earlier = manifest(kSerial, readings(kSerial, marks, 0), 100000, 100000);
  // The download becomes -1, 0, 1 and so on: one new value ahead of a manifest that is already
  // full, so the merged list would exceed the limit by one.
  marks.insert(marks.begin(), -1.0);
  marks.resize(50000);
  const auto outcome = update_sync_manifest(earlier, kSerial, 60, "4.1.2", 50000, 50000, readings(kSerial, marks, 60));
  EXPECT_TRUE(std::holds_alternative<Conflict>(outcome));
  // Leaves -1 and 0 against a stored single 0. The overlap has the same shape as before, but now
  // there is room, so the two readings merge.
  marks.resize(2);
  const auto fits = update_sync_manifest(manifest(kSerial, readings(kSerial, {0.0}, 0), 1, 1), kSerial, 60, "4.1.2",
                                         2, 2, readings(kSerial, marks, 60));
  ASSERT_TRUE(std::holds_alternative<Merged>(fits));
  EXPECT_EQ(std::get<Merged>(fits).manifest.readings.size(), 2u);
}

}  // namespace manifest_merge_test
}  // namespace vellmor::sensor_sync
