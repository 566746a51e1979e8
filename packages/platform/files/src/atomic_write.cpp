#include "vellmor/files/atomic_write.hpp"

#include "vellmor/files/descriptor.hpp"

#include <atomic>
#include <chrono>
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
  TemporaryFile(int directory_fd, std::string name, std::string path, int fd)
      : directory_fd_(directory_fd), name_(std::move(name)), path_(std::move(path)), fd_(fd) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    fd_.reset();
    if (!name_.empty()) ::unlinkat(directory_fd_, name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

  int close() { return fd_.close(); }
  void renamed() { name_.clear(); }

 private:
  int directory_fd_;
  std::string name_;
  std::string path_;
  Descriptor fd_;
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

expected<void, FileError> atomic_replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                         FolderCheck check, std::string_view temporary_stem) {
  const std::string target = path.string();
  if (!path.has_filename()) return make_unexpected(error_of("replace", target, EISDIR));
  const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string directory_name = directory.string();
  const std::string target_name = path.filename().string();
  // Hidden and clipped, so the temporary name stays within NAME_MAX and out of directory listings.
  const std::string base = target_name.substr(0, 160);
  const auto temporary_name = [&] {
    if (!temporary_stem.empty()) {
      const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
      return fmt::format("{}{}-{}.tmp", temporary_stem, ::getpid(), nanos < 0 ? 0 : nanos);
    }
    return fmt::format(".{}.{}.{}.tmp", base, ::getpid(), temporary_counter.fetch_add(1));
  };

  // Every step works on this one opened folder, so a folder swapped under its name afterwards
  // is never written to.
  const Descriptor directory_fd(::open(directory_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory_fd.get() < 0) {
    return make_unexpected(error_of("create", (directory / temporary_name()).string(), errno));
  }
  if (check == FolderCheck::NotWorldWritable) {
    struct stat status {};
    if (::fstat(directory_fd.get(), &status) != 0) return make_unexpected(error_of("stat", directory_name, errno));
    if ((status.st_mode & S_IWOTH) != 0) {
      return make_unexpected(error_of("use world-writable folder", directory_name, EPERM));
    }
  }

  // O_EXCL makes a clash harmless; a leftover from an earlier process with the same pid just
  // moves us on to the next name.
  std::string name;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    name = temporary_name();
    fd = ::openat(directory_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) {
      return make_unexpected(error_of("create", (directory / name).string(), errno));
    }
  }
  TemporaryFile file(directory_fd.get(), name, (directory / name).string(), fd);

  // The umask may have cleared bits of `mode` at creation.
  if (::fchmod(file.fd(), mode) != 0) return make_unexpected(error_of("chmod", file.path(), errno));
  if (!write_all(file.fd(), bytes)) return make_unexpected(error_of("write", file.path(), errno));
  if (fsync_retrying(file.fd()) != 0) return make_unexpected(error_of("fsync", file.path(), errno));
  if (file.close() != 0) return make_unexpected(error_of("close", file.path(), errno));
  if (::renameat(directory_fd.get(), file.name().c_str(), directory_fd.get(), target_name.c_str()) != 0) {
    return make_unexpected(error_of("rename", file.path(), errno, target));
  }
  file.renamed();

  // The rename is durable only once the directory entry is.
  if (fsync_retrying(directory_fd.get()) != 0) return make_unexpected(error_of("fsync", directory_name, errno));
  return {};
}

expected<void, FileError> create_folder(const std::filesystem::path& path, mode_t mode) {
  const std::string name = path.string();
  if (::mkdir(name.c_str(), mode) == 0) {
    // mkdir applies the umask; the folder gets exactly `mode`, set through a descriptor so a
    // name swapped meanwhile is never followed.
    const Descriptor fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return make_unexpected(error_of("open", name, errno));
    if (::fchmod(fd.get(), mode) != 0) return make_unexpected(error_of("chmod", name, errno));
    return {};
  }
  if (errno != EEXIST) return make_unexpected(error_of("create", name, errno));
  struct stat status {};
  if (::lstat(name.c_str(), &status) != 0) return make_unexpected(error_of("stat", name, errno));
  if (!S_ISDIR(status.st_mode)) return make_unexpected(error_of("create", name, ENOTDIR));
  return {};
}

expected<void, FileError> create_folders(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& component : path) {
    partial /= component;
    if (component == partial.root_path() || component.empty()) continue;
    struct stat status {};
    if (::stat(partial.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
    if (auto created = create_folder(partial, mode); !created) return created;
  }
  return {};
}

}  // namespace vellmor::files
