// Bulk ingest through the running time-series API beside the same upserts sent straight through
// libpq, in one run: fresh rows, then the same rows again (every one replaced). The direct upserts
// go in two forms: a VALUES list of placeholders per row, and one array per column (unnest).
//
//   [SERVICE_BIN=path] bench_bulk_ingest [--requests N] [--rows R] [--concurrency C] [--rounds K]
//                                       [--service-env NAME=VALUE]...
//
// N requests (statements) of R readings per phase and path, C client threads, each phase in K
// rounds that alternate the two paths. --service-env adds a variable to the service's environment
// (for experiments such as allocator settings). Build with -DVELLMOR_BENCH=ON in Release.
#include <curl/curl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "process_cpu.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Given to the service as API_KEY and sent by each HttpClient as x-api-key. The two must agree,
// since any answer but 201 ends the run.
constexpr const char* kApiKey = "bench-ingest-key";
// With serial_number, time and source this makes 18 columns per reading, the number behind the
// literal 18s and $1 to $18 below. A new measurement has to be added to both SQL heads, the
// conflict clause and kKeys as well.
constexpr std::size_t kMeasurements = 15;

// Parameters are bound by position, so this column order must match Reading::values and kKeys.
// Otherwise the direct paths would write a measurement into another column than the JSON path
// does.
constexpr std::string_view kHead =
    "INSERT INTO vellmor_data (serial_number,time,source,air_temp,humidity,vpd,cal_vwc,cal_ec,raw_vwc,raw_ec,"
    "battery_level,soil_vwc,bulk_ec,pore_ec,soil_temp,rssi,snr,co2) VALUES ";
// Turns the second pass over the same rows into updates. PostgreSQL refuses to update one row
// twice in a single statement, so the keys within a request must be distinct; make_readings sees
// to that.
constexpr std::string_view kConflict =
    " ON CONFLICT (serial_number,time) DO UPDATE SET source=EXCLUDED.source,air_temp=EXCLUDED.air_temp,"
    "humidity=EXCLUDED.humidity,vpd=EXCLUDED.vpd,cal_vwc=EXCLUDED.cal_vwc,cal_ec=EXCLUDED.cal_ec,"
    "raw_vwc=EXCLUDED.raw_vwc,raw_ec=EXCLUDED.raw_ec,battery_level=EXCLUDED.battery_level,"
    "soil_vwc=EXCLUDED.soil_vwc,bulk_ec=EXCLUDED.bulk_ec,pore_ec=EXCLUDED.pore_ec,soil_temp=EXCLUDED.soil_temp,"
    "rssi=EXCLUDED.rssi,snr=EXCLUDED.snr,co2=EXCLUDED.co2";

// The same upsert with one array per column, unnested into rows.
constexpr std::string_view kArraysHead =
    "INSERT INTO vellmor_data (serial_number,time,source,air_temp,humidity,vpd,cal_vwc,cal_ec,raw_vwc,raw_ec,"
    "battery_level,soil_vwc,bulk_ec,pore_ec,soil_temp,rssi,snr,co2) SELECT * FROM unnest($1::bigint[],"
    "$2::timestamptz[],$3::text[],$4::float8[],$5::float8[],$6::float8[],$7::float8[],$8::float8[],$9::float8[],"
    "$10::float8[],$11::float8[],$12::float8[],$13::float8[],$14::float8[],$15::float8[],$16::float8[],"
    "$17::float8[],$18::float8[])";

struct Options {
  std::size_t requests = 240;
  std::size_t rows = 1000;
  std::size_t concurrency = 8;
  std::size_t rounds = 6;
  std::map<std::string, std::string> service_env;
};

// Ends the whole process, also when a worker thread calls it. The clients therefore need no error
// returns, and a run with a failed request prints no figures.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "bench_bulk_ingest: %s\n", message.c_str());
  std::exit(1);
}

