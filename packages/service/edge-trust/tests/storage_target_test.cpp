// The storage target commands and the approvals file, with a stand-in of the window shell.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "edge_peers.hpp"
#include "shell_double.hpp"
#include "two_writers.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/edge_trust/storage_target.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::edge_trust {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_double::ShellDouble;

// One text for both ways out of the dialog: the Cancel button and closing the window.
constexpr const char* kCancelled = "operation cancelled in the native confirmation dialog";

// The service is already started with the default configuration, so a command finds it at the
// first attempt unless a test empties the slot. The umask is 0 so that the file modes seen are
// those the code sets.
class StorageTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_umask_ = ::umask(0);
    shell_.state.start(default_storage_config());
  }
  void TearDown() override { ::umask(saved_umask_); }

  // Runs the command on a runtime of its own and blocks until it is done, the dialog included.
  expected<void, std::string> set(const std::string& timescale, const std::string& rest, const std::string& key) {
    fixtures::IoThreads io(1);
    return io.run(set_storage_target(shell_, timescale, rest, key, quick_));
  }
  expected<void, std::string> set_cloud(const std::string& project, std::optional<std::string> region) {
    fixtures::IoThreads io(1);
    return io.run(set_cloud_storage_target(shell_, project, std::move(region), quick_));
  }
  // More than a look: reading also moves an older single-target file into the list, as the
  // migration test shows, so where a test calls this matters.
  std::vector<TrustedTarget> approvals() { return read_trusted_targets(paths_).value(); }
  edge::StorageConfig target() { return shell_.state.storage().value(); }

  edge_peers::TempDir temp_;
  edge_peers::DataHome home_{temp_.path()};
  // Spelled out by hand, so the first test can compare the primary path with what
  // trusted_target_paths() works out from the data home.
  TrustedTargetPaths paths_{temp_.path() / "app.vellmor.desktop" / "trusted-edge-targets.json",
                            temp_.path() / "app.vellmor.desktop" / "trusted-edge-target.json"};
  ShellDouble shell_;
  // 20 attempts, 5 ms apart: a command without a service gives up after about 100 ms.
  ServiceWait quick_{20, 5ms};
  mode_t saved_umask_ = 0;
};

TEST_F(StorageTarget, AnEdgeServerIsApprovedOnceAndAnotherKeyAsksAgain) {
  ASSERT_EQ(trusted_target_paths()->primary, paths_.primary);
  // The second URL has a trailing slash and the first has none. They count as one origin, and the
  // dialog, the approval and the configuration all show it without the slash.
  ASSERT_TRUE(set("https://192.168.1.20:8443", "https://192.168.1.20:8443/", "key-1"));
  ASSERT_EQ(shell_.shown().size(), 1U);
  EXPECT_EQ(shell_.shown()[0].title, "Connect Edge Server");
  EXPECT_EQ(shell_.shown()[0].message,
            "Allow this desktop app to send your signed-in Edge session and Bluetooth sensor data to "
            "https://192.168.1.20:8443?");
  EXPECT_EQ(shell_.shown()[0].confirm_label, "Connect");
  EXPECT_EQ(approvals(), (std::vector<TrustedTarget>{{"https://192.168.1.20:8443", "key-1"}}));
  struct stat status {};
  ASSERT_EQ(::stat(paths_.primary.c_str(), &status), 0);
  // The approvals hold keys, so file and folder are open to their owner alone. With the umask at 0
  // these bits can only come from the code.
  EXPECT_EQ(status.st_mode & 07777, 0600U);
  ASSERT_EQ(::stat(paths_.primary.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700U);

  auto storage = target();
  EXPECT_EQ(storage.timescale_api_url, "https://192.168.1.20:8443");
  EXPECT_EQ(storage.supabase_url, "https://192.168.1.20:8443");
  EXPECT_EQ(storage.supabase_anon_key, "key-1");

  // The pair of origin and key is on the list already, so the dialog count stays at 1.
  ASSERT_TRUE(set("https://192.168.1.20:8443", "https://192.168.1.20:8443", "key-1"));
  EXPECT_EQ(shell_.shown().size(), 1U);
  // A new key for a known origin asks again. The list below still has one entry: the new key took
  // the old one's place.
  ASSERT_TRUE(set("https://192.168.1.20:8443", "https://192.168.1.20:8443", "key-2"));
  EXPECT_EQ(shell_.shown().size(), 2U);
  EXPECT_EQ(approvals(), (std::vector<TrustedTarget>{{"https://192.168.1.20:8443", "key-2"}}));
}

TEST_F(StorageTarget, ARefusalOrABadArgumentChangesNothing) {
  // Answers are used up one by one: this one serves the next call, and Close the one after it.
  shell_.answer(ShellDouble::Answer::Cancel);
  EXPECT_EQ(set("https://edge.local", "https://edge.local", "k").error(), kCancelled);
  shell_.answer(ShellDouble::Answer::Close);
  EXPECT_EQ(set("https://edge.local", "https://edge.local", "k").error(), kCancelled);
  // In turn: another port, another host, plain http to a remote address, a public address, a key
  // with a character that is not allowed, and a URL with a path.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> refused = {
      {"https://edge.local:9000", "https://edge.local", "k", "Timescale proxy must share the authenticated Supabase origin"},
      {"https://other.local", "https://edge.local", "k", "Timescale proxy must share the authenticated Supabase origin"},
      {"http://192.168.1.20", "https://192.168.1.20", "k", "Remote Edge connections require HTTPS"},
      {"https://8.8.8.8", "https://8.8.8.8", "k", "Edge must use vellmor-edge.local or a private LAN/Tailscale IP address"},
      {"https://edge.local", "https://edge.local", "a+b", "Edge returned an invalid public authentication key"},
      {"https://edge.local/api", "https://edge.local", "k", "Edge endpoint must be an origin without credentials, a path, or query"},
  };
  for (const auto& [timescale, rest, key, error] : refused) EXPECT_EQ(set(timescale, rest, key).error(), error) << timescale;
  // Two, from the two cancelled calls. The six bad arguments were turned down before anybody was
  // asked.
  EXPECT_EQ(shell_.shown().size(), 2U);
  // Neither a refusal nor a bad argument may leave a file behind, not even an empty list.
  EXPECT_FALSE(fs::exists(paths_.primary));
  EXPECT_EQ(target(), default_storage_config());
}

