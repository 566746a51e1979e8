// Load on vellmor-modbus: 16 clients, each on its own connection, read 125 holding registers
// with function 3 back to back for a fixed time. Beside it, the same load against a minimal
// server that answers every request with a fixed reply of the same size (the cost of the
// sockets alone), measured in the same run; reported as reads per second, p99 and the ratio.
//   bench_modbus_load [seconds per run, default 10]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "load_result.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr std::uint16_t kQuantity = 125;
constexpr std::size_t kReplyBytes = 9 + 2 * kQuantity;

// Each client from its own loopback address: the bridge admits only 4 connections per address.
int connect_loopback(std::uint16_t port, int client) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 10 + static_cast<std::uint32_t>(client));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool read_exactly(int fd, std::uint8_t* out, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const auto n = ::recv(fd, out + got, count - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Answers each 12-byte request with a fixed reply of the size a 125-register read gets.
class FixedReplyServer {
 public:
  FixedReplyServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FixedReplyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (auto& connection : connections_) connection.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      connections_.emplace_back([fd] {
        std::array<std::uint8_t, kReplyBytes> reply{};
        reply[5] = static_cast<std::uint8_t>(3 + 2 * kQuantity);
        reply[6] = 1;
        reply[7] = 3;
        reply[8] = static_cast<std::uint8_t>(2 * kQuantity);
        std::array<std::uint8_t, 12> request{};
        while (read_exactly(fd, request.data(), request.size())) {
          reply[0] = request[0];
          reply[1] = request[1];
          if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
        }
        ::close(fd);
      });
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

using Result = vellmor::bench::LoadResult;

Result run_load(std::uint16_t port, std::chrono::seconds duration) {
  std::vector<std::vector<std::uint32_t>> latencies(kClients);
  std::atomic<std::uint64_t> failures{0};
  std::vector<std::thread> clients;
  const auto begin_at = Clock::now() + 200ms;
  const auto end_at = begin_at + duration;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const int fd = connect_loopback(port, c);
      if (fd < 0) {
        ++failures;
        return;
      }
      std::this_thread::sleep_until(begin_at);
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(1 << 20);
      std::array<std::uint8_t, kReplyBytes> reply{};
      for (std::uint16_t transaction = 0; Clock::now() < end_at; ++transaction) {
        const std::array<std::uint8_t, 12> request{static_cast<std::uint8_t>(transaction >> 8),
                                                   static_cast<std::uint8_t>(transaction), 0, 0, 0, 6, 1, 3, 0, 100, 0,
                                                   kQuantity};
        const auto sent_at = Clock::now();
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            !read_exactly(fd, reply.data(), reply.size()) || reply[7] != 3) {
          ++failures;
          break;
        }
        mine.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent_at).count()));
      }
      ::close(fd);
    });
  }
  for (auto& client : clients) client.join();

  return vellmor::bench::summarize_load(latencies, failures.load(), duration);
}

void print(const char* name, const Result& result) { vellmor::bench::print_load(name, "reads", result); }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::chrono::seconds duration(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);

  std::string pattern = (std::filesystem::temp_directory_path() / "vellmor-modbus-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  const std::uint16_t modbus_port = vellmor::fixtures::pick_free_port();
  // No broker: the bridge serves its table all the same; reconnect errors stay out of the log.
  auto bridge = vellmor::fixtures::ServiceProcess::start(
      {VELLMOR_MODBUS_BIN,
       {"--config", (folder / "none.toml").string()},
       {{"MQTT_HOST", "127.0.0.1"},
        {"MQTT_PORT", std::to_string(vellmor::fixtures::pick_free_port())},
        {"MODBUS_PORT", std::to_string(modbus_port)},
        {"MODBUS_HEALTH_PORT", std::to_string(vellmor::fixtures::pick_free_port())},
        {"MODBUS_METRICS_PORT", std::to_string(vellmor::fixtures::pick_free_port())},
        {"STATE_FILE", (folder / "state.json").string()},
        {"VELLMOR_LOG", "off"}}});
  if (!bridge || !(*bridge)->wait_for_port(modbus_port, 30s)) {
    std::fprintf(stderr, "vellmor-modbus did not start\n");
    return 1;
  }

  FixedReplyServer baseline;
  fmt::print("{} clients, function 3, {} registers, {} s per run\n", kClients, kQuantity, duration.count());
  const Result fixed = run_load(baseline.port(), duration);
  print("fixed-reply socket server", fixed);
  const Result served = run_load(modbus_port, duration);
  print("vellmor-modbus", served);
  vellmor::bench::print_ratio("vellmor-modbus / baseline", "reads", served, fixed);

  (*bridge)->signal(SIGTERM);
  (*bridge)->wait_exit(10s);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return served.failures == 0 && fixed.failures == 0 ? 0 : 1;
}
