// Load on vellmor-modbus beside a libmodbus server with one thread per connection, serving a
// table of the same size, in one run: N clients, each on its own connection, read 125 holding
// registers with function 3 back to back for a fixed time. The clients come from loopback source
// addresses four at a time (the bridge admits four connections per address). The two servers take
// turns (reference, bridge, reference, bridge, ...); the medians of the rounds and their ratio are
// printed last, with each side's CPU time per read.
//   [SERVER_CPUS=4-7] [CLIENT_CPUS=2-3] [MODBUS_CONNECTION_THREADS=n] [MODBUS_BIN=path] [MODBUS_BIN_BEFORE=path]
//       bench_modbus_load [seconds per run, default 5] [rounds, default 3] [client counts, default 16,64]
// Each server is a child process in a session of its own. SERVER_CPUS pins both servers and
// CLIENT_CPUS the load client's threads, so that neither server shares its cores with the load.
// MODBUS_BIN replaces the bridge built beside the bench; MODBUS_BIN_BEFORE adds a third side to
// every round, another build of the bridge, for a before/after figure from the same run.
#include <arpa/inet.h>
#include <modbus/modbus-tcp.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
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
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cpu_pinning.hpp"
#include "load_result.hpp"
#include "process_cpu.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kQuantity = 125;
constexpr std::size_t kReplyBytes = 9 + 2 * kQuantity;
constexpr int kTableRegisters = 100 + 64 * 32;
constexpr int kClientsPerAddress = 4;

using vellmor::bench::env_or_empty;
using vellmor::bench::parse_counts;
using vellmor::bench::parse_cpus;
using vellmor::bench::pin_thread;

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

