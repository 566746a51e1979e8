// vellmor-modbus as a process between a real Mosquitto and real Modbus clients (mbpoll, pymodbus).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vellmor/bridge_core/uplink_decoding.hpp"
#include "vellmor/fixtures/loopback_server.hpp"
#include "vellmor/fixtures/mosquitto_server.hpp"
#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/modbus/registers.hpp"

namespace vellmor::modbus {
namespace modbus_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::ServiceProcess;
using testing::ElementsAre;
using testing::HasSubstr;
using Words = std::vector<std::uint16_t>;
using Clock = std::chrono::steady_clock;

// Port 35: battery 4.2, air 72 °F, humidity 50 %, water content 23.50 %, pore EC 1.23, bulk EC
// not measured, substrate 68 °F.
constexpr const char* kSoilFrame = "KkgyLgl7AP//RAA=";

// Tries at least once, then every 50 ms. The limit is checked between tries, so a predicate that
// blocks, such as a register read, can overrun it, and one last try may come just after the
// deadline.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!predicate()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Two gateways heard the frame. The test of the registers expects -87, the stronger signal,
// together with 2.5 from the other gateway, since the stronger one gives no SNR. Doubled braces
// are the format library's escape for single ones.
std::string soil_uplink(const std::string& device) {
  return fmt::format(R"({{"deviceInfo":{{"deviceName":"{}"}},"fPort":35,"data":"{}","rxInfo":[{{"rssi":-101,"snr":2.5}},{{"rssi":-87}}]}})",
                     device, kSoilFrame);
}
// Fields arrive in key order: big, level, temp_c.
std::string generic_uplink(const std::string& device) {
  return fmt::format(R"({{"deviceInfo":{{"deviceName":"{}"}},"fPort":9,"object":{{"temp_c":-3.25,"level":12.345,"big":-400}}}})",
                     device);
}

// Gives an empty string when the command cannot be started and does not report the exit status.
// Callers add 2>&1, so a tool's error text ends up in the output they print on failure.
std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  ::pclose(pipe);
  return output;
}

// A plain TCP connection to the bridge's Modbus port, with a receive time-out.
class ModbusSocket {
 public:
  // Does not throw when the connection fails; callers ask connected() before they read.
  explicit ModbusSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  // Closing also frees one of the connections the bridge allows per address.
  ~ModbusSocket() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  ModbusSocket(const ModbusSocket&) = delete;
  ModbusSocket& operator=(const ModbusSocket&) = delete;

  bool connected() const { return connected_; }

