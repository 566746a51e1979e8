#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "vellmor/expected.hpp"
#include "vellmor/files/file_error.hpp"

namespace vellmor::files {

// The whole content of the regular file at `path`. A symbolic link there is refused (ELOOP),
// as is anything but a regular file; a file larger than `max_bytes` is refused with EFBIG
// before it is read. A missing file gives an error whose not_found() is true.
expected<std::string, FileError> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vellmor::files
