// One daemon polling N wired controllers (pymodbus, one process serving every port) at the
// links' default periods, with the Supabase back end on the site database's gateway (real
// PostgreSQL) and the relayed readings going to the time-series API. After a warm-up in which
// every controller has published, the daemon's CPU (user + system, from /proc) and its resident
// memory are sampled every second for the measured window. The baseline, measured in the same
// run against the same controllers and gateway: a plain poller (libmodbus and libcurl, one
// thread) making the same Modbus reads, site-database calls and readings uploads on the same
// periods. The two take turns over rounds (a fresh daemon, then a fresh reference poller, each
// measured for the window); the medians of the rounds and their ratio are printed last.
//   bench_controller_links [controllers, default 32] [seconds, default 60] [rounds, default 3]
// SIDE_CPUS (a taskset-style list, "3") holds both sides, every thread of theirs, to those cores,
// the rest of the run staying where it was: how much a side pays for handing work between
// threads on different cores then shows as the difference to a run without it.
#include <curl/curl.h>
#include <modbus/modbus-tcp.h>
#include <modbus/modbus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "cpu_pinning.hpp"
#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/fixtures/timescale_api.hpp"
#include "vellmor/sitedb_gateway/local_gateway.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace fixtures = vellmor::fixtures;

// Given to the gateway at its start, to the daemon through the config and to the reference
// poller's headers, so all three have to keep using this one constant. kApiKey plays the same part
// for the readings API.
constexpr const char* kKey = "bench-service-key";
constexpr const char* kApiKey = "bench-timescale-key";

// The links' default periods.
constexpr auto kStatusPeriod = 5s;
// These periods drive only the reference poller and the printed summary. The config written in
// main sets no periods, so a change here slows or speeds one side alone and the ratio stops
// comparing equal work.
constexpr auto kCommandPeriod = 2s;
constexpr auto kClockPeriod = 300s;
constexpr auto kSensorPeriod = 60s;

// The same id has to come out in the inserted device rows, the daemon's config and the reference
// process, which knows a controller only by the position of its port. Index 7 gives kyz-bench-07;
// an index of 100 or more simply gets longer.
std::string device_id(std::size_t i) { return fmt::format("kyz-bench-{:02}", i); }

// One reading of a process. cpu_seconds is a running total, so only the difference of two readings
// means anything; hwm_kib is the kernel's high-water mark since the process began.
struct Usage {
  double cpu_seconds = 0;
  long rss_kib = 0;
  long hwm_kib = 0;
};

// Returns nullopt once the process can no longer be measured, which measure passes on and main
// turns into a failed run.
std::optional<Usage> sample(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  // The command name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the search runs from the end. In "12 (a) b) S 1" the last parenthesis is followed by a space
  // and then the state, S. A missing file reads as empty text and finds no parenthesis.
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Gone, or ended and not yet reaped (state Z).
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z') return std::nullopt;
  // The time on CPU of each thread in nanoseconds (schedstat): the clock ticks of stat are too
  // coarse for the tenth of a CPU-second a window takes. The threads of both sides live as long as
  // the process.
  Usage usage;
  // With an error code, a task directory that cannot be opened yields an empty loop instead of an
  // exception, and the check after the loop turns that into nullopt.
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double on_cpu_ns = 0;
    // The first field is the time spent on CPU. A thread that ended after the directory was listed
    // fails this read and adds nothing.
    if (schedstat >> on_cpu_ns) usage.cpu_seconds += on_cpu_ns / 1e9;
  }
  if (ec) return std::nullopt;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    // The prefix is six characters long; stol then skips the blanks and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_kib = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) usage.hwm_kib = std::stol(line.substr(6));
  }
  return usage;
}

// The result of one measured stretch. seconds is the time that really passed, not the length asked
// for, and peak_kib also covers the start and warm-up, because the kernel's mark is never reset
// here.
struct Window {
  double cpu_seconds = 0;
  double seconds = 0;
  long peak_kib = 0;
  long steady_kib = 0;  // median of the second half's samples
  // 100 stands for one core fully used, so a process with several busy threads can exceed it. 0.3
  // s over 60 s gives 0.5.
  double cpu_percent() const { return seconds > 0 ? 100.0 * cpu_seconds / seconds : 0; }
};

