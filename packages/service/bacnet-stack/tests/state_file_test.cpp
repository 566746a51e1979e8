/*
 * Saves and loads the registry's state on real files, in a new folder for each test. Loading
 * either returns the state, returns nothing for a missing file, or moves an unusable file aside
 * under a `.corrupt` name; damage limited to the priority arrays costs only those. Saving is
 * driven by the registry's `dirty` flag, which is cleared only by a successful write, so a failed
 * save is tried again by the next call.
 */
#include "vellmor/bacnet_stack/state_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::bacnet {
namespace {

namespace fs = std::filesystem;

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "bacnet-state-XXXXXX").string();
    // `mkdtemp` writes the final name over the X's in place, so it needs a string it may change,
    // and the folder is taken from that string afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // A folder its owner may not write to cannot be emptied, so the rights are given back before
    // the removal.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  // Replaces what the file held. The stream is a temporary, closed at the end of its statement, so
  // the text is on file when the path is returned.
  fs::path write(const std::string& text, const std::string& name = "state.json") {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(StateFile, MissingFileIsAFreshStartWithoutAMessage) {
  fixtures::LogCapture capture;
  EXPECT_FALSE(load_persisted_state(dir_ / "state.json"));
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_FALSE(fs::exists(dir_ / "state.json.corrupt"));
}

TEST_F(StateFile, LoadsWhatItFindsAndSaysSo) {
  fixtures::LogCapture capture;
  const auto path = write(R"({"next_id": 7, "assignments": {}, "unknown": [1]})");
  auto state = load_persisted_state(path);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->next_id, 7U);
  // Array maps absent from the file load as empty, and an unknown key does no harm.
  EXPECT_TRUE(state->assignments.empty() && state->ao_priority_arrays.empty() && state->bo_priority_arrays.empty());
  EXPECT_EQ(capture.events(fmt::format("loaded 0 object assignments and 0 output priority arrays from {}", path.string()))
                .size(),
            1U);

  // The same state as a plain list: next id, assignments, analog arrays, binary arrays. GH_V has
  // 18 entries, so its text "x" lies past the sixteenth slot and does not count as damage.
  const auto full = write(R"([3, {"VM_A": 1, "VM_B": 2},
      {"GH_V": [null, 1.5, null, 42, null, null, null, null, null, null, null, null, null, null, null, null, 9, "x"]},
      {"GH_L": [0.5, 1e39]}])");
  auto array_form = load_persisted_state(full);
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->assignments, (std::unordered_map<std::string, std::uint32_t>{{"VM_A", 1}, {"VM_B", 2}}));
  PriorityArray valve{};
  valve[1] = 1.5F;
  valve[3] = 42.0F;
  EXPECT_EQ(array_form->ao_priority_arrays.at("GH_V"), valve);  // 16 slots kept, the rest ignored
  PriorityArray light{};
  light[0] = 0.5F;  // beyond the float range: empty; slots 2.. empty
  EXPECT_EQ(array_form->bo_priority_arrays.at("GH_L"), light);
}

// One bad slot drops the whole analog map: the 1 before "two" is lost as well. The binary map, the
// assignments and the next id are kept, since losing the ids would give objects new instance
// numbers.
TEST_F(StateFile, DamagedArraysAloneAreDropped) {
  for (const char* ao : {"null", R"({"GH_V": [1, "two"]})", R"({"GH_V": 5})", "\"text\""}) {
    fixtures::LogCapture capture;
    const auto path = write(fmt::format(R"({{"next_id": 4, "assignments": {{"VM_A": 3}}, "ao_priority_arrays": {},
        "bo_priority_arrays": {{"GH_L": [1]}}}})", ao));
    auto state = load_persisted_state(path);
    ASSERT_TRUE(state) << ao;
    EXPECT_EQ(state->assignments.size(), 1U) << ao;
    EXPECT_TRUE(state->ao_priority_arrays.empty()) << ao;
    EXPECT_EQ(state->bo_priority_arrays.size(), 1U) << ao;
    EXPECT_EQ(capture.count_containing("ignoring damaged output priority arrays in state file: "), 1U) << ao;
  }
}

