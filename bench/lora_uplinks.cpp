// Uplinks per second through vellmor-lora (Mosquitto → vellmor-lora → time-series API → PostgreSQL)
// beside the same single-reading bulk posts sent straight to the API one at a time, in one run.
//
//   bench_lora_uplinks [--uplinks N] [--rounds K] [--heartbeat-dir DIR]
//
// The consumer rewrites its heartbeat file after every stored uplink; --heartbeat-dir puts it
// elsewhere (a tmpfs, say) to see what that write costs.
// Each round publishes N uplinks at QoS 1 (one mosquitto_pub reading them line by line, kept at
// most 500 ahead of the stored rows) and waits until N rows exist, then posts N single-row bodies
// to the API sequentially over one kept-alive connection, as the consumer does. Build with -DVELLMOR_BENCH=ON in Release.
#include <curl/curl.h>
#include <libpq-fe.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vellmor/fixtures/mosquitto_server.hpp"
#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The API, vellmor-lora and Poster are all given this one key.
constexpr const char* kApiKey = "bench-lora-key";
// The topic is the same for every serial; the serial travels in deviceName instead.
constexpr const char* kTopic = "application/bench/device/0000000000000001/event/up";
// Port 34: battery 4.2, air 72 °F, humidity 50 %, CO2 1000 ppm.
constexpr const char* kPayload = "Kkgy6AM=";

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_lora_uplinks: %s\n", why.c_str());
  std::exit(1);
}

// Uplink i: device serial `serial`, its own time (one second apart from 2026-01-01).
std::string time_text(long i) {
  // i = 90061 gives 2026-01-02T01:01:01Z. The month is fixed, so i has to stay below 31 days of
  // seconds, 2678400.
  return fmt::format("2026-01-{:02}T{:02}:{:02}:{:02}Z", 1 + i / 86400, (i / 3600) % 24, (i / 60) % 60, i % 60);
}
// The serial goes into the name in hexadecimal, while the rows are counted by its decimal value:
// serial 100 is sent as bench-64. The JSON must stay on one line, because mosquitto_pub -l makes a
// message of each line.
std::string uplink(long serial, long i) {
  return fmt::format(R"({{"deviceInfo":{{"deviceName":"bench-{:X}"}},"fPort":34,"data":"{}","time":"{}",)"
                     R"("rxInfo":[{{"rssi":-90,"snr":3.5}}]}})",
                     serial, kPayload, time_text(i));
}
// The body vellmor-lora posts for that uplink.
std::string bulk_body(long serial, long i) {
  return fmt::format(
      R"({{"readings":[{{"serial_number":{},"time":"{}","source":"lora","air_temp":72.0,"humidity":50.0,)"
      R"("vpd":1.34,"cal_vwc":null,"cal_ec":null,"soil_vwc":null,"bulk_ec":null,"pore_ec":null,"soil_temp":null,)"
      R"("battery_level":4.2,"raw_vwc":null,"raw_ec":null,"rssi":-90.0,"snr":3.5,"co2":1000.0}}]}})",
      serial, time_text(i));
}

