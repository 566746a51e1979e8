/*
 * Checks the path from lsblk's JSON to a disk that may be written, then the SipHash-1-3 function
 * and the tool runner. Entries are built by card(), turned into text and parsed by
 * read_block_devices, so each disk has gone through the real reader. The resulting BlockDevice
 * values are passed to check_disk_eligibility, select_target_disk and removable_disks_json. The
 * hash is compared with Python's own and with fixed vectors. The RunTool tests start real
 * programs, and one of them changes PATH and the working directory of the whole process for a
 * while.
 */
#include "vellmor/edge_install/block_devices.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/edge_install/run_tool.hpp"

namespace vellmor::edge_install {
namespace {

using nlohmann::json;

// One disk entry as lsblk -J -b writes it; the fields each case changes are merged in.
json card(json changes = json::object()) {
  // The unchanged entry passes every eligibility check: it is removable, writable, about 32 GB,
  // and its partition is mounted outside the system paths. A case that changes one field is
  // therefore refused because of that field. Keep it that way when adding fields.
  json entry = {{"name", "sdb"},       {"path", "/dev/sdb"}, {"size", 31'914'983'424ULL}, {"model", "SD Card Reader"},
                {"serial", "000001"},  {"wwn", nullptr},     {"rm", true},                {"hotplug", true},
                {"ro", false},         {"type", "disk"},     {"mountpoint", nullptr},     {"fstype", nullptr},
                {"label", nullptr},    {"tran", "usb"},
                {"children", json::array({{{"name", "sdb1"}, {"path", "/dev/sdb1"}, {"size", 268'435'456},
                                           {"type", "part"}, {"fstype", "vfat"}, {"label", "boot"},
                                           {"mountpoint", "/media/user/boot"}}})}};
  // A JSON merge patch removes a key whose new value is null, so {"size", nullptr} tests a missing
  // size and not a null one. Arrays are replaced whole, so a case that gives "children" loses
  // sdb1. Keys that are not named stay: a card renamed to loop0 still has the path /dev/sdb, which
  // is why the refusals name that path.
  entry.merge_patch(changes);
  return entry;
}

// The error text is evaluated only when the expectation fails, so error() is not called on a good
// result. After a failure the caller gets an empty list and has to check the size before indexing.
std::vector<BlockDevice> read(const json& entries) {
  auto disks = read_block_devices(json{{"blockdevices", entries}}.dump());
  EXPECT_TRUE(disks) << disks.error();
  return disks.value_or(std::vector<BlockDevice>{});
}

// An entry that the reader skips fails the size check and yields a default BlockDevice, so the
// calling test goes on without reading past the end of the list.
BlockDevice one(json changes) {
  auto disks = read(json::array({card(std::move(changes))}));
  EXPECT_EQ(disks.size(), 1U);
  return disks.empty() ? BlockDevice{} : disks.front();
}

TEST(BlockDevices, AnEntryIsReadWithItsPartitions) {
  const auto disk = one(json::object());
  EXPECT_EQ(disk.name, "sdb");
  EXPECT_EQ(disk.path, "/dev/sdb");
  EXPECT_EQ(disk.model, "SD Card Reader");
  EXPECT_EQ(disk.size, 31'914'983'424ULL);
  EXPECT_EQ(disk.transport, "usb");
  EXPECT_TRUE(disk.removable);
  EXPECT_FALSE(disk.internal);
  EXPECT_FALSE(disk.virtual_disk);
  EXPECT_TRUE(disk.writable);
  // Only the length is fixed here. What the value depends on is covered by
  // TheIdentityChangesWithTheLayoutOnly.
  EXPECT_EQ(disk.identity.size(), 16U);
  ASSERT_EQ(disk.partitions.size(), 1U);
  EXPECT_EQ(disk.partitions[0].path, "/dev/sdb1");
  EXPECT_EQ(disk.partitions[0].fs_type, "vfat");
  EXPECT_EQ(disk.partitions[0].mount_point, "/media/user/boot");
  EXPECT_EQ(check_disk_eligibility(disk), std::nullopt);
}

// The size limit is inclusive: 256 * 2^30 = 274877906944 bytes passes and one byte more is
// refused, both as a number and as text. Text may carry spaces and a plus sign, while "-5" counts
// as no media. Flags are true for true, 1, "1" and "true"; "yes", 0 and 2 are not, so a card with
// ro 2 is still accepted.
TEST(BlockDevices, EligibilityFollowsTheListing) {
  struct Case {
    json changes;
    // The exact message shown to the user, or nullopt when the disk may be written.
    std::optional<std::string> refusal;
  };
  // Both flags have to be false for a disk to count as internal. The cases after this one set
  // either of them to true and are accepted.
  const json not_removable = {{"rm", false}, {"hotplug", false}};
  // Mount points are looked for on the disk, on its partitions and further down, in "mountpoint"
  // as well as in the "mountpoints" list, where null entries are passed over. /System/Volume is
  // accepted while /System/Volumes/Data is refused, so a path that merely resembles a system one
  // does not block the card.
  const Case cases[] = {
      {{{"name", "loop0"}, {"type", "disk"}}, "/dev/sdb is a virtual disk."},
      {{{"name", "zram0"}}, "/dev/sdb is a virtual disk."},
      {{{"name", "ram0"}}, "/dev/sdb is a virtual disk."},
      {{{"type", "loop"}}, "/dev/sdb is a virtual disk."},
      {{{"children", json::array({{{"name", "sdb1"}, {"type", "part"}, {"mountpoint", "/boot"}}})}},
       "/dev/sdb holds a system volume mounted at /boot."},
      {{{"children", json::array({{{"name", "sdb2"}, {"type", "part"}, {"mountpoints", {nullptr, "[SWAP]"}}}})}},
       "/dev/sdb holds a system volume mounted at [SWAP]."},
      // A system mount below a partition's own children (an LVM volume) counts too.
      {{{"children", json::array({{{"name", "sdb3"}, {"type", "part"},
                                   {"children", json::array({{{"name", "vg-root"}, {"type", "lvm"}, {"mountpoint", "/"}}})}}})}},
       "/dev/sdb holds a system volume mounted at /."},
      {{{"mountpoint", "/System/Volumes/Data"}}, "/dev/sdb holds a system volume mounted at /System/Volumes/Data."},
      {{{"mountpoint", "/System/Volume"}}, std::nullopt},
      {not_removable, "/dev/sdb is an internal disk."},
      {{{"rm", false}, {"hotplug", true}}, std::nullopt},
      {{{"rm", "1"}, {"hotplug", false}}, std::nullopt},
      {{{"rm", 1}, {"hotplug", "true"}}, std::nullopt},
      {{{"rm", "yes"}, {"hotplug", 0}}, "/dev/sdb is an internal disk."},
      {{{"size", 0}}, "/dev/sdb has no media. Insert the SD card."},
      {{{"size", nullptr}}, "/dev/sdb has no media. Insert the SD card."},
      {{{"size", "-5"}}, "/dev/sdb has no media. Insert the SD card."},
      {{{"size", 274'877'906'944ULL}}, std::nullopt},
      {{{"size", " +274877906944 "}}, std::nullopt},
      {{{"size", 274'877'906'945ULL}}, "/dev/sdb is larger than 256 GB."},
      {{{"size", "274877906945"}}, "/dev/sdb is larger than 256 GB."},
      {{{"ro", true}}, "/dev/sdb is read-only. Check the lock switch on the card."},
      {{{"ro", "1"}}, "/dev/sdb is read-only. Check the lock switch on the card."},
      {{{"ro", 2}}, std::nullopt},
  };
  // The changes are printed on failure, because the cases have no names and many share the same
  // refusal.
  for (const auto& c : cases) {
    EXPECT_EQ(check_disk_eligibility(one(c.changes)), c.refusal) << c.changes.dump();
  }
}

TEST(BlockDevices, EntriesThatAreNotDisksAreSkippedAndMissingValuesDefault) {
  // The first two entries are dropped: one has type rom, the other loses its name through the
  // merge patch. The third is written without card(), so its path, transport and flags are really
  // absent and have to come from defaults.
  const auto disks = read(json::array({
      card({{"name", "sr0"}, {"type", "rom"}}),
      card({{"name", nullptr}}),
      {{"name", " sdc "}, {"type", "disk"}, {"model", "  "}, {"children", json::array({
          {{"name", "sdc1"}, {"type", "part"}},
          {{"type", "part"}},
          {{"name", "sdc-crypt"}, {"type", "crypt"}}})}},
  }));
  ASSERT_EQ(disks.size(), 1U);
  // The name is trimmed first and the path is then built from it: " sdc " becomes sdc and
  // /dev/sdc. A model of blanks counts as missing.
  EXPECT_EQ(disks[0].name, "sdc");
  EXPECT_EQ(disks[0].path, "/dev/sdc");
  EXPECT_EQ(disks[0].model, "Unknown disk");
  EXPECT_EQ(disks[0].transport, std::nullopt);
  // Of the three children only sdc1 stays, since one has no name and the other has type crypt.
  ASSERT_EQ(disks[0].partitions.size(), 1U);
  EXPECT_EQ(disks[0].partitions[0].path, "/dev/sdc1");
  // With neither rm nor hotplug given, the disk counts as internal, so missing information leads
  // to a refusal and not to a write.
  EXPECT_TRUE(disks[0].internal);
}

TEST(BlockDevices, ListingsThatCannotBeReadAreRefused) {
  // Only the start is compared, because the rest is the JSON parser's own wording. rfind with
  // position 0 returns 0 just when the text begins with the prefix.
  EXPECT_EQ(read_block_devices("{").error().rfind("cannot read lsblk output: ", 0), 0U);
  EXPECT_EQ(read_block_devices("[]").error(), "lsblk output has no blockdevices");
  EXPECT_EQ(read_block_devices(R"({"blockdevices": {}})").error(), "lsblk output has no blockdevices");
  // An empty list is a valid answer meaning that there are no disks, unlike a listing without the
  // blockdevices array.
  EXPECT_TRUE(read_block_devices(R"({"blockdevices": []})").value().empty());
}

// The fingerprint follows the card and its layout, not its labels or mount points.
TEST(BlockDevices, TheIdentityChangesWithTheLayoutOnly) {
  const std::string base = one(json::object()).identity;
  json relabelled = card();
  relabelled["children"][0]["label"] = "other";
  json unmounted = card();
  unmounted["children"][0]["mountpoint"] = nullptr;
  // The hotplug flag belongs to this group too: changing it must not make a card the user has
  // confirmed look like another one.
  for (const json& entry : {relabelled, unmounted, card({{"mountpoint", "/media/user/card"}}), card({{"hotplug", false}})}) {
    EXPECT_EQ(read(json::array({entry}))[0].identity, base) << entry.dump();
  }
  const json part = card()["children"][0];
  json resized = part;
  // One 512-byte sector more than the 268435456 bytes of the original partition.
  resized["size"] = 268'435'968;
  json refs = part;
  refs["fstype"] = "ext4";
  json added = part;
  added["name"] = "sdb2";
  // Each entry changes one thing, and that alone has to give another identity. The null transport
  // removes the key, and the last entry leaves a card without partitions.
  const json other[] = {
      {{"name", "sdc"}},
      {{"size", 31'914'983'425ULL}},
      {{"model", "Other Reader"}},
      {{"tran", nullptr}},
      {{"serial", "000002"}},
      {{"wwn", "0x5000"}},
      {{"children", json::array({resized})}},
      {{"children", json::array({refs})}},
      {{"children", json::array({part, added})}},
      {{"children", json::array()}},
  };
  for (const auto& changes : other) EXPECT_NE(one(changes).identity, base) << changes.dump();
}

// CPython's hash of bytes is SipHash-1-3 under two zero keys when PYTHONHASHSEED=0 (the empty
// input aside, which it hashes to 0), read as a signed 64-bit number.
TEST(BlockDevices, SipHashAgreesWithPythonsOwn) {
  std::vector<std::vector<std::uint8_t>> inputs;
  // Lengths 1 to 40 take in each possible remainder after whole 8-byte words, with up to five such
  // words before it. Length 0 is left out because Python does not run the hash for it.
  for (std::size_t length = 1; length <= 40; ++length) {
    std::vector<std::uint8_t> bytes(length);
    // The bytes differ by position and by length, modulo 256: for length 3 they are 3, 40 and 77.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + length);
    inputs.push_back(bytes);
  }
  inputs.push_back({0xFF});
  inputs.push_back(std::vector<std::uint8_t>(1000, 0xAB));
  // Taking the signed hash modulo 2**64 gives the unsigned value with the same bits, for example
  // -2 becomes 18446744073709551614. The script holds no single quote, since it is put between
  // single quotes in the shell command.
  std::string script = "import sys\nfor h in sys.argv[1:]:\n    print(hash(bytes.fromhex(h)) % 2**64)\n";
  std::string command = "PYTHONHASHSEED=0 /usr/bin/python3 -c '" + script + "'";
  for (const auto& input : inputs) {
    command += " ";
    // Two digits for each byte, so 5 is written as 05; bytes.fromhex needs full pairs. Hex digits
    // also need no quoting in the shell.
    for (auto b : input) command += fmt::format("{:02x}", b);
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  // The exit status is checked before the output is read, so a missing or failing Python is
  // reported as such and not as a wrong hash.
  ASSERT_EQ(::pclose(pipe), 0);
  std::size_t at = 0;
  for (const auto& input : inputs) {
    // Python prints one line for each argument in the order given, so the lines are matched to the
    // inputs by position.
    const auto end = output.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(std::to_string(siphash13(input)), output.substr(at, end - at)) << input.size();
    at = end + 1;
  }
}

// The reference implementation's SipHash-1-3 under the zero key, of the bytes 00 01 02 ... of each
// length from 0 up.
TEST(BlockDevices, SipHashMatchesTheReferenceVectors) {
  const std::uint64_t expected[] = {
      0xd1fba762150c532c, 0x68a914128e01e473, 0x010bac45c41e3669, 0x4d4c9a4a8ef6e0ad, 0x7cc43f98813e4dbd,
      0x5abe2169dff36275, 0xe3c25f87624f1cdb, 0x2f098ab0c751325a, 0xead411e67ebe2eea, 0x75927f9d95124362,
      0xaf9f77a65ab51a1d, 0xfe64ce8b6617fcff, 0xa6baf4fb0f9fe1c2, 0xa0cf3211850f8e0d, 0x7f86049379fbfe67,
      0xf30eb725bb91c9ea, 0x8972188433a5c5b7, 0x4883c49a2c009c1d, 0xadc2c0b63044067d, 0x091f4a3329f87d19,
      0x639e355ae68c0100, 0xb17bef2cb5213239, 0xf8aeb1066236ccfe, 0x37332b1389daa4ff, 0x31185a47af932f3a,
      0xebf352e82ae23e2f, 0xed36ff242fe478b2, 0x2454d97d299299df, 0x8cd57fe8130d0ac7, 0xbe98eb2faf0a0e85,
      0xd427c34ee09470c6, 0x169739443111d49b, 0x31ef8061c910629b};
  std::vector<std::uint8_t> input;
  for (std::uint64_t want : expected) {
    EXPECT_EQ(siphash13(input), want) << input.size() << " bytes";
    // The length before the append is the next byte's value, so the rounds hash nothing, then 00,
    // then 00 01, up to 32 bytes for the last vector.
    input.push_back(static_cast<std::uint8_t>(input.size()));
  }
}

TEST(BlockDevices, TheTargetIsFoundByPathOrNameAndChecked) {
  // One internal disk, one good card and one reader without media, so that the later checks can
  // fail for different reasons.
  const auto disks = read(json::array({card({{"name", "sda"}, {"path", "/dev/sda"}, {"rm", false}, {"hotplug", false}}),
                                       card(), card({{"name", "sdc"}, {"path", "/dev/sdc"}, {"size", 0}})}));
  ASSERT_EQ(disks.size(), 3U);
  const std::string& id = disks[1].identity;
  EXPECT_EQ(select_target_disk(disks, "/dev/sdb", id).value().path, "/dev/sdb");
  EXPECT_EQ(select_target_disk(disks, "sdb", id).value().path, "/dev/sdb");
  EXPECT_EQ(select_target_disk(disks, "/dev/sdx", id).error(),
            "/dev/sdx is not in the disk list. Refresh the list, then try again.");
  // The name matches but the identity belongs to another disk, as when the card was swapped after
  // the user chose it. The message repeats the text that was asked for, here sdb and not /dev/sdb.
  EXPECT_EQ(select_target_disk(disks, "sdb", disks[2].identity).error(),
            "sdb changed after you confirmed it. Nothing was written. Refresh the list, then try again.");
  // A matching identity does not replace the eligibility check: both disks below are found and
  // confirmed, yet are refused.
  EXPECT_EQ(select_target_disk(disks, "sda", disks[0].identity).error(), "/dev/sda is an internal disk.");
  EXPECT_EQ(select_target_disk(disks, "/dev/sdc", disks[2].identity).error(), "/dev/sdc has no media. Insert the SD card.");
}

TEST(BlockDevices, ThePagesListHoldsOnlyWritableDisksInOrder) {
  const auto disks = read(json::array({card({{"name", "sda"}, {"path", "/dev/sda"}, {"rm", false}, {"hotplug", false}}),
                                       card(), card({{"name", "sdd"}, {"path", "/dev/sdd"}, {"tran", nullptr}})}));
  // ordered_json keeps the keys as they were written, so the dump below also checks their order.
  // The plain json type would sort them.
  const auto listed = nlohmann::ordered_json::parse(removable_disks_json(disks));
  ASSERT_EQ(listed.size(), 2U);
  // The doubled braces are fmt's way to write single ones; the one {} left takes the identity.
  EXPECT_EQ(listed[0].dump(),
            fmt::format(R"({{"id":"sdb","devicePath":"/dev/sdb","sizeBytes":31914983424,"model":"SD Card Reader","bus":"usb",)"
                        R"("partitions":[{{"id":"sdb1","devicePath":"/dev/sdb1","sizeBytes":268435456,"content":"vfat",)"
                        R"("label":"boot","mountPoint":"/media/user/boot"}}],"identity":"{}"}})",
                        disks[1].identity));
  EXPECT_EQ(listed[1]["id"], "sdd");
  EXPECT_TRUE(listed[1]["bus"].is_null());
}

TEST(RunTool, ProgramsRunFromAbsolutePathEntriesWithoutAShell) {
  // The arguments reach the program unchanged: the space does not split the first, and $HOME and
  // the semicolon in the second are not interpreted.
  EXPECT_EQ(run_tool("printf", {"%s|%s", "a b", "$HOME;x"}).value(), "a b|$HOME;x");
  const auto failed = run_tool("ls", {"/nonexistent-vellmor"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("ls /nonexistent-vellmor failed: ls: cannot access", 0), 0U) << failed.error();
  EXPECT_EQ(failed.error().back(), 'y');  // trimmed: "... No such file or directory"
  EXPECT_EQ(run_tool("no-such-tool-vellmor", {}).error(), "cannot run no-such-tool-vellmor: No such file or directory");
  // The shell kills itself, so there is no exit code and no error output. A death by signal still
  // counts as a failure, and the message ends after the colon.
  EXPECT_EQ(run_tool("sh", {"-c", "kill -9 $$"}).error(), "sh -c kill -9 $$ failed: ");

  // A relative PATH entry is never searched, even when it holds the program.
  const std::string saved = std::getenv("PATH");
  const auto here = std::filesystem::temp_directory_path() / "vellmor-run-tool-relative";
  std::filesystem::create_directories(here / "bin");
  // A harmless program under a name that is not expected elsewhere, so finding it depends on the
  // PATH set below.
  std::filesystem::copy_file("/usr/bin/true", here / "bin" / "vellmor-true", std::filesystem::copy_options::overwrite_existing);
  const auto cwd = std::filesystem::current_path();
  // From here the entry "bin" would lead to the copy if relative entries were searched, which
  // makes the refusal meaningful.
  std::filesystem::current_path(here);
  ::setenv("PATH", "bin", 1);
  const auto relative = run_tool("vellmor-true", {});
  ::setenv("PATH", (here / "bin").c_str(), 1);
  // The same file is now found through an absolute entry, which shows that the earlier refusal
  // came from the form of the entry and not from the copy.
  const auto absolute = run_tool("vellmor-true", {});
  ::setenv("PATH", saved.c_str(), 1);
  // PATH and the working directory belong to the whole process, so both are put back for the tests
  // that follow, and the directory is left before it is removed.
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(here);
  EXPECT_EQ(relative.error(), "cannot run vellmor-true: No such file or directory");
  EXPECT_TRUE(absolute.has_value()) << absolute.error();
}

TEST(RunTool, TheToolGetsItsNameAsArgvZeroAndTheNullDeviceAsInput) {
  // Without a further operand, sh -c reports its own argv[0] as $0. readlink inherits the shell's
  // input, so its descriptor 0 shows what the tool was given.
  EXPECT_EQ(run_tool("sh", {"-c", "printf '%s|' \"$0\"; readlink /proc/self/fd/0"}).value(), "sh|/dev/null\n");
}

}  // namespace
}  // namespace vellmor::edge_install