// Arguments are read as pairs of name and value, so a name in last place is refused before it is
// even looked up.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) fail(fmt::format("{} needs a value", arg));
    if (arg == "--service-env") {
      const std::string_view pair = argv[++i];
      // Splits at the first '=' only, so the value may hold more of them: A=b=c sets A to "b=c".
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) fail("--service-env needs NAME=VALUE");
      options.service_env[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
      continue;
    }
    // strtoull gives 0 for text that does not start with a number, so the check for zero covers
    // both "0" and "abc".
    const auto value = static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
    if (value == 0) fail(fmt::format("{} needs a positive number", arg));
    if (arg == "--requests") {
      options.requests = value;
    } else if (arg == "--rows") {
      options.rows = value;
    } else if (arg == "--concurrency") {
      options.concurrency = value;
    } else if (arg == "--rounds") {
      options.rounds = value;
    } else {
      fail(fmt::format("unknown option {}", arg));
    }
  }
  // PostgreSQL's protocol counts parameters in 16 bits, at most 65535 per statement. 3000 rows of
  // 18 placeholders take 54000.
  if (options.rows > 3000) fail("--rows is at most 3000 (one statement per request)");
  // Gives every round at least one request. An empty round would have a rate of 0 and spoil the
  // ratios between the paths.
  options.rounds = std::min(options.rounds, options.requests);
  return options;
}

// One reading as both paths send it.
struct Reading {
  std::int64_t serial;
  std::int64_t micros;  // since 1970
  std::array<double, kMeasurements> values;
};

// Distinct (serial, time) pairs, old enough that the service queues no aggregate refresh.
std::vector<Reading> make_readings(std::size_t count, std::int64_t first_serial) {
  constexpr std::int64_t kStart = 1'704'067'200'000'000;  // 2024-01-01T00:00:00Z
  std::vector<Reading> readings(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& r = readings[i];
    // 500 serial numbers share each minute, then the time moves on by one. Reading 1234 gets
    // first_serial + 234 at minute 2, so no pair repeats within a call.
    r.serial = first_serial + static_cast<std::int64_t>(i % 500);
    r.micros = kStart + static_cast<std::int64_t>(i / 500) * 60'000'000;
    for (std::size_t m = 0; m < kMeasurements; ++m) {
      // Depends on the indexes alone, so calls that differ only in first_serial yield the same
      // measurements. Values run from 0.25 to 100.15; i = 1, m = 2 gives 45 / 10 + 0.25 = 4.75.
      r.values[m] = static_cast<double>((i * 31 + m * 7) % 1000) / 10.0 + 0.25;
    }
  }
  return readings;
}

std::string iso_time(std::int64_t micros) {
  // Cuts to milliseconds, which loses nothing here because make_readings produces whole minutes.
  const auto tp = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(micros / 1000));
  // The floor to whole days separates the calendar date from the time of day; the rest, tp - day,
  // is never negative.
  const auto day = std::chrono::floor<std::chrono::days>(tp);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> t(tp - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), t.hours().count(),
                     t.minutes().count(), t.seconds().count(), t.subseconds().count());
}

// JSON names in the order of Reading::values and of the SQL column lists; bulk_body pairs kKeys[m]
// with values[m].
constexpr std::array<std::string_view, kMeasurements> kKeys = {
    "air_temp", "humidity", "vpd",     "cal_vwc",   "cal_ec", "raw_vwc", "raw_ec", "battery_level",
    "soil_vwc", "bulk_ec",  "pore_ec", "soil_temp", "rssi",   "snr",     "co2"};

// Needs `count` readings in a row from `first`. The doubled brace in the format is an escaped '{',
// which leaves each object open until its measurements are appended. fmt writes a double as the
// shortest text that reads back to the same value, so the JSON carries the same numbers as the
// binary parameters.
std::string bulk_body(const Reading* first, std::size_t count) {
  std::string body = R"({"readings":[)";
  for (std::size_t i = 0; i < count; ++i) {
    const auto& r = first[i];
    if (i > 0) body.push_back(',');
    fmt::format_to(std::back_inserter(body), R"({{"serial_number":{},"time":"{}","source":"bench")", r.serial,
                   iso_time(r.micros));
    for (std::size_t m = 0; m < kMeasurements; ++m) fmt::format_to(std::back_inserter(body), R"(,"{}":{})", kKeys[m], r.values[m]);
    body.push_back('}');
  }
  body += "]}";
  return body;
}

