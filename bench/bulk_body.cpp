// How fast the time-series API reads a bulk body of the ingest clients' plain shape into rows,
// beside nlohmann/json parsing the same text into a document (which gives no rows at all).
//
// The body is 1000 readings as the ingest load bench posts them: a serial number, an RFC 3339
// time, a source and 15 measurements of a few digits each. BM_PlainOverDocument alternates one
// read of each and reports document time / plain time as "ratio"; above 1 the plain reader makes
// rows faster than the library makes a tree. Build with -DVELLMOR_BENCH=ON in Release.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/timescale_api/readings/plain_bulk.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string make_body(std::size_t count) {
  std::string body = R"({"readings":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body.push_back(',');
    const std::size_t minute = i / 500;
    fmt::format_to(std::back_inserter(body),
                   R"({{"serial_number":{},"time":"2024-01-01T{:02}:{:02}:00.000Z","source":"bench")",
                   100000 + i % 500, minute / 60 % 24, minute % 60);
    for (std::size_t m = 0; m < vellmor::timescale_api::kMeasurementCount; ++m) {
      fmt::format_to(std::back_inserter(body), R"(,"{}":{})", vellmor::timescale_api::kMeasurementKeys[m],
                     static_cast<double>((i * 31 + m * 7) % 1000) / 10.0 + 0.25);
    }
    body.push_back('}');
  }
  body += "]}";
  return body;
}

const std::string& body() {
  static const std::string text = make_body(1000);
  return text;
}

void BM_PlainReader(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = vellmor::timescale_api::read_plain_bulk_body(body());
    if (!rows || rows->size() != 1000) state.SkipWithError("the plain reader refused the body");
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

void BM_NlohmannDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto document = nlohmann::json::parse(body());
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

void BM_PlainOverDocument(benchmark::State& state) {
  Clock::duration plain{};
  Clock::duration document{};
  for (auto _ : state) {
    auto started = Clock::now();
    auto rows = vellmor::timescale_api::read_plain_bulk_body(body());
    benchmark::DoNotOptimize(rows);
    plain += Clock::now() - started;
    started = Clock::now();
    auto tree = nlohmann::json::parse(body());
    benchmark::DoNotOptimize(tree);
    document += Clock::now() - started;
    if (!rows) state.SkipWithError("the plain reader refused the body");
  }
  using Seconds = std::chrono::duration<double>;
  state.counters["ratio"] = Seconds(document).count() / Seconds(plain).count();
  state.counters["plain_ms"] = Seconds(plain).count() * 1000 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_PlainReader);
BENCHMARK(BM_NlohmannDocument);
BENCHMARK(BM_PlainOverDocument);

}  // namespace

BENCHMARK_MAIN();
