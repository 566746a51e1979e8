#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>

#include "vellmor/expected.hpp"
#include "vellmor/files/file_error.hpp"

namespace vellmor::files {

// What read_file does with a symbolic link at the path itself.
enum class Links : std::uint8_t {
  // Refused with ELOOP: for files in shared folders, where others could plant a link.
  Refuse,
  // Followed: for files an operator places, such as one on a mounted volume.
  Follow,
};

// The whole content of the regular file at `path`. A symbolic link there is refused (ELOOP)
// unless `links` says to follow it; anything but a regular file is refused; a file larger than
// `max_bytes` is refused with EFBIG before it is read. A missing file (or a link to one) gives an
// error whose not_found() is true.
expected<std::string, FileError> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                                           Links links = Links::Refuse);

// The same, once `accept` has seen the status of the open file: false refuses it (EPERM) before
// a byte is read, so that a check of its owner or mode holds for the very file that is read.
expected<std::string, FileError> read_file(const std::filesystem::path& path, std::size_t max_bytes, Links links,
                                           const std::function<bool(const struct stat&)>& accept);

}  // namespace vellmor::files
