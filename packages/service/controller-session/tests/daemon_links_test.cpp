// The daemon process with two wired controllers (pymodbus and @bacnet-js/client), the site
// database behind its REST gateway and the time-series API, both on a real PostgreSQL:
// telemetry, relayed readings, commands, clock, reconnects and the stop on SIGTERM.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "simulated_controllers.hpp"
#include "site_gateway.hpp"
#include "vellmor/fixtures/loopback_server.hpp"
#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/fixtures/timescale_api.hpp"
#include "vellmor/http/client.hpp"

namespace vellmor::controller_session {
namespace daemon_links_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Passes every request on to the gateway; a telemetry insert is sent a second time, byte for
// byte, as a client that lost the first answer would re-send it.
class ResendingGateway {
 public:
  explicit ResendingGateway(std::string upstream)
      : upstream_(std::move(upstream)),
        client_(http::HttpClient::create().value()),
        server_([this](http::Request request) { return forward(std::move(request)); }) {}

  std::string url() const { return server_.url(""); }

  // `second` stays 0 when the re-sent request got no answer, which the test's check for a 2xx
  // status then reports.
  struct Resent {
    std::string body;
    unsigned first = 0;
    unsigned second = 0;
  };
  // Returns a copy made under the lock, because requests may still be arriving while the test goes
  // through the list.
  std::vector<Resent> resent() const {
    std::lock_guard lock(mutex_);
    return resent_;
  }

 private:
  asio::awaitable<http::Response> forward(http::Request request) {
    http::ClientRequest out;
    out.method = request.method;
    out.url = upstream_ + request.target;
    for (const auto& field : request.headers) {
      // These headers belong to one connection or are worked out afresh for the outgoing request,
      // so they are not copied; the others pass unchanged.
      if (field.name == "host" || field.name == "Host" || field.name == "content-length" ||
          field.name == "Content-Length" || field.name == "connection" || field.name == "Connection") {
        continue;
      }
      out.headers.add(field.name, field.value);
    }
    out.body = request.body;
    // Comparing only the start of the target lets an insert with a query string count too.
    const bool telemetry = request.method == "POST" && request.target.rfind("/rest/v1/kyz_telemetry", 0) == 0;
    auto first = co_await client_.request(out);
    if (!first) co_return http::Response(502, "text/plain", first.error().to_string());
    if (telemetry) {
      auto again = co_await client_.request(out);
      // Taken after both awaits, so the mutex is not held while the coroutine is suspended. The
      // daemon gets the first answer; the second is only recorded.
      std::lock_guard lock(mutex_);
      resent_.push_back({out.body, first->status, again ? again->status : 0});
    }
    http::Response response(first->status, std::string(first->headers.get("content-type").value_or("")),
                            std::move(first->body));
    co_return response;
  }

