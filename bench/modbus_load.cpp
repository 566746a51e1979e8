// Load on vellmor-modbus beside a libmodbus server with one thread per connection, serving a
// table of the same size, in one run: N clients, each on its own connection, read 125 holding
// registers with function 3 back to back for a fixed time. The clients come from loopback source
// addresses four at a time (the bridge admits four connections per address). The two servers take
// turns (reference, bridge, reference, bridge, ...); the medians of the rounds and their ratio are
// printed last. Pin the whole run to a set of cores with taskset so that both sides get the same.
//   [MODBUS_CONNECTION_THREADS=n] bench_modbus_load [seconds per run, default 5] [rounds, default 3]
//       [client counts, default 16,64]
#include <arpa/inet.h>
#include <modbus/modbus-tcp.h>
#include <modbus/modbus.h>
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

constexpr std::uint16_t kQuantity = 125;
constexpr std::size_t kReplyBytes = 9 + 2 * kQuantity;
constexpr int kTableRegisters = 100 + 64 * 32;
constexpr int kClientsPerAddress = 4;

// Clients 0-3 from 127.0.0.10, 4-7 from 127.0.0.11, and so on.
int connect_loopback(std::uint16_t port, int client) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 10 + static_cast<std::uint32_t>(client / kClientsPerAddress));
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

// The reference: a libmodbus server with one thread per connection, serving a table of the
// bridge's default size (status block and 64 device blocks of 32 registers).
class LibmodbusServer {
 public:
  explicit LibmodbusServer(std::uint16_t port) : port_(port) {
    mapping_ = modbus_mapping_new(0, 0, kTableRegisters, 0);
    for (int i = 0; i < kTableRegisters; ++i) mapping_->tab_registers[i] = static_cast<std::uint16_t>(i);
    listen_ctx_ = modbus_new_tcp("127.0.0.1", port);
    listener_ = modbus_tcp_listen(listen_ctx_, 128);
    if (listener_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LibmodbusServer() {
    if (listener_ >= 0) {
      ::shutdown(listener_, SHUT_RDWR);
      acceptor_.join();
      ::close(listener_);
    }
    for (auto& connection : connections_) connection.join();
    modbus_free(listen_ctx_);
    modbus_mapping_free(mapping_);
  }
  bool listening() const { return listener_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      // The listening socket goes in; the accepted one comes back as the result.
      int listening = listener_;
      const int fd = modbus_tcp_accept(listen_ctx_, &listening);
      if (fd < 0) return;
      connections_.emplace_back([this, fd] {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
        modbus_set_socket(ctx, fd);
        std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> request{};
        for (;;) {
          const int size = modbus_receive(ctx, request.data());
          if (size == 0) continue;  // not for this unit
          if (size < 0 || modbus_reply(ctx, request.data(), size, mapping_) < 0) break;
        }
        modbus_close(ctx);
        modbus_free(ctx);
      });
    }
  }

  const std::uint16_t port_;
  modbus_mapping_t* mapping_ = nullptr;
  modbus_t* listen_ctx_ = nullptr;
  int listener_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

using Result = vellmor::bench::LoadResult;

Result run_load(std::uint16_t port, int client_count, std::chrono::seconds duration) {
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(client_count));
  std::atomic<std::uint64_t> failures{0};
  std::vector<std::thread> clients;
  const auto begin_at = Clock::now() + 200ms;
  const auto end_at = begin_at + duration;
  for (int c = 0; c < client_count; ++c) {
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

std::vector<int> parse_counts(const char* text) {
  std::vector<int> counts;
  for (const char* at = text; *at != '\0';) {
    char* end = nullptr;
    const long count = std::strtol(at, &end, 10);
    if (end == at) break;
    if (count > 0) counts.push_back(static_cast<int>(count));
    at = *end == ',' ? end + 1 : end;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::chrono::seconds duration(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::vector<int> client_counts = parse_counts(argc > 3 ? argv[3] : "16,64");

  std::string pattern = (std::filesystem::temp_directory_path() / "vellmor-modbus-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  const std::uint16_t modbus_port = vellmor::fixtures::pick_free_port();
  // The bridge's connection loops; unset, one per core it may use.
  const char* threads = std::getenv("MODBUS_CONNECTION_THREADS");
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
        {"MODBUS_CONNECTION_THREADS", threads != nullptr ? threads : "0"},
        {"VELLMOR_LOG", "off"}}});
  if (!bridge || !(*bridge)->wait_for_port(modbus_port, 30s)) {
    std::fprintf(stderr, "vellmor-modbus did not start\n");
    return 1;
  }
  LibmodbusServer reference(vellmor::fixtures::pick_free_port());
  if (!reference.listening()) {
    std::fprintf(stderr, "the libmodbus server did not start\n");
    return 1;
  }

  bool failed = false;
  std::vector<std::string> ratios;
  for (const int clients : client_counts) {
    fmt::print("{} clients from {} addresses, function 3, {} registers, {} s per run, {} rounds\n", clients,
               (clients + kClientsPerAddress - 1) / kClientsPerAddress, kQuantity, duration.count(), rounds);
    std::vector<Result> references;
    std::vector<Result> served;
    for (int round = 0; round < rounds; ++round) {
      references.push_back(run_load(reference.port(), clients, duration));
      vellmor::bench::print_load("  libmodbus", "reads", references.back());
      served.push_back(run_load(modbus_port, clients, duration));
      vellmor::bench::print_load("  vellmor-modbus", "reads", served.back());
    }
    const Result reference_median = vellmor::bench::median_load(references);
    const Result served_median = vellmor::bench::median_load(served);
    vellmor::bench::print_load("median libmodbus", "reads", reference_median);
    vellmor::bench::print_load("median vellmor-modbus", "reads", served_median);
    ratios.push_back(vellmor::bench::ratio_text(fmt::format("{} clients, vellmor-modbus / libmodbus", clients).c_str(),
                                                "reads", served_median, reference_median));
    for (const auto& run : references) failed = failed || run.failures > 0;
    for (const auto& run : served) failed = failed || run.failures > 0;
  }
  for (const auto& line : ratios) fmt::print("{}\n", line);

  (*bridge)->signal(SIGTERM);
  (*bridge)->wait_exit(10s);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return failed ? 1 : 0;
}
