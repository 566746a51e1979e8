#pragma once

#include <chrono>
#include <filesystem>

#include "vellmor/expected.hpp"
#include "vellmor/files/descriptor.hpp"
#include "vellmor/files/file_error.hpp"

namespace vellmor::files {

// An exclusive advisory lock (flock) on a lock file, held until it goes: other processes and
// threads that take the same file's lock wait for it. For read-modify-write of a file that more
// than one process may change; the lock file stays (removing it would let a late comer lock a
// file of the same name that nobody else holds).
class FileLock {
 public:
  // Opens the file at `path`, created with mode 0600 when missing (a symbolic link there is
  // refused), and waits for its lock. A holder that keeps it past `wait` fails the call with
  // EWOULDBLOCK (operation "lock").
  static expected<FileLock, FileError> acquire(const std::filesystem::path& path,
                                               std::chrono::milliseconds wait = std::chrono::seconds(10));

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  void release();
  Descriptor fd_;
};

}  // namespace vellmor::files
