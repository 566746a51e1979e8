/*
 * Finds the boot partition inside a disk image and later finds, mounts and ejects the same
 * partition on the written card. locate_boot_partition reads the MBR or GPT from the first bytes
 * of the image and gives a byte offset and length. After the image is written,
 * wait_for_boot_partition polls until the system shows a partition with exactly that place and
 * size. mount_boot_partition and eject_sd_card then work with the device path it returned, through
 * udisksctl.
 */
#include "vellmor/edge_install/boot_partition.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "vellmor/edge_install/run_tool.hpp"
#include "vellmor/json/text.hpp"

namespace vellmor::edge_install {
namespace {

constexpr std::uint64_t sector = 512;

// Does no bounds check: at + width must lie within bytes, which callers make sure of by testing
// the size first.
std::uint64_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes[at + static_cast<std::size_t>(i)]) << (8 * i);
  return value;
}

// The two type GUIDs as GPT stores them: the first three fields little-endian.
constexpr std::array<std::uint8_t, 16> basic_data{0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
                                                  0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7};
constexpr std::array<std::uint8_t, 16> efi_system{0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                                  0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};

bool is_boot_guid(std::span<const std::uint8_t> guid) {
  return std::equal(guid.begin(), guid.end(), basic_data.begin()) ||
         std::equal(guid.begin(), guid.end(), efi_system.begin());
}

bool is_mbr_boot_type(std::uint8_t type) {
  constexpr std::uint8_t types[] = {0x01, 0x04, 0x06, 0x0b, 0x0c, 0x0e, 0xef};
  return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

std::string no_table() { return "The image has no partition table."; }
std::string no_fat() { return "The image has no FAT boot partition."; }

// The header sits in the second 512-byte sector, so the 1024-byte test also covers the fixed
// offsets read below.
expected<BootPartitionLocation, std::string> read_gpt(std::span<const std::uint8_t> head) {
  if (head.size() < 1024 || std::string_view(reinterpret_cast<const char*>(head.data()) + 512, 8) != "EFI PART") {
    return make_unexpected(no_table());
  }
  const std::uint64_t array_sector = little_endian(head, 584, 8);
  const std::uint64_t entries = little_endian(head, 592, 4);
  const std::uint64_t entry_size = little_endian(head, 596, 4);
  // The limits keep a damaged header from driving a long loop. 2^55 sectors of 512 bytes are 2^64
  // bytes, so a smaller sector number keeps the product below within 64 bits.
  if (entries < 1 || entries > 1024 || entry_size < 128 || entry_size > 4096 || array_sector >= (std::uint64_t{1} << 55)) {
    return make_unexpected(no_table());
  }
  const std::uint64_t array_start = array_sector * sector;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint64_t at = array_start + i * entry_size;
    // Subtracting after the first test avoids an overflow that at + entry_size could have. An
    // entry that lies beyond the bytes given ends the search with an error.
    if (at > head.size() || entry_size > head.size() - at) return make_unexpected(no_table());
    const auto entry = head.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(entry_size));
    const std::uint64_t first = little_endian(entry, 32, 8);
    const std::uint64_t last = little_endian(entry, 40, 8);
    // Sectors past 2^55 would overflow in bytes: no image of ours has them.
    if (is_boot_guid(entry.first(16)) && first >= 1 && first <= last && last < (std::uint64_t{1} << 54)) {
      // The last sector is inclusive. First 8192 and last 532479 give offset 4194304 and length
      // 524288 * 512 = 268435456.
      return BootPartitionLocation{first * sector, (last - first + 1) * sector};
    }
  }
  return make_unexpected(no_fat());
}

// sysfs gives the start in 512-byte sectors with a newline behind it, so "8192\n" becomes 4194304.
// Text that is not a plain number, or a product that would overflow, gives nullopt.
std::optional<std::uint64_t> start_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  std::string_view value = json::trim_unicode_white_space(content);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  std::uint64_t sectors = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), sectors);
  if (ec != std::errc() || end != value.data() + value.size() || sectors > UINT64_MAX / sector) return std::nullopt;
  return sectors * sector;
}

// The last option makes udisksctl fail where it would otherwise ask for a password, so the call
// does not wait on a prompt.
std::vector<std::string> udisks(std::string action, const std::string& device) {
  return {std::move(action), "-b", device, "--no-user-interaction"};
}

}  // namespace