// Reporting every byte as taken keeps libcurl from ending the transfer with a write error; without
// a callback the answers would land on stdout.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Keeps one easy handle for all its posts, which lets libcurl reuse the connection. It owns the
// handle and the header list, so pass it by reference and do not copy it.
class Poster {
 public:
  explicit Poster(const std::string& url) : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "content-type: application/json");
    headers_ = curl_slist_append(headers_, fmt::format("x-api-key: {}", kApiKey).c_str());
    // An empty value removes the header, so libcurl does not hold a larger body back to wait for a
    // 100 Continue.
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // libcurl keeps only the pointer to this list, so the list has to live as long as the handle
    // is used.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 15L);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
  }
  ~Poster() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  void post(const std::string& body) {
    // The body is not copied either: it must stay unchanged until curl_easy_perform returns.
    // Setting it also makes the request a POST.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const CURLcode code = curl_easy_perform(curl_);
    if (code != CURLE_OK) fail(fmt::format("POST failed: {}", curl_easy_strerror(code)));
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // curl_easy_perform reports CURLE_OK for an HTTP error answer too, so the status needs its own
    // check.
    if (status < 200 || status > 299) fail(fmt::format("POST answered {}", status));
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// Counts stored rows over its own database connection, so that both paths are judged by what
// reached the table.
class Counter {
 public:
  explicit Counter(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) fail(fmt::format("libpq: {}", PQerrorMessage(conn_)));
  }
  ~Counter() { PQfinish(conn_); }
  long rows_of(long serial) {
    const std::string sql = fmt::format("SELECT count(*) FROM vellmor_data WHERE serial_number = {}", serial);
    PGresult* result = PQexec(conn_, sql.c_str());
    if (PQresultStatus(result) != PGRES_TUPLES_OK) fail(fmt::format("count: {}", PQresultErrorMessage(result)));
    // count(*) yields one row even when nothing matches, so row 0 exists here.
    const long n = std::atol(PQgetvalue(result, 0, 0));
    PQclear(result);
    return n;
  }

 private:
  PGconn* conn_;
};

// Mosquitto queues at most 1000 messages per client (max_queued_messages) and drops the rest,
// so the publisher stays that far ahead of what is stored.
constexpr long kWindow = 500;

