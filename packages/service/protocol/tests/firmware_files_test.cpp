/*
 * Checks how signature and image files are read from disk: how many bytes come back, and what the
 * error text says when reading fails. A fixture gives each test its own temporary directory and
 * fills files with a computable byte sequence, which pattern() rebuilds in memory for comparison.
 */
#include "vellmor/protocol/firmware_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vellmor::protocol {
namespace {

namespace fs = std::filesystem;

class FirmwareFiles : public ::testing::Test {
 protected:
  FirmwareFiles() {
    std::string pattern = (fs::temp_directory_path() / "vellmor-fw-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer and not a literal.
    dir = ::mkdtemp(pattern.data());
  }
  ~FirmwareFiles() override { fs::remove_all(dir); }
  // Byte i is i * 7 + 3 cut to eight bits, giving 3, 10, 17 and so on. pattern() must use the same
  // formula. The stream closes on return, so the data is flushed before the path is used.
  std::string write(const std::string& name, std::size_t size) {
    const auto path = (dir / name).string();
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + 3));
    return path;
  }
  fs::path dir;
};

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// An oversized file comes back exactly one byte too long, so its length alone shows that it is too
// big, without loading the rest: 4096 signature bytes yield 65.
TEST_F(FirmwareFiles, ReadsStopOneBytePastWhatTheControllerTakes) {
  struct Case {
    const char* what;
    bool signature;
    std::size_t size;
    std::size_t read;
  };
  const std::vector<Case> cases = {
      {"empty signature", true, 0, 0},
      {"64-byte signature", true, 64, 64},
      {"signature of 65", true, 65, 65},
      {"signature of 4096", true, 4096, 65},
      {"small image", false, 100, 100},
      {"image of a full bank", false, 1'572'864, 1'572'864},
      {"image of 3 MiB", false, 3 * 1024 * 1024, 1'572'865},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The name is reused, and opening for output truncates, so the small image keeps nothing of
    // the 4096 bytes before it.
    const auto path = write("file", c.size);
    auto bytes = c.signature ? read_signature_file(path) : read_gbl_file(path);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, pattern(c.read));
  }
}

TEST_F(FirmwareFiles, FailuresNameThePathAndTheSystemsReason) {
  const auto missing = (dir / "fw.gbl").string();
  EXPECT_EQ(read_gbl_file(missing).error(), "Cannot read GBL " + missing + ": No such file or directory");
  EXPECT_EQ(read_signature_file(missing + ".sig").error(),
            "Cannot read signature " + missing + ".sig: No such file or directory");
  EXPECT_EQ(read_gbl_file(dir.string()).error(), "Cannot read GBL " + dir.string() + ": Is a directory");
  // Root ignores permission bits, so the read would succeed there.
  if (::geteuid() != 0) {
    const auto locked = write("locked.sig", 64);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(read_signature_file(locked).error(), "Cannot read signature " + locked + ": Permission denied");
  }
}

}  // namespace
}  // namespace vellmor::protocol
