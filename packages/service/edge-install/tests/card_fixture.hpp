#pragma once

// A card for the gateway writer's tests: a 64 MiB file on a loop device (root only), with the
// stand-ins of card_tools/ first in PATH, and gateway images to write to it. Header only: the
// desktop's command tests use it too.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vellmor::edge_install::testing {

// The command's standard output without its last line feeds; a failure is the test's.
inline std::string card_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string card_bytes(const std::filesystem::path& path, std::size_t limit = 128 * 1024 * 1024) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(limit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// The MBR of the test images: a 16 MiB FAT-typed boot partition at 1 MiB, then the rest.
inline constexpr std::string_view card_table = "label: dos\\nstart=2048, size=32768, type=c\\nstart=34816, type=83\\n";
inline constexpr std::size_t card_boot_start = 2048 * 512;
inline constexpr std::size_t card_boot_end = (2048 + 32768) * 512;

// The card's mounts stay in a mount namespace of this process's own, entered before main (one
// thread, so every later thread and child is in it too): a namespace another test makes while
// the card is mounted (unshare -m) would otherwise copy the mount and keep the card busy after
// our umount.
inline const bool private_mounts = [] {
  if (::geteuid() != 0) return false;
  return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

class LoopCard {
 public:
  // Empty path(): not root, the test should skip.
  explicit LoopCard(const std::filesystem::path& dir) : dir_(dir) {
    if (::geteuid() != 0) return;
    EXPECT_TRUE(private_mounts) << "cannot make a private mount namespace";
    card_command(fmt::format("truncate -s 64M '{}'", (dir_ / "card").string()));
    path_ = card_command(fmt::format("losetup -f --show '{}'", (dir_ / "card").string()));
    std::filesystem::create_directories(dir_ / "media");
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", (std::string(VELLMOR_EDGE_INSTALL_TESTS "/card_tools:") + saved_path_).c_str(), 1);
    ::setenv("VELLMOR_TEST_CARD", path_.c_str(), 1);
    ::setenv("VELLMOR_TEST_TOOL_LOG", (dir_ / "tools.log").c_str(), 1);
    ::setenv("VELLMOR_TEST_MEDIA", (dir_ / "media").c_str(), 1);
  }
  ~LoopCard() {
    if (path_.empty()) return;
    (void)std::system(fmt::format("grep -o '^{}[^ ]*' /proc/mounts | xargs -r -n1 umount -l", path_).c_str());
    (void)std::system(fmt::format("partx -d '{0}' 2>/dev/null; losetup -d '{0}'", path_).c_str());
    ::setenv("PATH", saved_path_.c_str(), 1);
    for (const char* name : {"VELLMOR_TEST_CARD", "VELLMOR_TEST_TOOL_LOG", "VELLMOR_TEST_MEDIA", "VELLMOR_TEST_REFUSE",
                             "VELLMOR_TEST_CARD_REMOVED", "VELLMOR_TEST_SETTLE_SECONDS"}) {
      ::unsetenv(name);
    }
  }
  LoopCard(const LoopCard&) = delete;
  LoopCard& operator=(const LoopCard&) = delete;

  const std::string& path() const { return path_; }
  std::string tools_log() const { return card_bytes(dir_ / "tools.log"); }

  // Lays a partition table on the card and lets the kernel read it.
  void partition(std::string_view layout) const {
    card_command(fmt::format("printf '{0}' | sfdisk -q '{1}' && partx -d '{1}' 2>/dev/null; partx -a '{1}'", layout, path_));
  }

  // A 40 MiB image less 100 bytes (dir/image.raw): the boot partition holds ext4 (the kernel here
  // has no VFAT), then 5 MiB of noise in the second partition. A name ending in .gz gets two
  // gzip members, as pigz writes them.
  std::filesystem::path image(const std::string& name) const {
    const auto raw = dir_ / "image.raw";
    card_command(fmt::format("rm -f '{0}' && truncate -s 40M '{0}' && printf '{1}' | sfdisk -q '{0}' && "
                             "mkfs.ext4 -q -F -E offset=1048576 '{0}' 16M && "
                             "head -c 5M /dev/urandom | dd of='{0}' bs=512 seek=34816 conv=notrunc status=none && "
                             "truncate -s $((40 * 1024 * 1024 - 100)) '{0}'",
                             raw.string(), card_table));
    const auto out = dir_ / name;
    if (name.ends_with(".gz")) {
      card_command(fmt::format("head -c 20M '{0}' | gzip -1 > '{1}' && tail -c +20971521 '{0}' | gzip -1 >> '{1}'",
                               raw.string(), out.string()));
    } else {
      std::filesystem::copy_file(raw, out, std::filesystem::copy_options::overwrite_existing);
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
  std::string saved_path_;
};

}  // namespace vellmor::edge_install::testing
