// The card writer against a real block device: a 64 MiB file on a loop device, its partitions
// made by partx, and stand-ins first in PATH for what this machine lacks (tests/card_tools).
#include "vellmor/edge_install/gateway_sd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "vellmor/edge_install/gateway_settings.hpp"
#include "vellmor/fixtures/temp_dir.hpp"

namespace vellmor::edge_install {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string card_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string card_bytes(const fs::path& path, std::size_t limit = SIZE_MAX) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  bytes.resize(std::min<std::size_t>(limit, 128 * 1024 * 1024));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

constexpr std::string_view table = "label: dos\\nstart=2048, size=32768, type=c\\nstart=34816, type=83\\n";

struct Event {
  std::string phase;
  std::uint64_t written, read, total;
  Clock::time_point at;
};

class GatewaySd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    card_command(fmt::format("truncate -s 64M '{}'", (dir_.path() / "card").string()));
    card_ = card_command(fmt::format("losetup -f --show '{}'", (dir_.path() / "card").string()));
    fs::create_directories(dir_.path() / "media");
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", (std::string(VELLMOR_EDGE_INSTALL_TESTS "/card_tools:") + saved_path_).c_str(), 1);
    ::setenv("VELLMOR_TEST_CARD", card_.c_str(), 1);
    ::setenv("VELLMOR_TEST_TOOL_LOG", (dir_.path() / "tools.log").c_str(), 1);
    ::setenv("VELLMOR_TEST_MEDIA", (dir_.path() / "media").c_str(), 1);
    options_.polls.attempts = 6;
    options_.polls.interval = std::chrono::milliseconds(100);
    options_.progress = [this](const SdProgress& p) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(p.phase), p.bytes_written, p.source_bytes_read, p.source_bytes_total, Clock::now()});
    };
  }
  void TearDown() override {
    if (card_.empty()) return;
    (void)std::system(fmt::format("grep -o '^{}[^ ]*' /proc/mounts | xargs -r -n1 umount -l", card_).c_str());
    (void)std::system(fmt::format("partx -d '{0}' 2>/dev/null; losetup -d '{0}'", card_).c_str());
    ::setenv("PATH", saved_path_.c_str(), 1);
    for (const char* name : {"VELLMOR_TEST_CARD", "VELLMOR_TEST_TOOL_LOG", "VELLMOR_TEST_MEDIA", "VELLMOR_TEST_REFUSE",
                             "VELLMOR_TEST_CARD_REMOVED"}) {
      ::unsetenv(name);
    }
  }

  // A 40 MiB image less 100 bytes: a 16 MiB FAT-typed boot partition holding ext4 (the kernel
  // here has no VFAT), then 5 MiB of noise in the second partition.
  fs::path image(const std::string& name) {
    const fs::path raw = dir_.path() / "image.raw";
    card_command(fmt::format("rm -f '{0}' && truncate -s 40M '{0}' && printf '{1}' | sfdisk -q '{0}' && "
                    "mkfs.ext4 -q -F -E offset=1048576 '{0}' 16M && "
                    "head -c 5M /dev/urandom | dd of='{0}' bs=512 seek=34816 conv=notrunc status=none && "
                    "truncate -s $((40 * 1024 * 1024 - 100)) '{0}'",
                    raw.string(), table));
    const fs::path out = dir_.path() / name;
    if (name.ends_with(".gz")) {
      // Two members, as pigz writes them.
      card_command(fmt::format("head -c 20M '{0}' | gzip -1 > '{1}' && tail -c +20971521 '{0}' | gzip -1 >> '{1}'", raw.string(),
                      out.string()));
    } else {
      fs::copy_file(raw, out, fs::copy_options::overwrite_existing);
    }
    return out;
  }

  // The card as listed now, through the lsblk stand-in.
  BlockDevice listed() {
    auto disks = list_block_devices();
    EXPECT_TRUE(disks) << disks.error();
    for (auto& disk : disks.value_or(std::vector<BlockDevice>{})) {
      if (disk.path == card_) return disk;
    }
    ADD_FAILURE() << "the card is not listed";
    return {};
  }

  // Lays a partition table on the card and lets the kernel read it.
  void partition_card(std::string_view layout) {
    card_command(fmt::format("printf '{}' | sfdisk -q '{}' && partx -d '{}' 2>/dev/null; partx -a '{}'", layout, card_, card_, card_));
  }

  SdWriteRequest request(const fs::path& image, const GatewaySettingsBytes& settings) {
    const auto disk = listed();
    return {"sdvtest", disk.identity, image, gateway_image_kind(image).value(), fs::file_size(image), settings.bytes};
  }

  std::string tools_log() { return card_bytes(dir_.path() / "tools.log"); }

  fixtures::TempDir dir_{"gateway-sd"};
  std::string card_;
  std::string saved_path_;
  SdWriteOptions options_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