TEST_F(StorageTarget, TheSixtyFourNewestApprovalsAreKept) {
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(set(fmt::format("https://10.0.0.{}", i + 1), fmt::format("https://10.0.0.{}", i + 1), "k"));
  }
  const auto kept = approvals();
  ASSERT_EQ(kept.size(), 64U);
  EXPECT_EQ(kept.front().supabase_url, "https://10.0.0.2");
  EXPECT_EQ(kept.back().supabase_url, "https://10.0.0.65");
}

TEST_F(StorageTarget, EdgeAndCloudTargetsClearEachOther) {
  // The blanks around the project are trimmed before it is compared and stored.
  ASSERT_TRUE(set_cloud(" vellmor-cloud ", std::nullopt));
  auto storage = target();
  EXPECT_EQ(storage.firebase_project_id, "vellmor-cloud");
  EXPECT_EQ(storage.firebase_region, std::nullopt);
  // A region of blanks alone counts as none given and is no error.
  ASSERT_TRUE(set_cloud("vellmor-cloud-staging", std::string("  ")));
  EXPECT_EQ(target().firebase_region, std::nullopt);
  ASSERT_TRUE(set_cloud("vellmor-cloud", std::string("us-central1")));
  EXPECT_EQ(target().firebase_region, "us-central1");
  // A region that is not supported, a known project in the wrong case, and a project that is not
  // known. Both names must match exactly.
  for (const auto& [project, region] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"vellmor-cloud", std::string("europe-west1")}, {"Vellmor-Cloud", std::nullopt}, {"other", std::nullopt},
           {"", std::nullopt}}) {
    EXPECT_EQ(set_cloud(project, region).error(), "unsupported Firebase project or region") << project;
  }

  // Approving an Edge origin has to clear the cloud fields, or the configuration would name two
  // targets at once.
  ASSERT_TRUE(set("https://edge.local", "https://edge.local", "k"));
  storage = target();
  EXPECT_EQ(storage.firebase_project_id, std::nullopt);
  EXPECT_EQ(storage.firebase_region, std::nullopt);
  // Sets two keys behind the commands' back, to show which of them the change to the cloud removes
  // and which it leaves.
  ASSERT_TRUE(shell_.state.update_storage_target([](edge::StorageConfig& s) {
    s.api_key = "daemon";
    s.timescale_api_key = "kept";
  }));
  ASSERT_TRUE(set_cloud("vellmor-cloud", std::nullopt));
  storage = target();
  EXPECT_EQ(storage.supabase_url, std::nullopt);
  EXPECT_EQ(storage.supabase_anon_key, std::nullopt);
  // The api key goes with the Edge target, while the Timescale key and URL below stay: a cloud
  // target clears some fields and does not reset the configuration.
  EXPECT_EQ(storage.api_key, std::nullopt);
  EXPECT_EQ(storage.timescale_api_key, "kept");
  EXPECT_EQ(storage.timescale_api_url, "https://edge.local");

  fixtures::IoThreads io(1);
  ASSERT_TRUE(io.run(clear_storage_target(shell_, quick_)));
  // Unlike a cloud target, clearing puts the whole configuration back to the default.
  EXPECT_EQ(target(), default_storage_config());
  EXPECT_EQ(default_storage_config().timescale_api_url, "http://localhost:3001");
}

