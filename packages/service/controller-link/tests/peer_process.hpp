/*
 * Spawns a child process with pipes on its stdin and stdout and talks to it one line at a time.
 * The constructor starts the child, command() writes a line and then waits in read_line(), and the
 * destructor kills and reaps it. Bytes past the first line break stay in buffer_, so each read
 * takes the oldest unread line first.
 */
#pragma once

// A simulator that is not ours (pymodbus, @bacnet-js/client) run as a child: commands go in on
// its stdin, one answer line comes back on its stdout.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vellmor::controller_link::testing {

class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> argv, std::vector<std::string> extra_env = {}) {
    int in[2];
    int out[2];
    // The close-on-exec flag keeps the parent's pipe ends out of the child; the copies that dup2
    // puts on 0 and 1 do not carry it.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    for (auto& e : extra_env) env_text.push_back(e);
    std::vector<char*> env;
    // Pointers are taken only once env_text is complete, because a push_back that reallocates
    // would leave earlier ones dangling.
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~PeerProcess() {
    ::close(stdin_);
    ::close(stdout_);
    // After a failed spawn pid_ is -1, and kill(-1) would signal every process this user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Tells whether the spawn succeeded; it stays true after the child exits.
  bool running() const { return pid_ > 0; }

  // The next line the peer printed, without its line break; none after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which ends the wait.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends one command line and returns the peer's answer.
  std::optional<std::string> command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    return read_line();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

}  // namespace vellmor::controller_link::testing