  // Function 3; nothing when the connection gave no complete answer.
  std::optional<Words> read(std::uint16_t start, std::uint16_t quantity) {
    // A Modbus TCP request: transaction 7, protocol 0, six bytes to follow, unit 1, function 3,
    // then start and quantity with the high byte first. Start 132 is sent as 0, 132.
    const std::array<std::uint8_t, 12> request{0, 7, 0, 0, 0, 6, 1, 3,
                                               static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start),
                                               static_cast<std::uint8_t>(quantity >> 8),
                                               static_cast<std::uint8_t>(quantity)};
    // Without MSG_NOSIGNAL, sending on a connection the bridge has closed would raise SIGPIPE and
    // end the test program.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> reply;
    // Nine bytes come before the data: the seven-byte header, the function and the byte count. For
    // 14 registers the whole reply is 37 bytes. TCP may deliver it in pieces, hence the loop. An
    // exception reply is shorter, so the loop goes on until the time-out and gives nothing.
    const std::size_t want = 9 + 2 * std::size_t{quantity};
    while (reply.size() < want) {
      std::array<std::uint8_t, 512> chunk{};
      const auto got = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (got <= 0) return std::nullopt;
      reply.insert(reply.end(), chunk.begin(), chunk.begin() + got);
    }
    Words words;
    // Registers arrive high byte first: 9 and 46 make 9 * 256 + 46 = 2350.
    for (std::size_t i = 9; i + 1 < reply.size(); i += 2) words.push_back(static_cast<std::uint16_t>(reply[i] << 8 | reply[i + 1]));
    return words;
  }

  // True when the peer closes without sending anything.
  bool closed_by_peer() {
    std::array<std::uint8_t, 16> chunk{};
    // recv returns 0 for an orderly close alone. A reset or three seconds of silence gives -1, and
    // data gives a positive count, so those are false.
    return ::recv(fd_, chunk.data(), chunk.size(), 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The time-series API's two Modbus routes, scripted: 200 to both, keeping what came in.
class StubApi {
 public:
  StubApi() : server_([this](http::Request request) { return answer(std::move(request)); }) {}
  std::string url() const { return server_.url(""); }
  // Returns a copy taken under the lock, so a test can look at it while further requests come in.
  std::vector<http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  boost::asio::awaitable<http::Response> answer(http::Request request) {
    // Has to be read before the request is moved into the list below; afterwards its method can no
    // longer be relied on.
    const bool poll = request.method == "GET";
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    co_return poll ? http::Response(200, "application/json",
                                    R"({"success":true,"data":{"device_assignments":{},"updated_at":"t1"}})")
                   : http::Response(200, "application/json", R"({"success":true})");
  }

  mutable std::mutex mutex_;
  std::vector<http::Request> requests_;
  // Declared last so that the mutex and the list exist before a request can be answered, and are
  // destroyed after the server.
  fixtures::LoopbackServer server_;
};

// Gives a test its own folder, configuration file and three ports, and a broker shared with other
// tests. start() launches the bridge and waits until it can take uplinks; launch() returns at once
// and serves the runs that are expected to fail.
class ModbusEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    auto broker = fixtures::MosquittoServer::shared();
    ASSERT_TRUE(broker.has_value()) << broker.error().to_string();
    broker_ = *broker;
    std::string pattern = (fs::temp_directory_path() / "vellmor-modbus-e2e-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    config_path_ = folder_ / "config.toml";
    // The "state" folder is deliberately not created here: the bridge has to make it when it
    // saves, and the bad-configuration test checks that it is still absent.
    state_path_ = folder_ / "state" / "state.json";
    write_config("[modbus]\nblock_size = 32\n");
    modbus_port_ = fixtures::pick_free_port();
    health_port_ = fixtures::pick_free_port();
    metrics_port_ = fixtures::pick_free_port();
  }
  void TearDown() override {
    // The bridge is released before the folder with its configuration and state is removed.
    // Removal takes an error code, so a failure there does not throw.
    bridge_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  void write_config(const std::string& text) const { std::ofstream(config_path_) << text; }

  std::unique_ptr<ServiceProcess> launch(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env{{"MQTT_HOST", "127.0.0.1"},
                                           {"MQTT_PORT", std::to_string(broker_->port())},
                                           {"MODBUS_PORT", std::to_string(modbus_port_)},
                                           {"MODBUS_HEALTH_PORT", std::to_string(health_port_)},
                                           {"MODBUS_METRICS_PORT", std::to_string(metrics_port_)},
                                           {"STATE_FILE", state_path_.string()},
                                           {"NO_COLOR", "1"}};
    // Later entries replace the defaults, so a test can change a port or the state file for one
    // run.
    for (auto& [name, value] : extra) env[name] = value;
    auto started = ServiceProcess::start({VELLMOR_MODBUS_BIN, {"--config", config_path_.string()}, env});
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  // Waits in three steps, because one sign is not enough: the tasks are running, the Modbus port
  // answers, and the broker subscription has been made. A failed ASSERT here leaves this helper
  // only, not the calling test.
  void start(std::map<std::string, std::string> extra = {}) {
    bridge_ = launch(std::move(extra));
    ASSERT_NE(bridge_, nullptr);
    ASSERT_TRUE(bridge_->wait_for_output("all tasks started, waiting for shutdown signal", 30s)) << bridge_->out();
    ASSERT_TRUE(bridge_->wait_for_port(modbus_port_, 20s)) << bridge_->out();
    ASSERT_TRUE(bridge_->wait_for_output("MQTT subscribed to", 20s)) << bridge_->out();
    std::this_thread::sleep_for(300ms);  // the SUBACK follows the line
  }

  // Exit status and how long the stop took.
  std::pair<std::optional<int>, Clock::duration> stop() {
    // Taken before the signal, so the duration covers the whole shutdown. The status is empty when
    // the process has not ended within 20 seconds.
    const auto began = Clock::now();
    bridge_->signal(SIGTERM);
    const auto status = bridge_->wait_exit(20s);
    return {status, Clock::now() - began};
  }

  // Opens a new connection for each call and closes it on return. Polling therefore does not use
  // up the four connections allowed per address.
  std::optional<Words> read(std::uint16_t start, std::uint16_t quantity) const {
    ModbusSocket socket(modbus_port_);
    if (!socket.connected()) return std::nullopt;
    return socket.read(start, quantity);
  }

  // Publishes until the device's block carries its time words (an uplink sent before the
  // subscription took hold is lost), and gives the block.
  void publish_until_seen(const std::string& payload, std::uint16_t base) {
    // Offsets 11 and 12 hold the reading's time and stay zero until the device reports. The wait
    // proves something only for a device that has not reported in this run; for others the old
    // time ends it at once. There are five attempts of about three seconds.
    for (int attempt = 0; attempt < 5; ++attempt) {
      ASSERT_TRUE(broker_->publish("application/e2e/device/0102/event/up", payload, 1).has_value());
      if (eventually([&] { auto words = read(base + 11, 2); return words && (*words != Words{0, 0}); }, 3s)) return;
    }
    FAIL() << "the uplink never reached block base " << base << "\n" << bridge_->out();
  }

  // -t 4 selects holding registers, -0 makes addresses start at zero as in the other clients, and
  // -1 reads once instead of repeating.
  Words mbpoll(std::uint16_t start, std::uint16_t quantity) const {
    const std::string output = run_command(fmt::format("mbpoll -m tcp -a 1 -t 4 -0 -r {} -c {} -1 -p {} 127.0.0.1 2>&1",
                                                       start, quantity, modbus_port_));
    Words words;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      int reference = 0;
      long value = 0;
      // Only lines of the form "[100]: 2350" match, so mbpoll's banner is skipped. The conversion
      // to 16 bits gives the same word whether -87 is printed as -87 or as 65449.
      if (std::sscanf(line.c_str(), "[%d]: %ld", &reference, &value) == 2) words.push_back(static_cast<std::uint16_t>(value));
    }
    EXPECT_EQ(words.size(), quantity) << output;
    return words;
  }

  Words pymodbus(std::uint16_t start, std::uint16_t quantity) const {
    const std::string script = fmt::format(
        "from pymodbus.client import ModbusTcpClient\n"
        "import json\n"
        "c = ModbusTcpClient('127.0.0.1', port={})\n"
        "c.connect()\n"
        "r = c.read_holding_registers({}, {}, slave=1)\n"
        "print(json.dumps(r.registers))\n"
        "c.close()\n",
        modbus_port_, start, quantity);
    const fs::path file = folder_ / "read.py";
    std::ofstream(file) << script;
    const std::string output = run_command("/usr/bin/python3 " + file.string() + " 2>&1");
    // The last argument turns off exceptions: a Python traceback gives a value that is not an
    // array, and the check below then prints the output.
    const auto parsed = nlohmann::json::parse(output, nullptr, false);
    EXPECT_TRUE(parsed.is_array()) << output;
    return parsed.is_array() ? parsed.get<Words>() : Words{};
  }

  // High word first: 25939 and 61819 give 25939 * 65536 + 61819 = 1700000123. Widening to 32
  // unsigned bits before the shift keeps large high words from overflowing a signed int.
  static std::int64_t words_time(std::uint16_t high, std::uint16_t low) {
    return static_cast<std::int64_t>(std::uint32_t{high} << 16 | low);
  }

  // Points to the shared broker and does not own it.
  fixtures::MosquittoServer* broker_ = nullptr;
  fs::path folder_;
  fs::path config_path_;
  fs::path state_path_;
  std::uint16_t modbus_port_ = 0;
  std::uint16_t health_port_ = 0;
  std::uint16_t metrics_port_ = 0;
  std::unique_ptr<ServiceProcess> bridge_;
};

TEST_F(ModbusEndToEnd, UplinksReachTheRegistersReadByMbpollAndPymodbus) {
  start();
  publish_until_seen(soil_uplink("soil-e2e-1"), 100);
  publish_until_seen(generic_uplink("flow-e2e-2"), 132);
  const std::int64_t now = std::time(nullptr);

  // Computed with the library's own function and cut to an integer by the cast, so this checks
  // where the value is placed and how it is scaled, not the formula.
  const auto vpd = static_cast<std::uint16_t>(bridge_core::vpd_from_fahrenheit(72, 50) * 100);
  const Words soil = mbpoll(100, 14);
  ASSERT_EQ(soil.size(), 14u);
  // Water content and EC are stored times 100, so 23.50 becomes 2350 and 1.23 becomes 123.
  // Temperatures, humidity, battery and SNR are stored times 10: 72 gives 720, 4.2 gives 42. The
  // unmeasured bulk EC reads as 0, and the signal of -87 is kept as the two's complement word
  // 65449.
  const Words expected_values{2350, 123, 0, 720, 680, 500, vpd, 0, 42, static_cast<std::uint16_t>(-87), 25};
  EXPECT_EQ(Words(soil.begin(), soil.begin() + 11), expected_values);
  EXPECT_NEAR(words_time(soil[11], soil[12]), now, 60);
  EXPECT_EQ(soil[13], 0);  // fresh

  // -400 clamps to -32768; 12.345 truncates to 1234; -3.25 gives -325.
  const Words generic = pymodbus(132 + 11, 6);
  // Starting at offset 11, the six words are two for the time, the stale flag, and the three
  // generic fields.
  ASSERT_EQ(generic.size(), 6u);
  EXPECT_NEAR(words_time(generic[0], generic[1]), now, 60);
  EXPECT_EQ(generic[2], 0);
  EXPECT_EQ(Words(generic.begin() + 3, generic.end()),
            (Words{static_cast<std::uint16_t>(-32768), 1234, static_cast<std::uint16_t>(-325)}));
  // The two clients see one table: the status block's version and device count.
  EXPECT_EQ(pymodbus(0, 2), (Words{1, 2}));
  EXPECT_EQ(mbpoll(0, 2), (Words{1, 2}));

  fixtures::HttpCall call;
  call.url = fmt::format("http://127.0.0.1:{}/", health_port_);
  auto health = fixtures::http_call(call);
  ASSERT_TRUE(health.has_value()) << health.error();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok"})");
  call.url = fmt::format("http://127.0.0.1:{}/metrics", metrics_port_);
  auto metrics = fixtures::http_call(call);
  ASSERT_TRUE(metrics.has_value()) << metrics.error();
  EXPECT_THAT(metrics->body, HasSubstr("soil-e2e-1"));
}

TEST_F(ModbusEndToEnd, EveryListenerTakesTheBindAddress) {
  start({{"MODBUS_BIND_ADDRESS", "127.0.0.1"}});
  // start() has waited for the Modbus port alone, so the other two listeners may still be coming
  // up.
  ASSERT_TRUE(bridge_->wait_for_port(health_port_, 20s)) << bridge_->out();
  ASSERT_TRUE(bridge_->wait_for_port(metrics_port_, 20s)) << bridge_->out();
  for (const auto port : {modbus_port_, health_port_, metrics_port_}) {
    // Demands exactly one listening address, so a wildcard or an additional listener fails the
    // test.
    EXPECT_THAT(fixtures::tcp_listen_addresses(port), ElementsAre("127.0.0.1")) << port;
  }
}

TEST_F(ModbusEndToEnd, AFifthConnectionFromOneAddressIsRefused) {
  start();
  // Held by pointer because ModbusSocket can be neither copied nor moved.
  std::vector<std::unique_ptr<ModbusSocket>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<ModbusSocket>(modbus_port_));
    ASSERT_TRUE(open.back()->connected());
    // Answered, so the bridge has counted it before the next one comes.
    ASSERT_EQ(open.back()->read(0, 1), Words{1}) << i;
  }
  ModbusSocket fifth(modbus_port_);
  // The connect succeeds although the bridge refuses the client: the kernel completes the
  // handshake first, and the refusal shows as a close without data.
  ASSERT_TRUE(fifth.connected());
  EXPECT_TRUE(fifth.closed_by_peer());
  EXPECT_TRUE(bridge_->wait_for_output("rate limit: too many connections from 127.0.0.1", 5s)) << bridge_->out();
  EXPECT_EQ(open[3]->read(0, 1), Words{1});  // the four are not affected

  // Closes the fourth connection. The bridge learns of it a little later, so a new connection may
  // still be refused at first, hence the polling.
  open.pop_back();
  EXPECT_TRUE(eventually([&] { return read(0, 1) == Words{1}; }, 5s));
}

