/*
 * Tests the metrics store, its text rendering and the HTTP endpoint that serves it. Most tests
 * record readings in a store, render it and compare the text with an expected rendering or with
 * samples picked out of it. A hand-moved clock makes timestamps and pruning exact. The endpoint
 * tests run the real server on background threads and query it with the curl program, so they need
 * curl on the path and must wait for the port to accept before sending a request.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vellmor/bridge_core/metrics.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/service_process.hpp"

// The environment is passed on to curl; POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vellmor::bridge_core {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

// A wall clock that moves only when a test moves it.
struct TestWallClock {
  // Atomic because the concurrency test reads the clock from several threads.
  std::atomic<std::int64_t> seconds{1'765'000'000};
  WallClock function() {
    // The function keeps a pointer to this clock, so the clock must outlive the store; the tests
    // declare it first.
    return [this] { return seconds.load(); };
  }
};

// The final line feed does not produce an empty last entry, so the size equals the number of lines
// in the rendering.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// (device label as written, value text) of every sample line of one metric, in order.
std::vector<std::pair<std::string, std::string>> samples(const std::string& text, const std::string& metric) {
  std::vector<std::pair<std::string, std::string>> found;
  // Including the brace and the label name excludes the HELP and TYPE lines, as well as metrics
  // whose names only begin the same way.
  const std::string prefix = metric + "{device=\"";
  for (const auto& line : lines_of(text)) {
    if (line.rfind(prefix, 0) != 0) continue;
    // Searching from the end finds the label's close even if the device name contains similar
    // characters. The line vellmor_rssi{device="d1"} -87 gives the pair d1 and -87.
    const auto close = line.rfind("\"} ");
    found.emplace_back(line.substr(prefix.size(), close - prefix.size()), line.substr(close + 3));
  }
  return found;
}

// Twelve metrics with two lines each, in the order the rendering must keep. The degree sign is
// written as a separate literal because the F after it would otherwise be read as part of the hex
// escape.
const char* const kEmptyRender =
    "# HELP vellmor_soil_vwc Soil Volumetric Water Content (%)\n"
    "# TYPE vellmor_soil_vwc gauge\n"
    "# HELP vellmor_pore_ec Pore Water EC (mS/cm)\n"
    "# TYPE vellmor_pore_ec gauge\n"
    "# HELP vellmor_bulk_ec Bulk EC (mS/cm)\n"
    "# TYPE vellmor_bulk_ec gauge\n"
    "# HELP vellmor_air_temp Air Temperature (\xC2\xB0"
    "F)\n"
    "# TYPE vellmor_air_temp gauge\n"
    "# HELP vellmor_soil_temp Substrate Temperature (\xC2\xB0"
    "F)\n"
    "# TYPE vellmor_soil_temp gauge\n"
    "# HELP vellmor_humidity Relative Humidity (%)\n"
    "# TYPE vellmor_humidity gauge\n"
    "# HELP vellmor_vpd Vapor Pressure Deficit (kPa)\n"
    "# TYPE vellmor_vpd gauge\n"
    "# HELP vellmor_co2 CO2 Concentration (ppm)\n"
    "# TYPE vellmor_co2 gauge\n"
    "# HELP vellmor_battery_level Battery Level (%)\n"
    "# TYPE vellmor_battery_level gauge\n"
    "# HELP vellmor_rssi LoRa Signal Strength (dBm)\n"
    "# TYPE vellmor_rssi gauge\n"
    "# HELP vellmor_snr Signal-to-Noise Ratio (dB)\n"
    "# TYPE vellmor_snr gauge\n"
    "# HELP vellmor_last_seen_timestamp Unix timestamp of last reading\n"
    "# TYPE vellmor_last_seen_timestamp gauge\n";

// The empty rendering with sample lines put after the TYPE line of their metric.
std::string render_with(const std::map<std::string, std::vector<std::string>>& samples_by_metric) {
  std::string out;
  for (const auto& line : lines_of(kEmptyRender)) {
    out += line + "\n";
    for (const auto& [metric, lines] : samples_by_metric) {
      // The whole TYPE line must match, so a metric name that is not in the rendering adds
      // nothing, and the comparison then fails on the missing sample.
      if (line != "# TYPE " + metric + " gauge") continue;
      for (const auto& sample : lines) out += sample + "\n";
    }
  }
  return out;
}

// Sets only the name and the port; measurements stay absent until a test fills them in.
SensorReading reading_from(std::string device) {
  SensorReading reading;
  reading.device_name = std::move(device);
  reading.port = 33;
  return reading;
}

TEST(MetricDescriptors, FindsOnlyExactFieldNames) {
  ASSERT_EQ(kMetricDescriptors.size(), 11u);
  const auto air = find_metric_descriptor("air_temp");
  ASSERT_TRUE(air.has_value());
  EXPECT_EQ(air->help, "Air Temperature");
  EXPECT_EQ(air->unit, "\xC2\xB0" "F");
  const auto snr = find_metric_descriptor("snr");
  ASSERT_TRUE(snr.has_value());
  EXPECT_EQ(snr->help, "Signal-to-Noise Ratio");
  // Near misses: other case, trailing space, empty and unknown names. The last-seen timestamp is
  // rendered as a metric but has no descriptor, because it is not a field of a reading.
  for (const char* other : {"Air_temp", "air_temp ", "", "temperature", "last_seen_timestamp"}) {
    EXPECT_FALSE(find_metric_descriptor(other).has_value()) << other;
  }
}

TEST(ReadingMetricValues, ListsPresentFieldsInTableOrder) {
  SensorReading full = reading_from("d");
  // Each value is the field's position in the descriptor table, counted from 1, while the
  // assignments follow another order. Entry i must therefore hold i + 1, which exposes a swapped
  // or misplaced field.
  full.battery_level = 9;
  full.air_temp = 4;
  full.humidity = 6;
  full.vpd = 7;
  full.soil_vwc = 1;
  full.pore_ec = 2;
  full.bulk_ec = 3;
  full.soil_temp = 5;
  full.co2 = 8;
  full.rssi = 10;
  full.snr = 11;
  const auto values = reading_metric_values(full);
  ASSERT_EQ(values.size(), kMetricDescriptors.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].first, kMetricDescriptors[i].field);
    EXPECT_EQ(values[i].second, static_cast<double>(i + 1));
  }

  SensorReading partial = reading_from("d");
  partial.snr = -3.5;
  // Zero is a real measurement and must be listed; only an unset field is left out.
  partial.battery_level = 0;
  partial.soil_vwc = 41.25;
  EXPECT_THAT(reading_metric_values(partial),
              ElementsAre(Pair("soil_vwc", 41.25), Pair("battery_level", 0.0), Pair("snr", -3.5)));
  EXPECT_TRUE(reading_metric_values(reading_from("d")).empty());
}

TEST(RenderMetrics, EmptyStoreRendersTheHelpAndTypeLinesOnly) {
  const MetricsStore store;
  const auto text = render_metrics(store);
  EXPECT_EQ(text, kEmptyRender);
  // Twelve metrics, each with a HELP and a TYPE line.
  EXPECT_EQ(lines_of(text).size(), 24u);
}

TEST(RenderMetrics, LaterReadingAddsFieldsAndKeepsOlderOnes) {
  TestWallClock clock;
  MetricsStore store(clock.function());
  SensorReading first = reading_from("d1");
  first.soil_vwc = 41.5;
  first.rssi = -87;
  record_sensor_reading(store, first);
  const auto t0 = clock.seconds.load();
  EXPECT_EQ(render_metrics(store),
            render_with({{"vellmor_soil_vwc", {"vellmor_soil_vwc{device=\"d1\"} 41.5"}},
                         {"vellmor_rssi", {"vellmor_rssi{device=\"d1\"} -87"}},
                         {"vellmor_last_seen_timestamp", {fmt::format("vellmor_last_seen_timestamp{{device=\"d1\"}} {}", t0)}}}));

  // The second reading comes 30 seconds later without soil_vwc or rssi: both must stay in the
  // rendering while the timestamp moves to t0 + 30.
  clock.seconds += 30;
  SensorReading second = reading_from("d1");
  second.air_temp = 72;
  record_sensor_reading(store, second);
  EXPECT_EQ(render_metrics(store),
            render_with({{"vellmor_soil_vwc", {"vellmor_soil_vwc{device=\"d1\"} 41.5"}},
                         {"vellmor_air_temp", {"vellmor_air_temp{device=\"d1\"} 72"}},
                         {"vellmor_rssi", {"vellmor_rssi{device=\"d1\"} -87"}},
                         {"vellmor_last_seen_timestamp",
                          {fmt::format("vellmor_last_seen_timestamp{{device=\"d1\"}} {}", t0 + 30)}}}));

  // A newer value replaces the old one.
  SensorReading third = reading_from("d1");
  third.soil_vwc = 38;
  record_sensor_reading(store, third);
  EXPECT_THAT(samples(render_metrics(store), "vellmor_soil_vwc"), ElementsAre(Pair("d1", "38")));
}

TEST(RenderMetrics, ReadingWithoutFieldsStillEntersTheDevice) {
  TestWallClock clock;
  MetricsStore store(clock.function());
  record_sensor_reading(store, reading_from("quiet"));
  const auto text = render_metrics(store);
  // The 24 fixed lines and a single sample, the last-seen timestamp.
  EXPECT_EQ(lines_of(text).size(), 25u);
  EXPECT_THAT(samples(text, "vellmor_last_seen_timestamp"),
              ElementsAre(Pair("quiet", std::to_string(clock.seconds.load()))));
}

// Does not demand a particular device order, only that the metrics agree on one, including a
// metric that just some of the devices report.
TEST(RenderMetrics, DeviceOrderIsTheSameForEveryMetric) {
  MetricsStore store;
  for (int i = 0; i < 40; ++i) {
    SensorReading reading = reading_from(fmt::format("dev-{}", i));
    reading.soil_vwc = i;
    reading.co2 = 400 + i;
    // Every third device from 0 to 39 gets a value, which makes 14: 0, 3 and so on up to 39.
    if (i % 3 == 0) reading.snr = i / 4.0;
    record_sensor_reading(store, reading);
  }
  const auto text = render_metrics(store);
  const auto soil = samples(text, "vellmor_soil_vwc");
  const auto co2 = samples(text, "vellmor_co2");
  const auto snr = samples(text, "vellmor_snr");
  ASSERT_EQ(soil.size(), 40u);
  ASSERT_EQ(co2.size(), 40u);
  ASSERT_EQ(snr.size(), 14u);
  std::vector<std::string> snr_devices_in_soil_order;
  for (std::size_t i = 0; i < soil.size(); ++i) {
    EXPECT_EQ(soil[i].first, co2[i].first);
    // Skips the four characters of "dev-" to get the number back, from which both expected values
    // follow.
    const int n = std::stoi(soil[i].first.substr(4));
    EXPECT_EQ(soil[i].second, std::to_string(n));
    EXPECT_EQ(co2[i].second, std::to_string(400 + n));
    // Builds the order expected for snr by keeping, in soil order, the devices that have such a
    // value.
    if (n % 3 == 0) snr_devices_in_soil_order.push_back(soil[i].first);
  }
  std::vector<std::string> snr_devices;
  for (const auto& [device, value] : snr) snr_devices.push_back(device);
  EXPECT_EQ(snr_devices, snr_devices_in_soil_order);
  EXPECT_EQ(samples(text, "vellmor_last_seen_timestamp").size(), 40u);
  // 24 fixed lines, then 40 soil, 40 CO2, 14 snr and 40 last-seen samples, 158 in all.
  EXPECT_EQ(lines_of(text).size(), 24u + 40 + 40 + 14 + 40);
}

struct EscapeCase {
  std::string name;
  std::string expected;
};

class EscapeLabelValue : public ::testing::TestWithParam<EscapeCase> {};

// A backslash must be escaped once and not again through the escapes added for other characters.
// Tabs, carriage returns, braces, commas and UTF-8 bytes must pass unchanged.
TEST_P(EscapeLabelValue, EscapesBackslashQuoteAndLineFeedOnly) {
  EXPECT_EQ(escape_label_value(GetParam().name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeLabelValue,
    ::testing::Values(EscapeCase{"plain-device_1", "plain-device_1"}, EscapeCase{"", ""},
                      EscapeCase{"a\\\"b", "a\\\\\\\"b"},  // a, backslash, quote, b
                      EscapeCase{"\\\"\n", "\\\\\\\"\\n"}, EscapeCase{"\\n", "\\\\n"},
                      EscapeCase{"\\\\", "\\\\\\\\"}, EscapeCase{"\"\"", "\\\"\\\""},
                      EscapeCase{"tab\there\rcr \xC2\xB0" "F {}=,", "tab\there\rcr \xC2\xB0" "F {}=,"}));

TEST(RenderMetrics, DeviceLabelIsEscaped) {
  MetricsStore store;
  SensorReading reading = reading_from("a\\\"b\nc");
  reading.vpd = 1.25;
  record_sensor_reading(store, reading);
  const auto text = render_metrics(store);
  // The raw name is a, backslash, quote, b, line feed, c. In the output the backslash is doubled,
  // the quote gets a backslash, and the line feed becomes a backslash and the letter n.
  EXPECT_NE(text.find("vellmor_vpd{device=\"a\\\\\\\"b\\nc\"} 1.25\n"), std::string::npos) << text;
  EXPECT_NE(text.find("vellmor_last_seen_timestamp{device=\"a\\\\\\\"b\\nc\"} "), std::string::npos) << text;
  EXPECT_EQ(lines_of(text).size(), 26u);  // the line feed in the name did not split a line
}

struct NumberCase {
  double value;
  std::string text;
};

class MetricValueText : public ::testing::TestWithParam<NumberCase> {};

// The text must be the shortest decimal that reads back as the same double, written without an
// exponent: 1e21 becomes 1 and 21 zeros, and 1e-7 becomes 0.0000001. Negative zero keeps its sign.
// 9007199254740993 has no double of its own, so the literal already holds 9007199254740992.
TEST_P(MetricValueText, IsPlainShortestDecimal) { EXPECT_EQ(metric_value_text(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricValueText,
    ::testing::Values(NumberCase{21.0, "21"}, NumberCase{0.1, "0.1"}, NumberCase{1e21, "1" + std::string(21, '0')},
                      NumberCase{23, "23"}, NumberCase{-87, "-87"}, NumberCase{120, "120"}, NumberCase{0, "0"},
                      NumberCase{-0.0, "-0"}, NumberCase{41.5, "41.5"}, NumberCase{-3.75, "-3.75"},
                      NumberCase{0.30000000000000004, "0.30000000000000004"}, NumberCase{1e-7, "0.0000001"},
                      NumberCase{123456.789, "123456.789"}, NumberCase{1.5e300, "15" + std::string(299, '0')},
                      NumberCase{5e-324, "0." + std::string(323, '0') + "5"},
                      NumberCase{9007199254740993.0, "9007199254740992"},
                      NumberCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                      NumberCase{std::numeric_limits<double>::infinity(), "+Inf"},
                      NumberCase{-std::numeric_limits<double>::infinity(), "-Inf"}));

TEST(MetricValueTextRoundTrip, RandomDoublesReadBackWithoutExponent) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 random(20261215);
  for (int i = 0; i < 20000; ++i) {
    // Random bits rather than random numbers in a range, so that very large, very small and
    // subnormal values turn up too. Bit patterns that are NaN or infinite are skipped.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const auto text = metric_value_text(value);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    // A whole number must be written without a decimal point, however large it is.
    if (value == std::trunc(value)) {
      ASSERT_EQ(text.find('.'), std::string::npos) << text;
    }
  }
}

class PruneAge : public ::testing::TestWithParam<std::pair<std::int64_t, bool>> {};

// Seven hours are 25200 seconds. A device silent for exactly that long stays, and one second more
// removes it. The second device, recorded after the clock has moved, must survive in each case.
TEST_P(PruneAge, ForgetsDevicesSilentForMoreThanSevenHours) {
  const auto [age, pruned] = GetParam();
  TestWallClock clock;
  MetricsStore store(clock.function());
  SensorReading old = reading_from("old");
  old.humidity = 55;
  record_sensor_reading(store, old);
  clock.seconds += age;
  SensorReading fresh = reading_from("fresh");
  fresh.humidity = 60;
  record_sensor_reading(store, fresh);

  // Starts after the recording, so only events from the pruning are counted.
  fixtures::LogCapture capture;
  prune_stale_metrics(store);
  const auto text = render_metrics(store);
  const auto events = capture.target_events("vellmor_bridge_core::metrics");
  if (pruned) {
    EXPECT_THAT(samples(text, "vellmor_humidity"), ElementsAre(Pair("fresh", "60")));
    EXPECT_EQ(samples(text, "vellmor_last_seen_timestamp").size(), 1u);
    // The 24 fixed lines and two samples of the remaining device: humidity and last seen.
    EXPECT_EQ(lines_of(text).size(), 26u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["level"], "DEBUG");
    EXPECT_EQ(events[0]["fields"]["message"], "pruned metrics for 1 stale devices");
  } else {
    EXPECT_EQ(samples(text, "vellmor_humidity").size(), 2u);
    EXPECT_EQ(samples(text, "vellmor_last_seen_timestamp").size(), 2u);
    EXPECT_TRUE(events.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Ages, PruneAge,
                         ::testing::Values(std::pair<std::int64_t, bool>{0, false}, std::pair<std::int64_t, bool>{25199, false},
                                           std::pair<std::int64_t, bool>{25200, false},
                                           std::pair<std::int64_t, bool>{25201, true},
                                           std::pair<std::int64_t, bool>{90000, true}));

TEST(PruneStale, CountsEveryRemovedDeviceAndAReturningDeviceStartsOver) {
  TestWallClock clock;
  MetricsStore store(clock.function());
  for (const char* name : {"a", "b", "c"}) {
    SensorReading reading = reading_from(name);
    reading.soil_vwc = 30;
    reading.co2 = 800;
    record_sensor_reading(store, reading);
  }
  fixtures::LogCapture capture;
  store.prune_stale(clock.seconds.load());  // strictly earlier only
  EXPECT_TRUE(capture.events().empty());
  // The argument is a limit on the last-seen time. All three devices were recorded at the current
  // second, so that second as the limit removes none and the next one removes all.
  store.prune_stale(clock.seconds.load() + 1);
  EXPECT_EQ(capture.events("pruned metrics for 3 stale devices").size(), 1u);
  EXPECT_EQ(render_metrics(store), kEmptyRender);

  // The device returns with CO2 only. Its earlier soil value of 30 must not reappear, which shows
  // that pruning dropped the stored values and not just the timestamp.
  SensorReading back = reading_from("b");
  back.co2 = 650;
  record_sensor_reading(store, back);
  const auto text = render_metrics(store);
  EXPECT_TRUE(samples(text, "vellmor_soil_vwc").empty());
  EXPECT_THAT(samples(text, "vellmor_co2"), ElementsAre(Pair("b", "650")));
}

TEST(MetricsStoreRecordReading, TakesNamedValues) {
  TestWallClock clock;
  MetricsStore store(clock.function());
  const MetricValues values{{"rssi", -101.5}, {"snr", 2}};
  // Goes directly to the store with a name and a list of values, without a SensorReading in
  // between.
  store.record_reading("gw-test", values);
  const auto text = render_metrics(store);
  EXPECT_THAT(samples(text, "vellmor_rssi"), ElementsAre(Pair("gw-test", "-101.5")));
  EXPECT_THAT(samples(text, "vellmor_snr"), ElementsAre(Pair("gw-test", "2")));
}

// Renders while other threads record and prune: every render must show the two maps in step.
TEST(MetricsStoreConcurrency, RendersStayConsistentUnderConcurrentWrites) {
  TestWallClock clock;
  auto store = std::make_shared<MetricsStore>(clock.function());
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // Three writers cycle through 50 names each, so up to 150 devices keep coming back while the
  // pruner removes them.
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        SensorReading reading = reading_from(fmt::format("w{}-{}", w, i % 50));
        // Each reading sets both soil_vwc and rssi, so within one render the device sets of these
        // metrics and of the last-seen timestamp must be equal. A difference means that a render
        // saw a half-finished write or prune.
        reading.soil_vwc = i;
        reading.rssi = -i;
        record_sensor_reading(*store, reading);
      }
    });
  }
  std::thread pruner([&] {
    while (!stop.load()) {
      store->prune_stale(clock.seconds.load() + 1);  // forgets everything recorded so far
      std::this_thread::yield();
    }
  });

  std::atomic<int> renders{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        const auto text = render_metrics(*store);
        std::set<std::string> soil, rssi, seen;
        for (const auto& [device, value] : samples(text, "vellmor_soil_vwc")) soil.insert(device);
        for (const auto& [device, value] : samples(text, "vellmor_rssi")) rssi.insert(device);
        for (const auto& [device, value] : samples(text, "vellmor_last_seen_timestamp")) seen.insert(device);
        EXPECT_EQ(soil, seen);
        EXPECT_EQ(rssi, seen);
        // The HELP and TYPE lines must be complete and in order in each render, however many
        // devices come and go.
        std::vector<std::string> fixed;
        for (const auto& line : lines_of(text)) {
          if (line.rfind("# ", 0) == 0) fixed.push_back(line);
        }
        EXPECT_EQ(fixed, lines_of(kEmptyRender));
        ++renders;
      }
    });
  }
  // The readers do a fixed amount of work and are joined first; only then is stop set, so the
  // writers and the pruner keep running during all the renders.
  for (auto& reader : readers) reader.join();
  stop = true;
  for (auto& writer : writers) writer.join();
  pruner.join();
  EXPECT_EQ(renders.load(), 300);
}

// ---- over the wire, with the curl program ----

struct CurlResult {
  // Stays -1 if curl could not be started or was ended by a signal.
  int exit_status = -1;
  // Stays 0 if the output held no complete block of headers.
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Runs curl with the given arguments, collects its standard output through a pipe, and splits that
// into status, headers and body. If curl fails, the defaults stay in place, so tests check
// exit_status or status.
CurlResult run_curl(std::vector<std::string> args) {
  // The proxy option stops proxy settings in the environment from diverting local requests, the
  // time limit keeps a stuck server from hanging the test, and -i puts the response headers before
  // the body in the output.
  std::vector<std::string> argv{"curl", "-sS", "--noproxy", "*", "--max-time", "10", "-i"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // The pointers refer to the strings in argv, which must not change or go away before the spawn.
  // The list ends with a null pointer, as the call requires.
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);

  int pipe_ends[2];
  // Close-on-exec keeps both pipe ends out of curl. The copy made as its standard output does not
  // inherit the flag and so stays open.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  CurlResult result;
  std::string out;
  if (spawned == 0) {
    char buffer[4096];
    // Reading ends when no writer is left, which is why the parent closed its own write end first.
    // The output is drained before waiting for the process, because curl would block on a full
    // pipe and never exit.
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipe_ends[0]);

  const auto head_end = out.find("\r\n\r\n");
  if (head_end == std::string::npos) return result;
  result.body = out.substr(head_end + 4);
  std::istringstream head(out.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the three digits start at offset 9; a shorter first line leaves the
  // status at 0.
  if (line.size() > 12) result.status = std::stol(line.substr(9, 3));
  while (std::getline(head, line)) {
    // Header lines end with a carriage return and a line feed, and getline removes only the line
    // feed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Lower-case names let tests look up "content-type" however the server wrote it. The cast is
    // needed because tolower is undefined for negative char values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    result.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return result;
}

// Retries a loopback connection about every 5 ms until one succeeds or the limit has passed. At
// least one attempt is made, even with a limit of zero.
bool accepts_within(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  boost::asio::io_context context;
  for (;;) {
    // A new socket for each attempt, so a failed connect leaves no state behind for the next one.
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// serve_metrics on a free port, on its own threads, cancelled at the end.
class MetricsServer {
 public:
  // Starts the server coroutine on the strand with a cancellation slot bound to it. How it ended
  // is turned into a text: "exception", "returned", or "error: " with the message.
  explicit MetricsServer(std::shared_ptr<const MetricsStore> store, std::string address = "127.0.0.1")
      : port_(fixtures::pick_free_port()), strand_(boost::asio::make_strand(io_.context())) {
    done_ = result_.get_future();
    boost::asio::co_spawn(strand_, serve_metrics(std::move(store), port_, std::move(address)),
                          boost::asio::bind_cancellation_slot(
                              cancel_.slot(), [this](std::exception_ptr error, expected<void, MetricsServerError> result) {
                                // The exception is tested first, because the result means
                                // something only when there was none.
                                if (!error && !result) result_.set_value("error: " + result.error().to_string());
                                else result_.set_value(error ? "exception" : "returned");
                              }));
  }
  ~MetricsServer() {
    // Stops a server that is still running and waits for its completion handler, which writes to a
    // member of this object. The future is no longer valid once a test has taken the outcome, and
    // then the server has already ended.
    if (done_.valid() && done_.wait_for(0s) != std::future_status::ready) {
      cancel();
      done_.wait_for(10s);
    }
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // Returns once the signal has been emitted on the server's strand.
  void cancel() {
    std::promise<void> emitted;
    // A cancellation signal does no locking of its own, so it is emitted on the strand the server
    // runs on. Waiting for the promise also keeps it alive while the handler uses it by reference.
    boost::asio::post(strand_, [&] {
      cancel_.emit(boost::asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
  }
  // How serve_metrics ended, once it has, within `limit`.
  std::optional<std::string> outcome_within(std::chrono::milliseconds limit) {
    if (done_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    // Taking the value uses up the future, so the outcome can be read only once; the destructor
    // then sees an invalid future and does nothing.
    return done_.get();
  }

 private:
  // First, so that it goes last: the cancellation slot's handler holds the strand.
  fixtures::IoThreads io_{2};
  std::uint16_t port_;
  // Declared after the thread pool because it is built from the pool's context during
  // construction.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::cancellation_signal cancel_;
  std::promise<std::string> result_;
  std::future<std::string> done_;
};

std::shared_ptr<MetricsStore> store_with_one_reading() {
  auto store = std::make_shared<MetricsStore>();
  // The quotes in the name make the endpoint tests cover label escaping as well.
  SensorReading reading = reading_from("greenhouse \"north\"");
  reading.soil_vwc = 33.5;
  reading.air_temp = 71;
  record_sensor_reading(*store, reading);
  return store;
}

TEST(ServeMetrics, GetAnswersTheRenderingAsText) {
  const auto store = store_with_one_reading();
  // The capture starts before the server so that it sees the line logged at startup.
  fixtures::LogCapture capture;
  MetricsServer server(store);
  // The server starts in the background, so a request sent before this succeeds could be refused.
  ASSERT_TRUE(accepts_within(server.port(), 5s));
  EXPECT_EQ(capture.events(fmt::format("Prometheus metrics server listening on 127.0.0.1:{}", server.port())).size(), 1u);

  const auto reply = run_curl({server.url("/metrics")});
  ASSERT_EQ(reply.exit_status, 0);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, render_metrics(*store));
  EXPECT_NE(reply.body.find("vellmor_soil_vwc{device=\"greenhouse \\\"north\\\"\"} 33.5\n"), std::string::npos);

  // Each request renders the store as it is now.
  SensorReading later = reading_from("second");
  later.co2 = 900;
  record_sensor_reading(*store, later);
  // The query string must not affect the route: the path is still /metrics.
  const auto again = run_curl({server.url("/metrics?format=text")});
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("vellmor_co2{device=\"second\"} 900\n"), std::string::npos);
}

TEST(ServeMetrics, HeadAnswersLikeGetWithoutBody) {
  const auto store = store_with_one_reading();
  MetricsServer server(store);
  ASSERT_TRUE(accepts_within(server.port(), 5s));
  // The -I option makes curl send HEAD. The content length must be that of the body a GET would
  // return, although no body follows.
  const auto reply = run_curl({"-I", server.url("/metrics")});
  ASSERT_EQ(reply.exit_status, 0);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.headers.at("content-length"), std::to_string(render_metrics(*store).size()));
  EXPECT_EQ(reply.body, "");
}

TEST(ServeMetrics, OtherPathsAreNotFoundAndOtherMethodsNotAllowed) {
  MetricsServer server(store_with_one_reading());
  ASSERT_TRUE(accepts_within(server.port(), 5s));
  // The path must match exactly: a shortened name, a trailing slash or a capital letter gives 404.
  for (const char* path : {"/", "/metric", "/metrics/", "/Metrics", "/health"}) {
    const auto reply = run_curl({server.url(path)});
    EXPECT_EQ(reply.exit_status, 0) << path;
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body.find("vellmor_"), std::string::npos) << path;
  }
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    // The path is right here and only the method is wrong, so the answer must be 405 and not 404.
    const auto reply = run_curl({"-X", method, server.url("/metrics")});
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_EQ(reply.body.find("vellmor_"), std::string::npos) << method;
  }
}

TEST(ServeMetrics, ListensOnAllInterfacesByDefault) {
  fixtures::LogCapture capture;
  MetricsServer server(store_with_one_reading(), "0.0.0.0");
  ASSERT_TRUE(accepts_within(server.port(), 5s));
  const auto events = capture.events(fmt::format("Prometheus metrics server listening on 0.0.0.0:{}", server.port()));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "INFO");
  EXPECT_EQ(events[0]["target"], "vellmor_bridge_core::metrics");
  EXPECT_EQ(run_curl({server.url("/metrics")}).status, 200);
}

TEST(ServeMetrics, CancellationClosesTheListener) {
  MetricsServer server(store_with_one_reading());
  ASSERT_TRUE(accepts_within(server.port(), 5s));
  server.cancel();
  // Cancellation reaches the caller as an exception, not as a returned error value.
  EXPECT_EQ(server.outcome_within(5s), "exception");  // operation_aborted, as a lost race
  // The listener must be closed along with the coroutine, otherwise new connections would still be
  // accepted on this port.
  EXPECT_FALSE(accepts_within(server.port(), 100ms));
}

TEST(ServeMetrics, PortInUseIsAnErrorValueAfterTheListeningLine) {
  fixtures::IoThreads io(1);
  // Port 0 lets the system choose a free port. The acceptor holds it until the end of the test, so
  // the server's own attempt to listen there must fail.
  boost::asio::ip::tcp::acceptor holder(io.context(),
                                        {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = holder.local_endpoint().port();
  fixtures::LogCapture capture;
  const auto result = io.run(serve_metrics(std::make_shared<MetricsStore>(), port, "127.0.0.1"), std::chrono::seconds(10));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().cause, boost::asio::error::address_in_use);
  EXPECT_EQ(result.error().address, fmt::format("127.0.0.1:{}", port));
  EXPECT_THAT(result.error().to_string(), ::testing::HasSubstr(fmt::format("127.0.0.1:{}", port)));
  // The listening line is expected even though listening failed, so its presence in a log does not
  // prove that the server is up.
  EXPECT_EQ(capture.events(fmt::format("Prometheus metrics server listening on 127.0.0.1:{}", port)).size(), 1u);
}

TEST(ServeMetrics, UnreadableAddressIsAnErrorValue) {
  fixtures::IoThreads io(1);
  // The address cannot be parsed, so the call must fail with an error value. The error still
  // carries the address text joined with the port.
  const auto result = io.run(serve_metrics(std::make_shared<MetricsStore>(), 9, "not-an-address"), std::chrono::seconds(10));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().address, "not-an-address:9");
}

}  // namespace
}  // namespace vellmor::bridge_core