TEST_F(StorageTarget, TheCommandsWaitABoundedTimeForTheBleService) {
  shell_.state.service.reset();
  fixtures::IoThreads io(2);
  // Attempts are compared with this count because the counter is never reset.
  const int before = shell_.state.attempts;
  EXPECT_EQ(io.run(clear_storage_target(shell_, quick_)).error(), "service not initialized yet");
  EXPECT_EQ(shell_.state.attempts - before, 20);
  // An approval is stored even so.
  EXPECT_EQ(set("https://edge.local", "https://edge.local", "k").error(), "service not initialized yet");
  // The approval is written before the wait for the service, so a person who has confirmed is not
  // asked again once the service is up.
  EXPECT_EQ(approvals().size(), 1U);

  // The service comes up after 30 ms, well within the 200 × 5 ms = 1 s this command may wait. With
  // quick_'s 100 ms a slow machine could miss it.
  std::thread starter([this] {
    std::this_thread::sleep_for(30ms);
    shell_.state.start(default_storage_config());
  });
  const auto started = io.run(set_cloud_storage_target(shell_, "vellmor-cloud", std::nullopt, ServiceWait{200, 5ms}));
  // Joined before the check, so the thread has ended whatever the result was.
  starter.join();
  EXPECT_TRUE(started) << started.error();
}

TEST_F(StorageTarget, TheOlderSingleTargetFileIsMigratedOnce) {
  fs::create_directories(paths_.legacy.parent_path());
  // The older file holds one target with snake_case names at the top level; the list has an array
  // of targets.
  std::ofstream(paths_.legacy) << R"({"version":1,"supabase_url":"https://edge.local","supabase_anon_key":"old"})";
  // This read does the migration: the entry moves to the list and the older file is deleted.
  EXPECT_EQ(approvals(), (std::vector<TrustedTarget>{{"https://edge.local", "old"}}));
  EXPECT_FALSE(fs::exists(paths_.legacy));
  EXPECT_TRUE(fs::exists(paths_.primary));
  // Approved already: no dialog.
  ASSERT_TRUE(set("https://edge.local", "https://edge.local", "old"));
  EXPECT_TRUE(shell_.shown().empty());

  // One has a version that is not taken, the other is good JSON with 8193 spaces behind it, so its
  // length is at fault. Neither yields an approval, and both files are deleted, so they are not
  // tried again.
  for (const std::string& legacy : {std::string(R"({"version":2,"supabase_url":"https://x.local","supabase_anon_key":"k"})"),
                                    R"({"version":1,"supabase_url":"https://x.local","supabase_anon_key":"k"})" +
                                        std::string(8193, ' ')}) {
    // The older file is looked at once the list is gone, so the list of the step before has to go
    // first. Removing one that does not exist is no error.
    fs::remove(paths_.primary);
    std::ofstream(paths_.legacy) << legacy;
    EXPECT_TRUE(approvals().empty());
    EXPECT_FALSE(fs::exists(paths_.legacy));
  }
}

TEST_F(StorageTarget, AnOversizedListIsEmptyButAnUnreadableOneIsNeverReplaced) {
  fs::create_directories(paths_.primary.parent_path());
  // A good, empty list made too long by 524289 spaces, one more than 512 KiB. It reads as no
  // approvals, and the next save may replace it.
  std::ofstream(paths_.primary) << R"({"version":1,"targets":[]})" << std::string(524289, ' ');
  EXPECT_TRUE(approvals().empty());
  ASSERT_TRUE(set("https://edge.local", "https://edge.local", "k"));
  EXPECT_EQ(approvals(), (std::vector<TrustedTarget>{{"https://edge.local", "k"}}));

  fs::remove(paths_.primary);
  const fs::path looped = temp_.path() / "looped";
  fs::create_symlink(looped, looped);
  fs::create_symlink(looped, paths_.primary);
  // If the list cannot be read, the check says no: nothing counts as approved, and no error
  // reaches the caller.
  EXPECT_FALSE(is_trusted_target(paths_, "https://edge.local", "k"));
  // The approvals are saved with the same error text as the pins, which is why it speaks of
  // certificate pins.
  EXPECT_EQ(set("https://edge.local", "https://edge.local", "k").error(),
            "Cannot save the Edge certificate pins: Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(paths_.primary));
  // Nor is it replaced by the older file's migration, which waits until the list is gone.
  std::ofstream(paths_.legacy) << R"({"version":1,"supabase_url":"https://old.local","supabase_anon_key":"old"})";
  // The older file does hold this pair, but it must not be used while a list exists that cannot be
  // read. Writing a new list now would wipe the approvals in the old one.
  EXPECT_FALSE(is_trusted_target(paths_, "https://old.local", "old"));
  EXPECT_TRUE(fs::is_symlink(paths_.primary));
  EXPECT_TRUE(fs::exists(paths_.legacy));
  fs::remove(paths_.primary);
  // With the broken link gone, the same check migrates the older file and finds the pair.
  EXPECT_TRUE(is_trusted_target(paths_, "https://old.local", "old"));
  EXPECT_FALSE(fs::exists(paths_.legacy));
}

TEST_F(StorageTarget, ADamagedListIsKeptAsideBeforeTheSaveReplacesIt) {
  // The last list is good JSON of the right version, but its one entry has no key. That makes the
  // whole list damaged, whereas the pin store just drops a bad entry.
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"oversized", R"({"version":1,"targets":[]})" + std::string(524289, ' ')},
      {"not JSON", "targets"},
      {"version 2", R"({"version":2,"targets":[]})"},
      {"an entry without its key", R"({"version":1,"targets":[{"supabaseUrl":"https://x.local"}]})"},
  };
  const fs::path kept = paths_.primary.string() + ".damaged";
  const auto read_text = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (const auto& [name, text] : lists) {
    SCOPED_TRACE(name);
    fs::create_directories(paths_.primary.parent_path());
    std::ofstream(paths_.primary, std::ios::binary | std::ios::trunc) << text;
    // A check leaves it where it is.
    EXPECT_FALSE(is_trusted_target(paths_, "https://edge.local", "k"));
    EXPECT_TRUE(approvals().empty());
    // Reading alone, by the check and by approvals(), must not move or rewrite the damaged file;
    // setting it aside is left to the save.
    EXPECT_EQ(read_text(paths_.primary), text);
    fixtures::LogCapture log(log::LevelFilter::Warn);
    ASSERT_TRUE(set("https://edge.local", "https://edge.local", "k"));
    EXPECT_EQ(approvals(), (std::vector<TrustedTarget>{{"https://edge.local", "k"}}));
    // The kept copy has the same bytes as the damaged file, and from the second round on it has
    // replaced the copy of the round before.
    EXPECT_EQ(read_text(kept), text);
    const auto warned = log.events("a damaged state file was kept aside; the save starts it afresh");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0]["fields"]["kept"], kept.string());
  }
}

