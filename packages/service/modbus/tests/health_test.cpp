/*
 * Tests the health endpoint from the inside out, and then the pass that flags silent devices. The
 * reply function and the accept back-off are called directly, while the listener runs as a
 * coroutine on its own threads and is reached over loopback by the blocking client probe(). A
 * HealthServer test steers the server through two atomics, the time of the last reading and the
 * current time, so ages are exact and no real silence is waited for. The stale-pass tests use no
 * network: a register table and a metrics store share one fake clock, and readings must be put
 * into both before stale_pass is called.
 */
#include "vellmor/modbus/health.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::modbus {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kHealthy =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 15\r\n\r\n"
    "{\"status\":\"ok\"}";

// The length is passed in as text instead of being computed, so the expected reply checks the
// server's own count. The body has 52 bytes besides the digits of the age: "600" gives 55, "25200"
// gives 57 and "3000000" gives 59.
std::string unhealthy(std::string_view elapsed, std::string_view length) {
  return std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n") +
         "Content-Length: " + std::string(length) + "\r\n\r\n{\"status\":\"unhealthy\",\"reason\":\"no mqtt data for " +
         std::string(elapsed) + "s\"}";
}

// One row of the table below: the last reading and the current time in Unix seconds, the time-out
// in seconds, and the whole reply expected, byte for byte.
struct ReplyCase {
  std::string name;
  std::uint64_t last;
  std::int64_t now;
  std::uint64_t timeout;
  std::string expected;
};

class HealthReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(HealthReply, IsTheFixedReplyForTheAge) {
  const auto& c = GetParam();
  EXPECT_EQ(health_reply(c.last, c.now, c.timeout), c.expected);
}

// Being constexpr matters: the rows below brace-initialise the unsigned field last from signed
// expressions such as kNow - 25199, and the language accepts that conversion only for constants
// that fit.
constexpr std::int64_t kNow = 1'800'000'000;

// The limit itself counts as silent: an age of 25199 s is healthy, 25200 s gives 503. Four rows
// hold exceptions that stay healthy: last == 0 means no reading so far, a time-out of 0 switches
// the check off, and a reading 100 s ahead or a clock at -10 must not wrap round to a huge
// unsigned age.
INSTANTIATE_TEST_SUITE_P(
    Ages, HealthReply,
    testing::Values(ReplyCase{"no_reading_yet", 0, kNow, 25200, std::string(kHealthy)},
                    ReplyCase{"just_younger", kNow - 25199, kNow, 25200, std::string(kHealthy)},
                    ReplyCase{"at_the_limit", kNow - 25200, kNow, 25200, unhealthy("25200", "57")},
                    ReplyCase{"long_silent", kNow - 3'000'000, kNow, 60, unhealthy("3000000", "59")},
                    ReplyCase{"timeout_zero", 1, kNow, 0, std::string(kHealthy)},
                    ReplyCase{"reading_in_future", kNow + 100, kNow, 1, std::string(kHealthy)},
                    ReplyCase{"clock_before_epoch", 5, -10, 1, std::string(kHealthy)}),
    [](const auto& info) { return info.param.name; });

// 90 bytes of status line and headers, the blank line included, plus the 15-byte body.
TEST(HealthReply, HealthyReplyIs105Bytes) { EXPECT_EQ(health_reply(0, kNow, 1).size(), 105U); }

TEST(AcceptBackoff, DoublesUpToOneSecondAndStartsOverAfterReset) {
  AcceptBackoff backoff;
  std::vector<long> seen;
  // Each call returns the present wait and doubles the following one. After 800 the doubled value
  // would be 1600, which is cut to 1000 and stays there.
  for (int i = 0; i < 6; ++i) seen.push_back(static_cast<long>(backoff.next().count()));
  EXPECT_EQ(seen, (std::vector<long>{100, 200, 400, 800, 1000, 1000}));
  backoff.reset();
  EXPECT_EQ(backoff.next(), 100ms);
}

// A health listener on a free loopback port, served on its own threads.
class HealthServer {
 public:
  explicit HealthServer(std::uint64_t timeout = 25200) {
    HealthSettings settings;
    settings.address = "127.0.0.1";
    // Port 0 lets the kernel choose a free port. The real number and the descriptor have to be
    // read before the acceptor is moved into the coroutine below.
    settings.port = 0;
    auto acceptor = bind_health_listener(io_.executor(), settings, timeout);
    EXPECT_TRUE(acceptor.has_value());
    port_ = acceptor->local_endpoint().port();
    listen_fd_ = acceptor->native_handle();
    // The clock lambda reads now_ through this, so the coroutine must be finished before this
    // object's members go away. That is why the destructor waits after firing the trigger.
    HealthState state{last_, timeout, [this] { return now_.load(); }};
    done_ = asio::co_spawn(io_.context(), serve_health(std::move(*acceptor), std::move(state), shutdown_, settings),
                           asio::use_future);
  }
  ~HealthServer() {
    // Fire first, then wait: serve_health runs until the trigger tells it to stop. The wait is
    // bounded, so a server that hangs delays this line by five seconds at most.
    shutdown_->fire();
    done_.wait_for(5s);
  }