TEST_F(ModbusEndToEnd, BlocksSurviveARestartAndSigtermSavesWithinFiveSeconds) {
  start();
  publish_until_seen(soil_uplink("soil-a"), 100);
  publish_until_seen(soil_uplink("soil-b"), 132);
  ASSERT_FALSE(fs::exists(state_path_));  // the periodic save has not come yet
  ModbusSocket idle(modbus_port_);  // an open connection does not hold up the stop
  ASSERT_EQ(idle.read(0, 2), (Words{1, 2}));
  auto [status, took] = stop();
  ASSERT_TRUE(status.has_value()) << bridge_->out();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 5s);
  const std::string out = bridge_->out();
  const auto signal_line = out.find("shutdown signal received, stopping tasks...");
  const auto flush_line = out.find("flushing state...");
  const auto done_line = out.find("shutdown complete");
  ASSERT_NE(signal_line, std::string::npos) << out;
  // A missing flush line would be npos, the largest value. It passes this comparison but fails the
  // next one.
  EXPECT_LT(signal_line, flush_line);
  EXPECT_LT(flush_line, done_line);
  EXPECT_NE(done_line, std::string::npos);
  EXPECT_EQ(out.find("did not stop"), std::string::npos) << out;

  std::stringstream saved;
  saved << std::ifstream(state_path_).rdbuf();
  auto state = parse_persisted_state(saved.str());
  ASSERT_TRUE(state.has_value()) << saved.str();
  // Blocks 0 and 1 are given out, so the next is 2.
  EXPECT_EQ(state->next_block, 2);
  EXPECT_EQ(state->assignments, (std::map<std::string, std::uint16_t>{{"soil-a", 0}, {"soil-b", 1}}));

  // The second run meets its devices in another order: they keep their blocks.
  start();
  EXPECT_THAT(bridge_->out(), HasSubstr("loaded 2 device assignments from " + state_path_.string()));
  EXPECT_EQ(read(100, 14), Words(14, 0));  // restored, but nothing written until it reports
  // The new device gets block 2 at 100 + 2 * 32 = 164, behind the two restored ones, although it
  // is the first to report in this run.
  publish_until_seen(soil_uplink("soil-c"), 164);
  publish_until_seen(soil_uplink("soil-b"), 132);
  EXPECT_EQ(read(132, 1), Words{2350});
  // "soil-a" has not reported since the restart; zeros here show that no other device was written
  // into its block.
  EXPECT_EQ(read(100, 14), Words(14, 0));
  std::tie(status, took) = stop();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // A fresh stream drops both the text and the state flags of the first read.
  saved = std::stringstream();
  saved << std::ifstream(state_path_).rdbuf();
  state = parse_persisted_state(saved.str());
  ASSERT_TRUE(state.has_value()) << saved.str();
  EXPECT_EQ(state->assignments.at("soil-c"), 2);
  EXPECT_EQ(state->next_block, 3);
}

