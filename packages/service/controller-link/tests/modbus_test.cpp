// The Modbus transport against pymodbus (both framings, with its front spoiling replies on
// request) and, for reply shapes no server sends, against a scripted peer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fmt/format.h>

#include "peer_process.hpp"
#include "scripted_peer.hpp"
#include "vellmor/controller_link/modbus.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::controller_link {
namespace modbus_test {

namespace asio = boost::asio;
using testing::PeerProcess;
using testing::ScriptedPeer;
using testing::ScriptStep;
using Registers = std::vector<std::uint16_t>;

// Tests the Modbus transport in both framings, Modbus TCP and RTU carried over a TCP connection.
// The parameterised fixture starts a simulator per test, reads the port it prints and runs
// coroutine sessions against it, with faults switched on through its command channel. Replies that
// need exact bytes are built by mbap, registers_pdu and with_crc and played back by a
// ScriptedPeer, with exchange_with doing one read or write on a fresh connection. The remaining
// tests cover how connecting fails and what is refused before anything is sent.
constexpr std::uint64_t kTimeoutMs = 400;

// Modbus RTU sends the CRC low byte first, unlike the register values, which go high byte first.
// The CRC is computed before the first push_back, so it covers the frame without itself.
Octets with_crc(Octets frame) {
  const std::uint16_t crc = modbus_crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

// The nine ASCII digits are the customary check input for CRC algorithms. A wrong start value,
// polynomial or bit order would give something other than 0x4B37, and this is the one test of the
// CRC that does not rely on with_crc.
TEST(ModbusCrc, MatchesTheCheckValue) {
  const std::string digits = "123456789";
  EXPECT_EQ(modbus_crc16({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}), 0x4B37);
}

// --- against pymodbus --------------------------------------------------------------------------

struct Framing {
  // Also becomes the suffix of the generated test names, so it must be made of characters that
  // GoogleTest accepts there.
  const char* name;
  bool rtu;
};
// GoogleTest finds this by argument-dependent lookup. Without it, a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const Framing& framing, std::ostream* os) { *os << framing.name; }

// Runs every TEST_P below once per framing, each time with a simulator process of its own, so
// faults and written registers don't carry over between tests.
class ModbusSimulator : public ::testing::TestWithParam<Framing> {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", VELLMOR_MODBUS_SIM, "--framing", GetParam().rtu ? "rtu" : "tcp"});
    const auto first = sim_->read_line();
    // rfind with position 0 tests for a prefix. The check must come before the parsing: it guards
    // the dereference of an absent line and makes substr(5) start at the digits, so that "port
    // 5020" gives 5020.
    ASSERT_TRUE(first && first->rfind("port ", 0) == 0) << first.value_or("<nothing>");
    port_ = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
  }

  // The ASSERT returns only from this helper. That makes it callable inside coroutines, where a
  // plain return does not compile.
  void fault(const std::string& what) { ASSERT_EQ(sim_->command("fault " + what), "ok"); }

  // Opens a connection for unit 1, runs the body on it and returns once the coroutine has ended,
  // so bodies may write results into the caller's locals by reference.
  template <class Body>
  void session(Body body) {
    io_.run([](std::uint16_t port, bool rtu, Body body) -> asio::awaitable<void> {
      auto connection = co_await connect_modbus("127.0.0.1", port, kTimeoutMs, 1, rtu);
      // EXPECT is used because ASSERT would need a return statement. The streamed error() is
      // evaluated only when the check fails, that is, when there is an error to read.
      EXPECT_TRUE(connection.has_value()) << connection.error().to_string();
      if (connection) co_await body(*connection);
    }(port_, GetParam().rtu, std::move(body)));
  }

  std::unique_ptr<PeerProcess> sim_;
  std::uint16_t port_ = 0;
  // Declared last and so destroyed first: the I/O threads end before the simulator process goes
  // away.
  fixtures::IoThreads io_{2};
};

// Reads 80 registers in one request and writes two single ones. The writes are checked through the
// simulator's command channel, so a wrong value can't be hidden by reading it back over the same
// transport.
TEST_P(ModbusSimulator, ReadsTheStatusBlockAndWritesRegisters) {
  Registers status;
  session([&status](ModbusConnection& c) -> asio::awaitable<void> {
    auto read = co_await read_input_registers(c, 0, 80);
    EXPECT_TRUE(read.has_value()) << read.error().to_string();
    if (read) status = *read;
    auto written = co_await write_single_register(c, 81, 0xBEEF);
    EXPECT_TRUE(written.has_value()) << written.error().to_string();
    written = co_await write_single_register(c, 90, 1);
    EXPECT_TRUE(written.has_value()) << written.error().to_string();
  });
  // Fatal on purpose, and possible here outside the coroutine: the lines below index up to 67 and
  // would run past an empty vector if the read had failed.
  ASSERT_EQ(status.size(), 80u);
  EXPECT_EQ(status[0], 0x0102);
  // Registers arrive as unsigned 16-bit words, so a negative number appears in two's complement:
  // 0x10000 - 55 = 0xFFC9.
  EXPECT_EQ(status[6], 0xFFC9);  // -55 tenths
  EXPECT_EQ((Registers{status[16], status[17], status[18], status[19]}), (Registers{2, 0, 0, 100}));
  EXPECT_EQ((Registers{status[64], status[65], status[66], status[67]}), (Registers{1, 3, 75, 103}));
  // 48879 is 0xBEEF in decimal. The two bytes swapped would show as 61374.
  EXPECT_EQ(sim_->command("hr 81"), "hr 81 48879");
  EXPECT_EQ(sim_->command("hr 90"), "hr 90 1");
}

TEST_P(ModbusSimulator, AnExceptionReplyIsAnError) {
  session([](ModbusConnection& c) -> asio::awaitable<void> {
    auto read = co_await read_input_registers(c, 250, 20);  // past the end of the map
    EXPECT_FALSE(read.has_value());
    if (!read) {
      // The text names the requested function 0x04, although an exception reply carries it with
      // the top bit set, as 0x84.
      EXPECT_EQ(read.error().to_string(), "Modbus exception 0x02 for function 0x04");
    }
    // The connection stays usable.
    read = co_await read_input_registers(c, 0, 2);
    EXPECT_TRUE(read.has_value());
  });
}

TEST_P(ModbusSimulator, ALateReplyTimesOutAndIsDrainedBeforeTheNextRequest) {
  // Created before the session, so that it is already capturing when the warning is logged.
  fixtures::LogCapture logs;
  fault("late 700");  // answers 300 ms after the time-out
  std::vector<std::string> results;
  session([this, &results](ModbusConnection& c) -> asio::awaitable<void> {
    const auto started = std::chrono::steady_clock::now();
    auto first = co_await read_input_registers(c, 0, 4);
    const auto took = std::chrono::steady_clock::now() - started;
    results.push_back(first ? "ok" : first.error().to_string());
    // The lower bound shows that the full time limit was waited out, the upper one that the read
    // did not stay until some later event.
    EXPECT_GE(took, std::chrono::milliseconds(kTimeoutMs));
    EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs + 1000));
    fault("none");
    // The reply is due 700 ms after the request and the first read gives up at 400 ms. Waiting
    // another 1000 ms makes sure that the bytes are lying in the socket when the second request
    // starts and looks for leftovers.
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(1000));
    co_await wait.async_wait(asio::use_awaitable);
    auto second = co_await read_input_registers(c, 0, 4);
    results.push_back(second ? "ok" : second.error().to_string());
  });
  EXPECT_EQ(results, (std::vector<std::string>{"request timed out after 400 ms", "ok"}));
  const auto warned = logs.events("discarded stale Modbus bytes before a new request");
  // One event for two requests: the first request found nothing to discard and must not log.
  ASSERT_EQ(warned.size(), 1u);
  // The late reply to four registers: a 10-byte PDU behind the 7-byte MBAP header, or between
  // the slave address and the CRC.
  EXPECT_EQ(warned[0]["fields"]["discarded"], GetParam().rtu ? 13 : 17);
  EXPECT_EQ(warned[0]["fields"]["unit_id"], 1);
}

