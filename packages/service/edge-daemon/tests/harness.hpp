#pragma once

// What the daemon's tests share: a scratch folder, the daemon as a child process and a
// notification socket standing in for systemd's. The configuration test files come from
// edge-config's tests (config_testdata.hpp).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config_testdata.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::edge::testing {

namespace fs = std::filesystem;

// A fresh folder, removed afterwards. Short, so that socket paths in it fit.
class Scratch {
 public:
  Scratch() {
    static std::atomic<int> counter{0};
    path_ = fs::path("/tmp") / ("ved-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Scratch() { fs::remove_all(path_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
    return file;
  }

 private:
  fs::path path_;
};

inline std::unique_ptr<fixtures::ServiceProcess> start_daemon(std::vector<std::string> args,
                                                             std::map<std::string, std::string> env = {}) {
  auto started = fixtures::ServiceProcess::start({VELLMOR_EDGE_DAEMON_BIN, std::move(args), std::move(env)});
  if (!started) {
    ADD_FAILURE() << started.error();
    return nullptr;
  }
  return std::move(*started);
}

// The daemon started through a shell that puts its own process id into WATCHDOG_PID first.
inline std::unique_ptr<fixtures::ServiceProcess> start_daemon_with_watchdog_pid(std::vector<std::string> args,
                                                                               std::map<std::string, std::string> env) {
  std::vector<std::string> shell_args{"-c", "WATCHDOG_PID=$$ exec \"$0\" \"$@\"", VELLMOR_EDGE_DAEMON_BIN};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  auto started = fixtures::ServiceProcess::start({"/bin/sh", std::move(shell_args), std::move(env)});
  if (!started) {
    ADD_FAILURE() << started.error();
    return nullptr;
  }
  return std::move(*started);
}

// A datagram socket owned by the test, in place of systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto text = path_.string();
    text.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind " << text;
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const fs::path& path() const { return path_; }

  struct Message {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  // The next datagram, or none within `limit`.
  std::optional<Message> next(std::chrono::milliseconds limit) {
    timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[512];
    // A zero time-out would mean no time-out at all to the socket: look without waiting instead.
    const auto n = ::recv(fd_, buffer, sizeof buffer, limit.count() == 0 ? MSG_DONTWAIT : 0);
    if (n < 0) return std::nullopt;
    return Message{std::string(buffer, static_cast<std::size_t>(n)), std::chrono::steady_clock::now()};
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace vellmor::edge::testing
