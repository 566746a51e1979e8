/*
 * Runs a Modbus TCP server on loopback and drives it from outside with blocking sockets, mbpoll
 * and pymodbus, checking replies, connection limits, time-outs and shutdown. SetUp fills a
 * register table, binds a port the system picks and spawns the server as a future; expected
 * replies are literal bytes or modbus_reply() worked out on the same table. Server, test and
 * TearDown share one shutdown trigger, and TearDown fires it and waits for the future. Server
 * tests run with one and with four connection threads. The tests at the end feed the framer, the
 * loop count and the limiter directly, without a socket.
 */
#include "vellmor/modbus/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::modbus {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a 12-byte frame with its numbers in big-endian order. The length field counts what
// follows it: unit, function, start and quantity, 1 + 1 + 2 + 2 = 6. It is written as given and
// not checked, so a test can pass a wrong one. request(0xBEEF, 7, 3, 100, 4) gives BE EF 00 00 00
// 06 07 03 00 64 00 04.
Bytes request(std::uint16_t transaction, std::uint8_t unit, std::uint8_t function, std::uint16_t start,
              std::uint16_t quantity, std::uint16_t length = 6) {
  return {static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction), 0, 0,
          static_cast<std::uint8_t>(length >> 8),      static_cast<std::uint8_t>(length),      unit, function,
          static_cast<std::uint8_t>(start >> 8),       static_cast<std::uint8_t>(start),
          static_cast<std::uint8_t>(quantity >> 8),    static_cast<std::uint8_t>(quantity)};
}

Bytes exception_bytes(std::uint16_t transaction, std::uint8_t unit, std::uint8_t function, std::uint8_t code) {
  const auto frame = modbus_exception_frame(transaction, unit, function, code);
  return {frame.begin(), frame.end()};
}

