#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "curl_client.hpp"
#include "test_server.hpp"
#include "vellmor/runtime/event_loops.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::http {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::CurlRequest;
using fixtures::LogCapture;
using testing::RawClient;
using testing::TestServer;

// "/slow" holds its reply until released; everything else answers at once.
struct SlowHandler {
  runtime::Trigger started;
  runtime::Trigger release;

  Handler handler() {
    return [this](Request request) -> awaitable<Response> {
      if (request.path() == "/slow") {
        started.fire();
        co_await runtime::with_timeout(release.wait(), 10s);
        co_return Response(200, "text/plain", "slow done");
      }
      co_return Response(200, "text/plain", "fast");
    };
  }

  void wait_started() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!started.fired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started.fired());
  }
};

// Where the first message that starts with `text` stands; past the end when there is none.
std::size_t position(const std::vector<std::string>& messages, std::string_view text) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].starts_with(text)) return i;
  }
  return messages.size();
}

// HTTP/2 or not; connections on event loops of their own or on strands of the server's pool.
class GracefulShutdown : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

// After the trigger: an idle keep-alive connection closes at once, a new connection is refused,
// the request in progress still gets its reply, and only then does serve_http complete.
TEST_P(GracefulShutdown, FinishesTheRequestInProgressAndRefusesNewConnections) {
  const auto [http2, on_loops] = GetParam();
  LogCapture capture;
  SlowHandler slow;
  std::optional<runtime::EventLoops> loops;
  ServerOptions options;
  if (on_loops) {
    loops.emplace(2);
    options.connection_executors = loops->executors();
  }
  TestServer server(slow.handler(), options);

  RawClient idle(server.port());
  idle.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string first = idle.read_exactly(20);
  ASSERT_EQ(first.rfind("HTTP/1.1 200 OK", 0), 0U) << first;

  auto slow_reply = std::async(std::launch::async, [&, http2 = http2] {
    auto request = CurlRequest::to(server.url("/slow"));
    return testing::curl_perform(http2 ? request.over_http2() : request);
  });
  slow.wait_started();

  server.shutdown().fire();
  // The idle connection is closed: the rest of its first reply, then the end.
  const std::string rest = idle.read_to_end();
  EXPECT_NE(rest.find("fast"), std::string::npos);
  EXPECT_TRUE(testing::connection_refused_within(server.port(), 5000ms));
  EXPECT_FALSE(server.finished_within(100ms));  // the slow request still runs

  slow.release.fire();
  const auto reply = slow_reply.get();
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "slow done");
  if (!http2) {
    EXPECT_EQ(reply.headers.get("connection").value_or(""), "close");
  }
  ASSERT_TRUE(server.finished_within(5000ms));
  EXPECT_FALSE(server.failed());

  const auto traces = testing::server_messages(capture, "TRACE");
  const auto told = position(traces, "received graceful shutdown signal. Telling tasks to shutdown");
  const auto stopped = position(traces, "signal received, not accepting new connections");
  const auto waiting = position(traces, "waiting for ");
  ASSERT_LT(waiting, traces.size());
  // Idle connections may have closed before the count was taken; the slow one is still open.
  EXPECT_TRUE(traces[waiting].ends_with(" task(s) to finish")) << traces[waiting];
  EXPECT_FALSE(traces[waiting].starts_with("waiting for 0 ")) << traces[waiting];
  EXPECT_LT(told, stopped);
  EXPECT_LT(stopped, waiting);
  // A probe of the refused-connection check may have got in before the listener closed.
  const auto count = [&](auto matches) { return std::count_if(traces.begin(), traces.end(), matches); };
  const auto accepted = count([](const std::string& m) { return m.starts_with("connection 127.0.0.1:"); });
  EXPECT_GE(accepted, 2);
  EXPECT_EQ(count([](const std::string& m) { return m.ends_with(" accepted"); }), accepted);
  EXPECT_EQ(count([](const std::string& m) { return m == "signal received in task, starting graceful shutdown"; }),
            accepted);
}

INSTANTIATE_TEST_SUITE_P(Protocols, GracefulShutdown, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Http2" : "Http1") +
                                  (std::get<1>(info.param) ? "OnLoops" : "OnStrands");
                         });

// A drain deadline cancels serve_http: it returns at once, and the connection it leaves behind
// still answers without touching anything serve_http owned.
TEST(GracefulShutdown, CancelledServerReturnsAndLeavesOpenConnectionsRunning) {
  SlowHandler slow;
  TestServer server(slow.handler());
  auto slow_reply = std::async(std::launch::async, [&] { return testing::curl_perform(CurlRequest::to(server.url("/slow"))); });
  slow.wait_started();
  server.shutdown().fire();
  server.cancel();
  ASSERT_TRUE(server.finished_within(5000ms));
  EXPECT_TRUE(server.failed());  // operation_aborted

  slow.release.fire();
  const auto reply = slow_reply.get();
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.body, "slow done");
}

// Restores the descriptor limit and closes the fillers whatever the test's outcome.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int probe = ::dup(0);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(probe + 32);
    ::close(probe);
    setrlimit(RLIMIT_NOFILE, &tight);
    for (;;) {
      const int fd = ::dup(0);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
  }
  ~DescriptorExhaustion() { release(); }
  void release() {
    for (const int fd : fillers_) ::close(fd);
    fillers_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

// g++ says so with __SANITIZE_ADDRESS__, clang 14 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
#define VELLMOR_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define VELLMOR_TEST_SANITIZED 1
#endif
#endif
#ifdef VELLMOR_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(AcceptLoop, OutOfDescriptorsIsLoggedAboutOnceASecondAndServingResumes) {
  // The sanitizers' own checks open pipes; without a free descriptor they report false errors.
  if (kSanitized) GTEST_SKIP() << "needs a build without sanitizers";
  LogCapture capture;
  TestServer server([](Request) -> awaitable<Response> { co_return Response(200, "text/plain", "back"); });
  // Made before the descriptors run out: connecting needs none.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto accept_errors = [&capture] {
    const auto errors = testing::server_messages(capture, "ERROR");
    return std::count(errors.begin(), errors.end(), "accept error: Too many open files");
  };
  std::ptrdiff_t errors = 0;
  {
    DescriptorExhaustion exhaustion;
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (accept_errors() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(2100ms);
    errors = accept_errors();
  }
  // The first error and one retry a second: two or three, never a busy loop.
  EXPECT_GE(errors, 2);
  EXPECT_LE(errors, 4);

  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const timeval limit{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(client);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << reply;
  EXPECT_NE(reply.find("back"), std::string::npos);
}

}  // namespace
}  // namespace vellmor::http
