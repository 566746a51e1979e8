// The BACnet transport against a device on @bacnet-js/client (which also decodes our requests),
// and, for reply shapes the library does not send, against a scripted UDP peer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "peer_process.hpp"
#include "vellmor/controller_link/bacnet.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::controller_link {
namespace bacnet_test {

namespace asio = boost::asio;
using testing::PeerProcess;

// Tests the BACnet transport from three sides: the pure name and value decoders, byte-exact
// exchanges with a UDP peer whose replies are built by hand, and exchanges with a simulator
// running under Node. Network tests mostly go through on_device, which opens a connection, sets
// its invoke id, awaits one operation and returns the outcome as text, so values and errors are
// compared as strings. ScriptedDevice answers on its own thread and records requests under a
// mutex, while datagram and read_ack build its replies. The simulator fixture starts its process
// before a test body runs and sends it fault commands between or during exchanges.
constexpr std::uint64_t kTimeoutMs = 300;
constexpr std::uint32_t kAnalogInput = 0;
constexpr std::uint32_t kAnalogOutput = 1;
constexpr std::uint32_t kAnalogValue = 2;
constexpr std::uint32_t kBinaryInput = 3;
constexpr std::uint32_t kBinaryOutput = 4;

// Folds success and failure into one string, so a single EXPECT_EQ checks the tag kind, the value
// and the exact error wording. The overload for void results says "ok".
std::string text_of(const expected<BacnetValue, LinkError>& r) {
  return r ? debug_string(*r) : r.error().to_string();
}
std::string text_of(const expected<void, LinkError>& r) { return r ? "ok" : r.error().to_string(); }

// Binds `fd` to a loopback port of the system's choice and returns it.
std::uint16_t bind_loopback(int fd) {
  // Value-initialisation leaves sin_port at 0, which asks the system to pick a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname reads len as the buffer size and overwrites addr, so the port chosen by bind
  // replaces the 0 before it is converted to host byte order.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The port is free again on return: a caller can hand it to another process to bind, or use it as
// an address where nothing listens.
std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const std::uint16_t port = bind_loopback(fd);
  ::close(fd);
  return port;
}

// Pins the configuration spelling to the numeric object types that go on the wire. An unknown name
// must be quoted in the error.
TEST(BacnetObjectTypes, AreNamedAsConfigured) {
  const std::vector<std::pair<std::string, std::uint32_t>> names = {
      {"analog-input", 0}, {"analog-output", 1}, {"analog-value", 2}, {"binary-input", 3}, {"binary-output", 4}};
  for (const auto& [name, type] : names) EXPECT_EQ(parse_bacnet_object_type(name), type) << name;
  EXPECT_EQ(parse_bacnet_object_type("multi-state-value").error().to_string(),
            "configuration error: unknown BACnet object type 'multi-state-value'");
  // Matching is case-sensitive: the same name with capitals is refused.
  EXPECT_FALSE(parse_bacnet_object_type("Analog-Input").has_value());
}

// Feeds single encoded values to the decoder, both well-formed and cut at different places, and
// compares the decoded text or the error.
TEST(BacnetValues, DecodeFromApplicationTags) {
  struct Case {
    Octets bytes;
    std::string want;
  };
  // The high four bits of the first byte are the tag number, bit 0x08 marks a context tag and the
  // low three bits hold the length. So 0x44 is tag 4 (REAL) with 4 bytes, and 0x23 is tag 2
  // (Unsigned) with 3 bytes: 0x011170 = 70000. Booleans carry their value in the length bits,
  // hence 0x10 and 0x11 without data. 0x19 has the context bit set, and the length 5 in 0x25 says
  // that the real length follows in another byte.
  const std::vector<Case> cases = {
      {{0x91, 0x03}, "Enumerated(3)"},
      {{0x21, 0x07}, "Unsigned(7)"},
      {{0x23, 0x01, 0x11, 0x70}, "Unsigned(70000)"},
      {{0x44, 0x42, 0x2A, 0x00, 0x00}, "Real(42.5)"},
      {{0x00}, "Null"},
      {{0x11}, "Bool(true)"},
      {{0x10}, "Bool(false)"},
      {{0x44, 0x42, 0x2A, 0x00}, "BACnet protocol error: truncated value bytes"},
      {{0x43, 0x42, 0x2A, 0x00}, "BACnet protocol error: bad REAL length"},
      {{0x75, 0x04, 'a', 'b', 'c', 'd'}, "BACnet protocol error: unsupported application tag 7"},
      {{0x19, 0x55}, "BACnet protocol error: expected application-tagged value"},
      {{}, "BACnet protocol error: truncated value"},
      {{0x25}, "BACnet protocol error: truncated value"},  // the extended length is missing
  };
  for (const auto& c : cases) {
    auto decoded = decode_application_value(c.bytes, 0);
    EXPECT_EQ(decoded ? debug_string(decoded->first) : decoded.error().to_string(), c.want)
        << ::testing::PrintToString(c.bytes);
    // Decoding starts at offset 0, so the returned position must equal the whole input: for the
    // REAL case 1 tag byte + 4 data bytes = 5.
    if (decoded) {
      EXPECT_EQ(decoded->second, c.bytes.size());
    }
  }
}

// --- against a scripted peer -------------------------------------------------------------------

// Answers each request datagram with what `reply` makes of it (nothing for an empty list).
class ScriptedDevice {
 public:
  using Reply = std::function<std::vector<Octets>(const Octets& request)>;
  // The thread starts last, once fd_ and port_ are set, because run() reads fd_ at once. The
  // members declared after thread_ are already constructed when this body runs.
  explicit ScriptedDevice(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    port_ = bind_loopback(fd_);
    thread_ = std::thread([this] { run(); });
  }
  // The shutdown wakes the blocked recvfrom, which makes run() return. The join comes before the
  // close, so the thread can't touch a descriptor number that has been closed and handed out
  // again.
  ~ScriptedDevice() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, since run() may be appending on the device's thread.
  std::vector<Octets> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    for (;;) {
      std::uint8_t buffer[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Zero or an error ends the thread. This is how the destructor's shutdown stops the loop.
      if (n <= 0) return;
      Octets request(buffer, buffer + n);
      {
        // The request is recorded before its reply goes out, so a test that has received the
        // answer will find the request in requests(). The lock is released before reply_ runs.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      for (const auto& datagram : reply_(request)) {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Reply reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Octets> requests_;
};

// A unicast datagram around `apdu`.
Octets datagram(const Octets& apdu) {
  // Four bytes of BACnet/IP header, with the length in bytes 2 and 3, and then a two-byte network
  // header without routing. The APDU therefore starts at offset 6.
  Octets out{0x81, 0x0A, 0x00, 0x00, 0x01, 0x00};
  out.insert(out.end(), apdu.begin(), apdu.end());
  // The length counts the whole datagram, header included: a three-byte SimpleACK gives 9. Just
  // the low byte is written, so the helper holds for datagrams of up to 255 bytes.
  out[3] = static_cast<std::uint8_t>(out.size());
  return out;
}

// A confirmed request has its invoke id at offset 8: 6 header bytes, the PDU type and the size
// limits come first. at() throws on a shorter datagram.
std::uint8_t invoke_of(const Octets& request) { return request.at(8); }

// A ComplexACK of ReadProperty for analog-value 7 whose value part is `tail`.
Octets read_ack(std::uint8_t invoke, const Octets& tail) {
  // The object id packs the type into the top 10 bits and the instance into the low 22: (2 << 22)
  // | 7 = 0x00800007. 0x19 0x55 is context tag 1 with property 85, present-value. A tail normally
  // brings its own opening tag 0x3E and closing tag 0x3F, so a case can leave out either.
  Octets apdu{0x30, invoke, 0x0C, 0x0C, 0x00, 0x80, 0x00, 0x07, 0x19, 0x55};
  apdu.insert(apdu.end(), tail.begin(), tail.end());
  return datagram(apdu);
}

// Runs `op` on a fresh connection and returns its text, or the connect error if there is no
// connection. The port, operation and invoke id are passed as coroutine parameters, not captures,
// because parameters are moved into the coroutine frame and live as long as it does.
template <class Op>
auto on_device(std::uint16_t port, Op op, std::uint8_t first_invoke = 0) {
  fixtures::IoThreads io(1);
  return io.run([](std::uint16_t port, Op op, std::uint8_t first_invoke) -> asio::awaitable<std::string> {
    auto connection = co_await connect_bacnet("127.0.0.1", port, kTimeoutMs);
    if (!connection) co_return connection.error().to_string();
    // The transport increments before it sends, so first_invoke is the id before the first
    // request: 0 makes the first request carry 1.
    connection->invoke_id = first_invoke;
    co_return co_await op(*connection);
  }(port, std::move(op), first_invoke));
}

// A plain function with the signature that on_device expects, so tests can pass it by name.
asio::awaitable<std::string> read_av7(BacnetConnection& c) { co_return text_of(co_await read_present_value(c, kAnalogValue, 7)); }

// Compares the complete ReadProperty request. The length byte 0x11 is its 17 bytes and the invoke
// id at offset 8 is 1. The object id and property bytes are the ones that read_ack sends back.
TEST(BacnetRequests, AreFramedByteForByte) {
  ScriptedDevice device([](const Octets& r) { return std::vector<Octets>{read_ack(invoke_of(r), {0x3E, 0x91, 0x03, 0x3F})}; });
  EXPECT_EQ(on_device(device.port(), read_av7), "Enumerated(3)");
  EXPECT_EQ(device.requests().at(0),
            (Octets{0x81, 0x0A, 0x00, 0x11, 0x01, 0x04, 0x00, 0x05, 0x01, 0x0C, 0x0C, 0x00, 0x80, 0x00, 0x07, 0x19, 0x55}));
}

// Writes four values through the same device and compares each request as a whole, so the value
// encoding, the object id, the closing tag and the priority are all pinned.
TEST(BacnetRequests, WritePropertyEncodesEachValueKind) {
  ScriptedDevice device([](const Octets& r) { return std::vector<Octets>{datagram({0x20, invoke_of(r), 0x0F})}; });
  struct Case {
    BacnetValue value;
    Octets encoded;
  };
  // Integers take as few bytes as hold the value, but at least one: 300 = 0x012C needs two and 0
  // is still sent as a single 0x00.
  const std::vector<Case> cases = {
      {BacnetValue::of_real(42.5f), {0x44, 0x42, 0x2A, 0x00, 0x00}},
      {BacnetValue::of_enumerated(1), {0x91, 0x01}},
      {BacnetValue::of_unsigned(300), {0x22, 0x01, 0x2C}},
      {BacnetValue::of_unsigned(0), {0x21, 0x00}},
  };
  for (const auto& c : cases) {
    // One device serves all the cases, so its request list keeps growing and each case is measured
    // against the count before it.
    const auto before = device.requests().size();
    EXPECT_EQ(on_device(device.port(),
                        [&c](BacnetConnection& conn) -> asio::awaitable<std::string> {
                          co_return text_of(co_await write_present_value(conn, kAnalogOutput, 3, c.value));
                        }),
              "ok");
    // Exactly one datagram per write also rules out a retransmission, and makes back() below the
    // request of this case.
    ASSERT_EQ(device.requests().size(), before + 1);
    // Analog-output 3 becomes (1 << 22) | 3 = 0x00400003. The zero in the length byte is filled in
    // once the value and trailer are appended.
    Octets want{0x81, 0x0A, 0x00, 0x00, 0x01, 0x04, 0x00, 0x05, 0x01, 0x0F, 0x0C, 0x00, 0x40, 0x00, 0x03, 0x19, 0x55, 0x3E};
    want.insert(want.end(), c.encoded.begin(), c.encoded.end());
    // 0x3F closes the value, then 0x49 0x08 is context tag 4 with priority 8. For the REAL case
    // the total is 18 + 5 + 3 = 26 bytes.
    want.insert(want.end(), {0x3F, 0x49, 0x08});
    want[3] = static_cast<std::uint8_t>(want.size());
    EXPECT_EQ(device.requests().back(), want) << debug_string(c.value);
  }
}

// A value kind that cannot be written is refused locally, before anything is sent, yet the counter
// has already moved on.
TEST(BacnetRequests, BoolAndNullAreNotWrittenAndUseUpTheirInvokeId) {
  ScriptedDevice device([](const Octets& r) { return std::vector<Octets>{datagram({0x20, invoke_of(r), 0x0F})}; });
  const auto text = on_device(device.port(), [](BacnetConnection& c) -> asio::awaitable<std::string> {
    std::string out = text_of(co_await write_present_value(c, kBinaryOutput, 0, BacnetValue::of_bool(true)));
    out += " | " + text_of(co_await write_present_value(c, kBinaryOutput, 0, BacnetValue::null()));
    out += " | " + text_of(co_await write_present_value(c, kBinaryOutput, 0, BacnetValue::of_enumerated(1)));
    co_return out;
  });
  EXPECT_EQ(text,
            "BACnet protocol error: unsupported write value Bool(true) | BACnet protocol error: unsupported write "
            "value Null | ok");
  // Three writes were attempted and one reached the device. It carries id 3, because the two
  // refused ones consumed 1 and 2.
  ASSERT_EQ(device.requests().size(), 1u);
  EXPECT_EQ(invoke_of(device.requests()[0]), 3);
}

// Starting at 255, the increment overflows the one-byte id to 0. The reply echoes that 0 and must
// still be matched to the request.
TEST(BacnetRequests, InvokeIdWrapsAfter255) {
  ScriptedDevice device([](const Octets& r) { return std::vector<Octets>{read_ack(invoke_of(r), {0x3E, 0x21, 0x01, 0x3F})}; });
  EXPECT_EQ(on_device(device.port(), read_av7, 255), "Unsigned(1)");
  EXPECT_EQ(invoke_of(device.requests().at(0)), 0);
}

TEST(BacnetReplies, AreTurnedIntoValuesOrErrors) {
  using Make = std::function<std::vector<Octets>(std::uint8_t invoke)>;
  // The reply is a function of the invoke id, because an answer has to carry the id of the request
  // it belongs to, or deliberately a different one.
  struct Case {
    const char* name;
    Make reply;
    std::string want;
  };
  const auto one = [](Octets d) { return std::vector<Octets>{std::move(d)}; };
  // Replies for this request end the exchange with a value or an error, while foreign or unrelated
  // datagrams are passed over until the deadline. In the error cases 0x91 0x20 is an Enumerated of
  // one byte, 0x20 = 32. A class or code that is absent or not application-tagged counts as 0, and
  // a context-tagged class does not shift the code that follows it.
  const std::vector<Case> cases = {
      {"error with class and code", [&](std::uint8_t i) { return one(datagram({0x50, i, 0x0C, 0x91, 0x02, 0x91, 0x20})); },
       "BACnet error class 2 code 32"},
      {"error without values", [&](std::uint8_t i) { return one(datagram({0x50, i, 0x0C})); }, "BACnet error class 0 code 0"},
      {"error with a context value", [&](std::uint8_t i) { return one(datagram({0x50, i, 0x0C, 0x09, 0x02, 0x91, 0x20})); },
       "BACnet error class 0 code 32"},
      {"reject", [&](std::uint8_t i) { return one(datagram({0x60, i, 0x05})); },
       "BACnet protocol error: request rejected (reason 5)"},
      {"abort", [&](std::uint8_t i) { return one(datagram({0x70, i, 0x04})); },
       "BACnet protocol error: request aborted (reason 4)"},
      {"abort without reason", [&](std::uint8_t i) { return one(datagram({0x70, i})); },
       "BACnet protocol error: request aborted (reason 0)"},
      {"simple ack to a read", [&](std::uint8_t i) { return one(datagram({0x20, i, 0x0C})); },
       "BACnet protocol error: malformed ComplexACK"},
      {"other service", [&](std::uint8_t i) { return one(datagram({0x30, i, 0x0E, 0x0C})); },
       "BACnet protocol error: unexpected service 14 in ComplexACK"},
      {"array index before the value", [&](std::uint8_t i) { return one(read_ack(i, {0x29, 0x01, 0x3E, 0x91, 0x03, 0x3F})); },
       "Enumerated(3)"},
      {"no opening tag", [&](std::uint8_t i) { return one(read_ack(i, {0x91, 0x03})); },
       "BACnet protocol error: expected opening tag 3"},
      {"ends after the property", [&](std::uint8_t i) { return one(read_ack(i, {})); },
       "BACnet protocol error: truncated ACK (value)"},
      {"object id cut", [&](std::uint8_t i) { return one(datagram({0x30, i, 0x0C, 0x0C, 0x00})); },
       "BACnet protocol error: expected object id tag"},
      {"nothing after the service", [&](std::uint8_t i) { return one(datagram({0x30, i, 0x0C})); },
       "BACnet protocol error: truncated ACK (object id)"},
      {"property missing", [&](std::uint8_t i) { return one(datagram({0x30, i, 0x0C, 0x0C, 0x00, 0x80, 0x00, 0x07, 0x3E})); },
       "BACnet protocol error: expected property tag"},
      {"value cut", [&](std::uint8_t i) { return one(read_ack(i, {0x3E, 0x44, 0x42})); },
       "BACnet protocol error: truncated value bytes"},
      {"other invoke id first", [&](std::uint8_t i) {
         // The two acknowledgements differ in value, so Enumerated(2) shows that the one with the
         // foreign id was dropped. The cast lets i + 1 wrap within a byte.
         return std::vector<Octets>{read_ack(static_cast<std::uint8_t>(i + 1), {0x3E, 0x91, 0x01, 0x3F}),
                                    read_ack(i, {0x3E, 0x91, 0x02, 0x3F})};
       },
       "Enumerated(2)"},
      {"traffic to pass over", [&](std::uint8_t i) {
         // Datagrams that must not end the read: an unconfirmed request, a network-layer message
         // (marked by 0x80 in the control byte), a SegmentACK despite its matching invoke id, and
         // one whose first byte is not 0x81. The read then takes the real answer behind them.
         return std::vector<Octets>{datagram({0x10, 0x08}),                    // an unconfirmed Who-Is
                                    Octets{0x81, 0x0A, 0x00, 0x08, 0x01, 0x80, 0x01, 0x00},  // network message
                                    datagram({0x40, i, 0x00, 0x01}),            // a SegmentACK
                                    Octets{0x55, 0x0A, 0x00, 0x09, 0x01, 0x00, 0x30, i, 0x0C},
                                    read_ack(i, {0x3E, 0x10, 0x3F})};
       },
       "Bool(false)"},
      {"only another invoke id", [&](std::uint8_t i) { return one(read_ack(static_cast<std::uint8_t>(i + 1), {0x3E, 0x91, 0x01, 0x3F})); },
       "request timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    // Each case has its own device, destroyed at the end of the iteration. Its thread is joined
    // while the referenced case still exists.
    ScriptedDevice device([&c](const Octets& r) { return c.reply(invoke_of(r)); });
    EXPECT_EQ(on_device(device.port(), read_av7), c.want) << c.name;
  }
}

// The reply has the right invoke id but the wrong PDU type for a write, so it ends the exchange
// with an error at once and is not passed over as foreign traffic.
TEST(BacnetReplies, AWriteNeedsASimpleAck) {
  ScriptedDevice device([](const Octets& r) { return std::vector<Octets>{read_ack(invoke_of(r), {0x3E, 0x91, 0x01, 0x3F})}; });
  EXPECT_EQ(on_device(device.port(),
                      [](BacnetConnection& c) -> asio::awaitable<std::string> {
                        co_return text_of(co_await write_present_value(c, kBinaryOutput, 0, BacnetValue::of_enumerated(1)));
                      }),
            "BACnet protocol error: expected SimpleACK for WriteProperty");
}

// The .invalid top-level domain is reserved and does not resolve, so the outcome doesn't depend on
// the network. A name that can't be resolved counts as bad configuration here, not as an I/O
// error.
TEST(BacnetConnect, AHostWithoutAddressIsAConfigurationError) {
  fixtures::IoThreads io(1);
  const auto text = io.run([]() -> asio::awaitable<std::string> {
    auto c = co_await connect_bacnet("no-such-controller.invalid", 47808, 500);
    co_return c ? "connected" : c.error().to_string();
  }());
  EXPECT_EQ(text, "configuration error: cannot resolve host 'no-such-controller.invalid'");
}

TEST(BacnetConnect, AnUnreachableControllerFailsOnlyInTheFirstExchange) {
  const std::uint16_t port = free_udp_port();  // nobody listens there
  // On loopback a datagram to a closed port is answered with an ICMP error, which the socket
  // reports. The read therefore fails as I/O and does not run into the time-out.
  EXPECT_THAT(on_device(port, read_av7), ::testing::StartsWith("I/O error: "));
}

// --- against @bacnet-js/client -----------------------------------------------------------------

class BacnetSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so sim_ may stay null without being
    // dereferenced.
    if (!std::filesystem::exists(std::string(VELLMOR_BACNET_NODE_MODULES) + "/@bacnet-js/client")) {
      GTEST_SKIP() << "@bacnet-js/client is not installed (scripts/install-deps)";
    }
    // The port is chosen here and passed on the command line, so it has to be known before the
    // process starts.
    port_ = free_udp_port();
    sim_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/node", VELLMOR_BACNET_SIM, std::to_string(port_)},
        std::vector<std::string>{std::string("NODE_PATH=") + VELLMOR_BACNET_NODE_MODULES});
    // Waits for the simulator's own signal, so no request is sent before it has come up.
    ASSERT_EQ(sim_->read_line(), "ready");
  }
  // ASSERT_EQ returns from the enclosing function, which is impossible inside a coroutine. Wrapped
  // in this helper it can be called from one, though a failure leaves only the helper.
  void fault(const std::string& what) { ASSERT_EQ(sim_->command("fault " + what), "ok"); }

  // Each call opens a new connection, so its invoke ids start again at 1.
  template <class Op>
  std::string run(Op op) {
    return on_device(port_, std::move(op));
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> sim_;
};

// Type and instance are template arguments, so each instantiation is a plain function that fits
// run() without captures.
template <std::uint32_t Type, std::uint32_t Instance>
asio::awaitable<std::string> read_point(BacnetConnection& c) {
  co_return text_of(co_await read_present_value(c, Type, Instance));
}

// Covers REAL, Enumerated and an Unsigned above 16 bits, as encoded by the library and not by this
// file's helpers. The object that does not exist must come back as the device's error.
TEST_F(BacnetSimulator, ReadsPresentValuesOfEveryKind) {
  EXPECT_EQ(run(read_point<kAnalogInput, 1>), "Real(24.5)");
  EXPECT_EQ(run(read_point<kBinaryInput, 2>), "Enumerated(1)");
  EXPECT_EQ(run(read_point<kAnalogValue, 9>), "Unsigned(70000)");
  EXPECT_EQ(run(read_point<kAnalogValue, 8>), "BACnet error class 2 code 32");  // no such object
}

TEST_F(BacnetSimulator, WritesAtPriorityEight) {
  // All four exchanges share one connection, so they also show that a completed write leaves it
  // usable for the next request.
  const auto text = run([](BacnetConnection& c) -> asio::awaitable<std::string> {
    std::string out = text_of(co_await write_present_value(c, kAnalogOutput, 3, BacnetValue::of_real(42.5f)));
    out += " " + text_of(co_await write_present_value(c, kBinaryOutput, 0, BacnetValue::of_enumerated(1)));
    out += " " + text_of(co_await write_present_value(c, kAnalogValue, 9, BacnetValue::of_unsigned(300)));
    out += " " + text_of(co_await read_present_value(c, kAnalogOutput, 3));
    co_return out;
  });
  EXPECT_EQ(text, "ok ok ok Real(42.5)");
  // The device's own record is checked through its command channel. "type" is the application tag
  // it decoded (4 REAL, 9 Enumerated, 2 Unsigned), and the priority shows that the trailer of the
  // request was understood.
  EXPECT_EQ(sim_->command("get 1 3"), R"(value 1 3 {"type":4,"value":42.5,"priority":8})");
  EXPECT_EQ(sim_->command("get 4 0"), R"(value 4 0 {"type":9,"value":1,"priority":8})");
  EXPECT_EQ(sim_->command("get 2 9"), R"(value 2 9 {"type":2,"value":300,"priority":8})");
}

TEST_F(BacnetSimulator, FaultsEndTheExchangeAsTheirKind) {
  struct Case {
    std::string fault;
    std::string want;
  };
  // A late, missing or foreign answer ends in a time-out, whereas a foreign answer followed by the
  // right one still succeeds. 600 ms is twice the request's time limit.
  const std::vector<Case> cases = {
      {"error", "BACnet error class 2 code 32"},
      {"late 600", "request timed out after 300 ms"},
      {"silent", "request timed out after 300 ms"},
      {"wrong_invoke", "request timed out after 300 ms"},
      {"wrong_then_right", "Real(21.5)"},
      {"cut", "BACnet protocol error: truncated value bytes"},
      {"forwarded", "Real(21.5)"},
      {"routed", "Real(21.5)"},
  };
  for (const auto& c : cases) {
    fault(c.fault);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(read_point<kAnalogValue, 7>), c.want) << c.fault;
    // The bound of 1300 ms leaves room for scheduling, but catches an exchange that hangs or keeps
    // restarting its time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kTimeoutMs + 1000)) << c.fault;
  }
  // A late answer to the first request is passed over by the second, which gets its own.
  fault("late 400");
  // Both reads use one connection, so the second request carries invoke id 2 and an answer with id
  // 1 can't be taken for it. The expected texts tell them apart too: analog-input 1 holds 24.5 and
  // analog-value 7 holds 21.5.
  const auto text = run([this](BacnetConnection& c) -> asio::awaitable<std::string> {
    std::string out = text_of(co_await read_present_value(c, kAnalogValue, 7));
    fault("none");
    out += " " + text_of(co_await read_present_value(c, kAnalogInput, 1));
    co_return out;
  });
  EXPECT_EQ(text, "request timed out after 300 ms Real(24.5)");
}

TEST_F(BacnetSimulator, AStoppedDeviceIsAnIoError) {
  EXPECT_EQ(run(read_point<kAnalogValue, 7>), "Real(21.5)");
  // The first read proved that the device was up. Dropping the process frees its port, and port_
  // still points there for the second read.
  sim_.reset();
  EXPECT_THAT(run(read_point<kAnalogValue, 7>), ::testing::StartsWith("I/O error: "));
}

}  // namespace bacnet_test
}  // namespace vellmor::controller_link
