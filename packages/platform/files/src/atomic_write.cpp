#include "vellmor/files/atomic_write.hpp"

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vellmor::files {
namespace {

FileError error_of(std::string operation, std::string path, int code, std::string destination = {}) {
  return FileError{std::move(operation), std::move(path), code, std::move(destination)};
}

// Owns the temporary file until it has been renamed: closes and removes it on every early return.
class TemporaryFile {
 public:
  TemporaryFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Linux closes the descriptor even when close fails, so it is never closed twice.
  int close() { return ::close(std::exchange(fd_, -1)); }
  void renamed() { path_.clear(); }

 private:
  std::string path_;
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

int fsync_retrying(int fd) {
  int result = 0;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

std::atomic<unsigned> temporary_counter{0};

}  // namespace

expected<void, FileError> atomic_replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const std::string target = path.string();
  if (!path.has_filename()) return make_unexpected(error_of("replace", target, EISDIR));
  const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Hidden and clipped, so the temporary name stays within NAME_MAX and out of directory listings.
  const std::string base = path.filename().string().substr(0, 160);

  // O_EXCL makes a clash harmless; a leftover from an earlier process with the same pid just
  // moves us on to the next name.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = (directory / fmt::format(".{}.{}.{}.tmp", base, ::getpid(), temporary_counter.fetch_add(1))).string();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return make_unexpected(error_of("create", temporary, errno));
  }
  TemporaryFile file(temporary, fd);

  // The umask may have cleared bits of `mode` at creation.
  if (::fchmod(file.fd(), mode) != 0) return make_unexpected(error_of("chmod", file.path(), errno));
  if (!write_all(file.fd(), bytes)) return make_unexpected(error_of("write", file.path(), errno));
  if (fsync_retrying(file.fd()) != 0) return make_unexpected(error_of("fsync", file.path(), errno));
  if (file.close() != 0) return make_unexpected(error_of("close", file.path(), errno));
  if (::rename(file.path().c_str(), target.c_str()) != 0) {
    return make_unexpected(error_of("rename", file.path(), errno, target));
  }
  file.renamed();

  // The rename is durable only once the directory entry is.
  const std::string directory_name = directory.string();
  const int directory_fd = ::open(directory_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd < 0) return make_unexpected(error_of("open", directory_name, errno));
  const int synced = fsync_retrying(directory_fd);
  const int sync_errno = errno;
  ::close(directory_fd);
  if (synced != 0) return make_unexpected(error_of("fsync", directory_name, sync_errno));
  return {};
}

}  // namespace vellmor::files