// A plain blocking client, so the server is seen from outside.
class Client {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes, 0 for the system's.
  explicit Client(std::uint16_t port, const char* source = "127.0.0.1", int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const Bytes& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void stop_sending() { ::shutdown(fd_, SHUT_WR); }
  // Sends `frame` over and over without reading, until the server has taken nothing for 300 ms.
  void send_until_refused(const Bytes& frame) {
    auto refused_since = std::chrono::steady_clock::now();
    // Offset into the frame, so a partial send goes on where it stopped and the stream stays in
    // step: 5 of 12 bytes sent gives 5, the other 7 bring it back to 0.
    std::size_t at = 0;
    while (std::chrono::steady_clock::now() - refused_since < 300ms) {
      const auto sent = ::send(fd_, frame.data() + at, frame.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent <= 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      at = (at + static_cast<std::size_t>(sent)) % frame.size();
      refused_since = std::chrono::steady_clock::now();
    }
  }
  // Up to `count` bytes, fewer when the peer closes or nothing more comes within `limit`.
  Bytes receive(std::size_t count, std::chrono::milliseconds limit = 5s) {
    Bytes bytes;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < count) {
      // The time left is worked out afresh, so the limit covers the whole call rather than one
      // poll(). The test for zero or less also matters because poll() takes a negative time-out as
      // no limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t chunk[512];
      // Reads no more than asked for, which leaves the bytes of a following reply in the socket
      // for the next call.
      const auto got = ::recv(fd_, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
      // Zero is an orderly close, a negative value an error such as a reset; both count as closed.
      // A time-out leaves the loop earlier with closed_ unset, and closed_silently() depends on
      // that difference.
      if (got <= 0) {
        closed_ = true;
        break;
      }
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
  }
  // One reply, cut by its length field.
  Bytes ask(const Bytes& frame) {
    send(frame);
    auto reply = receive(6);
    if (reply.size() < 6) return reply;
    const auto rest = receive(static_cast<std::size_t>((reply[4] << 8) | reply[5]));
    reply.insert(reply.end(), rest.begin(), rest.end());
    return reply;
  }
  // True when the server closes the connection within `limit` without sending anything.
  bool closed_silently(std::chrono::milliseconds limit = 5s) {
    const auto bytes = receive(1, limit);
    return bytes.empty() && closed_;
  }

 private:
  int fd_;
  bool closed_ = false;
};

std::string command_output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[256];
  while (auto n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  ::pclose(pipe);
  return output;
}

// Run with one connection thread, so that connections take turns, and with several.
class ModbusServer : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    auto reading = bridge_core::SensorReading{};
    reading.device_name = "soil-1";
    reading.soil_vwc = 23.5;
    reading.air_temp = -3.25;
    reading.co2 = 415;
    table->apply_reading(reading);
    table->write_status_registers(0, 7200);

    ServerSettings settings;
    settings.address = "127.0.0.1";
    settings.port = 0;
    // Read from members, because a derived fixture's constructor runs before SetUp() and can
    // shorten them there.
    settings.idle_timeout = idle_timeout;
    settings.write_timeout = write_timeout;
    settings.connection_threads = GetParam();
    auto acceptor = bind_modbus_listener(io.executor(), settings);
    ASSERT_TRUE(acceptor) << acceptor.error();
    // Has to be read before the acceptor is moved into the server on the next line.
    port = acceptor->local_endpoint().port();
    server = boost::asio::co_spawn(io.executor(), serve_modbus(std::move(*acceptor), table, shutdown, settings),
                                   boost::asio::use_future);
  }
  void TearDown() override {
    shutdown->fire();
    // When SetUp() stopped at its assertion no server was started, and waiting on an empty future
    // is undefined.
    if (server.valid()) {
      EXPECT_EQ(server.wait_for(5s), std::future_status::ready);
    }
  }

  fixtures::IoThreads io{2};
  fixtures::LogCapture logs;
  std::shared_ptr<RegisterTable> table =
      std::make_shared<RegisterTable>(RegisterSettings{}, PersistedState{}, [] { return std::int64_t{0x6553F100}; });
  std::shared_ptr<runtime::Trigger> shutdown = std::make_shared<runtime::Trigger>();
  std::uint16_t port = 0;
  std::future<void> server;
  std::chrono::milliseconds idle_timeout = 120s;
  std::chrono::milliseconds write_timeout = 10s;
};

class ModbusServerShortIdle : public ModbusServer {
 protected:
  ModbusServerShortIdle() { idle_timeout = 400ms; }
};

class ModbusServerShortWrite : public ModbusServer {
 protected:
  // Long enough that the client has filled the buffers and been served elsewhere before it ends.
  ModbusServerShortWrite() { write_timeout = 5s; }
};

TEST_P(ModbusServer, ReadsHoldingRegisters) {
  Client client(port);
  // Six registers are 12 data bytes; with unit, function and byte count the length is 15, and with
  // the six bytes before it, 21 in total. Registers 4 and 5 hold the table's fixed clock,
  // 0x6553F100, high word first.
  EXPECT_THAT(client.ask(request(0x0001, 1, 3, 0, 6)),
              ElementsAre(0, 1, 0, 0, 0, 15, 1, 3, 12, 0, 1, 0, 1, 0, 0, 0, 2, 0x65, 0x53, 0xF1, 0x00));
  // Device block 0: soil_vwc 2350, pore_ec untouched, bulk_ec untouched, air_temp -32.
  EXPECT_THAT(client.ask(request(0xBEEF, 7, 3, 100, 4)),
              ElementsAre(0xBE, 0xEF, 0, 0, 0, 11, 7, 3, 8, 0x09, 0x2E, 0, 0, 0, 0, 0xFF, 0xE0));
}

TEST_P(ModbusServer, QuantityLimitsAndEndOfTable) {
  Client client(port);
  // 125 registers make 250 data bytes, length 250 + 3 = 253 and a reply of 253 + 6 = 259 bytes.
  // One more register, or none, gets exception 3.
  const auto largest = client.ask(request(2, 1, 3, 0, 125));
  ASSERT_EQ(largest.size(), 259u);
  EXPECT_EQ((largest[4] << 8) | largest[5], 253);
  EXPECT_EQ(largest[8], 250);
  EXPECT_EQ(client.ask(request(3, 1, 3, 0, 126)), exception_bytes(3, 1, 3, 3));
  EXPECT_EQ(client.ask(request(4, 1, 3, 0, 0)), exception_bytes(4, 1, 3, 3));

  // Reading past the end is not an error: the reply has its full size, 9 + 20 x 2 = 49 bytes.
  const auto tail = client.ask(request(5, 1, 3, 2140, 20));
  ASSERT_EQ(tail.size(), 49u);
  // 65535 + 125 does not fit in 16 bits. If the address wrapped, the second register read would be
  // register 0, which holds 1, and the zero check would fail.
  const auto far = client.ask(request(6, 1, 3, 65535, 125));
  ASSERT_EQ(far.size(), 259u);
  EXPECT_TRUE(std::all_of(far.begin() + 9, far.end(), [](auto byte) { return byte == 0; }));
}

TEST_P(ModbusServer, OtherRequestsGetExceptions) {
  struct Case {
    Bytes frame;
    Bytes reply;
  };
  const std::vector<Case> cases{
      {request(10, 1, 4, 0, 1), exception_bytes(10, 1, 4, 1)},
      {request(11, 1, 6, 0, 1), exception_bytes(11, 1, 6, 1)},
      {request(12, 1, 16, 0, 1), exception_bytes(12, 1, 16, 1)},
      {Bytes{0, 13, 0, 0, 0, 5, 1, 3, 0, 0, 0}, exception_bytes(13, 1, 3, 3)},  // 11 bytes: no quantity
      {request(14, 0, 3, 0, 1), {0, 14, 0, 0, 0, 5, 0, 3, 2, 0, 1}},             // unit 0 echoed
      {request(15, 255, 3, 0, 1), {0, 15, 0, 0, 0, 5, 255, 3, 2, 0, 1}},
      {request(16, 1, 3, 0, 1, 8), {0, 16, 0, 0, 0, 5, 1, 3, 2, 0, 1}},  // bytes past the 12th are not read
  };
  // One connection serves the whole list, so an exception must leave it open for the next request.
  Client client(port);
  for (const auto& c : cases) {
    auto frame = c.frame;
    // The frame whose length field says 8 gets the two bytes it promises; without them the server
    // would go on waiting for the rest.
    if (frame.size() == 12 && frame[5] == 8) frame.insert(frame.end(), {0xAA, 0xBB});
    EXPECT_EQ(client.ask(frame), c.reply) << "transaction " << int(c.frame[1]);
  }
}

TEST_P(ModbusServer, SplitAndCoalescedRequestsAreEachAnswered) {
  Client client(port);
  const auto frame = request(0x0102, 1, 3, 0, 1);
  client.send(Bytes(frame.begin(), frame.begin() + 3));
  // The cuts fall inside the header, after 3 bytes, and right after it, at 7. The pause gives the
  // server time to read the first piece by itself.
  std::this_thread::sleep_for(50ms);
  client.send(Bytes(frame.begin() + 3, frame.begin() + 7));
  EXPECT_TRUE(client.receive(1, 200ms).empty());  // incomplete: no answer yet
  client.send(Bytes(frame.begin() + 7, frame.end()));
  EXPECT_THAT(client.receive(11), ElementsAre(1, 2, 0, 0, 0, 5, 1, 3, 2, 0, 1));

  Bytes three;
  for (std::uint16_t t : {20, 21, 22}) {
    const auto one = request(t, 1, t == 21 ? 4 : 3, 0, 1);
    three.insert(three.end(), one.begin(), one.end());
  }
  client.send(three);
  // The middle request uses function 4 and gets a 9-byte exception between two 11-byte replies. It
  // therefore fills bytes 11 to 19, the third reply starts at 20 and its transaction number ends
  // at 21.
  const auto replies = client.receive(11 + 9 + 11);
  ASSERT_EQ(replies.size(), 31u);
  EXPECT_EQ(Bytes(replies.begin() + 11, replies.begin() + 20), exception_bytes(21, 1, 4, 1));
  EXPECT_EQ(replies[1], 20);
  EXPECT_EQ(replies[21], 22);
}

TEST_P(ModbusServer, ABurstOfPipelinedRequestsIsAnsweredInOrder) {
  // Far more than one read takes, and more replies than go out in one send.
  constexpr std::uint16_t kRequests = 100;
  Bytes burst;
  for (std::uint16_t t = 0; t < kRequests; ++t) {
    const auto one = request(t, 1, 3, t, 125);
    burst.insert(burst.end(), one.begin(), one.end());
  }
  Client client(port);
  client.send(burst);
  const auto replies = client.receive(std::size_t{kRequests} * 259);
  ASSERT_EQ(replies.size(), std::size_t{kRequests} * 259);
  for (std::uint16_t t = 0; t < kRequests; ++t) {
    const auto at = replies.begin() + static_cast<std::ptrdiff_t>(t) * 259;
    EXPECT_EQ(Bytes(at, at + 259), *modbus_reply(request(t, 1, 3, t, 125), *table)) << "request " << t;
  }
}

TEST_P(ModbusServer, RequestsSentBeforeTheClientStopsSendingAreAnswered) {
  Client client(port);
  auto two = request(1, 1, 3, 0, 1);
  const auto second = request(2, 1, 3, 1, 1);
  two.insert(two.end(), second.begin(), second.end());
  client.send(two);
  // Shutting down one direction lets the server see the end of input while replies can still come.
  // Both have to arrive before it closes.
  client.stop_sending();
  const auto replies = client.receive(22);
  ASSERT_EQ(replies.size(), 22u);
  EXPECT_EQ(replies[1], 1);
  EXPECT_EQ(replies[12], 2);
  EXPECT_TRUE(client.closed_silently());
}

TEST_P(ModbusServer, ManyClientsAtOnceEachGetTheirOwnAnswers) {
  constexpr int kClients = 16;
  constexpr std::uint16_t kAsks = 300;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      const std::string source = fmt::format("127.0.0.{}", 10 + c / 4);
      Client client(port, source.c_str());
      for (std::uint16_t i = 0; i < kAsks; ++i) {
        // Transaction numbers do not repeat between clients, the highest being 15 * 1000 + 299 =
        // 15299, so a reply meant for another client is sure to be counted as wrong.
        const auto frame = request(static_cast<std::uint16_t>(c * 1000 + i), 1, 3, static_cast<std::uint16_t>(c * 100 + i % 50),
                                   static_cast<std::uint16_t>(1 + (c + i) % 125));
        if (client.ask(frame) != *modbus_reply(frame, *table)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Closed connections' places are reused at once for new ones, while events for them may still
// be on their way to the threads; answers must still go where they belong.
TEST_P(ModbusServer, ConnectionsComingAndGoingLeaveTheOthersAnswered) {
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread steady([&] {
    Client client(port, "127.0.0.20");
    for (std::uint16_t i = 0; !done; ++i) {
      const auto frame = request(i, 1, 3, static_cast<std::uint16_t>(i % 100), 10);
      if (client.ask(frame) != *modbus_reply(frame, *table)) ++wrong;
    }
  });
  std::vector<std::thread> churn;
  for (int c = 0; c < 4; ++c) {
    churn.emplace_back([&, c] {
      for (std::uint16_t i = 0; i < 60; ++i) {
        // Two addresses in turn, so that a close the server has yet to see cannot cost a place.
        const std::string source = fmt::format("127.0.0.{}", 30 + 2 * c + i % 2);
        Client client(port, source.c_str());
        const auto frame = request(static_cast<std::uint16_t>(c * 100 + i), 2, 3, i, 3);
        if (client.ask(frame) != *modbus_reply(frame, *table)) ++wrong;
        if (i % 2 == 0) client.stop_sending();  // some go away with a close of their own
      }
    });
  }
  for (auto& thread : churn) thread.join();
  done = true;
  steady.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_P(ModbusServerShortWrite, AClientThatStopsReadingLosesItsConnectionAndHoldsNoThread) {
  // The small receive buffer fills quickly. After that the server's replies back up, it stops
  // reading, and the client's own sends are refused.
  Client stuck(port, "127.0.0.1", 4096);
  stuck.send_until_refused(request(1, 1, 3, 0, 125));
  // Served while the stuck reply waits, with a single connection thread too.
  Client other(port, "127.0.0.2");
  EXPECT_EQ(other.ask(request(2, 1, 3, 0, 1)).size(), 11u);
  // No time-out yet, so the other client was answered while the stuck reply was still waiting and
  // not after it was given up.
  EXPECT_TRUE(logs.events("Modbus TCP write error: timed out").empty());
  const auto began = std::chrono::steady_clock::now();
  while (logs.events("Modbus TCP write error: timed out").empty() && std::chrono::steady_clock::now() - began < 10s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(logs.events("Modbus TCP write error: timed out").size(), 1u);
  // Its place is free again: four more connections from its address are admitted.
  std::vector<std::unique_ptr<Client>> again;
  for (int i = 0; i < 4; ++i) {
    again.push_back(std::make_unique<Client>(port));
    EXPECT_EQ(again.back()->ask(request(3, 1, 3, 0, 1)).size(), 11u) << "connection " << i;
  }
}

TEST_P(ModbusServer, BadHeaderClosesTheConnection) {
  auto other_protocol = request(1, 1, 3, 0, 1);
  other_protocol[3] = 1;
  // Protocol number 1 and lengths of 0, 1, 255 and 999 are refused; 254 is the longest accepted,
  // as the framer test shows. The connection is closed without a reply, since a wrong length
  // leaves no way to find where the next request begins.
  for (const auto& frame : {other_protocol, request(1, 1, 3, 0, 1, 0), request(1, 1, 3, 0, 1, 1),
                            request(1, 1, 3, 0, 1, 255), request(1, 1, 3, 0, 1, 999)}) {
    Client client(port);
    client.send(frame);
    EXPECT_TRUE(client.closed_silently()) << "length " << ((frame[4] << 8) | frame[5]);
  }
  Client after(port);
  EXPECT_EQ(after.ask(request(1, 1, 3, 0, 1)).size(), 11u);
}

TEST_P(ModbusServer, AnAddressHoldsAtMostFourConnections) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    // The reply proves that the server has admitted this client. connect() alone does not, as the
    // kernel completes connections before the server accepts them; for the same reason the fifth
    // connects and is then closed.
    EXPECT_EQ(clients.back()->ask(request(1, 1, 3, 0, 1)).size(), 11u);
  }
  Client fifth(port);
  fifth.send(request(1, 1, 3, 0, 1));
  EXPECT_TRUE(fifth.closed_silently());
  EXPECT_EQ(logs.events("rate limit: too many connections from 127.0.0.1").size(), 1u);

  Client elsewhere(port, "127.0.0.2");
  EXPECT_EQ(elsewhere.ask(request(1, 1, 3, 0, 1)).size(), 11u);
  EXPECT_EQ(clients[0]->ask(request(1, 1, 3, 0, 1)).size(), 11u);  // the four go on

  clients.erase(clients.begin());
  bool served = false;
  // The server learns of the closed connection a little later, so new ones may be refused at
  // first. Fifty tries 20 ms apart allow about a second.
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    Client again(port);
    served = again.ask(request(1, 1, 3, 0, 1)).size() == 11u;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST_P(ModbusServer, RefusalsAreWarnedAboutAtMostOnceASecondWithTheirCount) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_EQ(clients.back()->ask(request(1, 1, 3, 0, 1)).size(), 11u);
  }
  const auto began = std::chrono::steady_clock::now();
  constexpr int kBurst = 300;
  for (int i = 0; i < kBurst; ++i) {
    Client refused(port);
    ASSERT_TRUE(refused.closed_silently());
  }
  const auto burst = std::chrono::steady_clock::now() - began;
  // The refusals held back in the last second are counted into the next warning.
  std::this_thread::sleep_for(1100ms);
  Client last(port);
  ASSERT_TRUE(last.closed_silently());

  const auto warnings = logs.events("rate limit: too many connections from 127.0.0.1");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(burst).count();
  EXPECT_GE(warnings.size(), 2u);
  // One warning at once, one for each full second of the burst and one for the last refusal. A
  // burst of 2.3 s allows 2 + 2 = 4 warnings.
  EXPECT_LE(warnings.size(), static_cast<std::size_t>(seconds) + 2);
  std::uint64_t counted = 0;
  for (const auto& warning : warnings) {
    EXPECT_EQ(warning["level"], "WARN");
    counted += warning["fields"].value("refused", std::uint64_t{0});
  }
  EXPECT_EQ(warnings.front()["fields"].value("refused", 0), 1);
  // Held-back refusals are carried over and not dropped: the counts add up to the 300 of the burst
  // and the one after it.
  EXPECT_EQ(counted, kBurst + 1u);
}

TEST_P(ModbusServer, RefusalsHeldBackAreWarnedAboutWhenTheAddressLeaves) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_EQ(clients.back()->ask(request(1, 1, 3, 0, 1)).size(), 11u);
  }
  constexpr int kBurst = 50;
  for (int i = 0; i < kBurst; ++i) {
    Client refused(port);
    ASSERT_TRUE(refused.closed_silently());
  }
  // No refusal follows: the count of the last second goes out when the address's entry goes.
  clients.clear();
  // Adds up the counts in the warnings, since a slow burst may last over a second and bring more
  // than two of them. The total is 50 either way.
  const auto counted = [&] {
    std::uint64_t sum = 0;
    for (const auto& warning : logs.events("rate limit: too many connections from 127.0.0.1")) {
      sum += warning["fields"].value("refused", std::uint64_t{0});
    }
    return sum;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (counted() < kBurst && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counted(), static_cast<std::uint64_t>(kBurst));
}

TEST_P(ModbusServerShortIdle, SilentConnectionsAreClosedAndFreeTheirPlaces) {
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<Client>(port));
  Client talking(port, "127.0.0.2");
  // Half-sent requests do not count as requests.
  silent[0]->send({0, 1, 0});
  const auto began = std::chrono::steady_clock::now();
  // Runs three times the idle limit of 400 ms with a request about every 100 ms, so the talking
  // client survives only if a request restarts its time.
  while (std::chrono::steady_clock::now() - began < 1200ms) {
    ASSERT_EQ(talking.ask(request(1, 1, 3, 0, 1)).size(), 11u);
    std::this_thread::sleep_for(100ms);
  }
  for (auto& client : silent) EXPECT_TRUE(client->closed_silently(2s));
  Client again(port);
  EXPECT_EQ(again.ask(request(1, 1, 3, 0, 1)).size(), 11u);
  EXPECT_EQ(talking.ask(request(1, 1, 3, 0, 1)).size(), 11u);  // kept open by its requests
  EXPECT_EQ(logs.events("closing idle Modbus TCP connection").size(), 4u);
}

TEST_P(ModbusServer, ShutdownClosesIdleConnections) {
  Client first(port);
  Client second(port, "127.0.0.3");
  EXPECT_EQ(first.ask(request(1, 1, 3, 0, 1)).size(), 11u);
  shutdown->fire();
  EXPECT_TRUE(first.closed_silently());
  EXPECT_TRUE(second.closed_silently());
  EXPECT_EQ(server.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(logs.events("Modbus TCP server shutting down").size(), 1u);
}

TEST_P(ModbusServer, BusyPortEndsTheServerTask) {
  ServerSettings settings;
  settings.address = "127.0.0.1";
  settings.port = port;
  // The fixture's server already holds this port, and the shutdown trigger is not fired, so the
  // task can only be ready because binding failed.
  auto done = boost::asio::co_spawn(io.executor(), run_modbus_tcp_server(table, shutdown, settings),
                                    boost::asio::use_future);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  const auto errors = logs.events(fmt::format("failed to bind Modbus TCP to 127.0.0.1:{}: Address already in use", port));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["level"], "ERROR");
}

TEST_P(ModbusServer, MbpollReadsTheTable) {
  // Needs mbpoll on the path. -0 makes addresses start at zero, -t 4 picks holding registers and
  // -1 polls once. The -32 comes back as 65504, that is 65536 - 32.
  const auto output =
      command_output(fmt::format("mbpoll -m tcp -a 1 -0 -r 100 -c 4 -t 4 -1 -o 3 -p {} 127.0.0.1 2>&1", port));
  EXPECT_THAT(output, HasSubstr("[100]: \t2350"));
  EXPECT_THAT(output, HasSubstr("[103]: \t65504 (-32)"));
}

TEST_P(ModbusServer, PymodbusReadsTheTable) {
  // Needs the system Python with a pymodbus that takes the slave argument. Eight registers from
  // 100 reach the co2 value at 107, which is served unscaled as 415.
  const auto output = command_output(fmt::format(
      "/usr/bin/python3 -c \"from pymodbus.client import ModbusTcpClient\n"
      "c = ModbusTcpClient('127.0.0.1', port={})\n"
      "assert c.connect()\n"
      "r = c.read_holding_registers(100, 8, slave=1)\n"
      "print(r.registers)\n"
      "c.close()\" 2>&1",
      port));
  EXPECT_THAT(output, HasSubstr("[2350, 0, 0, 65504, 0, 0, 0, 415]"));
}

// ---- pieces below the socket ----

std::string threads_name(const ::testing::TestParamInfo<unsigned>& info) {
  return fmt::format("Threads{}", info.param);
}
INSTANTIATE_TEST_SUITE_P(ConnectionThreads, ModbusServer, ::testing::Values(1u, 4u), threads_name);
INSTANTIATE_TEST_SUITE_P(ConnectionThreads, ModbusServerShortIdle, ::testing::Values(1u, 4u), threads_name);
INSTANTIATE_TEST_SUITE_P(ConnectionThreads, ModbusServerShortWrite, ::testing::Values(1u, 4u), threads_name);

TEST(RequestFramer, CutsByTheLengthField) {
  RequestFramer framer;
  Bytes stream = request(1, 1, 3, 0, 1);
  const auto second = request(2, 1, 3, 0, 2, 7);
  stream.insert(stream.end(), second.begin(), second.end());
  stream.push_back(0x99);  // the first byte of the third request's trailer
  stream.insert(stream.end(), {0, 3, 0});

  // Bytes go into space() first and filled() then says how many arrived; next() hands out frames
  // from them until it says NeedMore.
  auto space = framer.space();
  ASSERT_GE(space.size(), stream.size());
  std::copy(stream.begin(), stream.end(), space.begin());
  framer.filled(stream.size());
  auto next = framer.next();
  ASSERT_EQ(next.status, RequestFramer::Status::Frame);
  EXPECT_EQ(Bytes(next.frame.begin(), next.frame.end()), request(1, 1, 3, 0, 1));
  next = framer.next();
  ASSERT_EQ(next.status, RequestFramer::Status::Frame);
  EXPECT_EQ(next.frame.size(), 13u);
  EXPECT_EQ(next.frame.back(), 0x99);
  EXPECT_EQ(framer.next().status, RequestFramer::Status::NeedMore);  // 3 bytes of a header
  // The byte lands behind the three left over, as the low half of the protocol number. That is
  // enough to refuse the header, before its length field has come.
  framer.space()[0] = 1;
  framer.filled(1);
  EXPECT_EQ(framer.next().status, RequestFramer::Status::BadHeader);  // protocol 0x0001
}

TEST(RequestFramer, HoldsTheLargestFrame) {
  RequestFramer framer;
  Bytes frame(260, 0);
  frame[4] = 0;
  // 254 is the largest length accepted: 6 + 254 = 260 bytes, with the rest left at zero so the
  // protocol number is valid.
  frame[5] = 254;
  std::copy(frame.begin(), frame.end(), framer.space().begin());
  framer.filled(frame.size());
  const auto next = framer.next();
  ASSERT_EQ(next.status, RequestFramer::Status::Frame);
  EXPECT_EQ(next.frame.size(), 260u);
  EXPECT_EQ(framer.next().status, RequestFramer::Status::NeedMore);
  EXPECT_EQ(framer.space().size(), 260u);
}

TEST(ConnectionLoops, OnePerCoreUnlessSetAndNeverFewerThanTwo) {
  struct Case {
    std::uint64_t setting;
    unsigned cores;
    unsigned loops;
  };
  // A setting of 0 takes the number of cores. The result is at least 2, even for a setting of 1,
  // and a setting of a million is cut to 1024.
  for (const auto& c : {Case{0, 8, 8}, Case{0, 1, 2}, Case{0, 64, 64}, Case{3, 8, 3}, Case{1, 8, 2},
                        Case{16, 4, 16}, Case{1'000'000, 8, 1024}}) {
    EXPECT_EQ(connection_loop_count(c.setting, c.cores), c.loops) << c.setting << " on " << c.cores << " cores";
  }
}

TEST(ConnectionLimiter, CountsPerAddress) {
  ConnectionLimiter limiter;
  const auto a = boost::asio::ip::make_address("10.0.0.1");
  const auto b = boost::asio::ip::make_address("10.0.0.2");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter.admit(a).admitted);
  EXPECT_FALSE(limiter.admit(a).admitted);
  EXPECT_TRUE(limiter.admit(b).admitted);
  limiter.release(a);
  EXPECT_EQ(limiter.count(a), 3u);
  EXPECT_TRUE(limiter.admit(a).admitted);
  // One admission and six releases: the extra five must leave the count at 0, or the next
  // admission would not bring it to 1.
  for (int i = 0; i < 6; ++i) limiter.release(b);  // never below zero
  EXPECT_EQ(limiter.count(b), 0u);
  EXPECT_TRUE(limiter.admit(b).admitted);
  EXPECT_EQ(limiter.count(b), 1u);
}