  unsigned short port() const { return port_; }
  int listen_fd() const { return listen_fd_; }
  void set_last(std::uint64_t value) { last_->store(value); }
  void set_now(std::int64_t value) { now_.store(value); }
  void stop() { shutdown_->fire(); }
  bool stopped_within(std::chrono::milliseconds limit) { return done_.wait_for(limit) == std::future_status::ready; }

 private:
  fixtures::IoThreads io_{2};
  // Shared with the running server, so set_last() takes effect for the next probe without a
  // restart.
  std::shared_ptr<std::atomic<std::uint64_t>> last_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::int64_t> now_{kNow};
  std::shared_ptr<runtime::Trigger> shutdown_ = std::make_shared<runtime::Trigger>();
  std::future<void> done_;
  unsigned short port_ = 0;
  // Borrowed from the acceptor, which the coroutine owns. It is not closed here and is meaningful
  // only while the server is running.
  int listen_fd_ = -1;
};

struct Probe {
  std::string received;
  boost::system::error_code end;  // how the stream ended
};

// A blocking client: sends `request` (maybe nothing), then reads to the end of the stream.
Probe probe(unsigned short port, const std::string& request) {
  // This context is never run: the client makes synchronous calls only, and they need it just to
  // construct the socket.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (!request.empty()) asio::write(socket, asio::buffer(request));
  Probe result;
  char buffer[4096];
  for (;;) {
    boost::system::error_code error;
    const auto count = socket.read_some(asio::buffer(buffer), error);
    // The bytes are appended before the error is examined, so the result holds what arrived up to
    // the end of the stream.
    result.received.append(buffer, count);
    if (error) {
      // An orderly close arrives here as eof, a reset as another error code. The tests compare
      // this value to tell the two apart.
      result.end = error;
      return result;
    }
  }
}

TEST(HealthServer, AnswersEveryProbeWithTheFixedReplyAndAnOrderlyClose) {
  HealthServer server;
  const std::string get = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // A probe that sends far more than one read takes: unread bytes at close would reset it.
  const std::string flood = "POST / HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'x');
  // The empty request shows that the reply does not depend on the client speaking first. With the
  // flood, a server that closed too early could also make the client's blocking write throw. The
  // size printed on failure tells which of the three requests it was.
  for (const auto& request : {std::string(), get, flood}) {
    const auto result = probe(server.port(), request);
    EXPECT_EQ(result.received, kHealthy) << request.size();
    EXPECT_EQ(result.end, asio::error::eof) << result.end.message();
  }
}

TEST(HealthServer, ReportsSilenceWith503AndRecoversWithTheNextReading) {
  HealthServer server(600);
  // Exactly at the limit of 600 s, so already unhealthy. The later reading is 10 s old and turns
  // the reply back at once: the state is worked out per probe and not latched.
  server.set_last(kNow - 600);
  EXPECT_EQ(probe(server.port(), "GET / HTTP/1.1\r\n\r\n").received, unhealthy("600", "55"));
  server.set_last(kNow - 10);
  EXPECT_EQ(probe(server.port(), "").received, kHealthy);
}

TEST(HealthServer, ABusyPortIsReportedAndNothingIsServed) {
  fixtures::LogCapture logs;
  asio::io_context io;
  // Holds the port for the length of the test, so the bind inside run_health_server has to fail.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  HealthSettings settings;
  settings.address = "127.0.0.1";
  settings.port = taken.local_endpoint().port();
  auto future = asio::co_spawn(
      io, run_health_server(std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<runtime::Trigger>(), 60,
                            settings),
      asio::use_future);
  // Returns only when the coroutine has ended. The trigger is never fired, so a server that kept
  // running or retrying would hang the test here.
  io.run();
  future.get();  // ended by itself
  const auto warnings = logs.target_events("vellmor_modbus");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  const std::string message = warnings[0]["fields"]["message"];
  // rfind with position 0 is a starts-with test. The size check after it demands that some cause
  // follows the prefix, without fixing the system's wording.
  EXPECT_EQ(message.rfind("health check server failed: ", 0), 0U) << message;
  EXPECT_GT(message.size(), std::string_view("health check server failed: ").size());
}

TEST(HealthServer, LogsWhereItListens) {
  fixtures::LogCapture logs;
  { HealthServer server(1234); }
  // The text stops at the colon because the port is chosen at run time.
  EXPECT_EQ(logs.count_containing("health check listening on :"), 1U);
  EXPECT_EQ(logs.count_containing("(timeout=1234s)"), 1U);
}

