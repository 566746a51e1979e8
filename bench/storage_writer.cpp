// The daemon's readings bulk writer into the running time-series API beside a plain libcurl post
// of the same rows, prebuilt as the same bodies, in one run.
//
//   bench_storage_writer [--rows R] [--rounds K]
//
// Each round uploads R fresh readings through each path, in batches of 1000, one request after
// the other (as the writer sends them); the rounds alternate which path goes first, so that a
// shared machine's drifting load weighs on both alike. Reports the median readings per second of
// each path and their ratio. Build with -DVELLMOR_BENCH=ON in Release.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vellmor/edge_device/storage_writer.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/fixtures/timescale_api.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/protocol/sensor_reading.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vellmor::ble::SensorReading;
constexpr const char* kApiKey = "bench-writer-key";
// Rows in one prebuilt body of the direct path. A round's last body takes what is left: 2500 rows
// make bodies of 1000, 1000 and 500.
constexpr std::size_t kBatch = 1000;

// Ends the process from whatever depth it is called. Being noreturn, it lets callers use a result
// straight after testing it, with no else branch.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "bench_storage_writer: %s\n", message.c_str());
  std::exit(1);
}

struct Options {
  std::size_t rows = 20000;
  std::size_t rounds = 8;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    // strtoull gives 0 for text that doesn't start with a number, so such a value and a plain 0
    // both end in the usage message. Rows and rounds therefore stay at least 1, which the medians
    // and the row slicing below rely on.
    const auto value = static_cast<std::size_t>(std::strtoull(argv[i + 1], nullptr, 10));
    if (name == "--rows" && value > 0) {
      o.rows = value;
    } else if (name == "--rounds" && value > 0) {
      o.rounds = value;
    } else {
      fail("usage: bench_storage_writer [--rows R] [--rounds K]");
    }
  }
  return o;
}

// Readings as a sensor log holds them: one serial, a minute apart, every measurement set.
std::vector<SensorReading> make_readings(std::size_t n, std::int64_t serial, std::int64_t first_minute) {
  std::vector<SensorReading> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& r = rows[i];
    // A fraction that climbs from 0 to 0.999 and starts over every 1000 rows, so neighbouring rows
    // differ: row 1500 gets x = 0.5 and an air_temp of 20.5.
    const double x = static_cast<double>(i % 1000) / 1000;
    r.serial_number = serial;
    // Row i lies first_minute + i minutes after the fixed start. With first_minute 20000, row 5
    // falls at 1,700,000,000 + 20005 * 60 = 1,701,200,300 seconds.
    r.time = vellmor::ble::ReadingTime{
        std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000 + (first_minute + static_cast<std::int64_t>(i)) * 60)), 0};
    r.source = "ble-desktop";
    r.air_temp = 20 + x;
    r.humidity = 50 + x;
    r.vpd = 1 + x;
    r.cal_vwc = 30 + x;
    r.cal_ec = 1.5 + x;
    r.soil_vwc = 31 + x;
    r.bulk_ec = 1.2 + x;
    r.pore_ec = 2.2 + x;
    r.soil_temp = 18 + x;
    r.battery_level = 90;
    r.raw_vwc = 2000 + x;
    r.raw_ec = 500 + x;
    r.rssi = -60;
    r.snr = 9.5;
  }
  return rows;
}

// One keep-alive connection posting prebuilt bodies, each answer checked for the full count.
class DirectPost {
 public:
  explicit DirectPost(const std::string& url) : curl_(curl_easy_init()) {
    // curl_slist_append copies the string and returns the list's head, so the temporary from
    // fmt::format may go. The list itself is not copied by the handle and has to live as long as
    // requests use it.
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, fmt::format("x-api-key: {}", kApiKey).c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &DirectPost::collect);
    // The handle keeps the address of answer_, so this object must stay where it was built.
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
  }
  ~DirectPost() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  void post(const std::string& body, std::size_t rows) {
    // collect only appends, so without this an earlier answer's count could satisfy the check for
    // this one.
    answer_.clear();
    // libcurl keeps the pointer and copies nothing; the body has to outlive curl_easy_perform,
    // which blocks until the transfer is over. Setting it also makes the request a POST.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (const auto code = curl_easy_perform(curl_); code != CURLE_OK) fail(curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error status still counts as CURLE_OK for curl_easy_perform, so status and row count
    // are tested here.
    if (status < 200 || status > 299 || answer_.find(fmt::format("\"count\":{}", rows)) == std::string::npos) {
      fail(fmt::format("direct post answered {}: {}", status, answer_));
    }
  }

 private:
  // Static because libcurl calls it through a plain function pointer. Returning fewer bytes than
  // were handed over would make libcurl abort the transfer.
  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
  }
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string answer_;
};

