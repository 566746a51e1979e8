/*
 * Provides the file handling under the pin store and the trusted target list: private atomic
 * writes, a lock for read-change-write sequences, and setting damaged files aside. A writer holds
 * a StateFileLock from its read to its write; the write itself does not take the lock.
 */
#include "vellmor/edge_trust/private_file.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "vellmor/files/atomic_write.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::edge_trust {
std::string system_error_text(int code) { return std::system_category().message(code); }

std::string cannot_save_text(int code) { return "Cannot save the Edge certificate pins: " + system_error_text(code); }

expected<void, std::string> write_private_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  // A bare file name has no parent folder and "dir/" has no file name; both are refused before
  // anything is created.
  if (!target.has_parent_path() || !target.has_filename()) {
    return make_unexpected(std::string("Cannot determine the desktop data directory"));
  }
  if (auto created = files::create_folders(target.parent_path(), 0700); !created) {
    return make_unexpected("Cannot create the desktop data directory: " + system_error_text(created.error().code));
  }
  auto written = files::atomic_replace(target, bytes, 0600, files::FolderCheck::None, ".edge-pins-");
  if (!written) {
    // A failure to create the temporary file gets its own text; at that point the target has not
    // been touched.
    if (written.error().operation == "create") {
      return make_unexpected("Cannot stage the Edge certificate pins: " + system_error_text(written.error().code));
    }
    return make_unexpected(cannot_save_text(written.error().code));
  }
  return {};
}

// One mutex serves all state files, so a thread that holds a StateFileLock must not acquire
// another, even for a different file.
std::mutex& state_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

expected<StateFileLock, std::string> StateFileLock::acquire(const std::filesystem::path& file) {
  std::unique_lock mutex(state_file_mutex());
  if (auto created = files::create_folders(file.parent_path(), 0700); !created) {
    return make_unexpected("Cannot create the desktop data directory: " + system_error_text(created.error().code));
  }
  auto lock = files::FileLock::acquire(file.string() + ".lock");
  if (!lock) return make_unexpected(cannot_save_text(lock.error().code));
  return StateFileLock(std::move(mutex), std::move(*lock));
}

expected<void, std::string> keep_damaged_state_file(const std::filesystem::path& file) {
  // rename replaces an earlier ".damaged" file, so only the latest one is kept.
  const std::string kept = file.string() + ".damaged";
  if (std::rename(file.c_str(), kept.c_str()) != 0) {
    // Saved before logging, which may change errno.
    const int code = errno;
    log::warn("vellmor_edge_trust::state_file", "cannot keep a damaged state file aside",
              {{"file", file.string()}, {"error", system_error_text(code)}});
    return make_unexpected(cannot_save_text(code));
  }
  log::warn("vellmor_edge_trust::state_file", "a damaged state file was kept aside; the save starts it afresh",
            {{"file", file.string()}, {"kept", kept}});
  return {};
}

}  // namespace vellmor::edge_trust
