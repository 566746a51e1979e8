#pragma once

// The session tests' controllers: pymodbus and @bacnet-js/client simulators run as children,
// driven over their stdin, and a way to run a step on a fresh connection to one of them.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peer_process.hpp"
#include "vellmor/controller_session/link_connection.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::controller_session::testing {

using controller_link::testing::PeerProcess;

// The port in addr stays 0, so bind lets the kernel choose a free one and getsockname reads it
// back. The socket must be closed before the child starts, because the child binds the same port
// itself.
inline std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class SimulatedModbus {
 public:
  // The port is taken from the child's first line, whatever was asked for: "port 40123" gives
  // 40123, the text after the five-character prefix. A line without that prefix leaves port_ at 0.
  explicit SimulatedModbus(bool rtu = false, int registers = 256, std::uint16_t port = 0) {
    sim_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", VELLMOR_SESSION_MODBUS_SIM, "--framing", rtu ? "rtu" : "tcp", "--registers",
        std::to_string(registers), "--port", std::to_string(port)});
    const auto first = sim_->read_line();
    if (first && first->rfind("port ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    EXPECT_NE(port_, 0) << first.value_or("<nothing>");
  }
  std::uint16_t port() const { return port_; }

  void ir(std::uint16_t address, const std::vector<std::uint16_t>& values) {
    std::string line = "ir " + std::to_string(address);
    for (auto v : values) line += " " + std::to_string(v);
    EXPECT_EQ(sim_->command(line), "ok");
  }
  // The value is the last word of the answer. An answer without a space, or none, reads as 0.
  std::uint16_t hr(std::uint16_t address) {
    const auto answer = sim_->command("hr " + std::to_string(address)).value_or("");
    const auto space = answer.rfind(' ');
    return space == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(answer.substr(space + 1)));
  }
  // The requests since the last call: ["r", start, count] and ["w", address, value].
  nlohmann::json log() { return nlohmann::json::parse(sim_->command("log").value_or("null")); }
  void fault(const std::string& what) { EXPECT_EQ(sim_->command("fault " + what), "ok"); }

 private:
  std::unique_ptr<PeerProcess> sim_;
  std::uint16_t port_ = 0;
};

inline bool bacnet_peer_installed() {
  return std::filesystem::exists(std::string(VELLMOR_BACNET_NODE_MODULES) + "/@bacnet-js/client");
}

class SimulatedBacnet {
 public:
  explicit SimulatedBacnet(std::uint16_t port = free_udp_port()) : port_(port) {
    sim_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/node", VELLMOR_SESSION_BACNET_SIM, std::to_string(port_)},
        std::vector<std::string>{std::string("NODE_PATH=") + VELLMOR_BACNET_NODE_MODULES});
    // The port was chosen before the start, so this line only tells that the child is up. Without
    // the wait a first request could come too early.
    EXPECT_EQ(sim_->read_line(), "ready");
  }
  std::uint16_t port() const { return port_; }

  // kind: null, bool, unsigned, real, enumerated.
  void set(std::uint32_t type, std::uint32_t instance, const std::string& kind, const std::string& value = "") {
    EXPECT_EQ(sim_->command(fmt_line("set", type, instance) + " " + kind + " " + value), "ok");
  }
  // A valid clock showing `unix_seconds` (binary input 22, analog values 33 and 34).
  void set_clock(std::uint32_t unix_seconds) {
    set(3, 22, "bool", "true");
    set(2, 33, "real", std::to_string(unix_seconds >> 16));
    set(2, 34, "real", std::to_string(unix_seconds & 0xFFFF));
  }
  // The clock as the link last wrote it.
  std::uint32_t clock() {
    // A BACnet real has 24 significant bits, too few for a 32-bit time, so each half travels
    // alone: 1765000000 is 26931 and 49984. Throws a JSON exception when either half is not set.
    return (get(2, 33)["value"].get<std::uint32_t>() << 16) | get(2, 34)["value"].get<std::uint32_t>();
  }
  // The stored value as JSON ({"type": tag, "value": v}), null when never set.
  nlohmann::json get(std::uint32_t type, std::uint32_t instance) {
    // The answer repeats the verb's arguments, as in "value 2 33 {...}". Anything else becomes the
    // string "unanswered", which a test can tell from the null of an unset value.
    const auto answer = sim_->command(fmt_line("get", type, instance)).value_or("");
    const auto prefix = fmt_line("value", type, instance) + " ";
    if (answer.rfind(prefix, 0) != 0) return "unanswered";
    return nlohmann::json::parse(answer.substr(prefix.size()));
  }
  nlohmann::json log() { return nlohmann::json::parse(sim_->command("log").value_or("null")); }
  void fault(const std::string& what) { EXPECT_EQ(sim_->command("fault " + what), "ok"); }

 private:
  static std::string fmt_line(const char* verb, std::uint32_t type, std::uint32_t instance) {
    return std::string(verb) + " " + std::to_string(type) + " " + std::to_string(instance);
  }
  std::unique_ptr<PeerProcess> sim_;
  std::uint16_t port_ = 0;
};

// Opens a connection to the simulator and hands it to `body` (a coroutine taking LinkConnection&).
template <class Body>
void on_modbus(fixtures::IoThreads& io, std::uint16_t port, Body body, bool rtu = false,
               std::uint64_t timeout_ms = 1000) {
  // The lambda captures nothing: parameters are kept in the coroutine frame, while captures would
  // stay in the lambda object.
  io.run([](std::uint16_t port, bool rtu, std::uint64_t timeout_ms, Body body) -> boost::asio::awaitable<void> {
    auto connection = co_await controller_link::connect_modbus("127.0.0.1", port, timeout_ms, 1, rtu);
    EXPECT_TRUE(connection.has_value()) << connection.error().to_string();
    // A coroutine cannot use ASSERT, which contains a plain return, so the failure is recorded
    // above and the body is skipped here.
    if (!connection) co_return;
    LinkConnection link{std::move(*connection)};
    co_await body(link);
  }(port, rtu, timeout_ms, std::move(body)));
}

template <class Body>
void on_bacnet(fixtures::IoThreads& io, std::uint16_t port, Body body, std::uint64_t timeout_ms = 1000) {
  io.run([](std::uint16_t port, std::uint64_t timeout_ms, Body body) -> boost::asio::awaitable<void> {
    auto connection = co_await controller_link::connect_bacnet("127.0.0.1", port, timeout_ms);
    EXPECT_TRUE(connection.has_value()) << connection.error().to_string();
    if (!connection) co_return;
    LinkConnection link{std::move(*connection)};
    co_await body(link);
  }(port, timeout_ms, std::move(body)));
}

}  // namespace vellmor::controller_session::testing