// Takes a copy, since sorting would reorder the caller's rates. An even count averages the middle
// two: 1, 2, 3, 4 gives 2.5. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  vellmor::log::Options quiet;
  quiet.filter = vellmor::log::Filter(vellmor::log::LevelFilter::Warn);
  vellmor::log::install(std::move(quiet));

  auto pg = vellmor::fixtures::PgServer::start();
  if (!pg) fail(pg.error().to_string());
  auto database_url = vellmor::fixtures::create_readings_database(**pg, "bench_writer");
  if (!database_url) fail(database_url.error().to_string());
  const std::uint16_t port = vellmor::fixtures::pick_free_port();
  auto api = vellmor::fixtures::start_timescale_api(VELLMOR_TIMESCALE_API_BIN, *database_url, kApiKey, port);
  if (!api) fail(api.error());
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  vellmor::fixtures::IoThreads io{2};
  const auto writer = vellmor::edge::new_storage_writer(base, kApiKey);
  DirectPost direct(base + "/api/v1/data/bulk");

  // Every round writes fresh rows on both paths: its own minutes, and one serial per path.
  const std::size_t rounds = options.rounds + 1;  // the first one warms both paths up, untimed
  std::vector<std::vector<SensorReading>> writer_rows, direct_rows;
  std::vector<std::vector<std::string>> direct_bodies(rounds);
  for (std::size_t k = 0; k < rounds; ++k) {
    // Gives each round a range of minutes of its own: at 20000 rows, round 1 covers 20000 to 39999
    // and round 2 starts at 40000.
    const auto minute = static_cast<std::int64_t>(k * options.rows);
    writer_rows.push_back(make_readings(options.rows, 0xA1000001, minute));
    direct_rows.push_back(make_readings(options.rows, 0xA1000002, minute));
    for (std::size_t first = 0; first < options.rows; first += kBatch) {
      const auto n = std::min(kBatch, options.rows - first);
      // Built ahead of the timed rounds, so the direct path's figure leaves out making the JSON,
      // while the writer is handed the readings themselves.
      direct_bodies[k].push_back(vellmor::protocol::bulk_body_json(std::span(&direct_rows[k][first], n)));
    }
  }

  const auto run_writer = [&](std::size_t k) {
    const auto start = Clock::now();
    auto confirmed = io.run(vellmor::edge::insert_readings(writer, writer_rows[k], std::chrono::seconds(600)));
    // The clock stops before the result is checked.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!confirmed || *confirmed != options.rows) fail(confirmed ? "writer: short count" : confirmed.error().to_string());
    return static_cast<double>(options.rows) / seconds;
  };
  const auto run_direct = [&](std::size_t k) {
    const auto start = Clock::now();
    for (std::size_t b = 0; b < direct_bodies[k].size(); ++b) {
      // The count expected for body b matches how the bodies were cut: with 2500 rows, b = 2
      // expects min(1000, 500) = 500.
      direct.post(direct_bodies[k][b], std::min(kBatch, options.rows - b * kBatch));
    }
    return static_cast<double>(options.rows) / std::chrono::duration<double>(Clock::now() - start).count();
  };

  // Round 0's rates are dropped, but its rows stay in the table and enter the total checked at the
  // end.
  run_writer(0);
  run_direct(0);
  std::vector<double> writer_rates, direct_rates;
  for (std::size_t k = 1; k < rounds; ++k) {
    // Odd rounds start with the writer, even ones with the direct post; the default 8 rounds give
    // each path the lead 4 times.
    if (k % 2) {
      writer_rates.push_back(run_writer(k));
      direct_rates.push_back(run_direct(k));
    } else {
      direct_rates.push_back(run_direct(k));
      writer_rates.push_back(run_writer(k));
    }
  }
  const auto stored = (*pg)->sql("SELECT count(*) FROM vellmor_data", "bench_writer");
  // Here rounds includes the warm-up: with the defaults, 2 paths * 9 rounds * 20000 rows = 360000.
  // The query's answer is text, hence the string comparison.
  const auto expected = std::to_string(2 * rounds * options.rows);
  if (!stored || *stored != expected) fail("rows in PostgreSQL: " + stored.value_or("?") + ", expected " + expected);

  std::printf("storage writer: %zu rounds x %zu readings per path, batches of %zu, one request at a time\n",
              options.rounds, options.rows, kBatch);
  std::printf("%-28s %14s %14s %14s\n", "path", "median rows/s", "min rows/s", "max rows/s");
  const auto line = [](const char* name, const std::vector<double>& rates) {
    std::printf("%-28s %14.0f %14.0f %14.0f\n", name, median(rates), *std::min_element(rates.begin(), rates.end()),
                *std::max_element(rates.begin(), rates.end()));
  };
  line("storage writer (insert)", writer_rates);
  line("direct libcurl post", direct_rates);
  // Above 1 the writer is the faster path. It divides the two medians rather than taking a median
  // of per-round ratios.
  std::printf("ratio writer/direct (medians): %.3f\n", median(writer_rates) / median(direct_rates));
  curl_global_cleanup();
  return 0;
}
