/*
 * Writes a gateway image to an SD card and then stores the settings on its boot partition.
 * write_gateway_sd picks the disk and logs it, and write_checked does the work: read the image's
 * partition table, unmount, open the device exclusively, check the disk again, copy, flush, mount,
 * configure and eject. The order matters, because checks that can refuse the disk come before the
 * first byte is written, and mounting needs the device closed again. Progress reports each phase
 * along with the bytes read and written. Errors travel back as text for the user, except that a
 * failed eject only clears a flag in the result.
 */
#include "vellmor/edge_install/gateway_sd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "vellmor/edge_install/gateway_settings.hpp"
#include "vellmor/edge_install/run_tool.hpp"
#include "vellmor/files/descriptor.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::edge_install {
namespace {

constexpr std::string_view sd_target = "vellmor_edge_install::gateway_sd";
constexpr std::uint64_t sd_sector = 512;

std::string os_text(int error) { return std::strerror(error); }

// Holds references to the options and the read counter, so both must outlive it.
class Progress {
 public:
  Progress(const SdWriteOptions& options, const std::atomic<std::uint64_t>& read, std::uint64_t total)
      : options_(options), read_(read), total_(total) {}

  void emit(std::string_view phase, std::uint64_t written) {
    const auto now = std::chrono::steady_clock::now();
    // Only "writing" is held back, to one report in 200 ms counted from the last report of
    // whichever phase. A dropped final count still arrives with "syncing".
    if (phase == "writing" && sent_ && now - last_ < std::chrono::milliseconds(200)) return;
    sent_ = true;
    last_ = now;
    // Relaxed order is enough, since the counter is only shown and no other data depends on it.
    if (options_.progress) options_.progress({phase, written, read_.load(std::memory_order_relaxed), total_});
  }

 private:
  const SdWriteOptions& options_;
  const std::atomic<std::uint64_t>& read_;
  std::uint64_t total_;
  bool sent_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// The text promises that nothing was written, so use it only before the copy loop.
std::string changed(const std::string& path) {
  return path + " changed after you confirmed it. Nothing was written. Refresh the list, then try again.";
}

// A result of 0 means the end of the image.
expected<std::size_t, std::string> fill(ImageReader& reader, std::span<std::uint8_t> buffer) {
  auto got = reader.read(buffer);
  if (!got) return make_unexpected("Cannot read the image: " + got.error());
  return got;
}

// write may take only part of the data, so the loop goes on from where it stopped, and an
// interrupted call is repeated. A result of 0 sets no errno, so it is reported as EIO.
expected<void, std::string> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return make_unexpected("Cannot write to the SD card: " + os_text(wrote < 0 ? errno : EIO));
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return {};
}

// Lists the disks anew and applies both the identity and the eligibility test, so it can be called
// again whenever time has passed.
expected<BlockDevice, std::string> current_disk(const SdWriteRequest& request) {
  auto disks = list_block_devices();
  if (!disks) return make_unexpected(std::move(disks.error()));
  return select_target_disk(*disks, request.device, request.identity);
}

expected<SdWriteResult, std::string> write_checked(const SdWriteRequest& request, const SdWriteOptions& options,
                                                   const BlockDevice& disk) {
  // The image's partition table, before anything is touched.
  BootPartitionLocation location;
  {
    // A reader of its own for the head, so the one used for copying starts at the first byte. It
    // gets no counter, which keeps this read out of the progress figures.
    auto head_reader = ImageReader::open(request.image, request.kind);
    if (!head_reader) return make_unexpected(std::move(head_reader.error()));
    std::vector<std::uint8_t> head(image_head_bytes);
    auto got = fill(*head_reader, head);
    if (!got) return make_unexpected(std::move(got.error()));
    // A short image leaves the rest of the buffer as zeros. Cutting it to the bytes read lets the
    // size checks see the true length.
    head.resize(*got);
    auto located = locate_boot_partition(head);
    if (!located) return make_unexpected(std::move(located.error()));
    location = *located;
  }

  // Declared before the reader and the progress object because both refer to it.
  std::atomic<std::uint64_t> source_read{0};
  auto reader = ImageReader::open(request.image, request.kind, &source_read);
  if (!reader) return make_unexpected(std::move(reader.error()));
  Progress progress(options, source_read, reader->file_length());
  progress.emit("unmounting", 0);

  auto partitions = find_disk_partitions(disk.path);
  if (!partitions) return make_unexpected(std::move(partitions.error()));
  for (const auto& partition : *partitions) {
    if (!partition.mount_point) continue;
    // umount is the fallback when udisksctl fails, and only its error is reported. One partition
    // that stays mounted stops the whole write.
    if (run_tool("udisksctl", {"unmount", "-b", partition.path, "--no-user-interaction"})) continue;
    if (auto unmounted = run_tool("umount", {partition.path}); !unmounted) return make_unexpected(std::move(unmounted.error()));
  }

  // O_EXCL on a block device: refused while anything has it mounted or open exclusively.
  files::Descriptor device(::open(disk.path.c_str(), O_WRONLY | O_EXCL | O_CLOEXEC));
  if (!device) {
    // Copied at once, since later calls may overwrite errno.
    const int error = errno;
    if (error == EACCES || error == EPERM) {
      return make_unexpected("The app cannot write to " + disk.path + ". Add your user to the disk group, then try again.");
    }
    return make_unexpected("Cannot open " + disk.path + ": " + os_text(error));
  }
  struct stat opened {};
  // Compares the device behind the descriptor with the one the path names now. If the path was
  // given to another device in between, the numbers differ.
  if (::fstat(device.get(), &opened) != 0) return make_unexpected("Cannot check the SD card: " + os_text(errno));
  struct stat named {};
  // Only a block device: a character device node could stand for anything.
  if (::stat(disk.path.c_str(), &named) != 0 || !S_ISBLK(opened.st_mode) || opened.st_rdev != named.st_rdev) {
    return make_unexpected(changed(disk.path));
  }
  // Checked again now that the device is held open, as the card could have been swapped since the
  // first check. The unmounting above does not disturb this, because the identity leaves mount
  // points out.
  if (auto again = current_disk(request); !again) return make_unexpected(std::move(again.error()));

  progress.emit("writing", 0);
  std::vector<std::uint8_t> buffer(sd_write_block);
  std::uint64_t written = 0;
  for (;;) {
    auto got = fill(*reader, buffer);
    if (!got) return make_unexpected(std::move(got.error()));
    if (*got == 0) {
      if (written == 0) return make_unexpected(std::string("The image is empty."));
      break;
    }
    std::size_t length = *got;
    // Rounds up to whole sectors: 1000 bytes become 1024. The buffer size must be a multiple of
    // the sector size, or the padding would run past its end. The zeros also cover bytes left from
    // the block before.
    const std::size_t padded = (length + sd_sector - 1) / sd_sector * sd_sector;
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(length), buffer.begin() + static_cast<std::ptrdiff_t>(padded), 0);
    // Tested before each write, so nothing goes past the end of the disk. For kinds other than
    // Plain this is the only size check, and earlier blocks are already on the card when it fails.
    if (written + padded > disk.size) return make_unexpected(std::string("The image is larger than the SD card."));
    if (auto wrote = write_all(device.get(), buffer.data(), padded); !wrote) return make_unexpected(std::move(wrote.error()));
    written += padded;
    progress.emit("writing", written);
    // A short block is taken as the last one, so the reader must fill the buffer until the image
    // ends. An image of whole blocks ends through the zero read above.
    if (length < buffer.size()) break;
  }

