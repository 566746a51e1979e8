#pragma once

// Writing the gateway image raw onto a whole SD card: the image read plain or through gzip, the
// card unmounted, opened exclusively and checked to be the disk confirmed, the settings file
// placed on its boot partition, the card ejected.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vellmor/edge_install/boot_partition.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

enum class ImageKind : std::uint8_t { Plain, Gzip };

// By the file name's ending, ASCII case aside: .img and .wic plain, .img.gz and .wic.gz gzip.
expected<ImageKind, std::string> gateway_image_kind(const std::filesystem::path& image);

// The image's disk bytes in order; a gzip image is decoded member after member, as gzip -d does.
class ImageReader {
 public:
  // `source_read` (optional) counts the bytes read from the file. Error: "Cannot open the image: …".
  static expected<ImageReader, std::string> open(const std::filesystem::path& image, ImageKind kind,
                                                 std::atomic<std::uint64_t>* source_read = nullptr);
  ImageReader(ImageReader&&) noexcept;
  ImageReader& operator=(ImageReader&&) noexcept;
  ~ImageReader();

  // Up to out.size() bytes, fewer only at the end; 0 once the image has ended. Error: the reason
  // (the file's or the decoder's).
  expected<std::size_t, std::string> read(std::span<std::uint8_t> out);
  // The file's length from the open file; 0 when it cannot be read.
  std::uint64_t file_length() const;

  struct Impl;

 private:
  explicit ImageReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct SdWriteRequest {
  std::string device;
  std::string identity;
  std::filesystem::path image;
  ImageKind kind = ImageKind::Plain;
  std::uint64_t image_length = 0;
  std::string_view settings;
};

struct SdWriteResult {
  std::string device_path;
  std::uint64_t bytes_written = 0;
  bool ejected = false;
};

struct SdProgress {
  std::string_view phase;  // unmounting, writing, syncing, mounting, config, ejecting, done
  std::uint64_t bytes_written = 0;
  std::uint64_t source_bytes_read = 0;
  std::uint64_t source_bytes_total = 0;
};

struct SdWriteOptions {
  // Each event of the run; "writing" no more often than every 200 ms.
  std::function<void(const SdProgress&)> progress;
  BootPartitionPolls polls;
};

inline constexpr std::size_t sd_write_block = 4 * 1024 * 1024;
inline constexpr std::size_t image_head_bytes = 1024 * 1024;

// One whole card write, blocking its thread; the answer or a sentence.
expected<SdWriteResult, std::string> write_gateway_sd(const SdWriteRequest& request, const SdWriteOptions& options);

}  // namespace vellmor::edge_install
