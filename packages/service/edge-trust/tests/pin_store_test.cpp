// The certificate pin store: its file, its limits, and the saves that must not wipe other pins.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "edge_peers.hpp"
#include "two_writers.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/edge_trust/fingerprint.hpp"
#include "vellmor/edge_trust/pin_store.hpp"

namespace vellmor::edge_trust {
namespace {

namespace fs = std::filesystem;

// Both are well formed, 64 lowercase hex digits, and they differ, so a pin that was replaced can
// be told from one that was left alone.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Reads the bytes as they are, with no newline translation. A file that cannot be opened gives an
// empty string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Uses lstat, so a link would be measured itself and not its target. The mask drops the file type
// bits: a regular file's 0100600 compares as 0600.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

// The umask is 0 while a test runs, so the modes it sees come from the code under test and are not
// narrowed by the caller's mask. temp_ is declared first because the members after it take their
// paths from it, and members are built in order of declaration.
class PinStore : public ::testing::Test {
 protected:
  void SetUp() override { saved_umask_ = ::umask(0); }
  void TearDown() override { ::umask(saved_umask_); }
  edge_peers::TempDir temp_;
  edge_peers::DataHome home_{temp_.path() / "data"};
  fs::path dir_ = temp_.path() / "data" / "app.vellmor.desktop";
  fs::path file_ = dir_ / "edge-certificate-pins.json";
  // The umask belongs to the whole process, so TearDown puts it back for the tests that follow.
  mode_t saved_umask_ = 0;
};

TEST_F(PinStore, TheFirstSaveMakesAPrivateFolderAndFileWithOnePin) {
  ASSERT_EQ(edge_pin_store_path().value(), file_);
  EXPECT_EQ(pinned_fingerprint_for_origin("https://edge.local"), std::nullopt);
  ASSERT_TRUE(save_edge_pin(file_, "https://edge.local", kA));
  // The exact text is fixed: two spaces of indent and no newline at the end.
  EXPECT_EQ(read_text(file_), "{\n  \"version\": 1,\n  \"pins\": {\n    \"https://edge.local\": \"" + kA + "\"\n  }\n}");
  EXPECT_EQ(mode_of(file_), 0600U);
  EXPECT_EQ(mode_of(dir_), 0700U);
  EXPECT_EQ(mode_of(dir_.parent_path()), 0700U);
  EXPECT_EQ(pinned_fingerprint_for_origin("https://edge.local"), kA);
  // A port makes another origin, so the pin of the plain host does not carry over to 8443.
  EXPECT_EQ(pinned_fingerprint_for_origin("https://edge.local:8443"), std::nullopt);

  // A second save for one origin replaces its fingerprint and adds no entry beside it.
  ASSERT_TRUE(save_edge_pin(file_, "https://edge.local", kB));
  EXPECT_EQ(load_edge_pin_store(file_), (PinMap{{"https://edge.local", kB}}));
}

TEST_F(PinStore, AFileThatIsNotAStoreReadsEmptyAndIsKeptAsideBeforeTheNextSaveReplacesIt) {
  // Four of the texts hold a well-formed pin for x.local, so a loader that took one by mistake
  // would return an entry. The oversized one is good JSON followed by 65537 spaces, which leaves
  // its length as the reason to refuse it. The repeated key would pass a parser that lets the last
  // "pins" win.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"oversized", "{\"version\":1,\"pins\":{\"https://x.local\":\"" + kB + "\"}}" + std::string(65537, ' ')},
      {"version 2", "{\"version\":2,\"pins\":{\"https://x.local\":\"" + kB + "\"}}"},
      {"not JSON", "pins"},
      {"repeated key", "{\"version\":1,\"pins\":{},\"pins\":{\"https://x.local\":\"" + kB + "\"}}"},
      {"version as text", "{\"version\":\"1\",\"pins\":{\"https://x.local\":\"" + kB + "\"}}"},
  };
  // The name is the same in each round, so a later damaged file takes the place of the one kept
  // before it.
  const fs::path kept = file_.string() + ".damaged";
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    fs::create_directories(dir_);
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
    EXPECT_TRUE(load_edge_pin_store(file_).empty());
    // Made anew in each round, just before the save, so the single event expected below belongs to
    // this round.
    fixtures::LogCapture log(log::LevelFilter::Warn);
    ASSERT_TRUE(save_edge_pin(file_, "https://edge.local", kA));
    EXPECT_EQ(load_edge_pin_store(file_), (PinMap{{"https://edge.local", kA}}));
    // The newest damaged file, as it was, with a WARN naming it.
    EXPECT_EQ(read_text(kept), text);
    const auto warned = log.events("a damaged state file was kept aside; the save starts it afresh");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0]["level"], "WARN");
    EXPECT_EQ(warned[0]["fields"]["file"], file_.string());
    EXPECT_EQ(warned[0]["fields"]["kept"], kept.string());
  }
  // A store that reads is never set aside.
  fs::remove(kept);
  // The last round left one good pin in the file, so this save brings the store to two. The kept
  // file was removed first, so finding it again would mean that a good store had been set aside.
  ASSERT_TRUE(save_edge_pin(file_, "https://other.local", kB));
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(load_edge_pin_store(file_).size(), 2U);
}