// Starting empty would hand the devices new blocks and move every address a SCADA system uses.
TEST_F(ModbusEndToEnd, AStateFileThatCannotBeReadStopsTheStart) {
  // The path is made by a function so that a case that is skipped creates nothing.
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // the state file to use
    const char* error;
  };
  const std::vector<Case> cases{
      {"a folder where the file should be",
       [&] {
         fs::create_directories(folder_ / "folder" / "state.json");
         return folder_ / "folder" / "state.json";
       },
       "Is a directory"},
      // Reading this file fails with EIO, whoever the reader is.
      {"an input/output error", [] { return fs::path("/proc/self/mem"); }, "Input/output error"},
      {"a file without read permission",
       [&] {
         const auto path = folder_ / "locked.json";
         std::ofstream(path) << R"({"next_block":1,"assignments":{"a":0}})";
         // The file can still be deleted in TearDown, since removing it depends on the folder's
         // permissions and not on its own.
         fs::permissions(path, fs::perms::none);
         return path;
       },
       "Permission denied"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // Permissions do not stop root; the other cases cover the failed read then.
    if (std::string_view(each.error) == "Permission denied" && ::geteuid() == 0) continue;
    const fs::path path = each.make();
    auto bridge = launch({{"STATE_FILE", path.string()}});
    ASSERT_NE(bridge, nullptr);
    const auto status = bridge->wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << bridge->out();
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(bridge->out(), HasSubstr("ERROR vellmor_modbus::registers: failed to read state file " + path.string()));
    EXPECT_THAT(bridge->out(), HasSubstr(each.error));
    // The bridge must give up before its tasks start, so no client can read a table with the wrong
    // blocks.
    EXPECT_EQ(bridge->out().find("all tasks started"), std::string::npos) << bridge->out();
    // A file that cannot be read is left alone: nothing appears beside it under the .bad name.
    EXPECT_FALSE(fs::exists(path.string() + ".bad"));
  }
}