// Blocks the caller for the whole length and samples from outside, so the sampling cost is charged
// to this process and not to the one measured.
std::optional<Window> measure(pid_t pid, std::chrono::seconds length) {
  const auto first = sample(pid);
  if (!first) return std::nullopt;
  const auto begin = Clock::now();
  std::vector<long> rss;
  // Starting from the first sample makes a length of zero give zero CPU instead of an unset value.
  Usage last = *first;
  // The deadlines are absolute, so the time a sample takes does not push back the later ones. The
  // end is included: 60 s gives 60 samples, at seconds 1 to 60.
  for (auto next = begin + 1s; next <= begin + length; next += 1s) {
    std::this_thread::sleep_until(next);
    const auto now = sample(pid);
    if (!now) return std::nullopt;
    last = *now;
    rss.push_back(now->rss_kib);
  }
  Window window;
  window.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  window.cpu_seconds = last.cpu_seconds - first->cpu_seconds;
  window.peak_kib = last.hwm_kib;
  // Dropping the first half keeps early growth out of the steady figure. Of 60 samples the last 30
  // are sorted and index 15 is taken, the upper of the two middle values.
  std::vector<long> second_half(rss.begin() + static_cast<long>(rss.size() / 2), rss.end());
  std::sort(second_half.begin(), second_half.end());
  window.steady_kib = second_half.empty() ? 0 : second_half[second_half.size() / 2];
  return window;
}

void print_window(const char* name, const Window& w, int telemetry_rows) {
  fmt::print("{:<34} cpu {:>6.3f} s of {:>4.0f} s ({:>5.2f} %)   rss peak {:>7} KiB   steady {:>7} KiB   "
             "telemetry rows {}\n",
             name, w.cpu_seconds, w.seconds, w.cpu_percent(), w.peak_kib, w.steady_kib, telemetry_rows);
}

// --- the baseline poller, run as a child of this program -------------------------------------

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Sends any method, not only POST, and returns the HTTP status, or 0 when the transfer itself
// failed. Each option is set again on every call, so nothing carries over from the previous
// request, while the shared handle lets libcurl reuse its connections.
long post(CURL* curl, const std::string& url, const std::string& method, const std::string& body,
          const char* prefer, bool readings = false) {
  curl_slist* headers = nullptr;
  if (readings) {
    // curl_slist_append copies the text, so the temporary string may go at the end of the
    // statement.
    headers = curl_slist_append(headers, (std::string("x-api-key: ") + kApiKey).c_str());
  } else {
    headers = curl_slist_append(headers, (std::string("apikey: ") + kKey).c_str());
    headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kKey).c_str());
  }
  headers = curl_slist_append(headers, "Content-Type: application/json");
  if (prefer != nullptr) headers = curl_slist_append(headers, (std::string("Prefer: ") + prefer).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // This replaces only the method word; the body is sent because of POSTFIELDS, which is how PATCH
  // works here too.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps the pointer and does not copy the body, so the string has to live until the
  // transfer is done. The caller's reference ensures that.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 25000L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle refers to this list during the transfer, so it is freed only afterwards; the next
  // call sets a new list before it performs.
  curl_slist_free_all(headers);
  return status;
}

