/*
 * Creates owner-only files that are either complete and synced or removed again, and syncs folders
 * so that new names last. A caller writes the file first, gives it its final name if needed, and
 * then syncs the folder.
 */
#include "private_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellmor::edge_install {

expected<void, StagingError> write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return make_unexpected(StagingError{StagingError::Step::Create, std::strerror(errno)});
  // The umask can only take bits away from the mode given to open: 0277 would leave 0400. From
  // here on `failure` keeps the first error, and a non-zero value skips the remaining work.
  int failure = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  while (failure == 0 && !bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno != EINTR) failure = errno;
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  // close runs in every case, but its error counts only if nothing failed earlier.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(path.c_str());
    return make_unexpected(StagingError{StagingError::Step::Write, std::strerror(failure)});
  }
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which here stands for the current folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace vellmor::edge_install