// A mounted volume often shows the state file as a link into the volume.
TEST_F(ModbusEndToEnd, AStateFileThatIsALinkIsReadAndWrittenThroughIt) {
  const fs::path volume = folder_ / "volume";
  fs::create_directories(volume);
  // Made by the test this time, because the link has to be placed in this folder before the bridge
  // runs.
  fs::create_directories(state_path_.parent_path());
  std::ofstream(volume / "state.json") << R"({"next_block":2,"assignments":{"soil-a":0,"soil-b":1}})";
  fs::create_symlink(volume / "state.json", state_path_);
  start();
  EXPECT_THAT(bridge_->out(), HasSubstr("loaded 2 device assignments from " + state_path_.string()));
  publish_until_seen(soil_uplink("soil-c"), 164);
  auto [status, took] = stop();
  ASSERT_TRUE(status.has_value()) << bridge_->out();
  EXPECT_EQ(*status, 0);

  // Renaming a new file over this path would replace the link with a plain file and leave the old
  // data in the volume. So the link is checked here and the contents are read from the volume's
  // own path below.
  EXPECT_TRUE(fs::is_symlink(state_path_));
  std::stringstream saved;
  saved << std::ifstream(volume / "state.json").rdbuf();
  auto state = parse_persisted_state(saved.str());
  ASSERT_TRUE(state.has_value()) << saved.str();
  EXPECT_EQ(state->assignments,
            (std::map<std::string, std::uint16_t>{{"soil-a", 0}, {"soil-b", 1}, {"soil-c", 2}}));
}

