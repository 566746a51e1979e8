/*
 * Loads a configuration file into memory through POSIX calls, with a size cap and a UTF-8 check.
 * The three public functions share one reading loop, in read_text_file_with_mode; the others drop
 * the mode or first test whether the path exists.
 */
#include "vellmor/config/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vellmor/json/utf8.hpp"

namespace vellmor::config {
namespace {

constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

std::string system_text(int code) { return std::generic_category().message(code); }

}  // namespace

expected<std::string, std::string> read_text_file(const std::string& path) {
  auto file = read_text_file_with_mode(path);
  if (!file) return make_unexpected(std::move(file.error()));
  return std::move(file->text);
}

expected<TextFile, std::string> read_text_file_with_mode(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_unexpected(system_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return make_unexpected(system_text(code));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before data arrived, so try again.
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return make_unexpected(system_text(code));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Counted on bytes received, since devices report no useful size. Exactly 16 MiB still passes.
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      return make_unexpected(system_text(EFBIG));
    }
  }
  ::close(fd);
  // Checked on the whole text, because a multibyte character may straddle two buffers.
  if (!json::valid_utf8(text)) return make_unexpected(std::string("stream did not contain valid UTF-8"));
  return TextFile{std::move(text), static_cast<std::uint32_t>(info.st_mode & 07777)};
}

expected<std::optional<std::string>, std::string> read_text_file_if_present(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // A symbolic link to a missing target also counts as absent, since stat follows links.
    if (errno == ENOENT) return std::optional<std::string>();
    return make_unexpected(system_text(errno));
  }
  auto text = read_text_file(path);
  if (!text) return make_unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace vellmor::config