  progress.emit("syncing", written);
  // write only hands data to the kernel, and errors of the card itself may first show up here.
  if (::fsync(device.get()) != 0) return make_unexpected("Cannot flush the SD card: " + os_text(errno));
  // The exclusive open would keep the boot partition from being mounted, so it must end before the
  // steps below.
  device.reset();

  progress.emit("mounting", written);
  auto boot = wait_for_boot_partition(disk.path, location, options.polls);
  if (!boot) return make_unexpected(std::move(boot.error()));
  auto mount_point = mount_boot_partition(disk.path, *boot);
  if (!mount_point) return make_unexpected(std::move(mount_point.error()));
  std::error_code ec;
  if (!std::filesystem::is_directory(*mount_point, ec)) return make_unexpected(std::string("The boot partition did not mount."));

  progress.emit("config", written);
  if (auto saved = write_gateway_settings(*mount_point, request.settings); !saved) return make_unexpected(std::move(saved.error()));

  progress.emit("ejecting", written);
  bool ejected = true;
  // The image and the settings are already written, so a failed eject is logged and reported
  // through ejected, not as an error.
  if (auto eject = eject_sd_card(*boot, disk.path); !eject) {
    log::warn(sd_target, "gateway SD card written, eject failed: " + eject.error());
    ejected = false;
  }
  progress.emit("done", written);
  return SdWriteResult{disk.path, written, ejected};
}

std::string describe(const std::vector<BlockPartition>& partitions) {
  std::string text;
  for (const auto& partition : partitions) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{} {}", partition.path, partition.size);
  }
  return text;
}

}  // namespace

expected<SdWriteResult, std::string> write_gateway_sd(const SdWriteRequest& request, const SdWriteOptions& options) {
  auto disk = current_disk(request);
  if (!disk) return make_unexpected(std::move(disk.error()));
  // A Plain image has its final length up front, so one that is too large is refused before the
  // card is touched. An image of exactly the disk's size is accepted.
  if (request.kind == ImageKind::Plain && request.image_length > disk->size) {
    return make_unexpected(std::string("The image is larger than the SD card."));
  }
  log::info(sd_target, "writing gateway SD card",
            {{"device", disk->path},
             {"size", disk->size},
             {"model", disk->model},
             {"bus", disk->transport.value_or("")},
             {"partitions", describe(disk->partitions)}});
  auto result = write_checked(request, options, *disk);
  // The one place where failures of write_checked are logged, so its many early returns need no
  // logging of their own.
  if (!result) log::warn(sd_target, "gateway SD card write failed: " + result.error(), {{"device", disk->path}});
  return result;
}

}  // namespace vellmor::edge_install
