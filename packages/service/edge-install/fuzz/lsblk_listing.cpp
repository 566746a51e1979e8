// lsblk's JSON as a stand-in or another version might write it: any bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vellmor/edge_install/block_devices.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto disks = vellmor::edge_install::read_block_devices(text);
  if (!disks) return 0;
  for (std::size_t i = 0; i < disks->size(); ++i) {
    const auto& disk = (*disks)[i];
    bool first = true;
    for (std::size_t j = 0; j < i; ++j) first = first && (*disks)[j].path != disk.path && (*disks)[j].name != disk.path;
    if (disk.name.empty() || disk.path.empty() || disk.model.empty() || disk.identity.size() != 16) __builtin_trap();
    if (disk.internal == disk.removable) __builtin_trap();
    // A disk the page would list is one the writer accepts.
    if (first && !vellmor::edge_install::check_disk_eligibility(disk) &&
        !vellmor::edge_install::select_target_disk(*disks, disk.path, disk.identity)) {
      __builtin_trap();
    }
  }
  (void)vellmor::edge_install::removable_disks_json(*disks);
  return 0;
}
