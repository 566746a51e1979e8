/*
 * Checks what ManifestStore leaves on disk and how it reads it back. The tests either call
 * persist() or place raw files in the store's folder, then look at the result through load(),
 * list() and clear() and through the file system itself. Content that is no valid manifest is
 * renamed and skipped, whereas a file that cannot be read makes the load fail and stays where it
 * is. The fixture gives each test a fresh temporary folder in which the store's own folder does
 * not exist yet.
 */
#include "vellmor/sensor_sync/manifest_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "sync_test_support.hpp"
#include "temp_dir.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::sensor_sync {
namespace manifest_store_test {

using namespace testing;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  // lstat() looks at the path itself and does not follow a link. The mask keeps the permission and
  // special bits and drops the file type, so the result compares directly with 0600 or 0700.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The parent folder must exist already. The stream closes on return, so the bytes are in the file
// before the next store call reads it.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

class ManifestStoreTest : public ::testing::Test {
 protected:
  // The declaration order matters: dir is computed from tmp, and store is built from dir.
  ble::testing::TempDir tmp;
  fs::path dir = tmp.path() / "data" / "pending-ble-sync";
  ManifestStore store{dir};

  // The files set aside as damaged.
  std::vector<std::string> damaged() {
    std::vector<std::string> out;
    // The iterator throws when the folder is missing, so call this only after the folder has been
    // created.
    for (const auto& entry : fs::directory_iterator(dir)) {
      const auto name = entry.path().filename().string();
      if (name.find(".json.damaged-") != std::string::npos) out.push_back(name);
    }
    return out;
  }
};

// A missing folder is an ordinary empty state: load() succeeds with an empty optional and clear()
// succeeds too. Checking the parent "data" shows that neither call created even the upper level.
TEST_F(ManifestStoreTest, NoDirectoryMeansNoManifestAndNothingCreated) {
  auto loaded = store.load(123);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_FALSE(*loaded);
  EXPECT_TRUE(store.clear(123));
  EXPECT_FALSE(fs::exists(tmp.path() / "data"));
}

TEST_F(ManifestStoreTest, PersistLeavesOnePrivateManifestThatLoadsBack) {
  auto m = manifest(123, readings(123, {1, 2, 3}), 3, 3);
  m.persistence = ManifestPersistence::Confirmed;
  m.erase_requested = true;
  // Under mask 022 a plain mkdir would give 0755, so the 0700 checks below depend on the store
  // asking for the tighter mode. The old mask is put back before the first assertion, so a failure
  // cannot leave it changed for later tests.
  const auto old_mask = ::umask(022);
  const auto first = store.persist(m);
  ::umask(old_mask);
  ASSERT_TRUE(first);
  // The data folder the store had to create is the owner's alone, as the store's own folder.
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
  // The second persist() carries two readings instead of three. One listed file that loads back
  // equal to this version shows that the first was replaced.
  m.readings.pop_back();
  m.points_received = 2;
  ASSERT_TRUE(store.persist(m));

  auto listed = store.list(123);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const std::string name = listed->front().filename().string();
  EXPECT_EQ(name.rfind("pending-123-", 0), 0u) << name;
  // The name is the prefix, a 20-character field, a dash, the process id and ".json". With a
  // four-digit process id that makes 12 + 20 + 1 + 4 + 5 = 42 characters.
  EXPECT_EQ(name.size(), std::string("pending-123-").size() + 20 + 1 + std::to_string(::getpid()).size() + 5) << name;
  EXPECT_EQ(mode_of(listed->front()), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // Looks at the whole folder and not at list(), which would leave out a staging file with another
  // name.
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir)) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1u) << "no staging file stays behind";

  auto loaded = store.load(123);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, m);

  ASSERT_TRUE(store.clear(123));
  EXPECT_TRUE(store.list(123)->empty());
}