// head must start at the first byte of the image. For GPT it must also reach far enough to hold
// the entries up to the boot partition.
expected<BootPartitionLocation, std::string> locate_boot_partition(std::span<const std::uint8_t> head) {
  if (head.size() < 512 || head[510] != 0x55 || head[511] != 0xaa) return make_unexpected(no_table());
  struct Entry {
    std::uint8_t type;
    std::uint64_t first;
    std::uint64_t count;
  };
  std::array<Entry, 4> mbr{};
  bool protective = false;
  for (std::size_t k = 0; k < 4; ++k) {
    // Four entries of 16 bytes start at 446, 462, 478 and 494 and end at the signature at 510.
    const std::size_t at = 446 + 16 * k;
    mbr[k] = {head[at + 4], little_endian(head, at + 8, 4), little_endian(head, at + 12, 4)};
    protective = protective || mbr[k].type == 0xee;
  }
  // One protective entry is enough to switch to GPT. The other MBR entries are then ignored, even
  // if one looks like a boot partition.
  if (protective) return read_gpt(head);
  for (const auto& entry : mbr) {
    if (is_mbr_boot_type(entry.type) && entry.first != 0 && entry.count != 0) {
      return BootPartitionLocation{entry.first * sector, entry.count * sector};
    }
  }
  return make_unexpected(no_fat());
}

// Lists the disks afresh. A disk that has gone is an error, while a disk without partitions gives
// an empty list.
expected<std::vector<BlockPartition>, std::string> find_disk_partitions(const std::string& disk_path) {
  auto disks = list_block_devices();
  if (!disks) return make_unexpected(std::move(disks.error()));
  for (auto& disk : *disks) {
    if (disk.path == disk_path) return std::move(disk.partitions);
  }
  return make_unexpected(disk_path + " is gone.");
}

expected<std::string, std::string> wait_for_boot_partition(const std::string& disk_path,
                                                           const BootPartitionLocation& location,
                                                           const BootPartitionPolls& polls) {
  (void)run_tool("udevadm", {"settle", "--timeout=10"});
  // Each attempt sleeps first and then looks, and zero attempts lead straight to the error. The
  // result of udevadm settle is ignored because these polls decide.
  for (int attempt = 0; attempt < polls.attempts; ++attempt) {
    std::this_thread::sleep_for(polls.interval);
    auto partitions = find_disk_partitions(disk_path);
    // The disk can be missing for a moment while its partition table is read again, so a failed
    // listing only costs one attempt.
    if (!partitions) continue;
    for (const auto& partition : *partitions) {
      if (partition.size != location.length) continue;
      // Size and start must both match, so a leftover entry of the old table at another place is
      // not taken. An unreadable start file gives nullopt, which equals no offset.
      if (start_of(polls.sys_block / partition.name / "start") == location.offset) return partition.path;
    }
  }
  return make_unexpected(std::string(
      "The computer did not read the new partition table. Remove the card, insert it again, then provision again."));
}

expected<std::string, std::string> mount_boot_partition(const std::string& disk_path, const std::string& partition_path) {
  // Tells three cases apart: the listing failed, the partition has no mount point, or it has one.
  // A partition that is not listed counts as not mounted.
  const auto mount_point = [&]() -> expected<std::optional<std::string>, std::string> {
    auto partitions = find_disk_partitions(disk_path);
    if (!partitions) return make_unexpected(std::move(partitions.error()));
    for (auto& partition : *partitions) {
      if (partition.path == partition_path) return std::move(partition.mount_point);
    }
    return std::optional<std::string>();
  };
  auto before = mount_point();
  if (!before) return make_unexpected(std::move(before.error()));
  // The desktop may have mounted the partition already, and mounting it again would fail.
  if (*before) return std::move(**before);
  if (auto mounted = run_tool("udisksctl", udisks("mount", partition_path)); !mounted) {
    return make_unexpected(std::move(mounted.error()));
  }
  // The mount point is taken from a new listing, not from udisksctl's output, so its wording does
  // not matter.
  auto after = mount_point();
  if (!after) return make_unexpected(std::move(after.error()));
  if (!*after) return make_unexpected(std::string("The boot partition did not mount."));
  return std::move(**after);
}

// Unmounting comes first because it flushes what was written to the file system, and its failure
// is an error. The result of power-off is dropped.
expected<void, std::string> eject_sd_card(const std::optional<std::string>& boot_partition_path,
                                          const std::string& disk_path) {
  if (boot_partition_path) {
    if (auto unmounted = run_tool("udisksctl", udisks("unmount", *boot_partition_path)); !unmounted) {
      return make_unexpected(std::move(unmounted.error()));
    }
  }
  (void)run_tool("udisksctl", udisks("power-off", disk_path));
  return {};
}

}  // namespace vellmor::edge_install