  std::string upstream_;
  http::HttpClient client_;
  mutable std::mutex mutex_;
  std::vector<Resent> resent_;
  // Declared last, so it is built after the client, mutex and list that its handler uses, and
  // destroyed before them.
  fixtures::LoopbackServer server_;
};

// The log lines of `text` that carry `message`.
std::vector<std::string> log_lines(const std::string& text, const std::string& message) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The message has to follow a colon and a space, but what comes after it is left open, so one
    // text can match several lines that begin alike, as "starting Controller wired links" does at
    // the end of the test.
    if (line.find(": " + message) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Polls every 100 ms and checks once more after the limit, so a condition that came true during
// the final sleep still counts. On a timeout it returns false and leaves the failure to the
// caller.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class DaemonControllerLinks : public testing::SiteGatewaySuite {
 protected:
  static void SetUpTestSuite() { start_gateway("controller_session_daemon"); }
  void SetUp() override {
    reset_tables("kyz-m", "kyz-b");
    dir_ = fs::temp_directory_path() / fmt::format("vcs-daemon-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A failed query becomes -1, so it can neither be taken for an empty table nor satisfy a
  // minimum.
  static int count(const std::string& statement) { return std::stoi(sql(statement).value_or("-1")); }
  static int rows(const std::string& device) {
    return count("SELECT count(*) FROM kyz_telemetry WHERE device_id = '" + device + "'");
  }

  std::unique_ptr<fixtures::ServiceProcess> start_daemon(const std::string& config) {
    const auto path = dir_ / "config.toml";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // mode is changed and the daemon reads it.
    std::ofstream(path) << config;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    // The state directory and the lock file go under dir_, so TearDown removes them with the
    // configuration. The test searches for info lines as plain text, which the two environment
    // variables provide for.
    auto started = fixtures::ServiceProcess::start(
        {VELLMOR_EDGE_DAEMON_BIN,
         {"-c", path.string(), "--sync-state-dir", (dir_ / "state").string(), "--radio-lock-path",
          (dir_ / "radio.lock").string()},
         {{"VELLMOR_LOG", "info"}, {"NO_COLOR", "1"}}});
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  fs::path dir_;
};

TEST_F(DaemonControllerLinks, TwoControllersArePolledCommandedReconnectedAndStoppedOnSigterm) {
  if (!testing::bacnet_peer_installed()) GTEST_SKIP() << "@bacnet-js/client is not installed";
  // Held by pointer so that the test can destroy it in mid-run and start another on the same port.
  auto modbus = std::make_unique<testing::SimulatedModbus>();
  const std::uint16_t modbus_port = modbus->port();
  modbus->ir(0, {0x0102, 1, 3, 0, 12000, 24000, 215, 1});
  // The serial comes low word first: 0x0007 and 0x00A1 make 0x00A10007, or 10551303. The
  // temperature is in tenths, so 215 is stored as 21.5, while 300, 1200, 280 and 90 are stored as
  // they are.
  modbus->ir(96, {0x0007, 0x00A1, 30, 0, 0, 300, 1200, 215, 280, 90, 1});  // one relayed soil sensor
  testing::SimulatedBacnet bacnet;
  bacnet.set(0, 1, "real", "23.5");
  bacnet.set(4, 3, "enumerated", "0");
  // A valid clock ten minutes behind the host's.
  const auto test_started = std::time(nullptr);
  const auto drifted = static_cast<std::uint32_t>(test_started - 600);
  bacnet.set_clock(drifted);
  // Both commands are queued before the daemon starts, so they are already waiting at its first
  // command poll.
  const auto modbus_command = queue("kyz-m", R"({"type":"output_level","payload":{"ch":2,"value":55}})");
  const auto bacnet_command = queue("kyz-b", R"({"type":"output_on","payload":{"ch":1}})");

  auto pg = fixtures::PgServer::shared();
  ASSERT_TRUE(pg.has_value()) << pg.error().message;
  auto readings = fixtures::create_readings_database(**pg, "controller_session_daemon_readings");
  ASSERT_TRUE(readings.has_value()) << readings.error().message;
  const auto api_port = fixtures::pick_free_port();
  auto api = fixtures::start_timescale_api(VELLMOR_TIMESCALE_API_BIN, *readings, "readings-key", api_port);
  ASSERT_TRUE(api.has_value()) << api.error();
  // Asks the readings database, whereas sql() asks the site database behind the gateway.
  const auto stored = [&](const std::string& statement) {
    return (*pg)->sql(statement, "controller_session_daemon_readings").value_or("?");
  };

  ResendingGateway proxy(gateway_->url());
  // The one-second intervals keep the waits below short. The site database URL is the proxy's, not
  // the gateway's, so the daemon's inserts pass through the re-sending. Doubled braces are fmt's
  // escape for single ones in the TOML.
  const auto config = fmt::format(
      "[storage]\ntimescale_api_url = \"http://127.0.0.1:{}\"\ntimescale_api_key = \"readings-key\"\n"
      "supabase_url = \"{}\"\nsupabase_service_role_key = \"{}\"\n\n"
      "[[kyz_links]]\ndevice_id = \"kyz-m\"\ntransport = \"modbus-tcp\"\nhost = \"127.0.0.1\"\nport = {}\n"
      "poll_interval_secs = 1\ncommand_poll_secs = 1\nclock_sync_secs = 0\ntimeout_ms = 500\n"
      "[kyz_links.sensor_central]\npoll_interval_secs = 1\n\n"
      "[[kyz_links]]\ndevice_id = \"kyz-b\"\ntransport = \"bacnet-ip\"\nhost = \"127.0.0.1\"\nport = {}\n"
      "poll_interval_secs = 1\ncommand_poll_secs = 1\nclock_sync_secs = 1\ntimeout_ms = 500\n"
      "bacnet_points = [{{ object_type = \"analog-input\", instance = 1, key = \"board_temp_c\" }},\n"
      "  {{ object_type = \"binary-output\", instance = 3, key = \"ch1_state\", channel = 1 }}]\n",
      api_port, proxy.url(), kKey, modbus_port, bacnet.port());
  // Declared after the simulators, the API and the proxy, so on an early return it is destroyed
  // before the peers it talks to.
  auto daemon = start_daemon(config);
  ASSERT_TRUE(daemon);

  // Two rows each show that polling repeats and did not end with the first snapshot.
  EXPECT_TRUE(eventually([&] { return rows("kyz-m") >= 2 && rows("kyz-b") >= 2; })) << daemon->err();
  EXPECT_EQ(sql("SELECT transport, board_temp_c, schedule_active FROM kyz_telemetry WHERE device_id = 'kyz-m' LIMIT 1"),
            "modbus|21.5|t");
  EXPECT_EQ(sql("SELECT transport, board_temp_c FROM kyz_telemetry WHERE device_id = 'kyz-b' LIMIT 1"),
            "bacnet|23.5");
  EXPECT_EQ(sql("SELECT count(*) FROM kyz_devices WHERE wired_link_seen_at IS NOT NULL"), "2") << "heartbeats";

  // The soil sensor the controller relays is stored through the time-series API.
  EXPECT_TRUE(eventually([&] { return stored("SELECT count(*) FROM vellmor_data") != "0"; })) << daemon->err();
  // DISTINCT folds repeated polls into one line, so a single line also shows that the repeats
  // agree.
  EXPECT_EQ(stored("SELECT DISTINCT serial_number, source, cal_vwc, cal_ec, soil_temp, soil_vwc, battery_level "
                   "FROM vellmor_data"),
            std::to_string(0x00A10007) + "|kyz-ble-central|300|1200|21.5|280|90");
  EXPECT_TRUE(log_lines(daemon->err(), "sensor reading publish failed").empty()) << daemon->err();

  // Commands queued in the site database reach the controllers and are completed there.
  EXPECT_TRUE(eventually([&] { return sql("SELECT status FROM kyz_command_queue WHERE id = " + modbus_command) == "ack"; }));
  EXPECT_TRUE(eventually([&] { return sql("SELECT status FROM kyz_command_queue WHERE id = " + bacnet_command) == "ack"; }));
  // The level register of channel 2 is 16 * (2 + 1) + 1 = 49.
  EXPECT_EQ(modbus->hr(49), 55);
  EXPECT_EQ(bacnet.get(4, 3)["value"], 1);
  EXPECT_EQ(sql("SELECT result::text FROM kyz_command_queue WHERE id = " + bacnet_command), R"({"transport": "bacnet-ip"})");

  // The drifted clock is set from the host.
  EXPECT_TRUE(eventually([&] { return !log_lines(daemon->err(), "corrected controller clock drift").empty(); }))
      << daemon->err();
  // The host's time when it was written: after the test began, not after now (the simulator's
  // clock does not run on by itself).
  const auto set_to = static_cast<std::time_t>(bacnet.clock());
  EXPECT_GE(set_to, test_started - 1);
  EXPECT_LE(set_to, std::time(nullptr) + 1);

  // Every insert was sent twice, and each snapshot is still one row.
  const auto resent = proxy.resent();
  // Two rows from each of two controllers were waited for above, which takes at least four inserts
  // through the proxy.
  ASSERT_GE(resent.size(), 4u);
  std::set<std::pair<std::string, std::int64_t>> snapshots;
  for (const auto& r : resent) {
    EXPECT_GE(r.first, 200u);
    EXPECT_LT(r.first, 300u);
    EXPECT_GE(r.second, 200u) << "the re-sent insert is accepted as a duplicate";
    EXPECT_LT(r.second, 300u);
    const auto document = nlohmann::json::parse(r.body);
    const auto device = document.at("device_id").get<std::string>();
    const auto seq = document.at("seq").get<std::int64_t>();
    // The set drops a repeated pair, so a sequence number used twice for one device would leave it
    // smaller than the list.
    snapshots.emplace(device, seq);
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM kyz_telemetry WHERE device_id = '{}' AND seq = {}", device, seq)),
              1)
        << r.body;
  }
  EXPECT_EQ(snapshots.size(), resent.size()) << "each snapshot has a sequence number of its own";

  // The Modbus controller goes away and comes back on the same port. Only the failures after
  // that count: a loaded machine may have timed out a connect earlier.
  const auto earlier_failures = log_lines(daemon->err(), "Controller link connect failed").size();
  const auto modbus_connects = [&] {
    const auto connected = log_lines(daemon->err(), "Controller link connected");
    return std::count_if(connected.begin(), connected.end(),
                         [](const std::string& line) { return line.find("device=kyz-m") != std::string::npos; });
  };
  const auto earlier_connects = modbus_connects();
  EXPECT_GE(earlier_connects, 1);
  modbus.reset();
  EXPECT_TRUE(eventually([&] {
    return log_lines(daemon->err(), "Controller link connect failed").size() > earlier_failures;
  })) << daemon->err();
  // Counted once the Modbus failure is in the log, so the row waited for next is written while
  // that controller is away.
  const int bacnet_rows = rows("kyz-b");
  EXPECT_TRUE(eventually([&] { return rows("kyz-b") > bacnet_rows; })) << "the other link is not held up";
  modbus = std::make_unique<testing::SimulatedModbus>(false, 256, modbus_port);
  modbus->ir(0, {0x0102, 1, 3, 0, 12000, 24000, 215, 1});
  // The wait is 40 s because the retry delay grows with each failed connect, 2 s and then 4 s, and
  // the restart may come early in a long delay.
  const int before = rows("kyz-m");
  EXPECT_TRUE(eventually([&] { return rows("kyz-m") > before; }, 40s)) << "telemetry resumes after the reconnect";
  auto failed = log_lines(daemon->err(), "Controller link connect failed");
  ASSERT_GT(failed.size(), earlier_failures);
  failed.erase(failed.begin(), failed.begin() + static_cast<std::ptrdiff_t>(earlier_failures));
  EXPECT_NE(failed[0].find("device=kyz-m"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("retry_in_secs=2"), std::string::npos) << "1 s after the session, then 2 s: " << failed[0];
  // How many retries fit in before the restart depends on timing, so the second is checked only if
  // it took place.
  if (failed.size() > 1) {
    EXPECT_NE(failed[1].find("retry_in_secs=4"), std::string::npos) << failed[1];
  }
  EXPECT_GT(modbus_connects(), earlier_connects) << "connected again after the restart";

  // SIGTERM stops both links within the daemon's stop bound.
  const auto stop = std::chrono::steady_clock::now();
  daemon->signal(SIGTERM);
  // Waits 15 s, beyond the 10 s limit, so a slow stop shows up as a measured time over the limit
  // and not as a missing exit status.
  const auto status = daemon->wait_exit(15s);
  const auto took = std::chrono::steady_clock::now() - stop;
  ASSERT_TRUE(status.has_value()) << daemon->err();
  EXPECT_EQ(*status, 0) << daemon->err();
  EXPECT_LT(took, 10s) << "the daemon's stop limit";
  std::cout << "stopped " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after SIGTERM\n";
  // Read after the exit, so it holds the last lines the daemon wrote.
  const auto err = daemon->err();
  EXPECT_EQ(log_lines(err, "all Controller wired links stopped").size(), 1u) << err;
  EXPECT_EQ(log_lines(err, "vellmor-edge-daemon stopped").size(), 1u) << err;
  EXPECT_TRUE(log_lines(err, "critical task stopped").empty()) << err;
  const auto starting = log_lines(err, "starting Controller wired links");
  EXPECT_EQ(starting.size(), 2u) << "the daemon's line and the supervisor's";
}

}  // namespace daemon_links_test
}  // namespace vellmor::controller_session