// The same Modbus reads, site-database calls and readings uploads as the links make, on the
// same periods.
int run_reference(const std::string& gateway, const std::string& api, std::chrono::seconds length,
                  const std::vector<int>& ports) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  // One controller's connection and the next due time of each of its four jobs. The struct has no
  // destructor, so copying it into the vector is harmless and the contexts are freed once, after
  // the loop.
  struct Link {
    modbus_t* ctx = nullptr;
    std::string device;
    Clock::time_point status, command, clock, sensor;
  };
  std::vector<Link> links;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    Link link;
    link.ctx = modbus_new_tcp("127.0.0.1", ports[i]);
    if (link.ctx == nullptr || modbus_connect(link.ctx) != 0) {
      fmt::print(stderr, "reference: no Modbus connection to port {}: {}\n", ports[i], modbus_strerror(errno));
      return 1;
    }
    modbus_set_response_timeout(link.ctx, 2, 0);
    link.device = device_id(i);
    // Everything is due at once, so the first pass does all four jobs for every controller. main
    // waits 2 s before measuring, which keeps the beginning of this burst out of the window.
    link.status = link.command = link.clock = link.sensor = start;
    links.push_back(link);
  }
  // The insert ignores rows whose conflict key, seq included, already exists. Counting from the
  // current time in microseconds keeps a later round's numbers clear of an earlier round's, so its
  // rows are stored and not dropped.
  std::uint64_t seq = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Shared by all reads and sized for the largest, the 112 sensor registers. Each job has to use
  // its values before the next read overwrites them.
  std::uint16_t regs[112];
  // The process has to outlive its measurement, which begins about 2 s after the start. With 60 s
  // the window ends near second 62 and the poller at 65.
  const auto until = start + length + 5s;
  while (Clock::now() < until) {
    // Starting from the end time means the sleep below never runs past it.
    auto next = until;
    for (auto& link : links) {
      const auto now = Clock::now();
      if (now >= link.status) {
        modbus_read_input_registers(link.ctx, 0, 80, regs);
        std::string channels;
        // Each channel takes a block of 16 registers starting at 16: channel 0 uses 16 to 19 and
        // channel 3 uses 64 to 67, inside the 80 that were read.
        for (int k = 0; k < 4; ++k) {
          channels += fmt::format(R"({}{{"fault":{},"i_ma":{},"id":{},"level_pct":{},"state":{}}})", k == 0 ? "" : ",",
                                  regs[17 + 16 * k], regs[19 + 16 * k], k, regs[18 + 16 * k], regs[16 + 16 * k]);
        }
        // Doubled braces come out as single ones. Register 6 is a signed number of tenths, so the
        // cast must come before the division: 65531 becomes -5 and prints as -0.5.
        const auto body = fmt::format(
            R"({{"board_temp_c":{},"channels":[{}],"device_id":"{}","faults":[],"harness_ids":[],"mode":"auto",)"
            R"("rail":{{"ac_present":true,"dc_present":false,"vboost":{},"vbus":{}}},)"
            R"("raw_payload":{{"fw_version":{},"mode_detected":{},"points":{{}},"source":"modbus-tcp"}},)"
            R"("schedule_active":{},"seq":{},"transport":"modbus","ts":"2026-12-16T00:00:00Z"}})",
            static_cast<std::int16_t>(regs[6]) / 10.0, channels, link.device, regs[4], regs[5], regs[0], regs[2],
            regs[7] != 0, ++seq);
        // Dividing the status by 100 accepts any 2xx answer, such as 201. A failed transfer gives
        // 0, so the device row is updated only after the telemetry was accepted.
        if (post(curl, gateway + "/rest/v1/kyz_telemetry?on_conflict=device_id%2Ctransport%2Cseq%2Clora_session_id",
                 "POST", body, "return=minimal,resolution=ignore-duplicates") / 100 == 2) {
          post(curl, gateway + "/rest/v1/kyz_devices?device_id=eq." + link.device, "PATCH",
               R"({"last_seen":"2026-12-16T00:00:00Z","wired_link_seen_at":"2026-12-16T00:00:00Z"})", "return=minimal");
        }
        // The next time counts from this pass, not from the old due time, so a late pass is not
        // followed by a burst of catch-up requests.
        link.status = now + kStatusPeriod;
      }
      if (now >= link.command) {
        // post throws the reply away, so the call costs its round trip but nothing is passed on to
        // the controller.
        post(curl, gateway + "/rest/v1/rpc/kyz_claim_wired_command", "POST",
             R"({"p_device_id":")" + link.device + R"(","p_lease_seconds":60})", nullptr);
        link.command = now + kCommandPeriod;
      }
      if (now >= link.clock) {
        modbus_read_input_registers(link.ctx, 227, 3, regs);
        link.clock = now + kClockPeriod;
      }
      if (now >= link.sensor) {
        modbus_read_input_registers(link.ctx, 96, 112, regs);
        // The low word comes first: 0x5678 followed by 0x1234 gives 0x12345678. Widening before
        // the shift keeps a high word of 0x8000 or more out of the sign bit of an int.
        const auto serial = regs[0] | (static_cast<std::uint32_t>(regs[1]) << 16);
        const auto at = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        // The source value is what the stored count at the end of main filters on to tell this
        // poller's readings from the daemon's.
        const auto rows = fmt::format(
            R"({{"readings":[{{"serial_number":{},"time":"{}","source":"reference","cal_vwc":{},"cal_ec":{},)"
            R"("soil_temp":{},"soil_vwc":{},"battery_level":{}}}]}})",
            serial, fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(at))), regs[5], regs[6],
            static_cast<std::int16_t>(regs[7]) / 10.0, regs[8], regs[9]);
        post(curl, api + "/api/v1/data/bulk", "POST", rows, nullptr, true);
        link.sensor = now + kSensorPeriod;
      }
      // The sleep ends at the earliest job of any controller. If that time has already passed,
      // sleep_until returns at once and the next pass begins.
      next = std::min({next, link.status, link.command, link.clock, link.sensor});
    }
    std::this_thread::sleep_until(next);
  }
  for (auto& link : links) modbus_free(link.ctx);
  curl_easy_cleanup(curl);
  return 0;
}