// Serials 12 and 1234 are neighbours that a loose prefix match on 123 would catch. The listing
// comes back sorted by name although 0001 was written before 0000, and clear() removes by the same
// match.
TEST_F(ManifestStoreTest, ListingMatchesOnlyThisSerialsManifests) {
  fs::create_directories(dir);
  for (const char* n : {"pending-123-0001.json", "pending-12-0001.json", "pending-1234-0001.json",
                        "pending-123-0001.json.bak", ".pending-123-0002.tmp", "pending-123-0000.json", "sync-123-1.json"}) {
    write_file(dir / n, "{}");
  }
  auto listed = store.list(123);
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"pending-123-0000.json", "pending-123-0001.json"}));
  ASSERT_TRUE(store.clear(123));
  EXPECT_TRUE(fs::exists(dir / "pending-12-0001.json"));
  EXPECT_TRUE(fs::exists(dir / "pending-123-0001.json.bak"));
  EXPECT_FALSE(fs::exists(dir / "pending-123-0001.json"));
  EXPECT_EQ(names(*ManifestStore(dir, "sync").list(123)), (std::vector<std::string>{"sync-123-1.json"}));
}

TEST_F(ManifestStoreTest, LoadTakesTheNewestValidFile) {
  fs::create_directories(dir);
  auto older = manifest(7, readings(7, {1}), 1, 1);
  auto newer = manifest(7, readings(7, {1, 2}), 2, 2);
  write_file(dir / "pending-7-00000000000000000001-1.json", encode_sync_manifest(older));
  write_file(dir / "pending-7-00000000000000000002-1.json", encode_sync_manifest(newer));
  // The newest file by name is cut off in the middle of its JSON. The load must set it aside and
  // fall back to number 2, not to number 1 and not to an error.
  write_file(dir / "pending-7-00000000000000000003-1.json", "{\"version\":1");
  auto loaded = store.load(7);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, newer);
  EXPECT_EQ(store.list(7)->size(), 2u) << "the valid files stay";
  ASSERT_EQ(damaged().size(), 1u);
  EXPECT_EQ(damaged()[0].rfind("pending-7-00000000000000000003-1.json.damaged-", 0), 0u) << damaged()[0];
}

// A file whose content is no manifest (cut short, empty, another serial's) would block every
// later sync of the sensor: it is set aside with its reason and the load goes on without it. A
// file that cannot be read at all stays and fails the load.
TEST_F(ManifestStoreTest, DamagedFilesAreSetAsideAndUnreadableOnesFailTheLoad) {
  fs::create_directories(dir);
  const auto path = dir / "pending-7-00000000000000000001-1.json";
  const std::string head = "storage error: cannot recover BLE sync manifest: ";
  auto other_serial = manifest(7, readings(7, {1}), 1, 1);
  // The manifest still names serial 7, but its reading belongs to 8, so validation has to look at
  // the readings as well.
  other_serial.readings[0].serial_number = 8;
  // A manifest with version 2, an unknown key and no persistence or erase_requested still loads.
  // It comes back as version 1, Pending and without an erase request.
  auto minimal = nlohmann::json::parse(encode_sync_manifest(manifest(7, readings(7, {1}), 1, 1)));
  minimal.erase("persistence");
  minimal["version"] = 2;
  minimal["comment"] = "kept for later";
  auto asked = minimal;
  asked["erase_requested"] = true;
  auto asked_badly = minimal;
  asked_badly["erase_requested"] = "yes";
  struct Case {
    std::string text;
    std::string damage;  // empty: loads
    bool erase_requested = false;
  };
  const std::string valid = encode_sync_manifest(manifest(7, readings(7, {1}), 1, 1));
  const Case cases[] = {
      {"", "storage error: "},
      {valid.substr(0, valid.size() / 2), "storage error: "},
      {encode_sync_manifest(other_serial), "storage error: BLE sync manifest failed validation"},
      {R"({"version":1,"version":1})", "storage error: duplicate key 'version'"},
      {minimal.dump(), ""},
      {minimal.dump() + " \n", ""},
      {minimal.dump() + " x", "storage error: "},
      {asked.dump(), "", true},
      {asked_badly.dump(), "storage error: erase_requested must be true or false"},
  };
  // Six of the nine texts count as damaged. The files set aside pile up in the folder from case to
  // case, so their number must grow by exactly one per damaged text.
  std::size_t set_aside = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A capture per case makes the warning count below belong to this one load.
    fixtures::LogCapture capture;
    write_file(path, c.text);
    auto loaded = store.load(7);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    const auto warned = capture.events("damaged BLE sync manifest set aside; going on without it");
    if (c.damage.empty()) {
      ASSERT_TRUE(*loaded);
      EXPECT_EQ((*loaded)->version, 1);
      EXPECT_EQ((*loaded)->persistence, ManifestPersistence::Pending);
      EXPECT_EQ((*loaded)->erase_requested, c.erase_requested);
      EXPECT_TRUE(warned.empty());
      continue;
    }
    EXPECT_FALSE(*loaded);
    EXPECT_TRUE(store.list(7)->empty());
    EXPECT_EQ(damaged().size(), ++set_aside);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["level"], "WARN");
    EXPECT_EQ(warned[0]["fields"]["path"], path.string());
    // rfind() from position 0 is a prefix test. The wording that follows the prefix is left open.
    EXPECT_EQ(warned[0]["fields"]["error"].get<std::string>().rfind(c.damage, 0), 0u) << warned[0].dump();
    // Nothing but the name changed.
    const auto renamed = dir / warned[0]["fields"]["renamed"].get<std::string>();
    std::ifstream in(renamed, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
  }
  // A symbolic link to a valid manifest is not followed.
  fs::remove(path);
  // The target is a valid manifest, so only the link itself can fail the load. The expected text
  // is the system's message for ELOOP, which Linux returns when a link is opened with O_NOFOLLOW.
  write_file(tmp.path() / "elsewhere.json", encode_sync_manifest(manifest(7, readings(7, {1}), 1, 1)));
  fs::create_symlink(tmp.path() / "elsewhere.json", path);
  auto linked = store.load(7);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().to_string(), head + "storage error: Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(path)) << "a file that cannot be read stays";
}