Result run_load(std::uint16_t port, int client_count, std::chrono::seconds duration, const cpu_set_t& cpus) {
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(client_count));
  std::atomic<std::uint64_t> failures{0};
  std::vector<std::thread> clients;
  const auto begin_at = Clock::now() + 200ms;
  const auto end_at = begin_at + duration;
  for (int c = 0; c < client_count; ++c) {
    clients.emplace_back([&, c] {
      pin_thread(cpus);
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

// One server under load: how to reach it and how much CPU it has used so far.
struct Side {
  std::string name;
  std::uint16_t port = 0;
  std::function<double()> cpu_seconds;
  std::vector<Result> runs;
  std::vector<double> cpu_us_per_read;
  std::vector<double> client_cpu_us_per_read;  // the load client's own, against this side
};

// A server for the load: its own session, so that the scheduler weighs it as a program of its own
// against whatever else runs on the machine, whatever its thread count; pinned to SERVER_CPUS.
std::unique_ptr<vellmor::fixtures::ServiceProcess> start_server(std::vector<std::string> command,
                                                                std::map<std::string, std::string> env,
                                                                std::uint16_t port, const std::string& server_cpus) {
  if (!server_cpus.empty()) command.insert(command.begin(), {"/usr/bin/taskset", "-c", server_cpus});
  const std::filesystem::path program = command.front();
  command.erase(command.begin());
  auto server = vellmor::fixtures::ServiceProcess::start(
      {.program = program, .args = std::move(command), .env = std::move(env), .own_session = true});
  if (!server || !(*server)->wait_for_port(port, 30s)) return nullptr;
  return std::move(*server);
}

std::map<std::string, std::string> bridge_env(const std::filesystem::path& folder, std::uint16_t port) {
  // The bridge's connection loops; unset, one per core it may use.
  const std::string threads = env_or_empty("MODBUS_CONNECTION_THREADS");
  // No broker: the bridge serves its table all the same; reconnect errors stay out of the log.
  return {{"MQTT_HOST", "127.0.0.1"},
          {"MQTT_PORT", std::to_string(vellmor::fixtures::pick_free_port())},
          {"MODBUS_PORT", std::to_string(port)},
          {"MODBUS_HEALTH_PORT", std::to_string(vellmor::fixtures::pick_free_port())},
          {"MODBUS_METRICS_PORT", std::to_string(vellmor::fixtures::pick_free_port())},
          {"STATE_FILE", (folder / fmt::format("state-{}.json", port)).string()},
          {"MODBUS_CONNECTION_THREADS", threads.empty() ? "0" : threads},
          {"VELLMOR_LOG", "off"}};
}

// The reference side of the bench, run as a child: serves until it is signalled.
int run_reference(std::uint16_t port) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  LibmodbusServer reference(port);
  if (!reference.listening()) {
    std::fprintf(stderr, "the libmodbus server did not start\n");
    return 1;
  }
  int signal = 0;
  ::sigwait(&stop, &signal);
  std::_Exit(0);  // connection threads are blocked in reads; nothing to tidy
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::string_view(argv[1]) == "--reference-server") {
    return run_reference(static_cast<std::uint16_t>(std::atoi(argv[2])));
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::chrono::seconds duration(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::vector<int> client_counts = parse_counts(argc > 3 ? argv[3] : "16,64");
  const std::string server_cpus = env_or_empty("SERVER_CPUS");
  const cpu_set_t client_set = parse_cpus(env_or_empty("CLIENT_CPUS"));

  std::string pattern = (std::filesystem::temp_directory_path() / "vellmor-modbus-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;

  struct Server {
    std::string name;
    std::vector<std::string> command;
    std::map<std::string, std::string> env;
    std::uint16_t port;
  };
  std::vector<Server> servers;
  const std::uint16_t reference_port = vellmor::fixtures::pick_free_port();
  servers.push_back({"libmodbus",
                     {std::filesystem::canonical("/proc/self/exe").string(), "--reference-server",
                      std::to_string(reference_port)},
                     {},
                     reference_port});
  const std::string after = env_or_empty("MODBUS_BIN");
  std::vector<std::pair<std::string, std::string>> binaries = {
      {"vellmor-modbus", after.empty() ? VELLMOR_MODBUS_BIN : after}};
  if (const std::string before = env_or_empty("MODBUS_BIN_BEFORE"); !before.empty()) {
    binaries.emplace_back("vellmor-modbus before", before);
  }
  for (const auto& [name, binary] : binaries) {
    const std::uint16_t port = vellmor::fixtures::pick_free_port();
    servers.push_back({name, {binary, "--config", (folder / "none.toml").string()}, bridge_env(folder, port), port});
  }
  std::vector<Side> sides;
  std::vector<std::unique_ptr<vellmor::fixtures::ServiceProcess>> processes;
  for (auto& server : servers) {
    auto process = start_server(server.command, server.env, server.port, server_cpus);
    if (!process) {
      std::fprintf(stderr, "%s did not start\n", server.name.c_str());
      return 1;
    }
    const pid_t pid = process->pid();
    fmt::print("{}: pid {}\n", server.name, pid);
    sides.push_back({server.name, server.port, [pid] { return vellmor::bench::process_cpu_seconds(pid); }, {}, {}, {}});
    processes.push_back(std::move(process));
  }

  bool failed = false;
  std::vector<std::string> ratios;
  for (const int clients : client_counts) {
    fmt::print("{} clients from {} addresses, function 3, {} registers, {} s per run, {} rounds\n", clients,
               (clients + kClientsPerAddress - 1) / kClientsPerAddress, kQuantity, duration.count(), rounds);
    for (auto& side : sides) {
      side.runs.clear();
      side.cpu_us_per_read.clear();
      side.client_cpu_us_per_read.clear();
    }
    for (int round = 0; round < rounds; ++round) {
      for (auto& side : sides) {
        const double cpu_before = side.cpu_seconds();
        const double client_cpu_before = vellmor::bench::process_cpu_seconds(::getpid());
        side.runs.push_back(run_load(side.port, clients, duration, client_set));
        const auto& run = side.runs.back();
        const auto per_read = [&run](double seconds) {
          return run.completed > 0 ? seconds * 1e6 / static_cast<double>(run.completed) : 0;
        };
        side.cpu_us_per_read.push_back(per_read(side.cpu_seconds() - cpu_before));
        side.client_cpu_us_per_read.push_back(
            per_read(vellmor::bench::process_cpu_seconds(::getpid()) - client_cpu_before));
        vellmor::bench::print_load(("  " + side.name).c_str(), "reads", run);
        fmt::print("  {:<26} {:>12.1f} us CPU a read, {:.2f} cores; client {:.1f} us a read\n", "",
                   side.cpu_us_per_read.back(),
                   side.cpu_us_per_read.back() * run.per_second() / 1e6, side.client_cpu_us_per_read.back());
        failed = failed || run.failures > 0;
      }
    }
    std::vector<Result> medians;
    for (auto& side : sides) {
      medians.push_back(vellmor::bench::median_load(side.runs));
      vellmor::bench::print_load(("median " + side.name).c_str(), "reads", medians.back());
      std::sort(side.cpu_us_per_read.begin(), side.cpu_us_per_read.end());
      std::sort(side.client_cpu_us_per_read.begin(), side.client_cpu_us_per_read.end());
      fmt::print("  {:<26} {:>12.1f} us CPU a read (median); client {:.1f} us\n", "",
                 side.cpu_us_per_read[side.cpu_us_per_read.size() / 2],
                 side.client_cpu_us_per_read[side.client_cpu_us_per_read.size() / 2]);
    }
    for (std::size_t i = 1; i < sides.size(); ++i) {
      ratios.push_back(vellmor::bench::ratio_text(
          fmt::format("{} clients, {} / libmodbus", clients, sides[i].name).c_str(), "reads", medians[i], medians[0]));
    }
  }
  double load[3] = {};
  if (::getloadavg(load, 3) > 0) fmt::print("load average {:.1f} {:.1f} {:.1f}\n", load[0], load[1], load[2]);
  for (const auto& line : ratios) fmt::print("{}\n", line);

  for (auto& process : processes) {
    process->signal(SIGTERM);
    process->wait_exit(10s);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return failed ? 1 : 0;
}
