// A cached GET /api/v1/data/latest beside GET /health of the same running time-series API, in one
// run: PostgreSQL with a few readings, Redis as the response cache (or the local cache with
// --local-cache), then wrk (4 threads x 64 keep-alive connections) on each path in turn. Prints
// each run with the service's CPU time per request, then the medians and the ratio last.
//
//   [SERVER_CPUS=4-7] [CLIENT_CPUS=2-3] [SERVICE_BIN=path] bench_timescale_latest [--seconds S] [--rounds K] [--serials N] [--local-cache]
//
// SERVER_CPUS pins the service, CLIENT_CPUS pins wrk, so that the load client does not take the
// service's cores. Build with -DVELLMOR_BENCH=ON in Release.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "process_cpu.hpp"
#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/fixtures/redis_server.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kApiKey = "bench-latest-key";

struct Options {
  unsigned seconds = 5;
  unsigned rounds = 3;
  unsigned serials = 10;
  bool local_cache = false;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "bench_timescale_latest: %s\n", message.c_str());
  std::exit(1);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--local-cache") {
      options.local_cache = true;
      continue;
    }
    if (i + 1 >= argc) fail(fmt::format("{} needs a value", arg));
    const auto value = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    if (value == 0) fail(fmt::format("{} needs a positive number", arg));
    if (arg == "--seconds") {
      options.seconds = value;
    } else if (arg == "--rounds") {
      options.rounds = value;
    } else if (arg == "--serials") {
      options.serials = value;
    } else {
      fail(fmt::format("unknown option {}", arg));
    }
  }
  return options;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

struct Run {
  double per_second = 0;
  double cpu_us_per_request = 0;
};

// One wrk run against `url`; the service's CPU time over it, per request.
Run run_wrk(const std::string& url, pid_t service, unsigned seconds, const std::string& client_cpus) {
  const std::string pin = client_cpus.empty() ? std::string() : fmt::format("taskset -c {} ", client_cpus);
  const std::string command =
      fmt::format("{}wrk -t4 -c64 -d{}s -H 'x-api-key: {}' '{}' 2>&1", pin, seconds, kApiKey, url);
  const double cpu_before = vellmor::bench::process_cpu_seconds(service);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) fail("cannot run wrk");
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  if (::pclose(pipe) != 0) fail("wrk failed: " + output);
  const double cpu = vellmor::bench::process_cpu_seconds(service) - cpu_before;
  // A run whose answers were not all 2xx measures something else.
  if (output.find("Non-2xx") != std::string::npos) fail("wrk saw failed answers: " + output);
  const auto at = output.find("Requests/sec:");
  if (at == std::string::npos) fail("no rate in wrk's output: " + output);
  Run run;
  run.per_second = std::strtod(output.c_str() + at + 13, nullptr);
  const double requests = run.per_second * seconds;
  run.cpu_us_per_request = requests > 0 ? cpu / requests * 1e6 : 0;
  return run;
}

