/*
 * Checks the step between download and erase: stage_and_upload stores the readings as a manifest,
 * posts them and reports whether the sensor's log may be erased. Each test prepares the store and
 * the peer's answers, runs stage() and then compares the posted batches with the manifests left
 * behind. The rule throughout is that unsaved readings keep their manifest, and that a normal run
 * keeps it even after success, until the erase.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scripted_peer.hpp"
#include "sync_test_support.hpp"
#include "temp_dir.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/sensor_sync/sync_run.hpp"

namespace vellmor::sensor_sync {
namespace stage_and_upload_test {

using namespace testing;
constexpr std::uint32_t kSerial = 77;

class StageAndUploadTest : public ::testing::Test {
 protected:
  expected<StagedUpload, std::string> stage(SyncDownload d) {
    UploadTarget t;
    t.url = peer.url();
    t.access_token = "user-token";
    return io.run(stage_and_upload(store, t, kSerial, std::move(d), UploadLimits{}));
  }
  static SyncDownload download(std::vector<double> marks, std::uint32_t total) {
    SyncDownload d;
    d.readings = readings(kSerial, std::move(marks), 5000);
    // The received count follows the marks, so a larger total makes the download incomplete: two
    // marks with a total of 3 mean 2 of 3 points.
    d.points_received = static_cast<std::uint32_t>(d.readings.size());
    d.total_points = total;
    d.interval = 60;
    d.firmware_version = "4.1.2";
    return d;
  }
  // The air temperatures of each posted batch.
  std::vector<std::vector<double>> posted() {
    std::vector<std::vector<double>> out;
    for (const auto& r : peer.requests()) {
      std::vector<double> marks;
      const auto body = nlohmann::json::parse(r.body);
      for (const auto& row : body["readings"]) marks.push_back(row["air_temp"].get<double>());
      out.push_back(marks);
    }
    return out;
  }
  ble::testing::TempDir tmp;
  ManifestStore store{tmp.path() / "pending-ble-sync"};
  ScriptedPeer peer;
  fixtures::IoThreads io{2};
};

// With nothing stored, an empty download succeeds without a request. With three stored readings
// they are uploaded and the manifest is removed, but the erase stays forbidden because the saved
// points came from the manifest and not from this download.
TEST_F(StageAndUploadTest, AnEmptyDownloadRecoversThePendingReadingsWithoutAnErase) {
  peer.confirm_all();
  auto nothing = stage(download({}, 0));
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(nothing->points_persisted, 0u);
  EXPECT_TRUE(peer.requests().empty());

  ASSERT_TRUE(store.persist(manifest(kSerial, readings(kSerial, {1, 2, 3}), 3, 3)));
  auto recovered = stage(download({}, 0));
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(recovered->points_persisted, 3u);
  EXPECT_FALSE(recovered->erase_allowed);
  EXPECT_EQ(posted(), (std::vector<std::vector<double>>{{1, 2, 3}}));
  EXPECT_TRUE(store.list(kSerial)->empty());
}

TEST_F(StageAndUploadTest, APartlyConfirmedRecoveryKeepsTheManifest) {
  ASSERT_TRUE(store.persist(manifest(kSerial, readings(kSerial, {1, 2, 3}), 3, 3)));
  // A successful status is not enough: the peer confirms 2 of 3 rows, so the recovery fails and
  // the manifest must stay for another try.
  peer.script({{201, R"({"success":true,"count":2})"}});
  auto failed = stage(download({}, 0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "pending sensor data could not be saved: storage error: bulk insert batch 1 confirmed 2 of 3 readings");
  EXPECT_EQ(store.list(kSerial)->size(), 1u);
}

// Marks 1, 2 and 8, 9 share no value, so the two logs cannot be joined. The stored pair is
// uploaded first and only then replaced by the new pair, which is kept but not posted. The run
// still ends in an error, to make the user sync again.
TEST_F(StageAndUploadTest, AnUnrelatedLogStoresTheEarlierReadingsFirstAndKeepsTheNewOnes) {
  peer.confirm_all();
  ASSERT_TRUE(store.persist(manifest(kSerial, readings(kSerial, {1, 2}), 2, 2)));
  auto conflict = stage(download({8, 9}, 2));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(),
            "A previous interrupted sync was saved, but the sensor log changed. Its current log was retained; sync once "
            "more to save it safely.");
  EXPECT_EQ(posted(), (std::vector<std::vector<double>>{{1, 2}}));
  auto kept = store.load(kSerial);
  ASSERT_TRUE(kept && *kept);
  // download() always times from second 5000, so building it again gives readings equal to those
  // staged.
  EXPECT_EQ((*kept)->readings, download({8, 9}, 2).readings);
  EXPECT_EQ(store.list(kSerial)->size(), 1u);
}

TEST_F(StageAndUploadTest, OnlyAConfirmedCompleteDownloadAllowsTheErase) {
  peer.confirm_all();
  const std::pair<SyncDownload, bool> cases[] = {
      {download({1, 2, 3}, 3), true},
      {download({1, 2}, 3), false},
  };
  for (const auto& [d, erase] : cases) {
    // The manifest of the case before is still there after success. Left in place, its readings 1,
    // 2, 3 would be matched against the next download 1, 2 and change the outcome.
    ASSERT_TRUE(store.clear(kSerial));
    auto staged = stage(d);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->erase_allowed, erase);
    EXPECT_EQ(staged->points_persisted, d.readings.size());
    EXPECT_EQ(store.list(kSerial)->size(), 1u) << "the manifest stays until the erase";
  }
  ASSERT_TRUE(store.clear(kSerial));
  // The upload fails after staging, so the one manifest found below was written before the request
  // went out.
  peer.script({{500, "down", "text/plain"}});
  auto failed = stage(download({1, 2, 3}, 3));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "sensor data downloaded but storage write failed: storage error: bulk insert returned 500 Internal Server "
            "Error: down");
  EXPECT_EQ(store.list(kSerial)->size(), 1u);
}

}  // namespace stage_and_upload_test
}  // namespace vellmor::sensor_sync
