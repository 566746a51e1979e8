// Load on the BACnet/IP server: N clients, each with its own invoke id, send ReadProperty
// (present value of an analog input) over UDP back to back for a fixed time. Beside it, the same
// load against a minimal UDP responder that answers every request with a fixed reply of the same
// size (the cost of the sockets alone), measured in the same run; reported as requests per
// second, p50/p99 and the ratio. The two take turns (responder, server, responder, server, ...);
// the medians of the rounds and their ratio are printed last.
//   [SERVER_CPUS=4-5] [CLIENT_CPUS=0-3]
//       bench_bacnet_read [seconds per run, default 5] [client counts, default 16,64] [rounds, default 3]
// SERVER_CPUS holds the server's threads and the responder's, CLIENT_CPUS the load's threads, so
// that neither side shares its cores with the load.
// The server admits 100 datagrams per source address and second, so each client spreads its
// requests over many loopback source addresses and moves on before a source reaches that limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cpu_pinning.hpp"
#include "load_result.hpp"
#include "vellmor/bacnet_stack/server.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kObjects = 4500;
constexpr std::uint32_t kPerSourceAndSecond = 90;  // under the server's 100
constexpr std::size_t kSourcesPerClient = 256;
constexpr std::size_t kRequestBytes = 17;
constexpr std::size_t kReplyBytes = 23;  // a ComplexACK with one REAL

std::array<std::uint8_t, kRequestBytes> read_request(std::uint8_t invoke_id, std::uint32_t instance) {
  return {0x81, 0x0a, 0x00, kRequestBytes, 0x01, 0x04, 0x00, 0x05, invoke_id, 0x0c, 0x0c,
          0x00, static_cast<std::uint8_t>(instance >> 16), static_cast<std::uint8_t>(instance >> 8),
          static_cast<std::uint8_t>(instance), 0x19, 0x55};
}

int bind_loopback(std::uint32_t host, int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(host);
  timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Answers every datagram with a fixed ReadProperty answer carrying the request's invoke id and
// object identifier.
class FixedReplyResponder {
 public:
  FixedReplyResponder() {
    fd_ = bind_loopback(INADDR_LOOPBACK, 100);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      std::array<std::uint8_t, kReplyBytes> reply{0x81, 0x0a, 0x00, kReplyBytes, 0x01, 0x00, 0x30, 0x00,
                                                  0x0c, 0x0c, 0x00, 0x00,        0x00, 0x01, 0x19, 0x55,
                                                  0x3e, 0x44, 0x41, 0xac,        0x00, 0x00, 0x3f};
      std::array<std::uint8_t, 1500> request{};
      while (!stopping_.load()) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const auto n = ::recvfrom(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                  &from_length);
        if (n < static_cast<ssize_t>(kRequestBytes)) continue;
        reply[7] = request[8];
        std::copy(request.begin() + 11, request.begin() + 15, reply.begin() + 10);
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_length);
      }
    });
  }
  ~FixedReplyResponder() {
    stopping_.store(true);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

using Result = vellmor::bench::LoadResult;

// `first_host` numbers the loopback sources of this run, so that no run reuses another's.
Result run_load(std::uint16_t port, std::chrono::seconds duration, int clients, std::uint32_t first_host,
                const cpu_set_t& cpus) {
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(clients));
  std::atomic<std::uint64_t> failures{0};
  std::vector<std::thread> threads;
  const auto begin_at = Clock::now() + 300ms;
  const auto end_at = begin_at + duration;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      vellmor::bench::pin_thread(cpus);
      struct Source {
        int fd = -1;
        std::uint32_t used = 0;
        Clock::time_point window_start{};
      };
      std::vector<Source> sources(kSourcesPerClient);
      for (std::size_t s = 0; s < sources.size(); ++s) {
        sources[s].fd = bind_loopback(first_host + static_cast<std::uint32_t>(c) * kSourcesPerClient +
                                          static_cast<std::uint32_t>(s),
                                      1000);
        if (sources[s].fd < 0) {
          ++failures;
          for (auto& open : sources)
            if (open.fd >= 0) ::close(open.fd);
          return;
        }
      }
      std::this_thread::sleep_until(begin_at);
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(1 << 20);
      const auto invoke_id = static_cast<std::uint8_t>(c);
      std::array<std::uint8_t, 1500> reply{};
      std::size_t current = 0;
      for (std::uint32_t n = 0; Clock::now() < end_at; ++n) {
        // A source that has sent its share of this second rests; the next one takes over.
        auto& source = sources[current];
        auto now = Clock::now();
        if (now - source.window_start >= 1100ms) {
          source.window_start = now;
          source.used = 0;
        }
        if (source.used >= kPerSourceAndSecond) {
          current = (current + 1) % sources.size();
          if (current == 0) std::this_thread::sleep_until(sources[0].window_start + 1100ms);
          continue;
        }
        ++source.used;
        const auto request = read_request(invoke_id, 1 + (static_cast<std::uint32_t>(c) * 7919 + n) % kObjects);
        const auto sent_at = Clock::now();
        if (::sendto(source.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                     sizeof server) != static_cast<ssize_t>(request.size())) {
          ++failures;
          continue;
        }
        bool answered = false;
        for (;;) {
          const auto got = ::recv(source.fd, reply.data(), reply.size(), 0);
          if (got < 0) break;  // timed out: a lost request
          // A late answer to an earlier request of this source is skipped.
          if (got == static_cast<ssize_t>(kReplyBytes) && reply[6] == 0x30 && reply[7] == invoke_id &&
              std::equal(reply.begin() + 10, reply.begin() + 14, request.begin() + 11)) {
            answered = true;
            break;
          }
          if (got >= 8 && reply[6] != 0x30) break;  // an error or reject
        }
        if (!answered) {
          ++failures;
          continue;
        }
        mine.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent_at).count()));
      }
      for (auto& open : sources) ::close(open.fd);
    });
  }
  for (auto& thread : threads) thread.join();

  return vellmor::bench::summarize_load(latencies, failures.load(), duration);
}

