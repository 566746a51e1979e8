// The server on a real UDP socket, driven by a Python client (standard library sockets) that
// sends hand-built datagrams and prints what comes back.
#include "vellmor/bacnet_stack/server.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "node_client.hpp"
#include "octets.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::bacnet {
namespace {

// Sends each "source hex" line of stdin from that source address, then prints every datagram
// received within the wait as hex, one per line, prefixed by the receiving socket's address.
const char* const kClient = R"PY(
import socket, sys, time
port = int(sys.argv[1]); wait = float(sys.argv[2])
socks = {}
for line in sys.stdin.read().split(';'):
    line = line.strip()
    if not line: continue
    src, data = line.split(' ', 1)
    if src not in socks:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((src, 0)); s.setblocking(False); socks[src] = s
    socks[src].sendto(bytes.fromhex(data), ('127.0.0.1', port))
end = time.time() + wait
while time.time() < end:
    for src, s in socks.items():
        try:
            d = s.recv(2000); print(src, d.hex())
        except BlockingIOError: pass
    time.sleep(0.001)
)PY";

std::vector<std::pair<std::string, std::string>> exchange(std::uint16_t port, const std::string& requests, double wait) {
  const std::string script = ::testing::TempDir() + "bacnet_udp_client.py";
  std::ofstream(script) << kClient;
  const std::string command =
      "echo '" + requests + "' | python3 " + script + " " + std::to_string(port) + " " + std::to_string(wait);
  FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<std::pair<std::string, std::string>> out;
  if (pipe == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream in(line);
    std::string from, hex;
    in >> from >> hex;
    out.emplace_back(from, hex);
  }
  EXPECT_EQ(::pclose(pipe), 0);
  return out;
}

struct ImmediateSink final : CommandSink {
  bool offer(WritePropertyCommand command) override {
    ++offered;
    command.reply(CommandOutcome{true, {}});
    return true;
  }
  int offered = 0;
};

// A UDP socket of the test's own on a loopback address, bound before the server starts so that
// its port can go into the BDT.
class UdpPeer {
 public:
  explicit UdpPeer(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ADD_FAILURE() << "cannot bind " << ip;
    }
    address_ = UdpSource{*IpAddress::parse(ip), ntohs(a.sin_port)};
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  const UdpSource& address() const { return address_; }
  // "a.b.c.d" and the port in hex, as a Forwarded-NPDU's originator is written.
  std::string bip() const {
    const auto& o = address_.address.octets;
    return fmt::format("{:02x}{:02x}{:02x}{:02x}{:04x}", o[0], o[1], o[2], o[3], address_.port);
  }
  void send(std::uint16_t port, const std::string& hex) const {
    const auto octets = testing::hex(hex);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, octets.data(), octets.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram as hex, or nothing within `wait`.
  std::optional<std::string> receive(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    std::array<std::uint8_t, 1500> buffer{};
    const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    std::string out;
    for (ssize_t i = 0; i < n; ++i) out += fmt::format("{:02x}", buffer[i]);
    return out;
  }

 private:
  int fd_ = -1;
  UdpSource address_;
};

class Server : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(std::vector<std::string> bdt_entries) {
    ObjectRegistry registry("GH", ::testing::TempDir() + "bacnet-server-state.json", 3145729, {});
    registry.analog_inputs[1] = AnalogObject{"A", "a", 1, 21.5F, 64, 0.0F};
    registry.binary_outputs[3] = BinaryOutputObject{"GH_FAN", "f", "k-1", 2, {}, 3, false, true};
    shared_ = std::make_shared<SharedRegistry>(std::move(registry));
    BacnetServerSettings settings;
    settings.ip = "127.0.0.1";
    settings.port = 0;
    settings.device_id = 3145729;
    settings.vendor_id = 260;
    settings.device_name = "GH";
    settings.command_sink = sink_;
    settings.allowed_sources = {CidrEntry{IpAddress::v4(127, 0, 0, 0), 8}};
    settings.bbmd_enabled = true;
    settings.bdt_entries = std::move(bdt_entries);
    if (server_) server_->stop();
    auto started = BacnetServer::start(io_.context(), settings, shared_);
    ASSERT_TRUE(started) << started.error();
    server_ = *started;
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  fixtures::LogCapture capture_;
  fixtures::IoThreads io_{2};
  std::shared_ptr<SharedRegistry> shared_;
  std::shared_ptr<ImmediateSink> sink_ = std::make_shared<ImmediateSink>();
  std::shared_ptr<BacnetServer> server_;
};

const char* const kReadAi = "810a001101040005010c0c000000011955";

TEST_F(Server, AnswersReadsAndWritesOverUdp) {
  const auto got = exchange(server_->local_port(),
                            std::string("127.0.0.1 ") + kReadAi +
                                // BO 3 present value Enumerated 1 at priority 8.
                                ";127.0.0.1 810a001701040005070f0c0100000319553e91013f4908",
                            1.5);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].second, "810a0017010030010c0c0000000119553e4441ac00003f");
  EXPECT_EQ(got[1].second, "810a0009010020070f");
  EXPECT_EQ(sink_->offered, 1);
  std::lock_guard lock(shared_->mutex);
  EXPECT_TRUE(shared_->registry.binary_outputs.at(3).present_value);
}

