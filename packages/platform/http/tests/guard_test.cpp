// The server against clients that try to make it hold memory or sockets: the head check,
// request framing, body and idle time-outs and the per-address cap.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "test_server.hpp"

namespace vellmor::http {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestServer;

struct Calls {
  std::mutex mutex;
  std::vector<std::string> targets;
  std::vector<std::string> bodies;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return targets.size();
  }
};

Handler counting_handler(Calls& calls) {
  return [&calls](Request request) -> awaitable<Response> {
    {
      std::lock_guard lock(calls.mutex);
      calls.targets.push_back(request.target);
      calls.bodies.push_back(request.body);
    }
    co_return Response(200, "text/plain", "served " + request.target);
  };
}

// Lets through only requests that carry "x-key: open".
std::optional<Response> key_check(const Request& head) {
  if (head.headers.get("x-key") == std::optional<std::string_view>("open")) return std::nullopt;
  EXPECT_TRUE(head.body.empty());
  return Response(401, "application/json", R"({"error":"no key"})");
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

std::string h2_probe(unsigned short port, const std::string& arguments) {
  const char* source = std::getenv("VELLMOR_SOURCE_DIR");
  if (source == nullptr) ADD_FAILURE() << "VELLMOR_SOURCE_DIR is not set (ctest sets it)";
  const std::string script =
      std::string(source != nullptr ? source : ".") + "/packages/platform/http/tests/h2_probe.py";
  return run_command("/usr/bin/python3 " + script + " " + std::to_string(port) + " " + arguments + " 2>&1");
}

// What arrives until the server closes or `limit` passes; the old server held these sockets
// open, so the wait must not depend on the server ending it.
struct Wire {
  std::string bytes;
  bool closed = false;
};
Wire read_for(RawClient& client, std::chrono::milliseconds limit = 8s) {
  Wire wire;
  const int fd = client.socket().native_handle();
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) return wire;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return wire;
    char buffer[16 * 1024];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      wire.closed = true;
      return wire;
    }
    wire.bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

template <class F>
std::chrono::milliseconds timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

ServerOptions key_checked() {
  ServerOptions options;
  options.head_check = key_check;
  return options;
}

class HeadCheck : public ::testing::Test {
 protected:
  Calls calls;
  TestServer server{counting_handler(calls), key_checked()};
  RawClient client{server.port()};
};