// The kept name is taken by a folder that is not empty, and a file cannot be renamed over a
// folder. The save has to stop there, because going on would destroy the one copy of the damaged
// text.
TEST_F(PinStore, ADamagedStoreThatCannotBeKeptAsideIsNotReplaced) {
  fs::create_directories(fs::path(file_.string() + ".damaged") / "older");
  std::ofstream(file_) << "pins";
  const auto refused = save_edge_pin(file_, "https://edge.local", kA);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot save the Edge certificate pins: Is a directory");
  EXPECT_EQ(read_text(file_), "pins");
}

// Each program saves 25 pins under its own prefix, so the origins never clash and 25 + 25 must
// give 50. A save that read the file before the other's write and wrote after it would drop a pin
// and lower the count.
TEST_F(PinStore, TwoProgramsSavingIntoOneFolderAtOnceLoseNoPin) {
  two_writers::run(EDGE_TRUST_STATE_WRITER_BIN, temp_.path(),
                   {{"pins", file_.string(), "first", "25"}, {"pins", file_.string(), "second", "25"}});
  const auto pins = load_edge_pin_store(file_);
  EXPECT_EQ(pins.size(), 50U);
  for (const char* prefix : {"first", "second"}) {
    for (int i = 0; i < 25; ++i) {
      const auto found = pins.find(fmt::format("https://{}-{}.local", prefix, i));
      ASSERT_TRUE(found != pins.end()) << prefix << " " << i;
      // Pin i carries i + 1 as 64 hex digits: number 0 is 63 zeros and a 1. This catches a pin
      // stored under the wrong origin, which the count alone would miss.
      EXPECT_EQ(found->second, fmt::format("{:064x}", i + 1));
    }
  }
}

TEST_F(PinStore, EntriesThatAreNotFingerprintsAreDroppedAndTheOthersCount) {
  fs::create_directories(dir_);
  // One entry is in capitals, one is a digit short and one is good. A bad entry costs just itself,
  // and the unknown "other" key does not spoil the store.
  std::ofstream(file_) << "{\"version\":1,\"other\":true,\"pins\":{\"https://a.local\":\"" + std::string(64, 'A') +
                              "\",\"https://b.local\":\"" + std::string(63, 'b') + "\",\"https://c.local\":\"" + kA +
                              "\"}}";
  EXPECT_EQ(load_edge_pin_store(file_), (PinMap{{"https://c.local", kA}}));
}

