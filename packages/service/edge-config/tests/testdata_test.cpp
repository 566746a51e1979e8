// The files that start-up and --check-config must both refuse (testdata/invalid, each with the
// error chain it gives) and some they must accept (testdata/valid).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config_testdata.hpp"
#include "temp_dir.hpp"
#include "vellmor/edge_config/validation.hpp"

namespace vellmor::edge {
namespace {

namespace fs = std::filesystem;
using testing::copy_config_testdata;
using testing::read_expectation;

// The testdata folder copied as a test (or a process test) would use it: @DIR@ in the .toml files
// replaced by the copy's path, credentials private to the user unless their name ends in -644.
class TestData : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source = std::getenv("VELLMOR_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "VELLMOR_SOURCE_DIR is not set (ctest sets it)";
    copy_config_testdata(fs::path(source) / "packages/service/edge-config/testdata", dir_.path());
  }

  static expected<std::shared_ptr<ControllerLinkBackend>, ConfigError> check(const fs::path& path) {
    auto checked = read_and_validate_config(path);
    if (!checked) return make_unexpected(std::move(checked.error()));
    return checked->backend;
  }

  std::vector<fs::path> files(const char* folder) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_.path() / folder)) {
      if (entry.path().extension() == ".toml") found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  testing::TempDir dir_;
};

TEST_F(TestData, EveryInvalidFileGivesItsErrorChain) {
  const auto cases = files("invalid");
  ASSERT_GE(cases.size(), 25U);
  for (const auto& path : cases) {
    auto expectation = path;
    expectation.replace_extension(".expect");
    ASSERT_TRUE(fs::exists(expectation)) << expectation;
    auto checked = check(path);
    ASSERT_FALSE(checked) << path.filename() << " was accepted";
    EXPECT_EQ(checked.error().chain, read_expectation(expectation, dir_.path().string()))
        << path.filename() << ":\n" << checked.error().to_string();
  }
}

TEST_F(TestData, EveryValidFileIsAccepted) {
  const auto cases = files("valid");
  ASSERT_GE(cases.size(), 4U);
  for (const auto& path : cases) {
    auto checked = check(path);
    EXPECT_TRUE(checked) << path.filename() << ": " << checked.error().to_string();
  }
  EXPECT_EQ((*check(dir_.path() / "valid/supabase.toml"))->name(), "supabase");
  EXPECT_EQ((*check(dir_.path() / "valid/firebase.toml"))->name(), "firebase");
  EXPECT_EQ(*check(dir_.path() / "valid/minimal.toml"), nullptr);
  EXPECT_EQ(*check(dir_.path() / "valid/no-links.toml"), nullptr);
}

}  // namespace
}  // namespace vellmor::edge
