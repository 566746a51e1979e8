// The gateway card write (the copy and its one flush) beside dd bs=4M conv=fsync writing the same
// plain image to the same loop device, in one run.
//
//   bench_gateway_card [--mib M] [--rounds K]     (root: it makes a loop device)
//
// The card is a file on a loop device, written through the page cache and flushed once by both
// paths. Ours is timed from its first "writing" event to its "mounting" one (copy and flush);
// the rest of a card run (partition wait, settings, eject) has no counterpart in dd. The rounds
// alternate which path goes first. Reports the median MB/s of each and their ratio. Build with
// -DVELLMOR_BENCH=ON in Release.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vellmor/edge_install/block_devices.hpp"
#include "vellmor/edge_install/gateway_sd.hpp"
#include "vellmor/edge_install/gateway_settings.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace vellmor::edge_install;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "bench_gateway_card: %s\n", message.c_str());
  std::exit(1);
}

std::string shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) fail("cannot run " + command);
  std::string out;
  char buffer[256];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  if (::pclose(pipe) != 0) fail("failed: " + command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  std::size_t rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const auto value = static_cast<std::size_t>(std::strtoull(argv[i + 1], nullptr, 10));
    if (name == "--mib" && value >= 32) {
      mib = value;
    } else if (name == "--rounds" && value > 0) {
      rounds = value;
    } else {
      fail("usage: bench_gateway_card [--mib M>=32] [--rounds K]");
    }
  }
  if (::geteuid() != 0) fail("needs root for the loop device");
  const fs::path dir = shell("mktemp -d /tmp/bench-gateway-card-XXXXXX");
  const fs::path image = dir / "os.img";
  shell(fmt::format("truncate -s {0}M '{1}/card' && head -c {2}M /dev/urandom > '{3}' && "
                    "printf 'label: dos\\nstart=2048, size=32768, type=c\\n' | sfdisk -q '{3}' && "
                    "mkfs.ext4 -q -F -E offset=1048576 '{3}' 16M",
                    mib + 16, dir.string(), mib, image.string()));
  const std::string card = shell(fmt::format("losetup -f --show '{}/card'", dir.string()));
  ::setenv("PATH", (std::string(VELLMOR_CARD_TOOLS ":") + std::getenv("PATH")).c_str(), 1);
  ::setenv("VELLMOR_TEST_CARD", card.c_str(), 1);
  ::setenv("VELLMOR_TEST_MEDIA", dir.c_str(), 1);

  std::string config = R"({"version":1,"gatewayEui":"0016c001ff1a2b3c","target":{"kind":"edge"}})";
  auto settings = prepare_gateway_settings(config, std::nullopt);
  const double bytes = static_cast<double>(fs::file_size(image));
  std::vector<double> ours;
  std::vector<double> dd;
  for (std::size_t round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        auto disks = list_block_devices();
        if (!disks) fail(disks.error());
        std::string identity;
        for (const auto& disk : *disks) {
          if (disk.path == card) identity = disk.identity;
        }
        Clock::time_point start{};
        Clock::time_point flushed{};
        SdWriteOptions options;
        options.progress = [&](const SdProgress& progress) {
          if (progress.phase == "writing" && start == Clock::time_point{}) start = Clock::now();
          if (progress.phase == "mounting") flushed = Clock::now();
        };
        auto written = write_gateway_sd({card, identity, image, ImageKind::Plain, fs::file_size(image), settings->bytes}, options);
        if (!written) fail(written.error());
        ours.push_back(bytes / std::chrono::duration<double>(flushed - start).count() / 1e6);
      } else {
        const auto start = Clock::now();
        shell(fmt::format("dd if='{}' of='{}' bs=4M conv=fsync status=none", image.string(), card));
        dd.push_back(bytes / std::chrono::duration<double>(Clock::now() - start).count() / 1e6);
      }
    }
  }
  (void)std::system(fmt::format("grep -o '^{}[^ ]*' /proc/mounts | xargs -r -n1 umount -l; partx -d '{}' 2>/dev/null; "
                                "losetup -d '{}'; rm -rf '{}'",
                                card, card, card, dir.string())
                        .c_str());
  const double a = median(ours);
  const double b = median(dd);
  std::printf("gateway card write: %.1f MB/s, dd bs=4M conv=fsync: %.1f MB/s, ratio %.2f (%zu MiB, %zu rounds)\n", a, b,
              a / b, mib, rounds);
  return 0;
}