void print(const char* name, const Result& result) { vellmor::bench::print_load(name, "requests", result); }

}  // namespace

int main(int argc, char** argv) {
  using namespace vellmor::bacnet;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::chrono::seconds duration(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
  std::vector<int> client_counts = vellmor::bench::parse_counts(argc > 2 ? argv[2] : "16,64");
  for (auto& count : client_counts) count = std::min(count, 255);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const cpu_set_t server_cpus = vellmor::bench::parse_cpus(vellmor::bench::env_or_empty("SERVER_CPUS"));
  const cpu_set_t client_cpus = vellmor::bench::parse_cpus(vellmor::bench::env_or_empty("CLIENT_CPUS"));

  ObjectRegistry registry("Greenhouse", "/tmp/vellmor-bacnet-bench-unused.json", 3145729, {});
  for (std::uint32_t i = 1; i <= kObjects; ++i)
    registry.analog_inputs[i] = AnalogObject{fmt::format("VM_PROBE_{}", i), "probe", i, 20.0F + static_cast<float>(i % 50), 64, 0.0F};
  auto shared = std::make_shared<SharedRegistry>(std::move(registry));
  BacnetServerSettings settings;
  settings.ip = "127.0.0.1";
  settings.port = 0;
  settings.device_id = 3145729;
  settings.vendor_id = 260;
  settings.device_name = "Greenhouse";
  settings.allowed_sources = {CidrEntry{IpAddress::v4(127, 0, 0, 0), 8}};

  bool failed = false;
  {
    // The server's threads and the responder's inherit the main thread's cores.
    vellmor::bench::pin_thread(server_cpus);
    vellmor::fixtures::IoThreads io(2);
    auto started = BacnetServer::start(io.context(), settings, shared);
    if (!started) {
      std::fprintf(stderr, "the BACnet/IP server did not start: %s\n", started.error().c_str());
      return 1;
    }
    auto server = *started;
    FixedReplyResponder baseline;
    std::vector<std::string> ratios;
    // Every run takes loopback sources of its own: the responder's from 127.1.0.0, the server's
    // from 127.128.0.0, so that no source carries a count into the server's next run.
    std::uint32_t next_fixed = (127U << 24) | (1U << 16);
    std::uint32_t next_served = (127U << 24) | (128U << 16);
    for (const int clients : client_counts) {
      fmt::print("{} clients, ReadProperty present-value of {} analog inputs, {} s per run, {} rounds\n", clients,
                 kObjects, duration.count(), rounds);
      std::vector<Result> fixed_runs;
      std::vector<Result> served_runs;
      const auto sources = static_cast<std::uint32_t>(clients) * kSourcesPerClient;
      for (int round = 0; round < rounds; ++round) {
        fixed_runs.push_back(run_load(baseline.port(), duration, clients, next_fixed, client_cpus));
        next_fixed += sources;
        print("  fixed-reply UDP responder", fixed_runs.back());
        served_runs.push_back(run_load(server->local_port(), duration, clients, next_served, client_cpus));
        next_served += sources;
        print("  BACnet/IP server", served_runs.back());
        failed = failed || fixed_runs.back().failures > 0 || served_runs.back().failures > 0;
      }
      const Result fixed = vellmor::bench::median_load(fixed_runs);
      const Result served = vellmor::bench::median_load(served_runs);
      print("median fixed-reply responder", fixed);
      print("median BACnet/IP server", served);
      ratios.push_back(vellmor::bench::ratio_text(fmt::format("{} clients, server / baseline", clients).c_str(),
                                                  "requests", served, fixed));
    }
    double load[3] = {};
    if (::getloadavg(load, 3) > 0) fmt::print("load average {:.1f} {:.1f} {:.1f}\n", load[0], load[1], load[2]);
    for (const auto& line : ratios) fmt::print("{}\n", line);
    server->stop();
  }
  return failed ? 1 : 0;
}