TEST_F(StorageTarget, TwoProgramsApprovingIntoOneFolderAtOnceLoseNoApproval) {
  two_writers::run(EDGE_TRUST_STATE_WRITER_BIN, temp_.path(),
                   {{"approvals", "10.0.1", "15"}, {"approvals", "10.0.2", "15"}},
                   {{"XDG_DATA_HOME", temp_.path().string()}});
  const auto kept = approvals();
  EXPECT_EQ(kept.size(), 30U);
  for (const char* prefix : {"10.0.1", "10.0.2"}) {
    for (int i = 1; i <= 15; ++i) {
      const TrustedTarget target{fmt::format("https://{}.{}", prefix, i), "key"};
      EXPECT_NE(std::find(kept.begin(), kept.end(), target), kept.end()) << target.supabase_url;
    }
  }
}

TEST(UrlsShareOrigin, SchemeHostAndEffectivePort) {
  // The slash does not count, the host is compared without regard to case, and https without a
  // port means 443.
  EXPECT_TRUE(urls_share_origin("https://edge.local/", "https://EDGE.local:443"));
  // The path is ignored, and http without a port means 80.
  EXPECT_TRUE(urls_share_origin("http://127.0.0.1:80/x", "http://127.0.0.1"));
  EXPECT_FALSE(urls_share_origin("https://edge.local:8443", "https://edge.local"));
  EXPECT_FALSE(urls_share_origin("http://edge.local", "https://edge.local"));
  // Two equal strings still fail here, because ftp is not a scheme that can share an origin.
  EXPECT_FALSE(urls_share_origin("ftp://edge.local", "ftp://edge.local"));
  EXPECT_FALSE(urls_share_origin("https://a.local", "https://b.local"));
  // A text that is not a URL gives false and no error.
  EXPECT_FALSE(urls_share_origin("nonsense", "https://b.local"));
}

}  // namespace
}  // namespace vellmor::edge_trust