TEST(ConnectionLimiter, ReportsRefusalsOnceASecondPerAddress) {
  auto now = std::chrono::steady_clock::time_point(100s);
  // The limiter reads now through the reference, so adding to it moves time without sleeping. The
  // limit is 2 here instead of the default 4.
  ConnectionLimiter limiter(2, [&] { return now; });
  const auto a = boost::asio::ip::make_address("10.0.0.1");
  const auto b = boost::asio::ip::make_address("10.0.0.2");
  for (const auto& address : {a, a, b, b}) ASSERT_TRUE(limiter.admit(address).admitted);
  const auto reported = [&](const boost::asio::ip::address& address) {
    const auto admission = limiter.admit(address);
    EXPECT_FALSE(admission.admitted);
    return admission.refusals_to_report;
  };

  EXPECT_EQ(reported(a), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reported(a), 0u);
  EXPECT_EQ(reported(b), 1u);  // each address has its own second
  // At 999 ms the second is not over and the count is held back; at exactly 1000 ms it is
  // reported.
  now += 999ms;
  EXPECT_EQ(reported(a), 0u);
  now += 1ms;
  EXPECT_EQ(reported(a), 7u);  // the six held back and this one
  EXPECT_EQ(reported(a), 0u);

  // Once the address has gone, its next refusal is reported at once.
  limiter.release(a);
  limiter.release(a);
  ASSERT_TRUE(limiter.admit(a).admitted);
  ASSERT_TRUE(limiter.admit(a).admitted);
  EXPECT_EQ(reported(a), 1u);
}