// Totals of one path in one phase. run_slice adds to them once per round, so the rate and the
// percentiles cover all rounds together, while round_rates keeps the rounds apart for
// median_round_ratio.
struct PhaseResult {
  std::string name;
  std::size_t requests = 0;
  std::size_t readings = 0;
  // Wall time summed over the rounds; the turns of the other paths in between are not in it.
  double seconds = 0;
  std::vector<double> latencies_ms;
  std::vector<double> round_rates;  // readings/s of each round
  double machine_cpu = 0;           // busy CPU seconds of the whole machine during the rounds
  double rate() const { return static_cast<double>(readings) / seconds; }
  // Takes the nearest rank and needs at least one latency. With 240 of them, p = 0.50 picks index
  // 120 and p = 0.99 index 237 (236.61 + 0.5, cut). It sorts a copy, as the method is const.
  double percentile(double p) const {
    auto sorted = latencies_ms;
    std::sort(sorted.begin(), sorted.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
  }
};

// Runs `work(worker, request)` for the requests [first, last), spread over the workers, and adds
// the wall time and each call's latency to `result`.
template <class Work>
void run_slice(PhaseResult& result, std::size_t first, std::size_t last, const Options& options, Work work) {
  // One list per worker, so the workers record without a lock; they are merged after the join.
  std::vector<std::vector<double>> latencies(options.concurrency);
  // Workers draw the next request from this counter instead of owning fixed shares, so a slow
  // request does not leave the other workers idle. At the end each worker draws one number past
  // the range and stops.
  std::atomic<std::size_t> next{first};
  const double busy_before = vellmor::bench::machine_busy_seconds();
  // The clock also covers starting and joining the threads, and it does so for every path alike.
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < options.concurrency; ++w) {
    threads.emplace_back([&, w] {
      for (std::size_t i = next++; i < last; i = next++) {
        const auto begun = Clock::now();
        work(w, i);
        latencies[w].push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.machine_cpu += vellmor::bench::machine_busy_seconds() - busy_before;
  result.seconds += seconds;
  // Every request carries options.rows readings, so readings follow from the request count. 40
  // requests of 1000 rows in 2 s are 20000 readings/s.
  result.round_rates.push_back(static_cast<double>((last - first) * options.rows) / seconds);
  result.requests += last - first;
  result.readings += (last - first) * options.rows;
  for (auto& l : latencies) result.latencies_ms.insert(result.latencies_ms.end(), l.begin(), l.end());
}

// ---- the service over keep-alive HTTP ----

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  // libcurl may deliver one reply in several pieces, hence the append. Returning anything but the
  // number of bytes received would make it abort the transfer.
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One keep-alive connection, used by a single worker: an easy handle must not serve two threads at
// once. The handle holds the address of reply_, so the object must stay where it was built;
// copying is deleted and main keeps it behind a unique_ptr.
class HttpClient {
 public:
  HttpClient(const std::string& url) : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "content-type: application/json");
    headers_ = curl_slist_append(headers_, fmt::format("x-api-key: {}", kApiKey).c_str());
    headers_ = curl_slist_append(headers_, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // libcurl keeps the pointer and does not copy the list, so the list lives as long as the
    // client and is freed in the destructor.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
  }
  ~HttpClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocks until the whole reply is in, so the latency run_slice takes around it covers the full
  // exchange.
  void post(const std::string& body) {
    reply_.clear();
    // Setting the fields also makes the request a POST. libcurl reads the body in place, so it
    // must stay unchanged until curl_easy_perform returns.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const CURLcode code = curl_easy_perform(curl_);
    if (code != CURLE_OK) fail(fmt::format("POST failed: {}", curl_easy_strerror(code)));
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // The reply text goes into the message, which is why collect keeps it although a successful
    // reply is not looked at.
    if (status != 201) fail(fmt::format("POST answered {}: {}", status, reply_));
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string reply_;
};

// ---- the same statements straight through libpq ----

// The statement: a VALUES list of R rows of placeholders, or one array per column.
enum class Statement { Values, Arrays };

// One libpq connection for one worker. The constructor builds the SQL text and the parameter types
// once, and upsert only encodes values. In the Values form the text is made for exactly `rows`
// rows, so upsert must get that count; the Arrays form takes any count.
class DirectClient {
 public:
  DirectClient(const std::string& url, std::size_t rows, Statement statement)
      : conn_(PQconnectdb(url.c_str())), statement_(statement) {
    if (PQstatus(conn_) != CONNECTION_OK) fail(fmt::format("libpq: {}", PQerrorMessage(conn_)));
    if (statement == Statement::Arrays) {
      // The array statement has 18 parameters whatever the number of rows, so its text does not
      // depend on `rows`.
      sql_.append(kArraysHead).append(kConflict);
      types_ = {1016, 1185, 1009};  // bigint[], timestamptz[], text[]
      for (std::size_t m = 0; m < kMeasurements; ++m) types_.push_back(1022);  // float8[]
      return;
    }
    sql_.append(kHead);
    // Numbers run on across the rows: the first row takes $1 to $18, the second starts at $19.
    // upsert adds its values in this same order.
    std::size_t placeholder = 1;
    for (std::size_t r = 0; r < rows; ++r) {
      if (r > 0) sql_.append(", ");
      sql_.push_back('(');
      for (std::size_t c = 0; c < 3 + kMeasurements; ++c) {
        if (c > 0) sql_.append(", ");
        fmt::format_to(std::back_inserter(sql_), "${}", placeholder++);
      }
      sql_.push_back(')');
    }
    sql_.append(kConflict);
    types_.reserve(rows * 18);
    // One type per placeholder, in placeholder order. Binary parameters are not converted by the
    // server, so each type must match the bytes upsert writes.
    for (std::size_t r = 0; r < rows; ++r) {
      types_.push_back(20);    // int8
      types_.push_back(1184);  // timestamptz
      types_.push_back(25);    // text
      for (std::size_t m = 0; m < kMeasurements; ++m) types_.push_back(701);  // float8
    }
  }
  ~DirectClient() { PQfinish(conn_); }
  DirectClient(const DirectClient&) = delete;
  DirectClient& operator=(const DirectClient&) = delete;

  // BEGIN, the upsert with binary parameters, COMMIT: the round trips the service makes.
  void upsert(const Reading* first, std::size_t count) {
    // Binary timestamptz counts microseconds from 2000, not 1970. 2024-01-01 is sent as
    // 1704067200000000 - 946684800000000 = 757382400000000.
    constexpr std::int64_t kPgEpochMicros = 946'684'800'000'000;  // 2000-01-01 in Unix microseconds
    data_.clear();
    // The exact size for the Values form: 141 bytes per row, 141000 for 1000 rows. The Arrays form
    // adds headers and a length per element, so there the buffer can still grow.
    data_.reserve(count * (8 + 8 + 5 + kMeasurements * 8));
    // Positions are kept rather than pointers, because data_ may move while it grows. They become
    // pointers once it is complete.
    std::vector<std::size_t> offsets;
    std::vector<int> lengths;
    offsets.reserve(count * 18);
    lengths.reserve(count * 18);
    // Adds a parameter of its own: position, length 8 and the bytes, highest first, as
    // PostgreSQL's binary format wants them.
    const auto push_u64 = [&](std::uint64_t v) {
      offsets.push_back(data_.size());
      lengths.push_back(8);
      for (int shift = 56; shift >= 0; shift -= 8) data_.push_back(static_cast<char>((v >> shift) & 0xFF));
    };
    if (statement_ == Statement::Arrays) {
      // Per column: dimensions, null flag, element type, length, lower bound, then each element's
      // length and bytes.
      const auto put_u32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) data_.push_back(static_cast<char>((v >> shift) & 0xFF));
      };
      // Unlike push_u64 this writes an array element: its length goes into the data, and no
      // parameter is recorded since the whole column is one.
      const auto put_u64 = [&](std::uint64_t v) {
        put_u32(8);
        for (int shift = 56; shift >= 0; shift -= 8) data_.push_back(static_cast<char>((v >> shift) & 0xFF));
      };
      // Element types of the first three columns. They must agree with the array types in types_,
      // so 20 here belongs to 1016 there.
      constexpr std::array<std::uint32_t, 3> kElements = {20, 1184, 25};
      for (std::size_t column = 0; column < 3 + kMeasurements; ++column) {
        const std::size_t begin = data_.size();
        offsets.push_back(begin);
        // The header is five words, 20 bytes. A float8 column of 1000 rows then comes to 20 + 1000
        // * 12 = 12020 bytes.
        put_u32(1);
        put_u32(0);
        put_u32(column < 3 ? kElements[column] : 701);
        put_u32(static_cast<std::uint32_t>(count));
        put_u32(1);
        for (std::size_t i = 0; i < count; ++i) {
          const auto& r = first[i];
          if (column == 0) {
            put_u64(static_cast<std::uint64_t>(r.serial));
          } else if (column == 1) {
            put_u64(static_cast<std::uint64_t>(r.micros - kPgEpochMicros));
          } else if (column == 2) {
            // The byte length of "bench", the same source text that bulk_body writes. Text is sent
            // without a terminating zero, so this number has to change with the word.
            put_u32(5);
            data_.append("bench");
          } else {
            // The first three columns are serial, time and source, so column 3 reads values[0].
            // The bit pattern of the double is what float8 takes in binary form.
            put_u64(std::bit_cast<std::uint64_t>(r.values[column - 3]));
          }
        }
        // The length covers header and elements, as libpq sends the column as one value.
        lengths.push_back(static_cast<int>(data_.size() - begin));
      }
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        const auto& r = first[i];
        push_u64(static_cast<std::uint64_t>(r.serial));
        push_u64(static_cast<std::uint64_t>(r.micros - kPgEpochMicros));
        offsets.push_back(data_.size());
        lengths.push_back(5);
        data_.append("bench");
        for (const double v : r.values) push_u64(std::bit_cast<std::uint64_t>(v));
      }
    }
    // Only now is data_ final, so pointers into it stay valid through the call below.
    std::vector<const char*> values(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) values[i] = data_.data() + offsets[i];
    // 1 marks a parameter as binary. With 1000 rows there are 18000 entries in the Values form and
    // 18 in the Arrays form.
    const std::vector<int> formats(offsets.size(), 1);

    exec("BEGIN");
    // The statement text travels with each call and is parsed anew, since nothing is prepared.
    // That cost is part of the direct paths' timings and grows with the rows in the Values form.
    PGresult* result = PQexecParams(conn_, sql_.c_str(), static_cast<int>(values.size()), types_.data(),
                                    values.data(), lengths.data(), formats.data(), 1);
    if (PQresultStatus(result) != PGRES_COMMAND_OK) fail(fmt::format("upsert: {}", PQresultErrorMessage(result)));
    PQclear(result);
    exec("COMMIT");
  }

 private:
  // For statements without a result set; one that returned rows would come back as PGRES_TUPLES_OK
  // and end the run.
  void exec(const char* sql) {
    PGresult* result = PQexec(conn_, sql);
    if (PQresultStatus(result) != PGRES_COMMAND_OK) fail(fmt::format("{}: {}", sql, PQresultErrorMessage(result)));
    PQclear(result);
  }

  PGconn* conn_;
  Statement statement_;
  std::string sql_;
  std::vector<Oid> types_;
  // Kept between calls so that its memory is reused instead of allocated for every request.
  std::string data_;
};

// The median over the rounds of a's rate over b's in the same round: a drift of the machine's
// load during the run weighs on each round's pair alike.
double median_round_ratio(const PhaseResult& a, const PhaseResult& b) {
  std::vector<double> ratios;
  // Pairs the rounds by index. The ratio means something only because main gives every path the
  // same slice of requests in a round.
  for (std::size_t i = 0; i < a.round_rates.size() && i < b.round_rates.size(); ++i) {
    ratios.push_back(a.round_rates[i] / b.round_rates[i]);
  }
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  if (n == 0) return 0;
  // An even count takes the mean of the middle two: with the default 6 rounds, sorted entries 2
  // and 3.
  return n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

void print_row(const PhaseResult& r) {
  std::printf("%-26s %9zu %10zu %9.2f %12.0f %9.2f %9.2f\n", r.name.c_str(), r.requests, r.readings, r.seconds,
              r.rate(), r.percentile(0.50), r.percentile(0.99));
}

}  // namespace

// Sets up the database, the service, all rows, bodies and clients before any timing starts. A
// warm-up and a TRUNCATE follow, then the phases "fresh" and "replace" over the same rows, and
// last the tables and ratios. The order matters: the rows of "replace" conflict only because
// "fresh" has stored them.
int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  // Must run before any handle is made and while there is a single thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto pg = vellmor::fixtures::PgServer::start();
  if (!pg) fail(pg.error().to_string());
  auto database_url = vellmor::fixtures::create_readings_database(**pg, "bench_ingest");
  if (!database_url) fail(database_url.error().to_string());

