#pragma once

// A loopback TCP peer that answers each request with bytes a test wrote by hand, for reply
// shapes no real server sends (lengths at their limits, cut PDUs). It records what it received.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vellmor::controller_link::testing {

using Octets = std::vector<std::uint8_t>;

struct ScriptStep {
  std::size_t request_size;  // bytes to read before answering
  Octets reply;
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<ScriptStep> steps) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, steps = std::move(steps)] { run(steps); });
  }
  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::vector<Octets> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run(const std::vector<ScriptStep>& steps) {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    for (const auto& step : steps) {
      Octets request(step.request_size);
      std::size_t got = 0;
      while (got < request.size()) {
        const ssize_t n = ::read(fd, request.data() + got, request.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (got < request.size()) break;
      if (!step.reply.empty() && ::write(fd, step.reply.data(), step.reply.size()) < 0) break;
    }
    // Held open until the client is done, so that the end of the script is not an end of stream.
    char sink[256];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Octets> requests_;
};

}  // namespace vellmor::controller_link::testing
