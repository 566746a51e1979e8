#include "vellmor/files/file_lock.hpp"

#include <cerrno>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vellmor::files {

expected<FileLock, FileError> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return make_unexpected(FileError{"open", path.string(), errno, {}});
  FileLock lock(fd);
  // Polled rather than blocking, so that a holder that never lets go cannot hold us forever.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      return make_unexpected(FileError{"lock", path.string(), error, {}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FileLock::FileLock(FileLock&& other) noexcept = default;
FileLock& FileLock::operator=(FileLock&& other) noexcept = default;
FileLock::~FileLock() { release(); }

// Closing the only descriptor of the open file lets the lock go.
void FileLock::release() { fd_.reset(); }

}  // namespace vellmor::files