TEST_F(Server, AFloodedSourceIsCutOffWhileAnotherIsStillAnswered) {
  std::string requests;
  for (int i = 0; i < 200; ++i) {
    requests += std::string("127.0.0.2 ") + kReadAi + ";";
    if (i == 150) requests += std::string("127.0.0.3 ") + kReadAi + ";";
  }
  const auto got = exchange(server_->local_port(), requests, 1.5);
  std::size_t flooded = 0, other = 0;
  for (const auto& [from, hex] : got) (from == "127.0.0.2" ? flooded : other) += 1;
  EXPECT_LE(flooded, 200U);  // 100 a window; the burst may straddle two
  EXPECT_GE(flooded, 100U);
  EXPECT_EQ(other, 1U);
}

TEST_F(Server, SubscribersAreNotifiedOfChanges) {
  // SubscribeCOV AI 1, process 0x12, unconfirmed, lifetime 0; then wait for the notifications.
  std::thread changer([this] {
    // Once the first notification is out, the value changes.
    for (int i = 0; i < 10000 && capture_.count_containing("sent COV notification") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
      std::lock_guard lock(shared_->mutex);
      shared_->registry.analog_inputs.at(1).present_value = 22.0F;
    }
    server_->notify_changes();
  });
  const auto got = exchange(server_->local_port(), "127.0.0.1 810a001501040005010509121c0000000129003900", 2.0);
  changer.join();
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[0].second, "810a00090100200105");
  EXPECT_NE(got[1].second.find("4441ac0000"), std::string::npos);  // 21.5
  EXPECT_NE(got[2].second.find("4441b00000"), std::string::npos);  // 22.0
}

TEST_F(Server, OnlyTheBdtPeerHasForwardedRequestsAnsweredAtTheirOriginator) {
  const UdpPeer stranger("127.0.0.4"), peer("127.0.0.5"), originator("127.0.0.6");
  start({peer.address().to_string()});
  const auto port = server_->local_port();
  constexpr std::chrono::seconds kWait{10};
  // The peer hears of our start-up I-Am, and of nothing after that.
  EXPECT_EQ(peer.receive(kWait).value_or("").substr(0, 4), "8104");
  // ReadPropertyMultiple of the Device's object list and SubscribeCOV on AI 1, both forwarded in
  // the originator's name.
  const std::string forwarded_rpm = "810400 19" + originator.bip() + "0104 0005010e0c02300001 1e094c1f";
  const std::string forwarded_subscribe = "810400 1b" + originator.bip() + "0104 000502050912 1c00000001 2900 3900";
  for (int i = 0; i < 5; ++i) {
    stranger.send(port, forwarded_rpm);
    stranger.send(port, forwarded_subscribe);
  }
  // Datagrams are handled in turn: once this answer is back, so would be any of the above.
  stranger.send(port, kReadAi);
  EXPECT_EQ(stranger.receive(kWait), "810a0017010030010c0c0000000119553e4441ac00003f");
  EXPECT_FALSE(originator.receive(std::chrono::milliseconds(0)));
  EXPECT_FALSE(stranger.receive(std::chrono::milliseconds(0)));
  EXPECT_EQ(capture_.count_containing("COV subscription added"), 0U);
  const auto dropped = capture_.events("Forwarded-NPDU dropped: sender is not a BDT peer");
  ASSERT_FALSE(dropped.empty());
  EXPECT_EQ(dropped[0]["fields"]["addr"], stranger.address().to_string());
  EXPECT_EQ(dropped.size() - (dropped.back()["fields"].contains("repeated") ? 1 : 0), 1U);

  peer.send(port, forwarded_rpm);
  const auto answer = originator.receive(kWait);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("30010e0c02300001"), std::string::npos) << *answer;
  peer.send(port, forwarded_subscribe);
  EXPECT_EQ(originator.receive(kWait), "810a00090100200205");
  EXPECT_NE(originator.receive(kWait).value_or("").find("4441ac0000"), std::string::npos);  // the first notification
  EXPECT_FALSE(peer.receive(std::chrono::milliseconds(0)));
}

// A client that sends its next request once it has its answer: each request comes while the
// server is about to wait for the socket again, and none may be left unanswered until some later
// datagram wakes the server. Several sources, each below the rate limit.
TEST_F(Server, EachRequestOfAClientThatWaitsForItsAnswerIsAnswered) {
  std::vector<std::unique_ptr<UdpPeer>> peers;
  for (int i = 1; i <= 40; ++i) peers.push_back(std::make_unique<UdpPeer>(fmt::format("127.0.1.{}", i).c_str()));
  const auto port = server_->local_port();
  int answered = 0;
  for (int round = 0; round < 50; ++round) {
    for (const auto& peer : peers) {
      peer->send(port, kReadAi);
      const auto answer = peer->receive(std::chrono::seconds(2));
      ASSERT_TRUE(answer) << "no answer to request " << answered + 1;
      EXPECT_EQ(*answer, "810a0017010030010c0c0000000119553e4441ac00003f");
      ++answered;
    }
  }
}