TEST_F(ModbusEndToEnd, ABadConfigurationExitsWithStatusOneAndOneLine) {
  write_config("[modbus]\nblock_size = 17\n");
  // The port comes from the environment and overrides the file's settings, yet the message names
  // the configuration file. The comparison is exact, so block_size = 17 must not add a line of its
  // own.
  auto bridge = launch({{"MODBUS_PORT", "0"}});
  ASSERT_NE(bridge, nullptr);
  const auto status = bridge->wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(bridge->err(),
            "failed to load config from " + config_path_.string() + ": modbus.port must be in range 1..=65535\n");
  // The error goes to standard error alone, and no state folder is left behind.
  EXPECT_EQ(bridge->out(), "");
  EXPECT_FALSE(fs::exists(state_path_.parent_path()));
}

TEST_F(ModbusEndToEnd, AfterAMinuteSilentDevicesAreFlaggedAndTheStatusBlockAndHeartbeatAreCurrent) {
  StubApi api;
  // With a threshold of 0 a device is stale one second after its reading.
  write_config("[reporting]\ninterval_secs = 30\n");
  start({{"MODBUS_STALE_THRESHOLD", "0"}, {"REPORTING_URL", api.url()}, {"REPORTING_API_KEY", " modbus-key "}});
  publish_until_seen(soil_uplink("soil-quiet"), 100);
  // 113 is the stale flag at offset 13 of the first block. The limit leaves time for a pass that
  // runs once a minute.
  ASSERT_TRUE(eventually([&] { return read(113, 1) == Words{1}; }, 75s)) << bridge_->out();
  // The status pass and the stale pass share their period; either may come first.
  std::optional<Words> status;
  // Words 4 and 5 hold the time of the status pass and are zero before the first one. The
  // condition keeps its last answer in status for the checks below.
  ASSERT_TRUE(eventually([&] { status = read(0, 6); return status && ((*status)[4] != 0 || (*status)[5] != 0); }, 5s))
      << bridge_->out();
  const std::int64_t now = std::time(nullptr);
  EXPECT_EQ((*status)[1], 1);
  EXPECT_EQ((*status)[2], 0);  // MQTT data is young against the 25200 s time-out
  EXPECT_EQ((*status)[3], 0);  // not an hour up
  // The tolerance is wider than the one-minute period, since the status block may have been
  // written up to a period ago.
  EXPECT_NEAR(words_time((*status)[4], (*status)[5]), now, 70);

  // The next reading clears the flag.
  ASSERT_TRUE(broker_->publish("application/e2e/device/0102/event/up", soil_uplink("soil-quiet"), 1).has_value());
  // With a threshold of 0 a later pass would set the flag again, so this polls often enough to
  // catch the zero in between.
  EXPECT_TRUE(eventually([&] { return read(113, 1) == Words{0}; }, 10s));

  // A heartbeat every 30 s, with the trimmed key, then the configuration poll.
  ASSERT_TRUE(eventually([&] { return api.requests().size() >= 2; }, 10s)) << bridge_->out();
  const auto requests = api.requests();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/modbus/status");
  EXPECT_EQ(requests[0].headers.get("x-api-key"), std::optional<std::string_view>("modbus-key"));
  const auto report = nlohmann::json::parse(requests[0].body, nullptr, false);
  // One device has reported, but the count stands for the whole map: the 100 words before the
  // first block plus 64 blocks of 32 words make 2148.
  EXPECT_EQ(report.value("register_count", 0), 2148);
  EXPECT_EQ(report.value("device_count", 0), 1);
  EXPECT_EQ(report.value("map_version", 0), 1);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/api/v1/modbus/config");
}

