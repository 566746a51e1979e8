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

#include "temp_dir.hpp"
#include "vellmor/edge_config/validation.hpp"

namespace vellmor::edge {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// One chain element per line; "\n" inside an element stands for a line feed, "\\" for a backslash.
std::vector<std::string> read_expectation(const fs::path& path, const std::string& dir) {
  std::vector<std::string> chain;
  std::istringstream lines(slurp(path));
  for (std::string line; std::getline(lines, line);) {
    std::string element;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == 'n' || line[i + 1] == '\\')) {
        element += line[i + 1] == 'n' ? '\n' : '\\';
        ++i;
      } else {
        element += line[i];
      }
    }
    replace_all(element, "@DIR@", dir);
    chain.push_back(std::move(element));
  }
  return chain;
}

// The testdata folder copied as a test (or a process test) would use it: @DIR@ in the .toml files
// replaced by the copy's path, credentials private to the user unless their name ends in -644.
class TestData : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source = std::getenv("VELLMOR_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "VELLMOR_SOURCE_DIR is not set (ctest sets it)";
    fs::copy(fs::path(source) / "packages/service/edge-config/testdata", dir_.path(), fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      const auto& path = entry.path();
      if (path.extension() == ".toml") {
        auto text = slurp(path);
        replace_all(text, "@DIR@", dir_.path().string());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), 0600);
      } else if (path.extension() == ".json") {
        ::chmod(path.c_str(), path.stem().string().ends_with("-644") ? 0644 : 0600);
      }
    }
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
