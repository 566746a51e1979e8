// The first MiB of a gateway image chosen by the user: any bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vellmor/edge_install/boot_partition.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto found = vellmor::edge_install::locate_boot_partition(std::span(data, size));
  if (found) {
    // Whole sectors, never empty.
    if (found->offset % 512 != 0 || found->length % 512 != 0 || found->length == 0 || found->offset == 0) {
      __builtin_trap();
    }
  } else if (found.error() != "The image has no partition table." &&
             found.error() != "The image has no FAT boot partition.") {
    __builtin_trap();
  }
  return 0;
}