TEST(HealthServer, BacksOffWhileAcceptKeepsFailingAndStillStops) {
  fixtures::LogCapture logs;
  HealthServer server;
  // Shutting the listening socket down makes every further accept fail at once.
  ASSERT_EQ(::shutdown(server.listen_fd(), SHUT_RD), 0);
  // Waits of 100, 200, 400 and 800 ms put the fifth failure at about 1500 ms, so roughly four fall
  // into this window. The bounds of 2 and 6 leave room for a slow machine.
  std::this_thread::sleep_for(1200ms);
  const auto errors = logs.count_containing("health check accept error");
  EXPECT_GE(errors, 2U);
  // 0, 100, 300, 700 ms and perhaps one more: a loop without back-off fails thousands of times.
  EXPECT_LE(errors, 6U);
  // The stop probably arrives during a back-off wait. The two-second limit is longer than the
  // longest wait of one second.
  server.stop();
  EXPECT_TRUE(server.stopped_within(2s));
}

// ---- stale pass ----

bridge_core::SensorReading reading_of(std::string device) {
  bridge_core::SensorReading reading;
  reading.device_name = std::move(device);
  reading.air_temp = 70.0;
  return reading;
}

TEST(StalePass, FlagsSilentDevicesAndForgetsTheirMetricsOnlyAfterSevenHours) {
  fixtures::LogCapture logs;
  std::atomic<std::int64_t> now{kNow};
  const UnixClock clock = [&now] { return now.load(); };
  RegisterSettings settings;
  settings.state_path = "/nonexistent/state.json";
  settings.stale_threshold_secs = 3600;
  PersistedState restored;
  // Blocks 0 to 2 are taken by the three assignments, so 3 is the next one to hand out.
  restored.next_block = 3;
  restored.assignments = {{"quiet", 0}, {"chatty", 1}, {"restored", 2}};
  RegisterTable table(settings, restored, clock);
  bridge_core::MetricsStore metrics(clock);
  for (const auto* device : {"quiet", "chatty"}) {
    table.apply_reading(reading_of(device));
    bridge_core::record_sensor_reading(metrics, reading_of(device));
  }
  // Reads the stale flag as a Modbus client would, by address: base of the device's block plus the
  // flag's offset. The device must already have a block, because the result of block_of is
  // dereferenced unchecked.
  const auto stale_word = [&](const std::string& device) {
    return table.read_registers(static_cast<std::uint16_t>(table.block_base(*table.block_of(device)) + kStaleOffset),
                                1)[0];
  };

  // Only the restored device, which never sent anything, is stale at first.
  EXPECT_EQ(stale_pass(table, metrics, clock), std::vector<std::string>{"restored"});
  now += 3600;  // exactly the threshold: not yet stale
  table.apply_reading(reading_of("chatty"));
  bridge_core::record_sensor_reading(metrics, reading_of("chatty"));
  EXPECT_EQ(stale_pass(table, metrics, clock), std::vector<std::string>{"restored"});
  EXPECT_EQ(stale_word("quiet"), 0);

  // "quiet" is now 3601 s old, one past the threshold, while "chatty" reported one second ago.
  now += 1;
  auto stale = stale_pass(table, metrics, clock);
  // Sorted so that the test does not depend on the order in which the pass lists devices.
  std::sort(stale.begin(), stale.end());
  EXPECT_EQ(stale, (std::vector<std::string>{"quiet", "restored"}));
  EXPECT_EQ(stale_word("quiet"), 1);
  EXPECT_EQ(stale_word("chatty"), 0);
  EXPECT_EQ(logs.count_containing("2 stale devices (threshold=3600s)"), 1U);
  // Stale, but its metrics stay until seven hours of silence.
  EXPECT_NE(metrics.render().find("device=\"quiet\""), std::string::npos);

  // 25200 s is seven hours exactly and the metrics are still there; one second more removes them.
  // Like the stale threshold, this limit has to be exceeded, not just reached.
  now = kNow + 25200;
  stale_pass(table, metrics, clock);
  EXPECT_NE(metrics.render().find("device=\"quiet\""), std::string::npos);
  now = kNow + 25201;
  stale_pass(table, metrics, clock);
  EXPECT_EQ(metrics.render().find("device=\"quiet\""), std::string::npos);
  // Its block and flag stay; the next reading clears the flag.
  table.apply_reading(reading_of("quiet"));
  EXPECT_EQ(stale_word("quiet"), 0);
  // The block index is unchanged after the long silence, so clients keep reading the device at the
  // same address.
  EXPECT_EQ(table.block_of("quiet"), 0);
}

TEST(StalePass, LogsNothingWhenNoDeviceIsStale) {
  fixtures::LogCapture logs;
  const UnixClock clock = [] { return kNow; };
  RegisterSettings settings;
  settings.state_path = "/nonexistent/state.json";
  RegisterTable table(settings, {}, clock);
  bridge_core::MetricsStore metrics(clock);
  table.apply_reading(reading_of("fresh"));
  EXPECT_TRUE(stale_pass(table, metrics, clock).empty());
  EXPECT_EQ(logs.count_containing("stale devices"), 0U);
}

}  // namespace
}  // namespace vellmor::modbus
