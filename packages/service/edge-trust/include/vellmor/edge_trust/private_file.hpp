#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"
#include "vellmor/files/file_lock.hpp"

namespace vellmor::edge_trust {

// Replaces `target` through a 0600 staged file beside it (flushed, then renamed), creating its
// missing folders with 0700. The texts are the pin store's whichever file is written:
// "Cannot determine the desktop data directory", "Cannot create the desktop data directory: {}",
// "Cannot stage the Edge certificate pins: {}", "Cannot save the Edge certificate pins: {}".
expected<void, std::string> write_private_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The system's text for an errno value.
std::string system_error_text(int code);

// "Cannot save the Edge certificate pins: {}" with the system's text for `code`.
std::string cannot_save_text(int code);

// Held across the read, change and rewrite of a state file of the desktop data directory, so
// that two commands of this process never lose each other's entry.
std::mutex& state_file_mutex();

// The same across processes: state_file_mutex() and an flock on "{file}.lock" beside the file
// (its folder made 0700 when missing), so that two instances sharing the data directory never
// lose each other's entry either. Failing: "Cannot create the desktop data directory: {}" or
// "Cannot save the Edge certificate pins: {}".
class StateFileLock {
 public:
  static expected<StateFileLock, std::string> acquire(const std::filesystem::path& file);

 private:
  StateFileLock(std::unique_lock<std::mutex> mutex, files::FileLock lock)
      : mutex_(std::move(mutex)), lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> mutex_;
  files::FileLock lock_;  // released first
};

// A state file that cannot be read as one is not replaced unseen: it is renamed to
// "{file}.damaged" (over an older one) and a WARN names both. Called under its StateFileLock,
// before the save that replaces it, which must not go on when this failed
// ("Cannot save the Edge certificate pins: {}").
expected<void, std::string> keep_damaged_state_file(const std::filesystem::path& file);

}  // namespace vellmor::edge_trust
