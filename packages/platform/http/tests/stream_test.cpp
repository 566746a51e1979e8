#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_server.hpp"

namespace vellmor::http {
namespace {

using boost::asio::awaitable;
using testing::RawClient;
using testing::TestServer;

struct Ended {
  std::atomic<bool>& flag;
  ~Ended() { flag = true; }
};

// Each piece is sent when it is made: the second is only made after the client saw the first.
TEST(StreamedBody, PiecesGoOutAsTheyComeThenTheConnectionCloses) {
  runtime::Trigger first_seen;
  TestServer server([&first_seen](Request) -> awaitable<Response> {
    Response response(200, "text/event-stream", "ignored");
    auto step = std::make_shared<int>(0);
    response.body_stream = std::make_shared<BodyStream>([step, &first_seen]() -> awaitable<std::optional<std::string>> {
      switch ((*step)++) {
        case 0:
          co_return std::string("first piece\n");
        case 1:
          co_await first_seen.wait();
          co_return std::string();  // skipped: an empty chunk would end the body
        case 2:
          co_return std::string("second\n");
        default:
          co_return std::nullopt;
      }
    });
    co_return response;
  });
  RawClient client(server.port());
  client.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string wire;
  while (wire.find("first piece\n") == std::string::npos) {
    auto more = client.read_exactly(1);
    ASSERT_FALSE(more.empty()) << wire;
    wire += more;
  }
  EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << wire;
  EXPECT_NE(wire.find("transfer-encoding: chunked\r\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("content-length"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\n\r\nc\r\nfirst piece\n"), std::string::npos) << wire;
  first_seen.fire();
  const auto rest = client.read_to_end();
  EXPECT_EQ(rest, "\r\n7\r\nsecond\n\r\n0\r\n\r\n");
}

// A client that sends its request and never reads cannot keep the stream: once a piece waits
// longer than the write limit the connection is dropped and the body stream released.
TEST(StreamedBody, AClientThatNeverReadsIsDropped) {
  std::atomic<bool> ended{false};
  ServerOptions options;
  options.stream_write_timeout = std::chrono::milliseconds(300);
  TestServer server(
      [&ended](Request) -> awaitable<Response> {
        Response response(200, "text/event-stream", "");
        auto guard = std::shared_ptr<Ended>(new Ended{ended});
        response.body_stream = std::make_shared<BodyStream>([guard]() -> awaitable<std::optional<std::string>> {
          co_return std::string(64 * 1024, 'x');
        });
        co_return response;
      },
      options);
  RawClient client(server.port());
  client.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended);
}

TEST(StreamedBody, HeadGetsTheHeadWithoutCallingTheStream) {
  std::atomic<int> calls{0};
  TestServer server([&calls](Request) -> awaitable<Response> {
    Response response(200, "text/event-stream", "");
    response.body_stream = std::make_shared<BodyStream>([&calls]() -> awaitable<std::optional<std::string>> {
      ++calls;
      co_return std::nullopt;
    });
    co_return response;
  });
  RawClient head(server.port());
  head.send("HEAD /events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto wire = head.read_to_end();
  EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << wire;
  EXPECT_EQ(wire.substr(wire.size() - 4), "\r\n\r\n") << wire;
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vellmor::http