TEST_F(ManifestStoreTest, InvalidManifestsAreNeverWritten) {
  auto many = manifest(5, {}, 1, 1);
  many.readings.assign(max_manifest_readings + 1, reading(5, 1));
  auto foreign = manifest(5, readings(5, {1, 2}), 2, 2);
  foreign.readings[1].serial_number = 6;
  auto bad_version = manifest(5, readings(5, {1}), 1, 1);
  bad_version.version = 3;
  // In order: no readings, one reading over the limit, 2 points received of a total of 1, a
  // reading of another serial, and version 3.
  const SyncManifest cases[] = {manifest(5, {}, 0, 0), many, manifest(5, readings(5, {1}), 2, 1), foreign, bad_version};
  for (const auto& m : cases) {
    auto persisted = store.persist(m);
    ASSERT_FALSE(persisted);
    EXPECT_EQ(persisted.error().to_string(), "storage error: BLE sync manifest failed validation");
  }
  // Validation comes before any work on disk, so the refused manifests do not even create the
  // folder.
  EXPECT_FALSE(fs::exists(dir));
  auto full = manifest(5, {}, 1, 1);
  // Exactly the limit is still valid, and identical readings are not refused.
  full.readings.assign(max_manifest_readings, reading(5, 1));
  EXPECT_TRUE(validate_sync_manifest(full, 5));
  auto two = manifest(5, readings(5, {1}), 1, 1);
  two.version = 2;
  // Version 2 is accepted but returned as 1, so callers must go on with the returned manifest and
  // not with the one they passed in.
  EXPECT_EQ(validate_sync_manifest(two, 5)->version, 1);
  EXPECT_FALSE(validate_sync_manifest(two, 6));
}

TEST_F(ManifestStoreTest, FailuresNameTheStep) {
  fs::create_directories(dir.parent_path());
  // A regular file stands where the folder should be, so each operation fails at its first step.
  // The path below it reports "Not a directory" for the same reason.
  write_file(dir, "not a folder");
  auto persisted = store.persist(manifest(5, readings(5, {1}), 1, 1));
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error().to_string().rfind("storage error: cannot create BLE sync manifest directory: ", 0), 0u)
      << persisted.error().to_string();
  auto listed = store.list(5);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().to_string(), "storage error: cannot inspect BLE sync manifests: Not a directory");
  EXPECT_EQ(fsync_manifest_dir(dir / "missing").error().to_string(),
            "storage error: cannot sync manifest directory: Not a directory");
}

}  // namespace manifest_store_test
}  // namespace vellmor::sensor_sync