// An answer the socket refuses (to a forwarded request whose originator gives port 0) is lost
// alone: the answers handled with it, before and after it, still go out.
TEST_F(Server, AnAnswerThatCannotBeSentHoldsBackNoOther) {
  const UdpPeer peer("127.0.0.5");
  start({peer.address().to_string()});
  const auto port = server_->local_port();
  constexpr std::chrono::seconds kWait{10};
  EXPECT_EQ(peer.receive(kWait).value_or("").substr(0, 4), "8104");  // the start-up I-Am
  const std::string to_port_zero = "810400 17 7f0000060000 0104 0005030c0c000000011955";
  peer.send(port, kReadAi);
  peer.send(port, to_port_zero);
  peer.send(port, "810a001101040005020c0c000000011955");
  peer.send(port, to_port_zero);
  EXPECT_EQ(peer.receive(kWait), "810a0017010030010c0c0000000119553e4441ac00003f");
  EXPECT_EQ(peer.receive(kWait), "810a0017010030020c0c0000000119553e4441ac00003f");
  // The server still answers after a refused answer that ended what it had to send.
  peer.send(port, kReadAi);
  EXPECT_EQ(peer.receive(kWait), "810a0017010030010c0c0000000119553e4441ac00003f");
}

// A BACnet client that is not ours (@bacnet-js/client on Node, installed by scripts/install-deps).
TEST_F(Server, ABacnetClientDiscoversReadsWritesAndSubscribes) {
  const std::string dir = testing::node_scripts_dir();
  ASSERT_TRUE(testing::node_client_installed(dir)) << "set VELLMOR_SOURCE_DIR and run scripts/install-deps";
  // The reading changes once the subscriber has its first notification.
  std::thread reading([this] {
    for (int i = 0; i < 30000 && capture_.count_containing("sent COV notification") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
      std::lock_guard lock(shared_->mutex);
      shared_->registry.analog_inputs.at(1).present_value = 23.25F;
    }
    server_->notify_changes();
  });
  auto run = testing::run_node_script(dir, "timeout 60 node e2e.js " + std::to_string(server_->local_port()));
  EXPECT_EQ(run.status, 0);
  auto& seen = run.seen;
  reading.join();
  ASSERT_EQ(seen.count("error"), 0U) << seen["error"];
  const auto device = nlohmann::json::parse(R"({"type": 8, "instance": 3145729})");
  EXPECT_EQ(seen["wildcardRead"], (nlohmann::json{{"objectId", device}, {"value", device}}));
  EXPECT_EQ(seen["wildcardMultiple"], (nlohmann::json{{"objectId", device}, {"values", {device, "GH"}}}));
  EXPECT_EQ(seen["iAm"], (nlohmann::json{{"deviceId", 3145729}, {"vendorId", 260}}));
  EXPECT_EQ(seen["objectList"], nlohmann::json::parse("[[8, 3145729], [0, 1], [4, 3]]"));
  EXPECT_EQ(seen["readMultiple"], nlohmann::json::parse(R"([21.5, "A"])"));
  EXPECT_EQ(seen["cov"], nlohmann::json::parse("[[85, 21.5], [111, {\"bitsUsed\": 4, \"value\": [0]}]]"));
  EXPECT_EQ(seen["covChanged"], 23.25);
  EXPECT_EQ(seen["written"], true);
  EXPECT_EQ(seen["presentValue"], 1);
  EXPECT_EQ(sink_->offered, 1);
}

// Clients of tests that run at once are up at the same time: each gets its own answers.
TEST_F(Server, ClientsUpAtOnceEachGetTheirOwnAnswers) {
  const std::string dir = testing::node_scripts_dir();
  ASSERT_TRUE(testing::node_client_installed(dir)) << "set VELLMOR_SOURCE_DIR and run scripts/install-deps";
  const auto folder = std::filesystem::path(::testing::TempDir()) / ("bacnet-clients-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto port = std::to_string(server_->local_port());
  std::vector<testing::NodeRun> runs(2);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    clients.emplace_back([&, i] {
      runs[i] = testing::run_node_script(
          dir, fmt::format("timeout 60 node reads.js {} {} client-{} {} 20", port, folder.string(), i, runs.size()));
    });
  }
  for (auto& client : clients) client.join();
  std::filesystem::remove_all(folder);
  for (auto& run : runs) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.seen.count("error"), 0U) << run.seen["error"];
    EXPECT_EQ(run.seen["answered"], 20);
  }
}

TEST(ServerBind, AnAddressThatCannotBeBoundIsAnError) {
  fixtures::IoThreads io{1};
  BacnetServerSettings settings;
  settings.ip = "192.0.2.1";  // TEST-NET-1: no interface here has it
  settings.port = 47808;
  auto shared = std::make_shared<SharedRegistry>(ObjectRegistry("GH", "/tmp/x.json", 1, {}));
  auto started = BacnetServer::start(io.context(), settings, shared);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().rfind("failed to bind BACnet/IP to 192.0.2.1:47808: ", 0), 0U) << started.error();
}

}  // namespace
}  // namespace vellmor::bacnet
