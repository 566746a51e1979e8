// The durable retry state: what is on disk and what the API was sent after each procedure.
#include "vellmor/edge_device/retry_state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "sync_test_support.hpp"
#include "temp_dir.hpp"
#include "vellmor/edge_device/storage_writer.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/scripted_api.hpp"
#include "vellmor/protocol/sensor_reading.hpp"

namespace vellmor::edge {
namespace retry_state_test {

using namespace std::chrono_literals;
using fixtures::StubAnswer;
using sensor_sync::ManifestPersistence;
using sensor_sync::SyncDownload;
constexpr const char* kRoute = "/api/v1/data/bulk";
constexpr std::int64_t kSerial = 0xA1000031;

StubAnswer confirms(std::size_t n) { return {200, fmt::format(R"({{"success":true,"count":{}}})", n), {}, false}; }
const StubAnswer kRefused{500, "database unavailable", {}, false};

// Letters stand for distinct measured values; the log lists the newest first.
std::vector<SensorReading> log_of(const std::string& word) {
  std::vector<double> marks(word.begin(), word.end());
  return sensor_sync::testing::readings(kSerial, marks);
}
SyncDownload download(const std::string& word, std::uint32_t received, std::uint32_t total) {
  SyncDownload d;
  d.readings = log_of(word);
  d.points_received = received;
  d.total_points = total;
  d.interval = 60;
  d.firmware_version = "4.1.2";
  return d;
}
std::string word_of(const std::vector<SensorReading>& rs) {
  std::string out;
  for (const auto& r : rs) out += static_cast<char>(*r.air_temp);
  return out;
}

class RetryStateTest : public ::testing::Test {
 protected:
  void SetUp() override { store.directory = tmp.path() / "ble-sync"; }

  expected<void, BleError> fresh(const std::string& word, std::uint32_t received, std::uint32_t total) {
    return io.run(store_downloaded_readings(store, writer, kSerial, download(word, received, total), on_stored));
  }
  expected<void, BleError> empty_log() { return io.run(finish_pending_retry(store, writer, kSerial, on_stored)); }
  // The manifest on disk: its letters and "P" (pending) or "C" (confirmed); "-" for none.
  std::string on_disk() {
    auto loaded = io.run(load_retry_manifest(store, kSerial));
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    if (!loaded || !*loaded) return "-";
    return word_of((*loaded)->readings) + ((*loaded)->persistence == ManifestPersistence::Pending ? " P" : " C");
  }
  // The letters of each request the API received.
  std::vector<std::string> posted() {
    std::vector<std::string> words;
    for (const auto& r : api.requests(kRoute)) {
      auto rows = protocol::read_sensor_readings(nlohmann::json::parse(r.body)["readings"]);
      EXPECT_TRUE(rows);
      words.push_back(rows ? word_of(*rows) : "?");
    }
    return words;
  }
  void answer(std::vector<StubAnswer> answers) { api.script(kRoute, std::move(answers)); }