TEST_F(GatewaySd, AGzipImageIsWrittenWithItsSettingsAndTheCardEjected) {
  const fs::path gz = image("os.wic.gz");
  const std::string raw = card_bytes(dir_.path() / "image.raw");
  std::string config = R"({"version":1,"gatewayEui":"0016c001ff1a2b3c","target":{"kind":"edge"},"concentrator":{"spi":1}})";
  auto settings = prepare_gateway_settings(config, 17);
  ASSERT_TRUE(settings) << settings.error();

  auto written = write_gateway_sd(request(gz, *settings), options_);
  ASSERT_TRUE(written) << written.error();
  const std::uint64_t padded = (raw.size() + 511) / 512 * 512;
  EXPECT_EQ(written->device_path, card_);
  EXPECT_EQ(written->bytes_written, padded);
  EXPECT_TRUE(written->ejected);

  const std::string card = card_bytes(card_, padded);
  ASSERT_EQ(card.size(), padded);
  // Byte for byte but for the boot partition, whose file system has taken the settings file since.
  const std::size_t boot_start = 2048 * 512;
  const std::size_t boot_end = (2048 + 32768) * 512;
  EXPECT_TRUE(card.compare(0, boot_start, raw, 0, boot_start) == 0);
  EXPECT_TRUE(card.compare(boot_end, raw.size() - boot_end, raw, boot_end) == 0);
  EXPECT_EQ(card.find_first_not_of('\0', raw.size()), std::string::npos);

  // The phases in order, each once but "writing", which is spaced by 200 ms.
  std::vector<std::string> phases;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (phases.empty() || phases.back() != events_[i].phase || events_[i].phase != "writing") phases.push_back(events_[i].phase);
    if (i > 0 && events_[i].phase == "writing") {
      EXPECT_GE(events_[i].at - events_[i - 1].at, std::chrono::milliseconds(200)) << i;
    }
    EXPECT_EQ(events_[i].total, fs::file_size(gz));
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"unmounting", "writing", "syncing", "mounting", "config", "ejecting", "done"}));
  EXPECT_EQ(events_.back().written, padded);
  EXPECT_EQ(events_.back().read, fs::file_size(gz));

  // The settings file on the boot partition, as the gateway will read it.
  const fs::path check = dir_.path() / "check";
  fs::create_directories(check);
  card_command(fmt::format("partx -u '{0}' 2>/dev/null; mount '{0}p1' '{1}'", card_, check.string()));
  EXPECT_EQ(card_bytes(check / "vellmor-gateway.json"),
            R"({"concentrator":{"resetPin":17},"gatewayEui":"0016c001ff1a2b3c","target":{"kind":"edge"},"version":1})");
  card_command(fmt::format("umount '{}'", check.string()));
  const std::string log = tools_log();
  EXPECT_NE(log.find("udevadm settle --timeout=10"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("udisksctl mount -b {}p1 --no-user-interaction", card_)), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("udisksctl unmount -b {}p1 --no-user-interaction", card_)), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("udisksctl power-off -b {} --no-user-interaction", card_)), std::string::npos) << log;
}

// Another layout between the listing and the write: refused by the fingerprint, nothing written.
TEST_F(GatewaySd, ACardChangedAfterTheListingIsRefusedUntouched) {
  partition_card("label: dos\\nstart=2048, size=4096, type=83\\n");
  const fs::path img = image("os.img");
  std::string config = R"({"version":1,"gatewayEui":"0016c001ff1a2b3c","target":{"kind":"cloud"}})";
  auto settings = prepare_gateway_settings(config, std::nullopt);
  ASSERT_TRUE(settings);
  const auto req = request(img, *settings);
  partition_card("label: dos\\nstart=2048, size=8192, type=83\\n");
  const std::string before = card_bytes(card_, 4 * 1024 * 1024);
  auto written = write_gateway_sd(req, options_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "sdvtest changed after you confirmed it. Nothing was written. Refresh the list, then try again.");
  EXPECT_TRUE(card_bytes(card_, 4 * 1024 * 1024) == before);
  EXPECT_TRUE(events_.empty());
}