TEST_F(PinStore, AnInvalidFingerprintOrAnOversizedStoreLeavesTheFileUntouched) {
  ASSERT_TRUE(save_edge_pin(file_, "https://edge.local", kA));
  const std::string before = read_text(file_);
  // One digit short, a letter outside hex, and capitals. The save takes the normalized form alone
  // and does not lower the case itself, so callers normalize first.
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string(64, 'A')}) {
    const auto refused = save_edge_pin(file_, "https://edge.local", bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Edge certificate fingerprint is not valid");
  }
  // The origin alone is 8 + 65536 + 6 = 65550 characters, so this second pin is refused for the
  // size of the store, although the message speaks of the number of pins.
  const auto too_many = save_edge_pin(file_, "https://" + std::string(65536, 'x') + ".local", kB);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "Too many pinned Edge certificates");
  EXPECT_EQ(read_text(file_), before);
}

TEST_F(PinStore, AStoreThatExistsButCannotBeReadFailsTheSaveInsteadOfWipingThePins) {
  ASSERT_TRUE(save_edge_pin(file_, "https://edge.local", kA));
  // A link that loops is a store that is there but unreadable: the save must not replace it.
  const fs::path looped = temp_.path() / "looped";
  // The link points to itself, so opening anything through it fails with ELOOP, whoever runs the
  // test. Taking away read permission would not stop root.
  fs::create_symlink(looped, looped);
  const fs::path link = dir_ / "looped-pins.json";
  fs::create_symlink(looped, link);
  const auto refused = save_edge_pin(link, "https://other.local", kB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot save the Edge certificate pins: Too many levels of symbolic links");
  // is_symlink looks at the link itself, so it shows that the save put no regular file in its
  // place.
  EXPECT_TRUE(fs::is_symlink(link));

  const fs::path folder = dir_ / "folder-pins.json";
  // The child makes it visible if the folder is emptied or replaced by the save.
  fs::create_directories(folder / "kept");
  const auto folder_refused = save_edge_pin(folder, "https://other.local", kB);
  ASSERT_FALSE(folder_refused);
  EXPECT_EQ(folder_refused.error(), "Cannot save the Edge certificate pins: Is a directory");
  EXPECT_TRUE(fs::exists(folder / "kept"));
}

TEST_F(PinStore, AStaleStagedFileOfAnotherProcessDoesNotBlockASave) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / ".edge-pins-1-1.tmp") << "stale";
  ASSERT_TRUE(save_edge_pin(file_, "https://edge.local", kA));
  EXPECT_EQ(load_edge_pin_store(file_).size(), 1U);
  // Besides the store, just the lock file and the stale file may be left. The save's own staged
  // file must be gone by now, and the stale one is not the save's to remove.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "edge-certificate-pins.json" || name == "edge-certificate-pins.json.lock" ||
                name == ".edge-pins-1-1.tmp")
        << name;
  }
}

TEST(Fingerprint, NormalizesTheNotationsPeopleAndOpensslUse) {
  const std::string colon_form = edge_peers::openssl_fingerprint("edge");
  // A SHA-256 has 32 bytes: 64 hex digits and 31 colons between the pairs make 95.
  ASSERT_EQ(colon_form.size(), 95U);
  const auto normalized = normalize_fingerprint(colon_form);
  ASSERT_TRUE(normalized);
  EXPECT_TRUE(is_fingerprint(*normalized));
  // The fingerprint is taken over the DER bytes, not the PEM text. DER may contain zero bytes, so
  // the length comes from size().
  const std::string der = edge_peers::run_command(
      fmt::format("openssl x509 -outform der -in '{}'", edge_peers::cert_file("edge").string()));
  EXPECT_EQ(certificate_fingerprint(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size())),
            *normalized);

  // Blanks, the colon, the tab and the line end fall away and capitals are lowered: 4 digits and
  // 60 more make the 64 needed.
  EXPECT_EQ(normalize_fingerprint(" AB:cd\t" + std::string(60, 'F') + "\r\n"), "abcd" + std::string(60, 'f'));
  // One digit too many, or 63 digits with a last character that does not count as the 64th.
  for (const std::string& bad : {std::string(65, 'a'), std::string(63, 'a') + "g", std::string(63, 'a') + "\v",
                                 std::string(63, 'a') + "\f", std::string(63, 'a') + "-"}) {
    EXPECT_EQ(normalize_fingerprint(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vellmor::edge_trust