// --- the run ---------------------------------------------------------------------------------

int fail(const std::string& what) {
  fmt::print(stderr, "bench_controller_links: {}\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The program starts itself again as the baseline. This branch comes first so that the child
  // sets up no servers of its own; its argument positions have to match the list main builds:
  // gateway, API, seconds, then the ports.
  if (argc > 1 && std::string(argv[1]) == "--reference") {
    std::vector<int> ports;
    for (int i = 5; i < argc; ++i) ports.push_back(std::atoi(argv[i]));
    return run_reference(argv[2], argv[3], std::chrono::seconds(std::atoi(argv[4])), ports);
  }
  const std::size_t controllers = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 32;
  const auto length = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 60);
  // At least one round is run, because the median at the end indexes into the list of rounds.
  const int round_count = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);

  auto pg = fixtures::PgServer::shared();
  if (!pg) return fail(pg.error().message);
  auto gateway = vellmor::sitedb_gateway::LocalGateway::start("bench_controller_links", kKey);
  if (!gateway) return fail(gateway.error());
  std::string devices;
  for (std::size_t i = 0; i < controllers; ++i) {
    devices += fmt::format("{}('{}', 'F10{:05}')", i == 0 ? "" : ", ", device_id(i), i);
  }
  if (auto made = (*gateway)->sql("INSERT INTO kyz_devices (device_id, serial) VALUES " + devices); !made) {
    return fail(made.error());
  }
  auto readings = fixtures::create_readings_database(**pg, "bench_controller_links_readings");
  if (!readings) return fail(readings.error().message);
  const auto api_port = fixtures::pick_free_port();
  auto api = fixtures::start_timescale_api(VELLMOR_TIMESCALE_API_BIN, *readings, kApiKey, api_port);
  if (!api) return fail(api.error());

  auto sims = fixtures::ServiceProcess::start(
      {"/usr/bin/python3", {VELLMOR_BENCH_CONTROLLERS_SIM, std::to_string(controllers)}, {}});
  if (!sims) return fail(sims.error());
  if (!(*sims)->wait_for_output("ports ", 30s)) return fail("the simulators did not start: " + (*sims)->err());
  std::vector<int> ports;
  {
    // The offset 6 is the length of "ports ". Reading stops at the first word that is not a
    // number, and the count check below catches a list of the wrong size.
    std::istringstream in((*sims)->out().substr((*sims)->out().find("ports ") + 6));
    for (int port; in >> port;) ports.push_back(port);
  }
  if (ports.size() != controllers) return fail("the simulators gave " + std::to_string(ports.size()) + " ports");

  // The process id in the name keeps two runs at the same time from sharing a config and state.
  const fs::path dir = fs::temp_directory_path() / fmt::format("bench-links-{}", ::getpid());
  fs::create_directories(dir);
  std::string config = fmt::format(
      "[storage]\ntimescale_api_url = \"http://127.0.0.1:{}\"\ntimescale_api_key = \"{}\"\n"
      "supabase_url = \"{}\"\nsupabase_service_role_key = \"{}\"\n",
      api_port, kApiKey, (*gateway)->url(), kKey);
  for (std::size_t i = 0; i < controllers; ++i) {
    // Id i goes with ports[i], the same pairing the reference poller makes from the order of its
    // arguments, so both sides report a controller under one id.
    config += fmt::format(
        "\n[[kyz_links]]\ndevice_id = \"{}\"\ntransport = \"modbus-tcp\"\nhost = \"127.0.0.1\"\nport = {}\n"
        "[kyz_links.sensor_central]\n",
        device_id(i), ports[i]);
  }
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // daemon is started with it.
  std::ofstream(dir / "config.toml") << config;
  // Only the owner may read or write the file, which holds both keys.
  fs::permissions(dir / "config.toml", fs::perms::owner_read | fs::perms::owner_write);

  // Counts the whole table, to which both sides add in every round, so only a difference of two
  // calls tells what one side wrote.
  const auto rows = [&]() {
    return std::atoi((*gateway)->sql("SELECT count(*) FROM kyz_telemetry").value_or("0").c_str());
  };
  const auto last_id = [&]() {
    return (*gateway)->sql("SELECT coalesce(max(id), 0) FROM kyz_telemetry").value_or("0");
  };
  // Counts controllers, not rows: three new rows from one device count as 1. The id bound leaves
  // out rows from earlier rounds, which would otherwise end the warm-up at once.
  const auto published_since = [&](const std::string& id) {
    return std::atoi((*gateway)
                         ->sql("SELECT count(DISTINCT device_id) FROM kyz_telemetry WHERE id > " + id)
                         .value_or("0")
                         .c_str());
  };
  const auto stored = [&](const char* source) {
    return (*pg)
        ->sql(fmt::format("SELECT count(*) FROM vellmor_data WHERE source = '{}'", source),
              "bench_controller_links_readings")
        .value_or("?");
  };

  // A child started from this thread inherits its cores.
  const cpu_set_t side_cpus = vellmor::bench::parse_cpus(vellmor::bench::env_or_empty("SIDE_CPUS"));
  cpu_set_t own_cpus;
  CPU_ZERO(&own_cpus);
  ::pthread_getaffinity_np(::pthread_self(), sizeof own_cpus, &own_cpus);
  // Moves this thread to the side's cores just long enough for the child to inherit them, then
  // moves it back, so the sampling does not compete with the side it measures. The servers and
  // simulators were started earlier and are not affected.
  const auto on_side_cpus = [&](auto start) {
    vellmor::bench::pin_thread(side_cpus);
    auto started = start();
    vellmor::bench::pin_thread(own_cpus);
    return started;
  };
  if (CPU_COUNT(&side_cpus) > 0) {
    fmt::print("both sides held to SIDE_CPUS={}\n", vellmor::bench::env_or_empty("SIDE_CPUS"));
  }

  struct Round {
    Window daemon, reference;
    int daemon_rows = 0, reference_rows = 0;
  };
  std::vector<Round> rounds;
  for (int round = 0; round < round_count; ++round) {
    Round r;
    // The daemon, started afresh each round; measured once every controller has published.
    const std::string first_id = last_id();
    auto daemon = on_side_cpus([&] {
      return fixtures::ServiceProcess::start(
          {VELLMOR_EDGE_DAEMON_BIN,
           {"-c", (dir / "config.toml").string(), "--sync-state-dir", (dir / "state").string(), "--radio-lock-path",
            (dir / "radio.lock").string()},
           {{"VELLMOR_LOG", "warn"}, {"NO_COLOR", "1"}}});
    });
    if (!daemon) return fail(daemon.error());
    const auto warm_until = Clock::now() + 60s;
    while (published_since(first_id) < static_cast<int>(controllers) && Clock::now() < warm_until) {
      std::this_thread::sleep_for(200ms);
    }
    // The wait ends either on success or after 60 s, so the count is asked again to tell the two
    // apart.
    if (published_since(first_id) < static_cast<int>(controllers)) {
      return fail("not every controller published: " + (*daemon)->err());
    }
    std::this_thread::sleep_for(2s);
    int before = rows();
    const auto daemon_window = measure((*daemon)->pid(), length);
    r.daemon_rows = rows() - before;
    if (!daemon_window) return fail("the daemon ended during the run: " + (*daemon)->err());
    r.daemon = *daemon_window;
    (*daemon)->signal(SIGTERM);
    const auto stopped = Clock::now();
    // The daemon has to be gone before the reference starts, or both would poll the same
    // controllers and add to the same row count. A missing status is reported as -1.
    const auto status = (*daemon)->wait_exit(15s);
    const auto stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
    if (!status || *status != 0) return fail(fmt::format("the daemon's stop after SIGTERM: {} ms, status {}", stop_ms,
                                                         status ? *status : -1));

    // The baseline against the same controllers and gateway.
    std::vector<std::string> args{"--reference", (*gateway)->url(), fmt::format("http://127.0.0.1:{}", api_port),
                                  std::to_string(length.count())};
    for (int port : ports) args.push_back(std::to_string(port));
    // The link names the running executable itself, whatever the working directory or the way it
    // was called.
    auto reference =
        on_side_cpus([&] { return fixtures::ServiceProcess::start({fs::read_symlink("/proc/self/exe"), args, {}}); });
    if (!reference) return fail(reference.error());
    std::this_thread::sleep_for(2s);
    before = rows();
    const auto reference_window = measure((*reference)->pid(), length);
    r.reference_rows = rows() - before;
    if (!reference_window) return fail("the reference poller ended during the run: " + (*reference)->err());
    r.reference = *reference_window;
    (*reference)->wait_exit(15s);

    fmt::print("round {}\n", round + 1);
    print_window("  vellmor-edge-daemon", r.daemon, r.daemon_rows);
    print_window("  reference (libmodbus + libcurl)", r.reference, r.reference_rows);
    // When the output goes to a pipe or file it is buffered in blocks; the flush makes each round
    // visible as it ends.
    std::fflush(stdout);
    rounds.push_back(r);
  }

  // With three rounds this takes index 1, the middle; with four it takes index 2, the upper of the
  // two middle values.
  const auto median = [&](auto field) {
    std::vector<double> values;
    for (const auto& r : rounds) values.push_back(field(r));
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double daemon_cpu = median([](const Round& r) { return r.daemon.cpu_seconds; });
  const double reference_cpu = median([](const Round& r) { return r.reference.cpu_seconds; });
  const double daemon_rss = median([](const Round& r) { return static_cast<double>(r.daemon.steady_kib); });
  const double reference_rss = median([](const Round& r) { return static_cast<double>(r.reference.steady_kib); });
  // Pairs the two sides within each round, so it can differ from the ratio of the medians. Daemon
  // times 1, 2, 3 against 2, 3, 1 give medians 2 and 2, ratio 1.00, but round ratios 0.5, 0.67 and
  // 3, median 0.67.
  const double cpu_ratio = median([](const Round& r) {
    return r.reference.cpu_seconds > 0 ? r.daemon.cpu_seconds / r.reference.cpu_seconds : 0.0;
  });
  fmt::print("{} controllers, status every {} s, commands every {} s, clock every {} s, sensors every {} s, "
             "{} rounds of {} s\n",
             controllers, kStatusPeriod.count(), kCommandPeriod.count(), kClockPeriod.count(), kSensorPeriod.count(),
             rounds.size(), length.count());
  fmt::print("medians: daemon cpu {:.3f} s, steady rss {:.0f} KiB; reference cpu {:.3f} s, steady rss {:.0f} KiB\n",
             daemon_cpu, daemon_rss, reference_cpu, reference_rss);
  // These totals cover the whole run, warm-ups included, unlike the telemetry rows printed for
  // each round.
  fmt::print("relayed readings stored: daemon {}, reference {}\n", stored("kyz-ble-central"), stored("reference"));
  fmt::print("ratio daemon / reference: cpu {:.2f} (median of the rounds' ratios {:.2f})   steady rss {:.2f}\n",
             reference_cpu > 0 ? daemon_cpu / reference_cpu : 0.0, cpu_ratio,
             reference_rss > 0 ? daemon_rss / reference_rss : 0.0);
  fs::remove_all(dir);
  return 0;
}