  const std::uint16_t port = vellmor::fixtures::pick_free_port();
  std::map<std::string, std::string> env = {
      {"DATABASE_URL", *database_url},
      {"API_KEY", kApiKey},
      {"REDIS_URL", fmt::format("redis://127.0.0.1:{}", vellmor::fixtures::pick_free_port())},  // nothing listens
      {"PORT", std::to_string(port)},
      {"VELLMOR_LOG", "warn"}};
  // Applied after the defaults, so a variable given on the command line replaces one set above,
  // such as VELLMOR_LOG.
  for (const auto& [name, value] : options.service_env) env[name] = value;
  // SERVICE_BIN measures another build of the service (an earlier one, say) in its place.
  const char* binary = std::getenv("SERVICE_BIN");
  // An empty SERVICE_BIN counts as unset, and the built-in path is used.
  auto service = vellmor::fixtures::ServiceProcess::start(
      {binary != nullptr && *binary != '\0' ? binary : VELLMOR_TIMESCALE_API_BIN, {}, std::move(env)});
  if (!service) fail(service.error());
  if (!(*service)->wait_for_port(port, 30s)) fail("the service did not start: " + (*service)->err());

  // The three paths write the same rows under their own serial numbers into the one table, so that
  // all see the same table as it grows.
  const auto service_rows = make_readings(options.requests * options.rows, 100000);
  // Each set spans 500 serial numbers (100000 to 100499, 200000 to 200499, 300000 to 300499), so
  // no path ever conflicts with the rows of another.
  const auto direct_rows = make_readings(options.requests * options.rows, 200000);
  const auto arrays_rows = make_readings(options.requests * options.rows, 300000);
  std::vector<std::string> bodies;
  bodies.reserve(options.requests);
  // The JSON text is built ahead, so formatting it is not timed. The direct clients encode their
  // parameters inside upsert, which is timed. Request i holds readings i * rows onwards: with 1000
  // rows, request 2 sends 2000 to 2999.
  for (std::size_t i = 0; i < options.requests; ++i) {
    bodies.push_back(bulk_body(&service_rows[i * options.rows], options.rows));
  }
  std::size_t body_bytes = 0;
  for (const auto& b : bodies) body_bytes += b.size();

  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/data/bulk", port);
  std::vector<std::unique_ptr<HttpClient>> http_clients;
  std::vector<std::unique_ptr<DirectClient>> direct_clients;
  std::vector<std::unique_ptr<DirectClient>> arrays_clients;
  // Every worker number gets its own client of each kind, so the workers of run_slice never share
  // a connection. By default that makes 8 HTTP clients and 16 database connections.
  for (std::size_t w = 0; w < options.concurrency; ++w) {
    http_clients.push_back(std::make_unique<HttpClient>(url));
    direct_clients.push_back(std::make_unique<DirectClient>(*database_url, options.rows, Statement::Values));
    arrays_clients.push_back(std::make_unique<DirectClient>(*database_url, options.rows, Statement::Arrays));
  }
  const auto post = [&](std::size_t w, std::size_t i) { http_clients[w]->post(bodies[i]); };
  const auto upsert = [&](std::size_t w, std::size_t i) {
    direct_clients[w]->upsert(&direct_rows[i * options.rows], options.rows);
  };
  const auto upsert_arrays = [&](std::size_t w, std::size_t i) {
    arrays_clients[w]->upsert(&arrays_rows[i * options.rows], options.rows);
  };
  // A few untimed rounds first (connections, the service's pool and its threads' heaps), then an
  // empty table.
  {
    PhaseResult warm_up;
    // At most three requests per worker, 24 with 8 workers, taken from the start of the real rows.
    const std::size_t n = std::min(options.requests, 3 * options.concurrency);
    run_slice(warm_up, 0, n, options, post);
    run_slice(warm_up, 0, n, options, upsert);
    run_slice(warm_up, 0, n, options, upsert_arrays);
    // Without this the first requests of the "fresh" phase would meet the rows of the warm-up and
    // replace them instead of inserting.
    if (auto done = (*pg)->sql("TRUNCATE vellmor_data", "bench_ingest"); !done) fail(done.error().to_string());
  }
  // Each phase runs in rounds that alternate the paths (and which goes first), so that the load
  // of a shared machine drifting during the run weighs on both alike.
  std::vector<PhaseResult> results;
  std::vector<double> service_cpu;  // the service's CPU seconds per phase
  const pid_t service_pid = (*service)->pid();
  const auto timed_post = [&](PhaseResult& result, std::size_t first, std::size_t last) {
    // Read right around the slice, so the service's work outside its own turns is left out.
    const double before = vellmor::bench::process_cpu_seconds(service_pid);
    run_slice(result, first, last, options, post);
    service_cpu.back() += vellmor::bench::process_cpu_seconds(service_pid) - before;
  };
  for (const char* phase : {"fresh", "replace"}) {
    // timed_post adds to the last entry, so the entry for this phase must exist before the first
    // round.
    service_cpu.push_back(0);
    PhaseResult service;
    service.name = fmt::format("service {}", phase);
    PhaseResult direct;
    direct.name = fmt::format("direct {}", phase);
    PhaseResult arrays;
    arrays.name = fmt::format("direct arrays {}", phase);
    for (std::size_t round = 0; round < options.rounds; ++round) {
      // Adjacent slices share their bounds, so every request runs exactly once per phase even when
      // the division leaves a rest: 10 requests in 4 rounds give 0-2, 2-5, 5-7 and 7-10, ends
      // excluded.
      const std::size_t first = options.requests * round / options.rounds;
      const std::size_t last = options.requests * (round + 1) / options.rounds;
      // Each round starts with another path.
      for (std::size_t turn = 0; turn < 3; ++turn) {
        // Round 0 runs service, direct, arrays; round 1 direct, arrays, service; round 2 arrays,
        // service, direct. A multiple of three rounds lets each path go first equally often.
        switch ((round + turn) % 3) {
          case 0: timed_post(service, first, last); break;
          case 1: run_slice(direct, first, last, options, upsert); break;
          default: run_slice(arrays, first, last, options, upsert_arrays); break;
        }
      }
    }
    // The ratios below address results by position: 0 to 2 are service, direct and arrays of
    // "fresh", 3 to 5 the same of "replace".
    results.push_back(std::move(service));
    results.push_back(std::move(direct));
    results.push_back(std::move(arrays));
  }

