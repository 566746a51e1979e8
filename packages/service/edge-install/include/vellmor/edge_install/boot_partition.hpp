#pragma once

// The gateway image's FAT boot partition: found in the image's partition table before the write,
// found again on the card once the computer has read the card's new table, mounted, and the card
// ejected afterwards.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vellmor/edge_install/block_devices.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

struct BootPartitionLocation {
  std::uint64_t offset = 0;  // bytes from the image's start
  std::uint64_t length = 0;
  friend bool operator==(const BootPartitionLocation&, const BootPartitionLocation&) = default;
};

// From the image's first MiB (or the whole image when shorter).
expected<BootPartitionLocation, std::string> locate_boot_partition(std::span<const std::uint8_t> head);

// The partitions of the disk at this path in a fresh listing.
expected<std::vector<BlockPartition>, std::string> find_disk_partitions(const std::string& disk_path);

struct BootPartitionPolls {
  int attempts = 40;
  std::chrono::milliseconds interval{500};
  std::filesystem::path sys_block = "/sys/class/block";
};

// The card's partition of the located start and length, once the computer shows it.
expected<std::string, std::string> wait_for_boot_partition(const std::string& disk_path,
                                                           const BootPartitionLocation& location,
                                                           const BootPartitionPolls& polls = {});
// Its mount point, mounting it when the desktop has not already.
expected<std::string, std::string> mount_boot_partition(const std::string& disk_path, const std::string& partition_path);
// Unmounts the boot partition (when known) and powers the card down (whose failure is ignored).
expected<void, std::string> eject_sd_card(const std::optional<std::string>& boot_partition_path,
                                          const std::string& disk_path);

}  // namespace vellmor::edge_install
