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
#include "card_fixture.hpp"
#include "vellmor/fixtures/temp_dir.hpp"

namespace vellmor::edge_install {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::card_bytes;
using testing::card_command;
using testing::LoopCard;

struct Event {
  std::string phase;
  std::uint64_t written, read, total;
  Clock::time_point at;
};

class GatewaySd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (card_.path().empty()) GTEST_SKIP() << "loop devices need root";
    options_.polls.attempts = 6;
    options_.polls.interval = std::chrono::milliseconds(100);
    options_.progress = [this](const SdProgress& p) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(p.phase), p.bytes_written, p.source_bytes_read, p.source_bytes_total, Clock::now()});
    };
  }

  fs::path image(const std::string& name) { return card_.image(name); }
  void partition_card(std::string_view layout) { card_.partition(layout); }
  std::string tools_log() { return card_.tools_log(); }

  // The card as listed now, through the lsblk stand-in.
  BlockDevice listed() {
    auto disks = list_block_devices();
    EXPECT_TRUE(disks) << disks.error();
    for (auto& disk : disks.value_or(std::vector<BlockDevice>{})) {
      if (disk.path == card_.path()) return disk;
    }
    ADD_FAILURE() << "the card is not listed";
    return {};
  }

  SdWriteRequest request(const fs::path& image, const GatewaySettingsBytes& settings) {
    const auto disk = listed();
    return {"sdvtest", disk.identity, image, gateway_image_kind(image).value(), fs::file_size(image), settings.bytes};
  }


  fixtures::TempDir dir_{"gateway-sd"};
  LoopCard card_{dir_.path()};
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
  // A failing power-off is not a failed eject.
  ::setenv("VELLMOR_TEST_REFUSE", "power-off", 1);

  auto written = write_gateway_sd(request(gz, *settings), options_);
  ASSERT_TRUE(written) << written.error();
  const std::uint64_t padded = (raw.size() + 511) / 512 * 512;
  EXPECT_EQ(written->device_path, card_.path());
  EXPECT_EQ(written->bytes_written, padded);
  EXPECT_TRUE(written->ejected);

  const std::string card = card_bytes(card_.path(), padded);
  ASSERT_EQ(card.size(), padded);
  // Byte for byte but for the boot partition, whose file system has taken the settings file since.
  const std::size_t boot_start = testing::card_boot_start;
  const std::size_t boot_end = testing::card_boot_end;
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
  card_command(fmt::format("partx -u '{0}' 2>/dev/null; mount '{0}p1' '{1}'", card_.path(), check.string()));
  EXPECT_EQ(card_bytes(check / "vellmor-gateway.json"),
            R"({"concentrator":{"resetPin":17},"gatewayEui":"0016c001ff1a2b3c","target":{"kind":"edge"},"version":1})");
  card_command(fmt::format("umount '{}'", check.string()));
  const std::string log = tools_log();
  EXPECT_NE(log.find("udevadm settle --timeout=10"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("udisksctl mount -b {}p1 --no-user-interaction", card_.path())), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("udisksctl unmount -b {}p1 --no-user-interaction", card_.path())), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("udisksctl power-off -b {} --no-user-interaction", card_.path())), std::string::npos) << log;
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
  const std::string before = card_bytes(card_.path(), 4 * 1024 * 1024);
  auto written = write_gateway_sd(req, options_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "sdvtest changed after you confirmed it. Nothing was written. Refresh the list, then try again.");
  EXPECT_TRUE(card_bytes(card_.path(), 4 * 1024 * 1024) == before);
  EXPECT_TRUE(events_.empty());
}

// The desktop mounted the card; udisksctl will not unmount it, umount does, and the write goes
// on; the eject then fails on the same refusal, which the answer reports without failing.
TEST_F(GatewaySd, AMountedCardIsUnmountedByUmountWhenUdisksRefuses) {
  partition_card(testing::card_table);
  card_command(fmt::format("mkfs.ext4 -q -F '{0}p1' && mkdir -p '{1}/media/old' && mount '{0}p1' '{1}/media/old'", card_.path(),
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
  EXPECT_NE(log.find(fmt::format("udisksctl unmount -b {}p1 --no-user-interaction", card_.path())), std::string::npos) << log;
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
  card_command(fmt::format("mkfs.ext4 -q -F '{0}' && mount '{0}' '{1}/media'", card_.path(), dir_.path().string()));
  const fs::path img = image("os.img");
  auto busy = write_gateway_sd(request(img, *settings), options_);
  EXPECT_EQ(busy.error(), "Cannot open " + card_.path() + ": Device or resource busy");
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