// Returns the seconds from starting mosquitto_pub until n rows are seen, its start-up and
// connection included. The serial must have no rows yet, or the count would reach n too early.
double through_lora(const vellmor::fixtures::MosquittoServer& broker, Counter& counter, long serial, long n) {
  const std::string command = fmt::format("mosquitto_pub -h 127.0.0.1 -p {} -q 1 -t {} -l", broker.port(), kTopic);
  const auto start = Clock::now();
  const auto deadline = start + 600s;
  FILE* pub = ::popen(command.c_str(), "w");
  if (pub == nullptr) fail("cannot run mosquitto_pub");
  long stored = 0;
  for (long i = 0; i < n; ++i) {
    // The count is refreshed only when the window is full, which spares a query per uplink. The
    // first pause comes at i = 500; if 120 rows are stored by then, publishing goes on up to i =
    // 619.
    while (i - stored >= kWindow) {
      // Lines still in the stdio buffer have not reached mosquitto_pub, and waiting for their rows
      // would stall.
      std::fflush(pub);
      std::this_thread::sleep_for(1ms);
      stored = counter.rows_of(serial);
      if (Clock::now() > deadline) fail("the uplinks were not stored within 600 s");
    }
    std::fprintf(pub, "%s\n", uplink(serial, i).c_str());
  }
  // Closing the pipe sends the remaining lines and the end of input, then waits for mosquitto_pub
  // to exit.
  if (::pclose(pub) != 0) fail("mosquitto_pub failed");
  // The publisher finishing says nothing about storage, so the clock runs on until the last row is
  // visible. Polling adds up to about 2 ms and a query.
  while (counter.rows_of(serial) < n) {
    if (Clock::now() > deadline) fail("the uplinks were not all stored within 600 s");
    std::this_thread::sleep_for(2ms);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The bodies are built before the clock starts and the rows are counted after it stops, so only
// the posts are timed.
double straight_to_api(Poster& poster, Counter& counter, long serial, long n) {
  std::vector<std::string> bodies;
  bodies.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) bodies.push_back(bulk_body(serial, i));
  const auto start = Clock::now();
  for (const auto& body : bodies) poster.post(body);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // No waiting here: every post has been answered, so its row is expected to be there already.
  if (counter.rows_of(serial) != n) fail("direct posts did not store every row");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  long uplinks = 2000;
  long rounds = 3;
  std::string heartbeat_dir;
  // Options are read in pairs; a last argument without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--uplinks") == 0) uplinks = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--heartbeat-dir") == 0) heartbeat_dir = argv[i + 1];
    else fail(fmt::format("unknown option {}", argv[i]));
  }
  // atol turns text that is not a number into 0, which is refused here as well.
  if (uplinks <= 0 || rounds <= 0) fail("--uplinks and --rounds must be positive");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto pg = vellmor::fixtures::PgServer::start();
  if (!pg) fail(pg.error().to_string());
  auto database = vellmor::fixtures::create_readings_database(**pg, "bench_lora");
  if (!database) fail(database.error().to_string());
  auto broker = vellmor::fixtures::MosquittoServer::start();
  if (!broker) fail(broker.error().to_string());

  const std::uint16_t api_port = vellmor::fixtures::pick_free_port();
  // REDIS_URL names a port just picked as free; the bench starts no Redis there.
  auto api = vellmor::fixtures::ServiceProcess::start(
      {VELLMOR_TIMESCALE_API_BIN,
       {},
       {{"DATABASE_URL", *database},
        {"API_KEY", kApiKey},
        {"REDIS_URL", fmt::format("redis://127.0.0.1:{}", vellmor::fixtures::pick_free_port())},
        {"PORT", std::to_string(api_port)}}});
  if (!api || !(*api)->wait_for_port(api_port, 30s)) fail("the time-series API did not start");

  const std::filesystem::path folder =
      (heartbeat_dir.empty() ? (*broker)->directory() : std::filesystem::path(heartbeat_dir)) / "vellmor-lora-bench";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  auto lora = vellmor::fixtures::ServiceProcess::start(
      {VELLMOR_LORA_BIN,
       {},
       {{"MQTT_URL", (*broker)->url()},
        {"REPORTING_URL", fmt::format("http://127.0.0.1:{}", api_port)},
        {"REPORTING_API_KEY", kApiKey},
        {"LIVENESS_FILE", (folder / "alive").string()}}});
  // The broker does not keep uplinks for a consumer that has yet to subscribe, so publishing has
  // to wait for this line.
  if (!lora || !(*lora)->wait_for_output("LoRa consumer subscribed to", 20s)) fail("vellmor-lora did not start");
  // Waits at most 2 s for the first heartbeat and goes on without it.
  for (int i = 0; i < 200 && !std::filesystem::exists(folder / "alive"); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);

  Poster poster(fmt::format("http://127.0.0.1:{}/api/v1/data/bulk", api_port));
  Counter counter(*database);
  // Warm both paths (connections, statement plans) outside the measurement.
  through_lora(**broker, counter, 1, 50);
  // Serials 1 and 2 are kept for the warm-up; measured rounds begin at 100.
  straight_to_api(poster, counter, 2, 50);

  double lora_seconds = 0;
  double api_seconds = 0;
  for (long round = 0; round < rounds; ++round) {
    // Every run gets a fresh serial, 100 and 101 in the first round, 102 and 103 in the next, so
    // earlier rows never enter its count.
    const double l = through_lora(**broker, counter, 100 + 2 * round, uplinks);
    const double a = straight_to_api(poster, counter, 101 + 2 * round, uplinks);
    std::printf("round %ld: vellmor-lora %.0f uplinks/s, direct posts %.0f posts/s\n", round + 1, uplinks / l,
                uplinks / a);
    // Shows each round at once even when the output goes to a pipe or a file.
    std::fflush(stdout);
    lora_seconds += l;
    api_seconds += a;
  }
  const double total = static_cast<double>(uplinks * rounds);
  // Total uplinks over total time, not the mean of the round rates: 2000 uplinks in 2 s and 2000
  // in 4 s give 667 per second, where the mean would be 750.
  const double lora_rate = total / lora_seconds;
  const double api_rate = total / api_seconds;
  std::printf("uplinks end to end (broker -> vellmor-lora -> API -> database): %.0f uplinks/s\n", lora_rate);
  std::printf("single-reading bulk posts straight to the API, one at a time:   %.0f posts/s\n", api_rate);
  // Below 1, the whole chain is slower than posting directly.
  std::printf("ratio (end to end / direct): %.2f\n", lora_rate / api_rate);

  (*lora)->signal(SIGTERM);
  (*lora)->wait_exit(10s);
  (*api)->signal(SIGTERM);
  (*api)->wait_exit(10s);
  curl_global_cleanup();
  return 0;
}
