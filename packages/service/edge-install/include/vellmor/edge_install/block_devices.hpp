#pragma once

// The computer's whole disks as lsblk lists them, each with a fingerprint that tells a swapped or
// repartitioned card, and the rules that keep every disk the computer depends on out of reach of
// the gateway card writer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

struct BlockPartition {
  std::string name;
  std::string path;
  std::optional<std::string> fs_type;
  std::optional<std::string> label;
  std::optional<std::string> mount_point;
  std::uint64_t size = 0;
};

struct BlockDevice {
  std::string name;
  std::string path;
  std::string model;
  std::vector<BlockPartition> partitions;
  std::string identity;  // 16 lower-case hex digits
  std::optional<std::string> transport;
  std::uint64_t size = 0;
  std::optional<std::string> system_mount;
  bool internal = false;
  bool removable = false;
  bool virtual_disk = false;
  bool writable = true;
};

// The lsblk call the listing makes (program "lsblk").
const std::vector<std::string>& lsblk_arguments();

// The disks of one lsblk JSON listing, in its order.
expected<std::vector<BlockDevice>, std::string> read_block_devices(std::string_view lsblk_json);
// Runs lsblk (run_tool) and reads its listing.
expected<std::vector<BlockDevice>, std::string> list_block_devices();

// SipHash-1-3 of the bytes under the two keys.
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// Nothing when the disk may be written, else why not.
std::optional<std::string> check_disk_eligibility(const BlockDevice& disk);

// The disk a request names (by path or name) in a fresh listing, when it still has the
// identity the request saw and may be written.
expected<BlockDevice, std::string> select_target_disk(const std::vector<BlockDevice>& disks, std::string_view device,
                                                     std::string_view identity);

// The JSON array the page gets: the disks that may be written, in listing order.
std::string removable_disks_json(const std::vector<BlockDevice>& disks);

}  // namespace vellmor::edge_install
