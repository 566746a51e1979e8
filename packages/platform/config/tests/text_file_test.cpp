/*
 * Checks the two text readers against real files in a fresh temporary directory: links are
 * followed, and bad encoding, missing files and directories give exact error texts. The optional
 * reader differs only for a missing file.
 */
#include "vellmor/config/text_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vellmor::config {
namespace {

namespace fs = std::filesystem;

TEST(TextFileTest, FollowsLinksAndRefusesWhatIsNotUtf8Text) {
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string.
  std::string pattern = (fs::temp_directory_path() / "config-text-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "real.toml") << "port = 1\n";
  fs::create_symlink(dir / "real.toml", dir / "link.toml");
  // A lone 0xE9 opens a multi-byte UTF-8 sequence, and the quote after it cannot continue one.
  std::ofstream(dir / "latin1.toml", std::ios::binary) << "name = \"\xE9\"\n";

  EXPECT_EQ(read_text_file((dir / "link.toml").string()), "port = 1\n");
  EXPECT_EQ(read_text_file((dir / "latin1.toml").string()).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_text_file((dir / "none.toml").string()).error(), "No such file or directory");
  EXPECT_EQ(read_text_file(dir.string()).error(), "Is a directory");

  EXPECT_EQ(read_text_file_if_present((dir / "none.toml").string()).value(), std::nullopt);
  EXPECT_EQ(read_text_file_if_present((dir / "link.toml").string()).value(), "port = 1\n");
  // Under a regular file nothing can be looked at: not "missing".
  EXPECT_EQ(read_text_file_if_present((dir / "real.toml/x").string()).error(), "Not a directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vellmor::config
