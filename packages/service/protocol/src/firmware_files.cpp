/*
 * Loads a file into memory up to a byte limit, with failures returned as text. The signature and
 * GBL readers each pass their own limit to read_file_prefix and add the path to its error. A file
 * longer than the limit is not an error: the caller gets its first bytes only.
 */
#include "vellmor/protocol/firmware_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vellmor/files/descriptor.hpp"

namespace vellmor::protocol {
namespace {

std::string system_error_text(int error) { return std::strerror(error); }

}  // namespace

expected<std::vector<std::uint8_t>, std::string> read_file_prefix(const std::string& path, std::size_t limit) {
  const files::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return make_unexpected(system_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return make_unexpected(system_error_text(errno));
  // A folder opens but cannot be read; say so as read(2) would.
  if (S_ISDIR(info.st_mode)) return make_unexpected(system_error_text(EISDIR));
  // The size only sizes the buffer; a file that grows meanwhile still stops at the limit.
  const auto expected_size = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : std::size_t{0};
  // A reported size of zero may still hide content, as in /proc, so reading starts with 4096 bytes
  // anyway.
  std::vector<std::uint8_t> bytes(std::min(limit, expected_size == 0 ? std::size_t{4096} : expected_size));
  std::size_t filled = 0;
  while (filled < limit) {
    // Growth doubles but is capped: with a limit of 10000 the buffer goes 4096, 8192, 10000. A
    // full buffer below the limit must grow, since a zero-length read would look like end of file.
    if (filled == bytes.size()) bytes.resize(std::min(limit, bytes.size() * 2));
    const auto got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      // A signal interrupted the read before any data arrived, so the same read is repeated.
      if (errno == EINTR) continue;
      return make_unexpected(system_error_text(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // Drops the unused tail, which would otherwise pass for file content.
  bytes.resize(filled);
  return bytes;
}

expected<std::vector<std::uint8_t>, std::string> read_signature_file(const std::string& path) {
  auto bytes = read_file_prefix(path, signature_read_limit);
  if (!bytes) return make_unexpected(fmt::format("Cannot read signature {}: {}", path, bytes.error()));
  return bytes;
}

expected<std::vector<std::uint8_t>, std::string> read_gbl_file(const std::string& path) {
  auto bytes = read_file_prefix(path, gbl_read_limit);
  if (!bytes) return make_unexpected(fmt::format("Cannot read GBL {}: {}", path, bytes.error()));
  return bytes;
}

}  // namespace vellmor::protocol
