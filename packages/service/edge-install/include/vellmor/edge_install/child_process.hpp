#pragma once

// Child programs of the Edge installers and stack commands: started by absolute path with an
// argument vector and an environment (never through a shell), their output collected whole and
// awaited on the caller's executor without holding a thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

struct ChildCall {
  std::filesystem::path program;  // absolute
  std::vector<std::string> args;  // after the program's own name
  // The child's working directory; unset: the caller's.
  std::optional<std::filesystem::path> cwd;
  // Set (or replaced) in the child's copy of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Past it the child is killed and the call answers exit status -1.
  std::chrono::milliseconds timeout{std::chrono::minutes(15)};
  // The child's output and error go to the null device; ChildOutput's texts stay empty.
  bool discard_output = false;
};

struct ChildOutput {
  // The exit status; 128 + the signal for a child that a signal ended; -1 after the time-out.
  int exit_status = 0;
  std::string out;
  std::string err;
};

// The child's output once it has ended, or the system's error when it could not be started
// (also for a relative program path or a missing working directory).
boost::asio::awaitable<expected<ChildOutput, std::string>> run_child(ChildCall call);

// A child that runs until its holder lets it go (an SSH forward, say): stopped with SIGTERM, then
// SIGKILL when it lingers, and reaped when the holder is destroyed, whichever way the caller left.
class HeldChild {
 public:
  // Standard output goes to the null device; standard error is kept for the reason it ended.
  static expected<HeldChild, std::string> start(ChildCall call);

  HeldChild(HeldChild&& other) noexcept;
  HeldChild& operator=(HeldChild&&) = delete;
  HeldChild(const HeldChild&) = delete;
  ~HeldChild();

  // Once it has ended: its standard error as child_error_text makes it; none while it runs.
  std::optional<std::string> ended();

 private:
  HeldChild(int pid, int err_fd) : pid_(pid), err_fd_(err_fd) {}
  int pid_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
};

// A failed child's standard error as a message: UTF-8 with every invalid byte replaced.
std::string child_error_text(const ChildOutput& output);

}  // namespace vellmor::edge_install