TEST_P(ModbusSimulator, AnUnaskedForCopyOfAReplyIsThrownAwayBeforeTheNextRequest) {
  fixtures::LogCapture logs;
  // The simulator sends the correct reply and then a second copy of it. The first read succeeds
  // and leaves the copy in the stream.
  fault("stale");
  std::vector<std::string> results;
  session([this, &results](ModbusConnection& c) -> asio::awaitable<void> {
    auto first = co_await read_input_registers(c, 0, 4);
    results.push_back(first ? "ok" : first.error().to_string());
    fault("none");
    // Without the drain the copy would be read as this request's reply: on Modbus TCP its
    // transaction id is the previous one.
    auto second = co_await read_input_registers(c, 16, 2);
    // Register 16 holds 2, so the text "2" shows that the second reply was really the one for
    // address 16 and not the copy of registers 0 to 3.
    results.push_back(second ? std::to_string(second->at(0)) : second.error().to_string());
  });
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "2"}));
  const auto warned = logs.events("discarded stale Modbus bytes before a new request");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["fields"]["discarded"], GetParam().rtu ? 13 : 17);
}

// Each kind of damage must end the read with its own error. The wording differs between framings
// because the checks do: TCP has a transaction id to compare, RTU has a CRC.
TEST_P(ModbusSimulator, SpoiledRepliesAreRefused) {
  struct Case {
    std::string fault;
    std::string tcp;  // error text on Modbus TCP; empty: the fault does not apply
    std::string rtu;
  };
  // RTU has no length field, so the transport has to derive the frame length from the function
  // code. A function that it doesn't know is therefore refused before any CRC can be checked,
  // which is why wrong_function reads differently there.
  const std::vector<Case> cases = {
      {"close", "I/O error: unexpected end of stream", "I/O error: unexpected end of stream"},
      {"cut", "request timed out after 400 ms", "request timed out after 400 ms"},
      {"wrong_tid", "Modbus protocol error: transaction id mismatch: sent 1, got 8", ""},
      {"wrong_unit", "Modbus protocol error: unit id mismatch: expected 1, got 2",
       "Modbus protocol error: RTU slave address mismatch: expected 1, got 2"},
      {"wrong_function", "Modbus protocol error: function mismatch: expected 0x04, got 0x03",
       "Modbus protocol error: unsupported RTU response function 0x03"},
      {"bad_crc", "", "Modbus protocol error: RTU CRC mismatch"},
  };
  for (const auto& c : cases) {
    const std::string& want = GetParam().rtu ? c.rtu : c.tcp;
    // An empty text marks a fault that has no meaning in this framing, such as a transaction id on
    // RTU.
    if (want.empty()) continue;
    fault(c.fault);
    std::string got;
    // A new connection per case, because a closed or half-read stream can't be reused. It also
    // restarts the transaction ids, which is why the mismatch text can say "sent 1".
    session([&got](ModbusConnection& connection) -> asio::awaitable<void> {
      auto read = co_await read_input_registers(connection, 0, 8);
      got = read ? "ok" : read.error().to_string();
    });
    // A prefix match, since the CRC message goes on with the expected and received values.
    EXPECT_THAT(got, ::testing::StartsWith(want)) << c.fault;
  }
}