TEST(ConnectionLimiter, TheLastSecondsRefusalsAreWarnedAboutWhenTheEntryGoes) {
  fixtures::LogCapture logs;
  auto now = std::chrono::steady_clock::time_point(100s);
  ConnectionLimiter limiter(2, [&] { return now; });
  const auto a = boost::asio::ip::make_address("10.0.0.1");
  ASSERT_TRUE(limiter.admit(a).admitted);
  ASSERT_TRUE(limiter.admit(a).admitted);
  EXPECT_EQ(limiter.admit(a).refusals_to_report, 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.admit(a).refusals_to_report, 0u);

  limiter.release(a);
  EXPECT_TRUE(logs.events("rate limit: too many connections from 10.0.0.1").empty()) << "the entry is still there";
  // With the second release the count reaches 0 and the entry goes. admit() hands its figure to
  // the caller, but here the limiter itself writes the warning, with the 3 refusals held back
  // since the first was reported.
  limiter.release(a);
  const auto warnings = logs.events("rate limit: too many connections from 10.0.0.1");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["fields"].value("refused", 0), 3);

  // Nothing pending: the entry goes without a line.
  ASSERT_TRUE(limiter.admit(a).admitted);
  limiter.release(a);
  EXPECT_EQ(logs.events("rate limit: too many connections from 10.0.0.1").size(), 1u);
}

}  // namespace
}  // namespace vellmor::modbus