  ble::testing::TempDir tmp;
  SyncRetryStore store;
  fixtures::ScriptedApi api;
  StorageWriter writer = new_storage_writer(api.url(), "key");
  std::vector<std::uint64_t> stored;
  StoredReadings on_stored = [this](std::uint64_t n) { stored.push_back(n); };
  fixtures::IoThreads io{2};
};

TEST_F(RetryStateTest, AFreshLogIsOnDiskBeforeItsUploadAndConfirmedAfter) {
  answer({kRefused});
  auto failed = fresh("cba", 3, 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "storage error: bulk insert returned 500: database unavailable");
  EXPECT_EQ(on_disk(), "cba P");
  EXPECT_TRUE(stored.empty());

  // The next sync merges the same log again and uploads the same readings once more.
  answer({confirms(3)});
  ASSERT_TRUE(fresh("cba", 3, 3));
  EXPECT_EQ(on_disk(), "cba C");
  EXPECT_EQ(posted(), (std::vector<std::string>{"cba", "cba"}));
  EXPECT_EQ(stored, std::vector<std::uint64_t>{3});
  auto manifests = store.manifests().list(kSerial);
  ASSERT_TRUE(manifests);
  EXPECT_EQ(manifests->size(), 1u);
  EXPECT_EQ(manifests->front().filename().string().rfind(fmt::format("sync-{}-", kSerial), 0), 0u);

  // A log that added nothing is not uploaded again; one that grew uploads the combined manifest.
  ASSERT_TRUE(fresh("cba", 3, 3));
  EXPECT_EQ(posted().size(), 2u);
  answer({confirms(5)});
  ASSERT_TRUE(fresh("edcba", 5, 5));
  EXPECT_EQ(on_disk(), "edcba C");
  EXPECT_EQ(posted().back(), "edcba");
}

TEST_F(RetryStateTest, AShortConfirmationLeavesTheManifestPending) {
  answer({confirms(2)});
  auto failed = fresh("cba", 3, 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "storage error: bulk insert batch 1 confirmed 2 of 3 readings");
  EXPECT_EQ(on_disk(), "cba P");
}

TEST_F(RetryStateTest, AnIncompatibleLogIsAnchored) {
  struct Case {
    bool prior_confirmed;
    std::vector<StubAnswer> answers;
    std::string error;
    std::vector<std::string> posted;
    std::string left;  // on disk afterwards
    std::vector<std::uint64_t> stored;
  };
  const std::string anchor = std::string("storage error: ") + retry_anchor_text;
  const Case cases[] = {
      // A confirmed prior is not sent again; the current log becomes the pending manifest.
      {true, {}, anchor, {"ba"}, "yx P", {}},
      // A pending prior is saved first.
      {false, {confirms(2)}, anchor, {"ba", "ba"}, "yx P", {2}},
      // ... and when that fails the current log is not stored (the sensor still has it).
      {false, {kRefused}, "storage error: bulk insert returned 500: database unavailable", {"ba", "ba"}, "ba P", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + (c.prior_confirmed ? " (confirmed prior)" : ""));
    fixtures::ScriptedApi peer;
    writer = new_storage_writer(peer.url(), "key");
    ble::testing::TempDir dir;
    store.directory = dir.path();
    stored.clear();
    peer.script(kRoute, {c.prior_confirmed ? confirms(2) : kRefused});
    (void)fresh("ba", 2, 2);
    ASSERT_EQ(on_disk(), c.prior_confirmed ? "ba C" : "ba P");
    stored.clear();
    if (!c.answers.empty()) peer.script(kRoute, c.answers);
    auto anchored = fresh("yx", 2, 2);
    ASSERT_FALSE(anchored);
    EXPECT_EQ(anchored.error().to_string(), c.error);
    std::vector<std::string> words;
    for (const auto& r : peer.requests(kRoute)) {
      words.push_back(word_of(*protocol::read_sensor_readings(nlohmann::json::parse(r.body)["readings"])));
    }
    EXPECT_EQ(words, c.posted);
    EXPECT_EQ(on_disk(), c.left);
    EXPECT_EQ(stored, c.stored);
  }
}

TEST_F(RetryStateTest, AnEmptyLogFinishesOnlyAPendingUpload) {
  ASSERT_TRUE(empty_log());
  EXPECT_EQ(on_disk(), "-");
  EXPECT_TRUE(api.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(store.directory)) << "nothing is written without a manifest";

  answer({kRefused});
  ASSERT_FALSE(fresh("cba", 3, 3));
  ASSERT_FALSE(empty_log());
  EXPECT_EQ(on_disk(), "cba P");

  answer({confirms(3)});
  ASSERT_TRUE(empty_log());
  EXPECT_EQ(on_disk(), "cba C");
  EXPECT_EQ(stored, std::vector<std::uint64_t>{3});
  ASSERT_TRUE(empty_log());
  EXPECT_EQ(posted().size(), 3u) << "a confirmed manifest is not uploaded again";
}

TEST_F(RetryStateTest, OnlyAPendingManifestIsARetry) {
  auto pending = [&] {
    auto p = io.run(has_pending_retry(store, kSerial));
    EXPECT_TRUE(p) << p.error().to_string();
    return p.value_or(false);
  };
  EXPECT_FALSE(pending());
  answer({kRefused});
  ASSERT_FALSE(fresh("cba", 3, 3));
  EXPECT_TRUE(pending());
  answer({confirms(3)});
  ASSERT_TRUE(empty_log());
  EXPECT_FALSE(pending());
}

// A damaged file is set aside (it would block every later sync); one that cannot be read at all
// (here a directory under a manifest's name) still stops the sync before any upload.
TEST_F(RetryStateTest, ADamagedManifestIsSetAsideAndAnUnreadableOneStopsTheSync) {
  std::filesystem::create_directories(store.directory);
  const auto path = store.directory / fmt::format("sync-{}-00000000000000000001-1.json", kSerial);
  std::filesystem::create_directory(path);
  auto loaded = io.run(load_retry_manifest(store, kSerial));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ble::BleError::Kind::Storage);
  EXPECT_EQ(loaded.error().to_string().rfind("storage error: cannot recover BLE sync manifest: ", 0), 0u);
  ASSERT_FALSE(fresh("cba", 3, 3));
  ASSERT_FALSE(empty_log());
  ASSERT_FALSE(io.run(has_pending_retry(store, kSerial)));
  EXPECT_TRUE(api.requests().empty());
  EXPECT_TRUE(std::filesystem::is_directory(path)) << "left as it was";

  std::filesystem::remove(path);
  std::ofstream(path) << "{not json";
  answer({confirms(3)});
  auto saved = fresh("cba", 3, 3);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(posted(), (std::vector<std::string>{"cba"}));
  EXPECT_EQ(on_disk(), "cba C");
  EXPECT_FALSE(std::filesystem::exists(path)) << "set aside";
}

// Once the sensor was asked to erase, its next log is a new one even where its values repeat
// the stored readings (a stable room): it is stored on its own, not aligned with them.
TEST_F(RetryStateTest, AManifestWhoseLogWasErasedIsNotCombinedWith) {
  answer({confirms(3), confirms(2)});
  ASSERT_TRUE(fresh("cba", 3, 3));
  ASSERT_TRUE(io.run(mark_erase_requested(store, kSerial)));
  EXPECT_EQ(on_disk(), "cba C");
  auto saved = fresh("cb", 2, 2);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(posted(), (std::vector<std::string>{"cba", "cb"}));
  EXPECT_EQ(on_disk(), "cb C");
  auto now = io.run(load_retry_manifest(store, kSerial));
  ASSERT_TRUE(now && *now);
  EXPECT_FALSE((*now)->erase_requested);
}

}  // namespace retry_state_test
}  // namespace vellmor::edge