// Supplies the two framings, and the lambda turns them into the test name suffixes "tcp" and
// "rtu".
INSTANTIATE_TEST_SUITE_P(Framings, ModbusSimulator,
                         ::testing::Values(Framing{"tcp", false}, Framing{"rtu", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- against a scripted peer -------------------------------------------------------------------

Octets mbap(std::uint16_t tid, std::uint16_t length, std::uint8_t unit, const Octets& pdu) {
  // Pushed one by one: g++ 12 sees a false overflow in an insert after a 7-byte list.
  Octets out;
  out.reserve(7 + pdu.size());
  // Order on the wire: transaction id, protocol id 0, length, unit id. The length is the caller's
  // and is not checked against the PDU, so that cases can announce something false. The true value
  // is the PDU size plus 1 for the unit id: two registers make a 6-byte PDU and length 7.
  for (const std::uint8_t b : {static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid), std::uint8_t{0},
                               std::uint8_t{0}, static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length), unit}) {
    out.push_back(b);
  }
  for (const std::uint8_t b : pdu) out.push_back(b);
  return out;
}

// Register i holds the value i, so a test can tell from the last register that nothing was shifted
// or lost. The PDU has 2 + 2 * count bytes, and the byte count fits its single byte up to 127
// registers.
Octets registers_pdu(std::size_t count) {
  Octets pdu{0x04, static_cast<std::uint8_t>(2 * count)};
  for (std::size_t i = 0; i < count; ++i) {
    pdu.push_back(static_cast<std::uint8_t>(i >> 8));
    pdu.push_back(static_cast<std::uint8_t>(i));
  }
  return pdu;
}

// Grows the PDU with zero bytes or cuts its end, without adjusting the byte count inside it.
Octets padded(Octets pdu, std::size_t size) {
  pdu.resize(size);
  return pdu;
}

// 80 registers asked for, 158 bytes announced and sent.
Octets short_count_pdu() {
  // 80 registers make 2 + 160 = 162 bytes. Cutting to 160 drops the last register and leaves 158
  // data bytes.
  Octets pdu = padded(registers_pdu(80), 160);
  // With the count patched to match, the PDU is consistent in itself and disagrees only with what
  // was asked for.
  pdu[1] = 158;
  return pdu;
}

// On an error the registers are empty, and they are empty for a successful write too, so tests
// look at the text first.
struct Outcome {
  std::string text;  // "ok" or the error's display text
  Registers registers;
};

// One read of `count` registers (or one write when `count` is 0) on a fresh connection.
Outcome exchange_with(ScriptedPeer& peer, bool rtu, std::uint16_t count, std::uint16_t first_tid = 0) {
  fixtures::IoThreads io(1);
  return io.run([](std::uint16_t port, bool rtu, std::uint16_t count, std::uint16_t first_tid) -> asio::awaitable<Outcome> {
    auto connection = co_await connect_modbus("127.0.0.1", port, kTimeoutMs, 1, rtu);
    if (!connection) co_return Outcome{connection.error().to_string(), {}};
    // The transport increments before it sends: 0 here puts transaction id 1 on the wire, which is
    // the id that the scripted replies use.
    connection->transaction_id = first_tid;
    // A count of 0 selects the write of value 5 to register 81, the request that the "write echo"
    // replies are built around.
    if (count == 0) {
      auto written = co_await write_single_register(*connection, 81, 5);
      co_return Outcome{written ? "ok" : written.error().to_string(), {}};
    }
    auto read = co_await read_input_registers(*connection, 0, count);
    if (!read) co_return Outcome{read.error().to_string(), {}};
    co_return Outcome{"ok", *read};
  }(peer.port(), rtu, count, first_tid));
}

TEST(ModbusTcpReplies, AreCheckedBeforeUse) {
  // `count` is what the request asks for and decides whether the reply fits. A reply that is
  // well-formed on its own can still be wrong for the request.
  struct Case {
    const char* name;
    std::uint16_t count;
    Octets reply;
    std::string want;
  };
  // The refused lengths come with no body, so getting an error and not a time-out shows that the
  // header is judged before the body is awaited. The protocol id case is spelled out by hand
  // because mbap always writes 0 there. An exception reply without its code byte is reported as
  // code 0x00.
  const std::vector<Case> cases = {
      // Passes the header check; the PDU is then one byte longer than its count says.
      {"length 256 is accepted", 126, mbap(1, 256, 1, padded(registers_pdu(126), 255)),
       "Modbus protocol error: expected 252 data bytes, got 252"},
      {"length 257", 4, mbap(1, 257, 1, {}), "Modbus protocol error: invalid MBAP length 257"},
      {"length 1", 4, mbap(1, 1, 1, {}), "Modbus protocol error: invalid MBAP length 1"},
      {"protocol id", 4, Octets{0, 1, 0, 9, 0, 3, 1, 0x84, 2}, "Modbus protocol error: unexpected protocol id 9"},
      {"exception without code", 4, mbap(1, 2, 1, {0x84}), "Modbus exception 0x00 for function 0x04"},
      {"exception with code", 4, mbap(1, 3, 1, {0x84, 0x02}), "Modbus exception 0x02 for function 0x04"},
      {"other function", 4, mbap(1, 3, 1, {0x03, 0x00}),
       "Modbus protocol error: function mismatch: expected 0x04, got 0x03"},
      {"short byte count", 80, mbap(1, 161, 1, short_count_pdu()),
       "Modbus protocol error: expected 160 data bytes, got 158"},
      {"only the function", 4, mbap(1, 2, 1, {0x04}), "Modbus protocol error: malformed read response"},
      {"write echo differs", 0, mbap(1, 6, 1, {0x06, 0x00, 81, 0x00, 6}),
       "Modbus protocol error: write-single response did not echo the request"},
      {"write echoed", 0, mbap(1, 6, 1, {0x06, 0x00, 81, 0x00, 5}), "ok"},
  };
  for (const auto& c : cases) {
    // Both requests are 12 bytes on Modbus TCP: 7 of header and 5 of PDU. The peer takes that many
    // before it replies.
    ScriptedPeer peer({{12, c.reply}});
    EXPECT_EQ(exchange_with(peer, false, c.count).text, c.want) << c.name;
  }
}

TEST(ModbusTcpReplies, LengthOf256CarriesAFullPdu) {
  // 125 registers fill a 252-byte PDU: length 253; the largest legal reply is one byte more.
  Octets pdu = registers_pdu(125);
  // 2 + 250 = 252 bytes of PDU, plus 1 for the unit id, gives the announced 253.
  ScriptedPeer peer({{12, mbap(1, static_cast<std::uint16_t>(pdu.size() + 1), 1, pdu)}});
  const auto outcome = exchange_with(peer, false, 125);
  EXPECT_EQ(outcome.text, "ok");
  // Guards the index below. The last register holding 124 shows that the whole block was decoded
  // in place.
  ASSERT_EQ(outcome.registers.size(), 125u);
  EXPECT_EQ(outcome.registers[124], 124);
}

TEST(ModbusTcpRequests, CarryTheNextTransactionIdWrappingAfter65535) {
  ScriptedPeer first({{12, mbap(1, 7, 1, registers_pdu(2))}});
  EXPECT_EQ(exchange_with(first, false, 2).text, "ok");
  // In order: transaction id 1, protocol id 0, length 6 (unit id plus a 5-byte PDU), unit 1,
  // function 0x04, start address 0 and a count of 2.
  EXPECT_EQ(first.requests().at(0),
            (Octets{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04, 0x00, 0x00, 0x00, 0x02}));

  // 65535 + 1 overflows the 16-bit id to 0. The reply has to carry 0 as well, or the read would
  // end in a transaction id mismatch.
  ScriptedPeer wrapped({{12, mbap(0, 7, 1, registers_pdu(2))}});
  EXPECT_EQ(exchange_with(wrapped, false, 2, 65535).text, "ok");
  EXPECT_EQ(wrapped.requests().at(0).at(0), 0x00);
  EXPECT_EQ(wrapped.requests().at(0).at(1), 0x00);
}

// Checks that a long RTU reply is read completely: its size has to be worked out from the byte
// count, here 160.
TEST(ModbusRtu, ReadsEightyRegistersInOneFrame) {
  Octets reply{0x01};
  const Octets pdu = registers_pdu(80);
  reply.insert(reply.end(), pdu.begin(), pdu.end());
  reply = with_crc(reply);
  // 1 address byte + 162 bytes of PDU + 2 of CRC.
  ASSERT_EQ(reply.size(), 165u);
  ScriptedPeer peer({{8, reply}});
  const auto outcome = exchange_with(peer, true, 80);
  EXPECT_EQ(outcome.text, "ok");
  ASSERT_EQ(outcome.registers.size(), 80u);
  EXPECT_EQ(outcome.registers[79], 79);
  // An RTU request has no header, just the slave address, the PDU and the CRC: 8 bytes, which is
  // also the count the scripted peer waits for.
  EXPECT_EQ(peer.requests().at(0), with_crc({0x01, 0x04, 0x00, 0x00, 0x00, 0x50}));
}

TEST(ModbusRtu, CorruptedDataFailsTheCrcNamingBothValues) {
  Octets good = with_crc({0x01, 0x04, 0x04, 0x00, 0x01, 0x00, 0x02});
  Octets bad = good;
  // Flips a bit in the low byte of the first register, 0x01 to 0x11. Address, function and byte
  // count stay intact, so the frame is still read at its full length and the CRC is the check that
  // fails.
  bad[4] ^= 0x10;
  // Taken over the 7 bytes before the CRC as they were sent, which is what the receiver computes
  // and calls "expected". The value it "got" is the CRC of the undamaged frame, put together low
  // byte first.
  const std::uint16_t computed = modbus_crc16(std::span(bad).first(bad.size() - 2));
  ScriptedPeer peer({{8, bad}});
  EXPECT_EQ(exchange_with(peer, true, 2).text,
            fmt::format("Modbus protocol error: RTU CRC mismatch: expected 0x{:04X}, got 0x{:04X}", computed,
                        good[7] | (good[8] << 8)));
}

TEST(ModbusRtu, AnUnsupportedFunctionEndsWithoutReadingFurther) {
  // Only the two bytes are sent: had the transport waited for more, this would be a time-out.
  ScriptedPeer peer({{8, {0x01, 0x03}}});
  EXPECT_EQ(exchange_with(peer, true, 2).text, "Modbus protocol error: unsupported RTU response function 0x03");
}

// 0x84 is function 0x04 with the top bit set, and 0x03 is the exception code. The frame has a
// valid CRC, so the exception itself is what gets reported.
TEST(ModbusRtu, AnExceptionFrameIsAnError) {
  ScriptedPeer peer({{8, with_crc({0x01, 0x84, 0x03})}});
  EXPECT_EQ(exchange_with(peer, true, 2).text, "Modbus exception 0x03 for function 0x04");
}

TEST(ModbusConnect, RefusesUnitIdsOutsideTheRangeBeforeConnecting) {
  fixtures::IoThreads io(1);
  // The two values just outside the permitted range, one at each end.
  for (const int unit : {0, 248}) {
    // Port 9 on loopback has no listener: a connection attempt would fail differently.
    const auto text = io.run([](std::uint8_t unit) -> asio::awaitable<std::string> {
      auto c = co_await connect_modbus("127.0.0.1", 9, 200, unit, false);
      co_return c ? "connected" : c.error().to_string();
    }(static_cast<std::uint8_t>(unit)));
    EXPECT_EQ(text, fmt::format("configuration error: Modbus unit id / RTU slave address must be 1-247, got {}", unit));
  }
}

TEST(ModbusConnect, AHostThatDoesNotAnswerTimesOut) {
  // A listener whose backlog is full drops further connection attempts unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a backlog of 0 and no accept call, Linux lets a single connection wait in the queue. The
  // three connections below more than fill it.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a blocking connect would hang the test itself as soon as the queue is
    // full.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  fixtures::IoThreads io(1);
  const auto started = std::chrono::steady_clock::now();
  // No request is made, so the time limit that expires is the one on connecting.
  const auto text = io.run([](std::uint16_t port) -> asio::awaitable<std::string> {
    auto c = co_await connect_modbus("127.0.0.1", port, 300, 1, false);
    co_return c ? "connected" : c.error().to_string();
  }(ntohs(addr.sin_port)));
  EXPECT_EQ(text, "request timed out after 300 ms");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  // The fillers stay open until the measurement is over, so the queue stays full during the
  // attempt.
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(ModbusConnect, ARefusedConnectionIsAnIoError) {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);  // bound once, never listened on: nothing accepts there
  fixtures::IoThreads io(1);
  const auto text = io.run([](std::uint16_t port) -> asio::awaitable<std::string> {
    // The limit of 2000 ms is generous: a refusal comes back at once on loopback and has to be
    // reported as such, not as a time-out.
    auto c = co_await connect_modbus("127.0.0.1", port, 2000, 1, true);
    co_return c ? "connected" : c.error().to_string();
  }(ntohs(addr.sin_port)));
  EXPECT_EQ(text, "I/O error: Connection refused");
}

// Here an unresolvable name is an I/O error, whereas connect_bacnet reports the same situation as
// a configuration error. Code that handles both transports must expect either kind.
TEST(ModbusConnect, AnUnknownHostIsAnIoError) {
  fixtures::IoThreads io(1);
  const auto text = io.run([]() -> asio::awaitable<std::string> {
    auto c = co_await connect_modbus("no-such-controller.invalid", 502, 2000, 1, false);
    co_return c ? "connected" : c.error().to_string();
  }());
  EXPECT_EQ(text, "I/O error: could not resolve to any address");
}

TEST(ModbusTransaction, AnEmptyPduSendsNothing) {
  // The step waits for one byte and answers with nothing, so the peer merely provides something to
  // connect to.
  ScriptedPeer peer({ScriptStep{1, Octets{}}});
  fixtures::IoThreads io(1);
  const auto text = io.run([](std::uint16_t port) -> asio::awaitable<std::string> {
    auto c = co_await connect_modbus("127.0.0.1", port, 300, 1, false);
    if (!c) co_return c.error().to_string();
    // The empty PDU has no function code to match a reply against, so it is refused up front. The
    // specific error, and not the 300 ms time-out, shows that no reply was awaited.
    auto reply = co_await modbus_transaction(*c, {});
    co_return reply ? "ok" : reply.error().to_string();
  }(peer.port()));
  EXPECT_EQ(text, "Modbus protocol error: cannot send an empty Modbus PDU");
}

}  // namespace modbus_test
}  // namespace vellmor::controller_link