// Without a sound next id and assignments nothing is loaded. 4294967296 is one more than 32 bits
// hold, and a repeated key or text after the closing brace also makes the file unusable.
TEST_F(StateFile, UnusableFilesAreSetAsideNeverOverwritten) {
  const char* const cases[] = {
      R"({"assignments": {}})",
      R"({"next_id": 1})",
      R"({"next_id": -1, "assignments": {}})",
      R"({"next_id": 1.5, "assignments": {}})",
      R"({"next_id": 4294967296, "assignments": {}})",
      R"({"next_id": 1, "assignments": {"a": "1"}})",
      R"({"next_id": 1, "next_id": 2, "assignments": {}})",
      R"({"next_id": 1, "assignments": {}} x)",
      "not json",
      "",
  };
  for (const char* text : cases) {
    fixtures::LogCapture capture;
    const auto path = write(text);
    // Removes the file set aside by the case before, so the check below sees only this one.
    fs::remove(dir_ / "state.json.corrupt");
    EXPECT_FALSE(load_persisted_state(path)) << text;
    EXPECT_FALSE(fs::exists(path)) << text;
    EXPECT_EQ(read(dir_ / "state.json.corrupt"), text);
    EXPECT_EQ(capture.count_containing("state file cannot be used"), 1U) << text;
  }
}

TEST_F(StateFile, SavesOneLineAndOnlyWhenChanged) {
  ObjectRegistry registry("d", dir_ / "nested" / "deeper" / "state", 1, {});
  // An unchanged registry counts as a successful save, and not even the missing folders are needed
  // for it.
  EXPECT_TRUE(save_persisted_state(registry));  // nothing changed: nothing written
  EXPECT_FALSE(fs::exists(registry.state_path));

  ASSERT_EQ(registry.assign_instance("VM_A\"quoted\""), 1U);
  ASSERT_EQ(registry.assign_instance("VM_B"), 2U);
  ASSERT_TRUE(save_persisted_state(registry));
  EXPECT_FALSE(registry.dirty);
  const std::string text = read(registry.state_path);
  // None of the names contains a space, so one found here would come from the formatting.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  // The plain `json` type sorts its keys and would put `assignments` first; the ordered one shows
  // the order in the file.
  const auto parsed = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(parsed.size(), 2U);
  EXPECT_EQ(parsed.begin().key(), "next_id");
  EXPECT_EQ(parsed["next_id"], 3);
  EXPECT_EQ(nlohmann::json::parse(parsed["assignments"].dump()), (nlohmann::json{{"VM_A\"quoted\"", 1}, {"VM_B", 2}}));

  PriorityArray array{};
  array[0] = 1.0F;
  // Must be written as 0.1, not with the extra digits the float shows once widened to a double.
  // JSON has no NaN or infinity, so the next two slots become null.
  array[1] = 0.1F;
  array[2] = std::numeric_limits<float>::quiet_NaN();
  array[3] = std::numeric_limits<float>::infinity();
  registry.ao_priority_arrays["GH_V"] = array;
  // Writing to the map directly does not mark the registry as changed; without this the save would
  // write nothing.
  registry.dirty = true;
  ASSERT_TRUE(save_persisted_state(registry));
  const std::string with_arrays = read(registry.state_path);
  EXPECT_NE(with_arrays.find(R"("ao_priority_arrays":{"GH_V":[1.0,0.1,null,null,null,null,null,null,null,null,null,null,null,null,null,null]})"),
            std::string::npos)
      << with_arrays;
  EXPECT_EQ(with_arrays.find("bo_priority_arrays"), std::string::npos);

  // What was saved loads back as it was.
  auto state = load_persisted_state(registry.state_path);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->next_id, 3U);
  EXPECT_EQ(state->assignments, registry.assignments());
  EXPECT_EQ(state->ao_priority_arrays.at("GH_V")[1], 0.1F);
  // The NaN went out as null and comes back as an empty slot.
  EXPECT_FALSE(state->ao_priority_arrays.at("GH_V")[2]);
}

TEST_F(StateFile, AFailedSaveKeepsTheChangeForTheNextFlush) {
  fixtures::LogCapture capture;
  const fs::path path = dir_ / "state.json";
  fs::create_directory(path);  // a folder where the file should go: the rename fails
  ObjectRegistry registry("d", path, 1, {});
  ASSERT_EQ(registry.assign_instance("VM_A"), 1U);
  EXPECT_FALSE(save_persisted_state(registry));
  // The flag has to survive the failure, or the new assignment would be missing after a restart.
  EXPECT_TRUE(registry.dirty);
  EXPECT_EQ(capture.count_containing("failed to write state file"), 1U);

  fs::remove(path);
  // Nothing has changed since the failed attempt, so only the kept flag makes this call write the
  // file.
  EXPECT_TRUE(save_persisted_state(registry));
  EXPECT_FALSE(registry.dirty);
  EXPECT_TRUE(fs::is_regular_file(path));
}

}  // namespace
}  // namespace vellmor::bacnet