// The one-, five- and fifteen-minute load averages, as the kernel writes them.
std::string load_average() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) return "unknown";
  char buffer[128] = {};
  const bool read = std::fgets(buffer, sizeof buffer, file) != nullptr;
  std::fclose(file);
  if (!read) return "unknown";
  std::string text(buffer);
  std::size_t end = 0;
  for (int field = 0; field < 3 && end != std::string::npos; ++field) end = text.find(' ', end + (field > 0 ? 1 : 0));
  return text.substr(0, end);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  auto pg = vellmor::fixtures::PgServer::start();
  if (!pg) fail(pg.error().to_string());
  auto database_url = vellmor::fixtures::create_readings_database(**pg, "bench_latest");
  if (!database_url) fail(database_url.error().to_string());
  std::string serial_list;
  for (unsigned i = 0; i < options.serials; ++i) {
    const unsigned serial = 5001 + i;
    if (i > 0) serial_list += ',';
    serial_list += std::to_string(serial);
    const auto inserted = (*pg)->sql(
        fmt::format("INSERT INTO vellmor_data (serial_number,time,source,air_temp,humidity,vpd,soil_vwc,co2) "
                    "VALUES ({},now() - interval '1 hour','bench',21.5,64.25,0.91,33.5,415)",
                    serial),
        "bench_latest");
    if (!inserted) fail(inserted.error().to_string());
  }

  std::unique_ptr<vellmor::fixtures::RedisServer> redis;
  std::string redis_url = fmt::format("redis://127.0.0.1:{}", vellmor::fixtures::pick_free_port());  // nothing listens
  if (!options.local_cache) {
    auto started = vellmor::fixtures::RedisServer::start();
    if (!started) fail(started.error().to_string());
    redis = std::move(*started);
    redis_url = redis->url();
  }

  const std::uint16_t port = vellmor::fixtures::pick_free_port();
  std::map<std::string, std::string> env = {{"DATABASE_URL", *database_url},
                                            {"API_KEY", kApiKey},
                                            {"REDIS_URL", redis_url},
                                            {"PORT", std::to_string(port)},
                                            {"VELLMOR_LOG", "warn"}};
  const std::string server_cpus = env_or_empty("SERVER_CPUS");
  // SERVICE_BIN runs another build of the service (an older one, to compare) in the same setting.
  const std::string service_bin = env_or_empty("SERVICE_BIN").empty() ? VELLMOR_TIMESCALE_API_BIN : env_or_empty("SERVICE_BIN");
  vellmor::fixtures::ServiceProcess::Options service_options{service_bin, {}, std::move(env)};
  if (!server_cpus.empty()) {
    service_options.args = {"-c", server_cpus, service_bin};
    service_options.program = "/usr/bin/taskset";
  }
  auto service = vellmor::fixtures::ServiceProcess::start(std::move(service_options));
  if (!service) fail(service.error());
  if (!(*service)->wait_for_port(port, 30s)) fail("the service did not start: " + (*service)->err());

  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const std::string latest = fmt::format("{}/api/v1/data/latest?serialNumbers={}&lookbackDays=7", base, serial_list);
  const std::string health = base + "/health";
  // The first call fills the cache and shows the rows are there.
  vellmor::fixtures::HttpCall call;
  call.url = latest;
  call.headers = {fmt::format("x-api-key: {}", kApiKey)};
  auto first = vellmor::fixtures::http_call(call);
  if (!first || first->status != 200) fail("the first latest call failed: " + (first ? first->body : first.error()));
  if (first->body.find(std::to_string(5001 + options.serials - 1)) == std::string::npos) {
    fail("the latest answer misses a serial: " + first->body);
  }

  const std::string client_cpus = env_or_empty("CLIENT_CPUS");
  const pid_t pid = (*service)->pid();
  fmt::print("{} cached GET /api/v1/data/latest ({} serials) beside GET /health, wrk 4 threads x 64 connections, "
             "{}s per run, {} rounds\n",
             options.local_cache ? "local cache" : "Redis", options.serials, options.seconds, options.rounds);
  // The pid lets a profiler attach to the service while the runs go on.
  fmt::print("service pid {}, load average before: {}\n", pid, load_average());
  std::fflush(stdout);
  std::vector<double> health_rates, latest_rates, health_cpu, latest_cpu;
  for (unsigned round = 0; round < options.rounds; ++round) {
    const Run h = run_wrk(health, pid, options.seconds, client_cpus);
    fmt::print("  /health   {:>10.0f} requests/s   {:>6.1f} us CPU a request\n", h.per_second, h.cpu_us_per_request);
    std::fflush(stdout);
    const Run l = run_wrk(latest, pid, options.seconds, client_cpus);
    fmt::print("  latest    {:>10.0f} requests/s   {:>6.1f} us CPU a request\n", l.per_second, l.cpu_us_per_request);
    std::fflush(stdout);
    health_rates.push_back(h.per_second);
    health_cpu.push_back(h.cpu_us_per_request);
    latest_rates.push_back(l.per_second);
    latest_cpu.push_back(l.cpu_us_per_request);
  }
  const double health_median = median(health_rates);
  const double latest_median = median(latest_rates);
  fmt::print("median /health  {:.0f} requests/s, {:.1f} us CPU a request\n", health_median, median(health_cpu));
  fmt::print("median latest   {:.0f} requests/s, {:.1f} us CPU a request\n", latest_median, median(latest_cpu));
  fmt::print("load average after: {}\n", load_average());
  fmt::print("ratio latest / health: requests/s {:.2f}\n", health_median > 0 ? latest_median / health_median : 0);
  return 0;
}