#ifdef VELLMOR_TIMESCALE_API_BIN
// The heartbeat and the configuration poll against the real time-series API over PostgreSQL.
TEST_F(ModbusEndToEnd, HeartbeatsAreStoredByTheTimeSeriesApi) {
  auto pg = fixtures::PgServer::shared();
  ASSERT_TRUE(pg.has_value()) << pg.error().to_string();
  auto database = fixtures::create_readings_database(**pg, "modbus_e2e_heartbeat");
  ASSERT_TRUE(database.has_value()) << database.error().to_string();
  const std::uint16_t api_port = fixtures::pick_free_port();
  // The API gets two keys. The bridge reports with the Modbus key, and the test reads the result
  // with the master key. The Redis address is a free port on which this test starts nothing, so
  // the heartbeat has to be stored without Redis.
  auto api = ServiceProcess::start({VELLMOR_TIMESCALE_API_BIN,
                                    {},
                                    {{"DATABASE_URL", *database},
                                     {"API_KEY", "e2e-master"},
                                     {"API_KEY_MODBUS", "e2e-modbus"},
                                     {"REDIS_URL", fmt::format("redis://127.0.0.1:{}", fixtures::pick_free_port())},
                                     {"PORT", std::to_string(api_port)}}});
  ASSERT_TRUE(api.has_value()) << api.error();
  ASSERT_TRUE((*api)->wait_for_port(api_port, 30s)) << (*api)->out() << (*api)->err();

  write_config("[reporting]\ninterval_secs = 30\n");
  start({{"REPORTING_URL", fmt::format("http://127.0.0.1:{}", api_port)},
         {"REPORTING_API_KEY", "e2e-modbus"},
         {"VELLMOR_LOG", "debug"}});
  publish_until_seen(soil_uplink("soil-reported"), 100);

  fixtures::HttpCall call;
  call.url = fmt::format("http://127.0.0.1:{}/api/v1/modbus/status", api_port);
  call.headers = {"x-api-key: e2e-master"};
  nlohmann::json data;
  const bool stored = eventually(
      [&] {
        auto answer = fixtures::http_call(call);
        if (!answer || answer->status != 200) return false;
        const auto body = nlohmann::json::parse(answer->body, nullptr, false);
        // The status route can answer before a heartbeat has arrived, and last_heartbeat is then
        // absent or null. Such an answer counts as not yet.
        if (!body.contains("data") || body["data"].value("last_heartbeat", nlohmann::json()).is_null()) return false;
        // Copied out of the lambda because the checks after the wait use it.
        data = body["data"];
        return true;
      },
      45s);
  ASSERT_TRUE(stored) << bridge_->out() << (*api)->out();
  // Counts may be served as numbers or as decimal texts.
  const auto count = [&](const char* key) { return data[key].is_string() ? data[key].get<std::string>() : data[key].dump(); };
  EXPECT_EQ(count("register_count"), "2148");
  EXPECT_EQ(count("device_count"), "1");
  EXPECT_TRUE(bridge_->wait_for_output("heartbeat sent: 1 devices, 2148 registers", 5s)) << bridge_->out();
  // The poll follows the heartbeat; an answer it cannot use is logged as "config poll ...".
  std::this_thread::sleep_for(3s);
  // This can only show that something was not logged, so it comes after a pause in which the poll
  // has had time to run.
  EXPECT_EQ(bridge_->out().find("config poll"), std::string::npos) << bridge_->out();
  EXPECT_EQ(bridge_->out().find("heartbeat error"), std::string::npos) << bridge_->out();
  // The bridge goes first, so it does not report to an API that is already stopping.
  bridge_.reset();
  (*api)->signal(SIGTERM);
  EXPECT_TRUE((*api)->wait_exit(20s).has_value());
}
#endif

}  // namespace modbus_e2e_test
}  // namespace vellmor::modbus