  std::printf("bulk ingest: %zu requests x %zu readings per phase, concurrency %zu, %.1f KiB per body\n",
              options.requests, options.rows, options.concurrency,
              static_cast<double>(body_bytes) / static_cast<double>(bodies.size()) / 1024.0);
  std::printf("%-26s %9s %10s %9s %12s %9s %9s\n", "phase", "requests", "readings", "seconds", "readings/s",
              "p50 ms", "p99 ms");
  for (const auto& r : results) print_row(r);
  std::printf("machine CPU per request (all processes and the kernel):");
  // Includes the load threads of this program and the database, so it compares the total cost of a
  // path and not the service alone.
  for (const auto& r : results) std::printf(" %s %.1f ms;", r.name.c_str(), r.machine_cpu * 1000.0 / static_cast<double>(r.requests));
  std::printf("\n");
  std::printf("service CPU per request: fresh %.2f ms, replace %.2f ms\n",
              service_cpu[0] * 1000.0 / static_cast<double>(options.requests),
              service_cpu[1] * 1000.0 / static_cast<double>(options.requests));
  // Compares the totals over all rounds; above 1 the service took in more readings per second than
  // the direct path.
  std::printf("ratio service/direct (VALUES rows): fresh %.3f, replace %.3f\n", results[0].rate() / results[1].rate(),
              results[3].rate() / results[4].rate());
  std::printf("ratio service/direct (column arrays): fresh %.3f, replace %.3f\n",
              results[0].rate() / results[2].rate(), results[3].rate() / results[5].rate());
  // Beside the ratio of totals, this one is hardly moved by a single round that was disturbed.
  std::printf("median of the rounds' ratios service/direct (column arrays): fresh %.3f, replace %.3f\n",
              median_round_ratio(results[0], results[2]), median_round_ratio(results[3], results[5]));

  (*service)->signal(SIGTERM);
  (*service)->wait_exit(15s);
  curl_global_cleanup();
  return 0;
}
