#include "vellmor/files/read_file.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vellmor/files/descriptor.hpp"

namespace vellmor::files {

expected<std::string, FileError> read_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
  return read_file(path, max_bytes, links, nullptr);
}

expected<std::string, FileError> read_file(const std::filesystem::path& path, std::size_t max_bytes, Links links,
                                           const std::function<bool(const struct stat&)>& accept) {
  const std::string name = path.string();
  const auto fail = [&](std::string operation, int code) {
    return make_unexpected(FileError{std::move(operation), name, code, {}});
  };
  // O_NONBLOCK: a FIFO planted at the path must not hang the open; it is refused below.
  const int no_follow = links == Links::Refuse ? O_NOFOLLOW : 0;
  const Descriptor fd(::open(name.c_str(), O_RDONLY | no_follow | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail("open", errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fail("stat", errno);
  if (S_ISDIR(status.st_mode)) return fail("read", EISDIR);
  if (!S_ISREG(status.st_mode)) return fail("read", EINVAL);
  if (accept && !accept(status)) return fail("read", EPERM);
  if (static_cast<std::uintmax_t>(status.st_size) > max_bytes) return fail("read", EFBIG);

  // The size is only a hint (the file may grow, /proc files report 0): read to the end and
  // check the limit on what actually arrives.
  std::string content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("read", errno);
    }
    if (got == 0) return content;
    if (static_cast<std::size_t>(got) > max_bytes - content.size()) return fail("read", EFBIG);
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace vellmor::files
