#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include <sys/types.h>

#include "vellmor/expected.hpp"
#include "vellmor/files/file_error.hpp"

namespace vellmor::files {

// What atomic_replace asks of the folder that holds the target.
enum class FolderCheck : std::uint8_t {
  None,
  // Refused with EPERM (operation "use world-writable folder") when everyone may write to the
  // folder: others could plant or swap names in it. The check is made on the folder that is
  // then written, not on its name again.
  NotWorldWritable,
};

// Replaces the file at `path` so that a crash leaves either the old or the new content, never
// a mix: a temporary file beside the target gets exactly `mode` (whatever the umask), all the
// bytes and an fsync, is renamed over the target, and then the directory is synced. A symbolic
// link at `path` is itself replaced, never followed. On a failure before the rename the
// temporary file is removed and the target is untouched; a failure to sync the directory
// after the rename is still reported (the new content is in place but may not be durable).
// The temporary file is ".{name}.{pid}.{n}.tmp", or, with a `temporary_stem`, "{stem}{pid}-{ns}.tmp"
// with the nanoseconds since the epoch (0 before it). A failure to create it has operation "create".
expected<void, FileError> atomic_replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                         FolderCheck check = FolderCheck::None, std::string_view temporary_stem = {});

inline expected<void, FileError> atomic_replace(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                mode_t mode, FolderCheck check = FolderCheck::None) {
  return atomic_replace(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode,
                        check);
}

// For keys, tokens and other secrets: atomic_replace with mode 0600.
inline expected<void, FileError> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                                    FolderCheck check = FolderCheck::None) {
  return atomic_replace(path, bytes, 0600, check);
}

// Creates the folder at `path` with exactly `mode` when nothing is there. An existing folder is
// accepted as it is; a symbolic link or anything else there is refused (ENOTDIR). Only the last
// component is created.
expected<void, FileError> create_folder(const std::filesystem::path& path, mode_t mode);

// create_folder for every missing component of `path`, each with exactly `mode`; existing folders
// (or links to folders) on the way are accepted as they are.
expected<void, FileError> create_folders(const std::filesystem::path& path, mode_t mode);

}  // namespace vellmor::files
