/*
 * Writes a small text record from a fatal signal handler and parses it at a later start. Ordinary
 * code first calls prepare_crash_record, which formats the paths and the head into static buffers;
 * the handler then only copies bytes and makes system calls, without allocating. The record is
 * written under a partial name, closed with an "end" line and renamed, and the parser accepts it
 * only if that line is there and nothing follows it.
 */
#include "crash_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>

namespace vellmor::crash_report::detail {
namespace {

// Shared by writer and parser: after a change here, records already on disk are rejected.
constexpr std::string_view magic = "vellmor-crash-record 1\n";

// Filled before the handlers are installed, read only by the handler.
char partial_path[PATH_MAX];
char record_path[PATH_MAX];
// Holds the magic and the event_id, release and environment lines. Text over 2048 bytes makes
// preparation fail instead of being cut.
char head[2048];
std::size_t head_size = 0;
std::atomic<bool> prepared{false};
// Lets one record through per preparation, even when several threads crash together.
std::atomic<bool> written{false};

// A short write continues with the remainder and an interrupted one is retried. Other errors end
// it silently, as the handler has no one to tell.
void write_all(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The number in hex or decimal into `out`, which must hold 24 characters; the count written.
std::size_t format_unsigned(std::uint64_t value, unsigned base, char* out) noexcept {
  // Enough for 64 bits: at most 20 digits in decimal and 16 in hex. Digits come out lowest first
  // and are reversed below, so 26 in hex is collected as "a1" and written as "1a".
  char digits[24];
  std::size_t n = 0;
  do {
    const auto digit = static_cast<unsigned>(value % base);
    digits[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    value /= base;
  } while (value != 0 && n < sizeof digits);
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

void write_line(int fd, const char* key, std::uint64_t value, unsigned base) noexcept {
  // The longest line is "signal " with 20 digits and a line feed, 28 characters; a longer key must
  // still fit.
  char line[64];
  std::size_t n = std::strlen(key);
  std::memcpy(line, key, n);
  if (base == 16) {
    line[n++] = '0';
    line[n++] = 'x';
  }
  n += format_unsigned(value, base, line + n);
  line[n++] = '\n';
  write_all(fd, line, n);
}

bool copy_path(const std::filesystem::path& path, char (&out)[PATH_MAX]) {
  const std::string text = path.string();
  if (text.size() + 1 > sizeof out) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// One line of the head: no line feed may end it early.
std::string single_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// The whole text must be a number in range: "12x" fails. Base 16 requires the prefix, which
// from_chars does not accept itself, so "0x1f" is stripped to "1f" and gives 31.
template <class T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  if (base == 16) {
    if (!text.starts_with("0x")) return false;
    text.remove_prefix(2);
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

bool prepare_crash_record(const std::filesystem::path& dir, std::string_view event_id, std::string_view release,
                          std::string_view environment) {
  // Switched off while the buffers change, and left off by each failure return below.
  prepared = false;
  const std::string id(event_id);
  const std::string text = std::string(magic) + "event_id " + id + "\nrelease " + single_line(release) +
                           "\nenvironment " + single_line(environment) + "\n";
  if (text.size() > sizeof head) return false;
  if (!copy_path(dir / (id + std::string(partial_suffix)), partial_path)) return false;
  if (!copy_path(dir / (id + std::string(record_suffix)), record_path)) return false;
  std::memcpy(head, text.data(), text.size());
  head_size = text.size();
  written = false;
  // Set last, so a handler that sees it true finds paths, head and size complete.
  prepared = true;
  return true;
}

void forget_crash_record() { prepared = false; }

void write_crash_record(int signal, void* const* frames, int count) noexcept {
  // The order matters: an unprepared call returns before it can use up the single write.
  if (!prepared.load() || written.exchange(true)) return;
  // O_NOFOLLOW makes the open fail if the partial name is a symbolic link, and mode 0600 keeps the
  // record to its owner.
  const int fd = ::open(partial_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, head, head_size);
  write_line(fd, "signal ", static_cast<std::uint64_t>(signal), 10);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  write_line(fd, "time ", static_cast<std::uint64_t>(now.tv_sec), 10);
  for (int i = 0; i < count; ++i) write_line(fd, "frame ", reinterpret_cast<std::uintptr_t>(frames[i]), 16);
  // Comes last, so a record cut short lacks it and is rejected by the parser.
  write_all(fd, "end\n", 4);
  ::fsync(fd);
  ::close(fd);
  ::rename(partial_path, record_path);
}

expected<CrashRecord, std::string> parse_crash_record(std::string_view text) {
  if (!text.starts_with(magic)) return make_unexpected(std::string("not a crash record"));
  text.remove_prefix(magic.size());
  CrashRecord record;
  bool ended = false;
  while (!text.empty() && !ended) {
    const auto line_end = text.find('\n');
    // A last line without its line feed was cut off; it is ignored and the record counts as
    // incomplete.
    if (line_end == std::string_view::npos) break;
    const std::string_view line = text.substr(0, line_end);
    text.remove_prefix(line_end + 1);
    if (line == "end") {
      ended = true;
      break;
    }
    const auto space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    // Stays true for an unknown key, so such lines are skipped.
    bool ok = true;
    if (key == "event_id") {
      record.event_id = std::string(value);
      ok = value.size() == 32 && value.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    } else if (key == "release") {
      record.release = std::string(value);
    } else if (key == "environment") {
      record.environment = std::string(value);
    } else if (key == "signal") {
      ok = parse_number(value, record.signal);
    } else if (key == "time") {
      ok = parse_number(value, record.time);
    } else if (key == "frame") {
      std::uintptr_t address = 0;
      ok = parse_number(value, address, 16);
      record.frames.push_back(address);
    }
    if (!ok) return make_unexpected("invalid crash record line: " + std::string(key));
  }
  if (!ended || !text.empty()) return make_unexpected(std::string("incomplete crash record"));
  // Zero stands for a signal line that was never read, so an explicit "signal 0" is refused as
  // well.
  if (record.event_id.empty() || record.signal == 0) return make_unexpected(std::string("incomplete crash record"));
  return record;
}

}  // namespace vellmor::crash_report::detail
