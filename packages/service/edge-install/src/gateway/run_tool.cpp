/*
 * Runs a command-line tool to its end and gives back its standard output, or a sentence that says
 * why it failed. run_tool resolves the name with find_on_path, starts the child, drains both of
 * its pipes and only then collects the exit status. It blocks the calling thread and sets no time
 * limit.
 */
#include "vellmor/edge_install/run_tool.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "child_spawn.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/json/utf8.hpp"

namespace vellmor::edge_install {
namespace {

// A relative PATH entry would make the tool depend on the current folder: skipped.
std::optional<std::string> find_on_path(std::string_view program) {
  // Only bare names are looked up; a name with a slash is reported as not found.
  if (program.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view entries = path != nullptr ? path : "";
  while (!entries.empty()) {
    const auto colon = entries.find(':');
    const std::string_view entry = entries.substr(0, colon);
    // With "/usr/bin:/bin" the first round takes "/usr/bin" and leaves "/bin"; the last entry has
    // no colon and leaves an empty view, which ends the loop.
    entries = colon == std::string_view::npos ? std::string_view() : entries.substr(colon + 1);
    if (entry.empty() || entry.front() != '/') continue;
    std::string candidate = std::string(entry) + "/" + std::string(program);
    struct stat status {};
    // Folders can carry the execute bit too, so the candidate must also be a regular file.
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::string joined(std::string_view program, const std::vector<std::string>& arguments) {
  std::string text(program);
  for (const auto& argument : arguments) text += " " + argument;
  return text;
}

}  // namespace

expected<std::string, std::string> run_tool(std::string_view program, const std::vector<std::string>& arguments) {
  const auto cannot_run = [&](int error) {
    return make_unexpected("cannot run " + std::string(program) + ": " + std::strerror(error));
  };
  const auto found = find_on_path(program);
  if (!found) return cannot_run(ENOENT);
  // The child sees the name as it was given in argv[0], while the file to start is the full path
  // that was found.
  std::vector<std::string> argv{std::string(program)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto child = detail::spawn_child({.file = *found, .argv = std::move(argv)});
  if (!child) return cannot_run(child.error());
  const pid_t pid = child->pid;

  // Both streams at once, so a child that fills one pipe never waits on us.
  std::string output;
  std::string errors;
  pollfd fds[2] = {{child->out.get(), POLLIN, 0}, {child->err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&output, &errors};
  int open_streams = 2;
  char buffer[8192];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included, so data still in the pipe is taken before
      // the read returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished stream drops out while the other one
        // goes on.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as failed, like a non-zero exit. What a successful tool wrote
  // to its error stream is dropped.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  const std::string text = json::replace_invalid_utf8_bytes(errors);
  return make_unexpected(joined(program, arguments) + " failed: " + std::string(json::trim_unicode_white_space(text)));
}

}  // namespace vellmor::edge_install