TEST_F(HeadCheck, RefusedCallerGetsTheReplyWithoutContinueAndItsBodyIsNeverAwaited) {
  // A large body announced, none sent: only a reply given on the head can arrive.
  client.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 20000000\r\nExpect: 100-continue\r\n\r\n");
  Wire read;
  const auto took = timed([&] { read = read_for(client); });
  EXPECT_TRUE(read.closed);
  const std::string& wire = read.bytes;
  ASSERT_GE(wire.size(), 18U) << wire;
  EXPECT_EQ(wire.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0U) << wire;
  EXPECT_EQ(wire.find("100 Continue"), std::string::npos) << wire;
  EXPECT_NE(wire.find("connection: close\r\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.substr(wire.size() - 18), R"({"error":"no key"})");
  EXPECT_LT(took, 5s);
  EXPECT_EQ(calls.count(), 0U);
}

TEST_F(HeadCheck, AdmittedCallerIsContinuedAndARefusalWithoutBodyKeepsTheConnection) {
  client.send("GET /nokey HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string refused = client.read_exactly(27);
  EXPECT_EQ(refused, "HTTP/1.1 401 Unauthorized\r\n");
  client.send("POST /p HTTP/1.1\r\nHost: x\r\nx-key: open\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string seen;
  while (seen.find("HTTP/1.1 100 Continue\r\n\r\n") == std::string::npos) {
    const std::string more = client.read_exactly(1);
    if (more.empty()) break;
    seen += more;
  }
  ASSERT_NE(seen.find("HTTP/1.1 100 Continue\r\n\r\n"), std::string::npos) << seen;
  client.send("data");
  client.send("GET /last HTTP/1.1\r\nHost: x\r\nx-key: open\r\nConnection: close\r\n\r\n");
  const std::string rest = client.read_to_end();
  EXPECT_NE(rest.find("served /p"), std::string::npos) << rest;
  EXPECT_NE(rest.find("served /last"), std::string::npos) << rest;
  std::lock_guard lock(calls.mutex);
  ASSERT_EQ(calls.bodies.size(), 2U);
  EXPECT_EQ(calls.bodies[0], "data");
}

// The refused caller is judged before the declared length, so it hears why it was refused.
TEST(HeadCheckLimit, DeclaredLengthOverTheLimitIsRefusedAtTheHeadWithTheErrorReply) {
  Calls calls;
  ServerOptions options = key_checked();
  options.body_limit = 100;
  options.error_reply = [](unsigned status) {
    return Response(status, "application/json", R"({"status":)" + std::to_string(status) + "}");
  };
  TestServer server(counting_handler(calls), options);
  for (const auto& [key, status_line] : std::vector<std::pair<std::string, std::string>>{
           {"open", "HTTP/1.1 413 Payload Too Large\r\n"}, {"wrong", "HTTP/1.1 401 Unauthorized\r\n"}}) {
    RawClient client(server.port());
    client.send("POST /p HTTP/1.1\r\nHost: x\r\nx-key: " + key + "\r\nContent-Length: 5000000\r\n\r\n");
    const Wire wire = read_for(client);
    EXPECT_TRUE(wire.closed);
    EXPECT_EQ(wire.bytes.rfind(status_line, 0), 0U) << wire.bytes;
  }
  EXPECT_EQ(calls.count(), 0U);
}

struct FramingCase {
  const char* name;
  const char* transfer_encoding;
  bool accepted;
};

class TransferCodings : public ::testing::TestWithParam<FramingCase> {};

// A body framed by a coding the server does not end must not be read as the next request.
TEST_P(TransferCodings, OnlyChunkedLastFramesABody) {
  Calls calls;
  TestServer server(counting_handler(calls));
  RawClient client(server.port());
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string chunk = "4\r\ndata\r\n0\r\n\r\n";
  client.send(std::string("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + GetParam().transfer_encoding +
              "\r\n\r\n" + (GetParam().accepted ? chunk + smuggled : smuggled));
  const std::string wire = read_for(client).bytes;
  std::lock_guard lock(calls.mutex);
  if (GetParam().accepted) {
    EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << wire;
    ASSERT_EQ(calls.bodies.size(), 2U);
    EXPECT_EQ(calls.bodies[0], "data");
  } else {
    EXPECT_EQ(wire.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0U) << wire;
    EXPECT_NE(wire.find("connection: close\r\n"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("served"), std::string::npos) << wire;
    EXPECT_TRUE(calls.targets.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferCodings,
                         ::testing::Values(FramingCase{"Chunked", "chunked", true},
                                           FramingCase{"ChunkedInCapitals", "Chunked", true},
                                           FramingCase{"GzipThenChunked", "gzip, chunked", true},
                                           FramingCase{"Xchunked", "xchunked", false},
                                           FramingCase{"Gzip", "gzip", false},
                                           FramingCase{"ChunkedThenGzip", "chunked, gzip", false},
                                           FramingCase{"Empty", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Writes a byte every 50 ms (at most 100) until stopped or the server closes.
class Trickle {
 public:
  explicit Trickle(RawClient& client)
      : thread_([this, &client] {
          for (int i = 0; i < 100 && !stop_; ++i) {
            boost::system::error_code ec;
            boost::asio::write(client.socket(), boost::asio::buffer("x", 1), ec);
            if (ec) return;
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }
  Trickle(const Trickle&) = delete;
  Trickle& operator=(const Trickle&) = delete;

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

struct TrickleCase {
  const char* name;
  bool head_limit;     // header_timeout is short (else body_timeout)
  std::string first;   // a whole request sent and answered before
  std::string opening; // the start of the message then trickled
  std::size_t handled;
};

void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }

class TrickledMessage : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(TrickledMessage, IsCutOffAtItsLimitAndNeverHandled) {
  const auto& c = GetParam();
  Calls calls;
  ServerOptions options;
  if (c.head_limit) {
    options.header_timeout = 400ms;
    options.idle_timeout = 30s;
  } else {
    options.body_timeout = 400ms;
  }
  TestServer server(counting_handler(calls), options);
  RawClient client(server.port());
  if (!c.first.empty()) {
    client.send(c.first);
    EXPECT_EQ(client.read_exactly(17), "HTTP/1.1 200 OK\r\n");
  }
  client.send(c.opening);
  // A byte every 50 ms: each read comes soon, only the whole message is late.
  Wire wire;
  std::chrono::milliseconds took{};
  {
    const Trickle trickle(client);
    took = timed([&] { wire = read_for(client); });
  }
  EXPECT_TRUE(wire.closed);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(calls.count(), c.handled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrickledMessage,
    ::testing::Values(
        TrickleCase{"Body", false, "", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", 0},
        // The head's limit is shorter than the idle one the connection waited under before.
        TrickleCase{"HeadAfterARequest", true, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n",
                    "GET /late HTTP/1.1\r\nx-long: ", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IdleTimeout, ARequestThatTakesLongerIsStillAnswered) {
  ServerOptions options;
  options.idle_timeout = 200ms;
  options.header_timeout = 200ms;
  TestServer server(
      [](Request) -> awaitable<Response> {
        boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, 700ms);
        co_await wait.async_wait(boost::asio::use_awaitable);
        co_return Response(200, "text/plain", "late");
      },
      options);
  RawClient client(server.port());
  client.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  const Wire wire = read_for(client, 4s);
  EXPECT_EQ(wire.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << wire.bytes;
  EXPECT_NE(wire.bytes.find("\r\n\r\nlate"), std::string::npos) << wire.bytes;
  // Then idle again, it is closed.
  EXPECT_TRUE(wire.closed);
}

struct IdleCase {
  const char* name;
  std::string before_idle;  // sent first; its reply is read before the wait
};

class IdleTimeout : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleTimeout, IdleConnectionIsClosed) {
  Calls calls;
  ServerOptions options;
  options.idle_timeout = 300ms;
  TestServer server(counting_handler(calls), options);
  RawClient client(server.port());
  std::string first;
  if (!GetParam().before_idle.empty()) {
    client.send(GetParam().before_idle);
    first = client.read_exactly(17);
    EXPECT_EQ(first, "HTTP/1.1 200 OK\r\n");
  }
  Wire wire;
  const auto took = timed([&] { wire = read_for(client, 4s); });
  EXPECT_TRUE(wire.closed);
  EXPECT_LT(took, 3s);
  // Nothing further than the rest of the first reply.
  EXPECT_EQ(wire.bytes.find("HTTP/1.1"), std::string::npos) << wire.bytes;
}

INSTANTIATE_TEST_SUITE_P(Cases, IdleTimeout,
                         ::testing::Values(IdleCase{"BeforeTheFirstRequest", ""},
                                           IdleCase{"BetweenRequests", "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

bool served(RawClient& client) {
  client.send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  return client.read_exactly(17) == "HTTP/1.1 200 OK\r\n";
}

TEST(ConnectionCap, ConnectionsOverTheCapPerAddressAreClosedAndTheSlotComesBack) {
  fixtures::LogCapture capture;
  Calls calls;
  ServerOptions options;
  options.max_connections_per_address = 3;
  TestServer server(counting_handler(calls), options);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(served(*held.back()));
  }
  for (int i = 0; i < 5; ++i) {
    RawClient over(server.port());
    boost::system::error_code ec;
    boost::asio::write(over.socket(), boost::asio::buffer(std::string_view("GET /c HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
    const Wire wire = read_for(over, 2s);
    EXPECT_TRUE(wire.closed);
    EXPECT_EQ(wire.bytes, "");
  }
  const auto warnings = testing::server_messages(capture, "WARN");
  ASSERT_FALSE(warnings.empty());
  EXPECT_LT(warnings.size(), 5U);  // at most one a second, not one per refusal
  EXPECT_EQ(warnings[0], "connections refused: too many open from one address");

  held.pop_back();
  // The slot is given back once the server has seen the close.
  bool again = false;
  for (int attempt = 0; attempt < 50 && !again; ++attempt) {
    RawClient next(server.port());
    again = served(next);
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again);
}

// One whole answer, so that the connection can be used again; `then` is sent in the same write.
bool answered(RawClient& client, const std::string& target = "/c", const std::string& then = "") {
  client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n" + then);
  std::string got;
  while (got.find("served " + target) == std::string::npos) {
    const auto more = client.read_exactly(1);
    if (more.empty()) return false;
    got += more;
  }
  return got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

// A listener of `total` connections in all that counts the request heads it has read whole, for
// waiting until connections are in the middle of a request.
ServerOptions capped(std::size_t total, std::atomic<int>& heads) {
  ServerOptions options;
  options.max_connections_per_address = 0;
  options.max_connections = total;
  options.head_check = [&heads](Request&) -> std::optional<Response> {
    ++heads;
    return std::nullopt;
  };
  return options;
}

bool heads_reach(const std::atomic<int>& heads, int count) {
  for (int i = 0; i < 500 && heads.load() < count; ++i) std::this_thread::sleep_for(10ms);
  return heads.load() == count;
}

TEST(ConnectionCap, AFullListenerClosesTheConnectionIdleTheLongestToAdmitANewOne) {
  fixtures::LogCapture capture;
  Calls calls;
  std::atomic<int> heads{0};
  TestServer server(counting_handler(calls), capped(3, heads));
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(answered(*held.back()));
  }
  // The second is used again: the first has now been idle the longest.
  ASSERT_TRUE(answered(*held[1]));
  RawClient fourth(server.port());
  EXPECT_TRUE(answered(fourth));
  EXPECT_TRUE(read_for(*held[0], 2s).closed);
  EXPECT_TRUE(answered(*held[1]));
  EXPECT_TRUE(answered(*held[2]));

  // Connections in the middle of a request are never closed to make room: with all of them
  // busy (their heads read, their bodies awaited), a new one is closed on accept.
  // The newcomer takes the place of one of the three idle ones: whichever the server marked idle
  // first, which under load need not be the one answered first.
  RawClient newcomer(server.port());
  std::vector<RawClient*> busy;
  for (int round = 0; round < 100 && busy.empty(); ++round) {
    for (RawClient* idle : {held[1].get(), held[2].get(), &fourth}) {
      if (!read_for(*idle, 20ms).closed) continue;
      for (RawClient* other : {held[1].get(), held[2].get(), &fourth}) {
        if (other != idle) busy.push_back(other);
      }
      break;
    }
  }
  ASSERT_EQ(busy.size(), 2U);
  busy.push_back(&newcomer);
  const int heads_before = heads.load();
  for (auto* client : busy) client->send("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n");
  ASSERT_TRUE(heads_reach(heads, heads_before + 3));
  RawClient over(server.port());
  over.send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  const Wire wire = read_for(over, 2s);
  EXPECT_TRUE(wire.closed);
  EXPECT_EQ(wire.bytes, "");
  // Logged just after the close.
  auto warnings = testing::server_messages(capture, "WARN");
  for (int i = 0; i < 100 && warnings.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    warnings = testing::server_messages(capture, "WARN");
  }
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back(), "connections refused: the listener is full and every connection is in a request");
  // The busy ones finish their requests.
  busy[0]->send("ok");
  EXPECT_EQ(busy[0]->read_exactly(17), "HTTP/1.1 200 OK\r\n");
}

// A request head that has begun and not ended, in each of the forms a connection can leave it.
struct SlowHead {
  const char* name;
  std::string bytes;
  friend void PrintTo(const SlowHead& head, std::ostream* out) { *out << head.name; }
};

class SlowHeads : public ::testing::TestWithParam<SlowHead> {};

// A listener full of connections that each started a head and stopped cannot keep a newcomer
// out: the one whose head began longest ago makes room. A connection whose head is complete
// (its body awaited here) is never the one.
TEST_P(SlowHeads, AFullListenerClosesAnUnfinishedHeadToAdmitANewcomer) {
  Calls calls;
  std::atomic<int> heads{0};
  TestServer server(counting_handler(calls), capped(2, heads));
  RawClient busy(server.port());
  busy.send("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n");
  ASSERT_TRUE(heads_reach(heads, 1));
  RawClient slow(server.port());
  slow.send(GetParam().bytes);
  // Time for the server to read the bytes; were it slower, the connection would count as idle
  // and make room all the same.
  std::this_thread::sleep_for(100ms);

  RawClient newcomer(server.port());
  EXPECT_TRUE(answered(newcomer));
  EXPECT_TRUE(read_for(slow, 5s).closed);
  busy.send("ok");
  EXPECT_EQ(busy.read_exactly(17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(heads.load(), 2);
}

// Frames of an HTTP/2 request whose header block never ends: an empty SETTINGS, then HEADERS for
// stream 1 (":method: GET", indexed) without END_HEADERS, so a CONTINUATION is still owed.
std::string unfinished_http2_header_block() {
  using namespace std::string_literals;
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s + "\0\0\0\x04\0\0\0\0\0"s + "\0\0\x01\x01\0\0\0\0\x01\x82"s;
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowHeads,
                         ::testing::Values(SlowHead{"Http1Head", "GET /c HTTP/1.1\r\nHost: x\r\nX-Slow: "},
                                           SlowHead{"Http2Preface", "PRI * HTTP/2.0\r\n"},
                                           SlowHead{"Http2HeaderBlock", unfinished_http2_header_block()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionCap, TheHeadBegunLongestAgoMakesRoomFirst) {
  Calls calls;
  std::atomic<int> heads{0};
  TestServer server(counting_handler(calls), capped(2, heads));
  // Each answer shows the server has read the head that follows it in the same write.
  const auto start_slow_head = [](RawClient& client) {
    return answered(client, "/a", "GET /b HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  };
  RawClient first(server.port());
  ASSERT_TRUE(start_slow_head(first));
  std::this_thread::sleep_for(100ms);
  RawClient second(server.port());
  ASSERT_TRUE(start_slow_head(second));
  std::this_thread::sleep_for(100ms);

  RawClient newcomer(server.port());
  EXPECT_TRUE(answered(newcomer));
  EXPECT_TRUE(read_for(first, 5s).closed);
  EXPECT_FALSE(read_for(second, 300ms).closed);
  // The newcomer, idle now, goes before the unfinished head.
  RawClient last(server.port());
  EXPECT_TRUE(answered(last));
  EXPECT_TRUE(read_for(newcomer, 5s).closed);
  second.send("\r\n\r\n");
  EXPECT_EQ(second.read_exactly(17), "HTTP/1.1 200 OK\r\n");
}

// A connection accepted onto a loop that has not run it yet waits for its first request too: asked
// to make room before it starts, it closes once it does.
TEST(ConnectionCap, AConnectionAskedToMakeRoomBeforeItStartsClosesWhenItDoes) {
  boost::asio::io_context held_loop;
  auto held_work = boost::asio::make_work_guard(held_loop);
  std::thread held_runner;
  struct Join {
    std::thread& thread;
    decltype(held_work)& work;
    ~Join() {
      work.reset();
      if (thread.joinable()) thread.join();
    }
  };
  fixtures::IoThreads running(1);
  Calls calls;
  ServerOptions options;
  options.max_connections = 1;
  // Connections take turns: the first lands on the held loop, the second on a running one.
  options.connection_executors = {held_loop.get_executor(), running.executor()};
  auto server = std::make_unique<TestServer>(counting_handler(calls), options);
  const Join join{held_runner, held_work};
  RawClient first(server->port());
  RawClient second(server->port());
  EXPECT_TRUE(answered(second));
  held_runner = std::thread([&held_loop] { held_loop.run(); });
  EXPECT_TRUE(read_for(first, 5s).closed);
  server.reset();
}

TEST(ConnectionCap, AnHttp2ConnectionWithoutStreamsMakesRoomToo) {
  Calls calls;
  ServerOptions options;
  options.max_connections = 1;
  TestServer server(counting_handler(calls), options);
  RawClient first(server.port());
  ASSERT_TRUE(answered(first));
  auto idle = std::async(std::launch::async, [&] { return h2_probe(server.port(), "idle"); });
  // The probe's connection is in once it has taken the first one's place; its preface follows
  // its connect at once.
  ASSERT_TRUE(read_for(first, 10s).closed);
  std::this_thread::sleep_for(200ms);
  RawClient next(server.port());
  EXPECT_TRUE(answered(next));
  ASSERT_EQ(idle.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(idle.get(), "goaway\n");
}

TEST(Http2Guards, RefusedStreamsAreAnsweredOnTheHeadWithoutTheirBodies) {
  Calls calls;
  TestServer server(counting_handler(calls), key_checked());
  const std::string out = h2_probe(server.port(), "heads 20");
  for (int stream = 1; stream <= 39; stream += 2) {
    EXPECT_NE(out.find(std::to_string(stream) + " 401\n"), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("timeout"), std::string::npos) << out;
  EXPECT_EQ(calls.count(), 0U);
}

TEST(Http2Guards, DeclaredLengthOverTheLimitGetsTheErrorReply) {
  Calls calls;
  ServerOptions options = key_checked();
  options.error_reply = [](unsigned status) { return Response(status, "application/json", "{}"); };
  TestServer server(counting_handler(calls), options);
  const std::string out = h2_probe(server.port(), "heads 1 x-key=open");
  EXPECT_EQ(out, "1 413\n");
}

TEST(Http2Guards, SlowBodyIsResetAndAnIdleConnectionEnded) {
  Calls calls;
  ServerOptions options;
  options.body_limit = 32 * 1024 * 1024;
  options.body_timeout = 300ms;
  options.idle_timeout = 300ms;
  TestServer server(counting_handler(calls), options);
  std::string slow;
  const auto slow_took = timed([&] { slow = h2_probe(server.port(), "slow"); });
  EXPECT_EQ(slow, "reset 1\n");
  EXPECT_LT(slow_took, 5s);
  std::string idle;
  const auto idle_took = timed([&] { idle = h2_probe(server.port(), "idle"); });
  EXPECT_EQ(idle, "goaway\n");
  EXPECT_LT(idle_took, 5s);
  EXPECT_EQ(calls.count(), 0U);
}

}  // namespace
}  // namespace vellmor::http