// The desktop mounted the card; udisksctl will not unmount it, umount does, and the write goes
// on; the eject then fails on the same refusal, which the answer reports without failing.
TEST_F(GatewaySd, AMountedCardIsUnmountedByUmountWhenUdisksRefuses) {
  partition_card(table);
  card_command(fmt::format("mkfs.ext4 -q -F '{0}p1' && mkdir -p '{1}/media/old' && mount '{0}p1' '{1}/media/old'", card_,
                  dir_.path().string()));
  ASSERT_EQ(listed().partitions.at(0).mount_point, (dir_.path() / "media/old").string());
  ::setenv("VELLMOR_TEST_REFUSE", "unmount", 1);
  const fs::path img = image("os.img");
  std::string config = R"({"version":1,"gatewayEui":"0016c001ff1a2b3c","target":{"kind":"cloud"}})";
  auto settings = prepare_gateway_settings(config, std::nullopt);
  auto written = write_gateway_sd(request(img, *settings), options_);
  ASSERT_TRUE(written) << written.error();
  EXPECT_FALSE(written->ejected);
  EXPECT_EQ(events_.back().phase, "done");
  const std::string log = tools_log();
  EXPECT_NE(log.find(fmt::format("udisksctl unmount -b {}p1 --no-user-interaction", card_)), std::string::npos) << log;
  // The eject stopped at the refused unmount.
  EXPECT_EQ(log.find("udisksctl power-off"), std::string::npos) << log;
}

TEST_F(GatewaySd, RefusalsBeforeAndAtTheDevice) {
  std::string config = R"({"version":1,"gatewayEui":"0016c001ff1a2b3c","target":{"kind":"cloud"}})";
  auto settings = prepare_gateway_settings(config, std::nullopt);
  // A plain image one byte longer than the card: refused before anything is opened.
  const fs::path big = dir_.path() / "big.img";
  card_command(fmt::format("truncate -s $((64 * 1024 * 1024 + 1)) '{}'", big.string()));
  auto refused = write_gateway_sd(request(big, *settings), options_);
  EXPECT_EQ(refused.error(), "The image is larger than the SD card.");
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(tools_log().find("udisksctl"), std::string::npos);

  // An image without a partition table is refused before the card is touched.
  const fs::path blank = dir_.path() / "blank.img";
  card_command(fmt::format("truncate -s 1M '{}'", blank.string()));
  EXPECT_EQ(write_gateway_sd(request(blank, *settings), options_).error(), "The image has no partition table.");
  EXPECT_TRUE(events_.empty());

  // A file system on the whole card, mounted: no partition to unmount, so the exclusive open fails.
  card_command(fmt::format("mkfs.ext4 -q -F '{0}' && mount '{0}' '{1}/media'", card_, dir_.path().string()));
  const fs::path img = image("os.img");
  auto busy = write_gateway_sd(request(img, *settings), options_);
  EXPECT_EQ(busy.error(), "Cannot open " + card_ + ": Device or resource busy");
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().phase, "unmounting");
}

// The card's new partitions never show (it was pulled out): the run ends after its polls.
TEST_F(GatewaySd, ACardWhosePartitionsNeverAppearTimesOut) {
  ::setenv("VELLMOR_TEST_CARD_REMOVED", "1", 1);
  const fs::path img = image("os.img");
  std::string config = R"({"version":1,"gatewayEui":"0016c001ff1a2b3c","target":{"kind":"cloud"}})";
  auto settings = prepare_gateway_settings(config, std::nullopt);
  const auto start = Clock::now();
  auto written = write_gateway_sd(request(img, *settings), options_);
  EXPECT_EQ(written.error(),
            "The computer did not read the new partition table. Remove the card, insert it again, then provision again.");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(600));
  EXPECT_EQ(events_.back().phase, "mounting");
}

}  // namespace
}  // namespace vellmor::edge_install
