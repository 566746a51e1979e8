#include "vellmor/http/client.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "test_server.hpp"
#include "vellmor/fixtures/freed_blocks.hpp"
#include "vellmor/fixtures/silent_port.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::http {
namespace {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

HttpClient new_client(ClientOptions options) {
  auto client = HttpClient::create(std::move(options));
  EXPECT_TRUE(client) << client.error().text;
  return std::move(*client);
}

// Every case runs with the client's workers and with the transfers on the caller's loop.
enum class Mode { Workers, CallerLoop };

class HttpClientTest : public ::testing::TestWithParam<Mode> {
 protected:
  HttpClient make_client(ClientOptions options = {}) {
    options.run_on_caller_loop = GetParam() == Mode::CallerLoop;
    return new_client(std::move(options));
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, HttpClientTest, ::testing::Values(Mode::Workers, Mode::CallerLoop),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return info.param == Mode::Workers ? std::string("Workers") : std::string("CallerLoop");
                         });

ClientRequest get(std::string url) {
  ClientRequest request;
  request.url = std::move(url);
  return request;
}

// One request from a coroutine on a strand of the test's own io_context.
expected<ClientResponse, ClientError> send(HttpClient& client, ClientRequest request) {
  fixtures::IoThreads io(2);
  return io.run(client.request(std::move(request)));
}

// A port on which nothing listens.
unsigned short closed_port() {
  boost::asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Answers one connection with fixed bytes, for status lines our server would never write.
class CannedServer {
 public:
  // `hold`: the connection stays open that long after the reply, as a stalled peer's would.
  explicit CannedServer(std::string reply, std::chrono::milliseconds hold = {})
      : acceptor_(context_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this, reply = std::move(reply), hold] {
          boost::system::error_code ec;
          tcp::socket socket(context_);
          acceptor_.accept(socket, ec);
          if (ec) return;
          std::string head;
          boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
          boost::asio::write(socket, boost::asio::buffer(reply), ec);
          std::this_thread::sleep_for(hold);
          socket.shutdown(tcp::socket::shutdown_both, ec);
        }) {}
  ~CannedServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  boost::asio::io_context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Seen {
  std::mutex mutex;
  std::vector<Request> requests;
};

Handler recording(Seen& seen, std::function<Response(const Request&)> reply) {
  return [&seen, reply = std::move(reply)](Request request) -> awaitable<Response> {
    Response response = reply(request);
    std::lock_guard lock(seen.mutex);
    seen.requests.push_back(std::move(request));
    co_return response;
  };
}

TEST_P(HttpClientTest, RequestAndAnswerRoundTripWithDefaultHeaders) {
  Seen seen;
  TestServer server(recording(seen, [](const Request& request) {
    Response response(201, "application/json", "{\"got\":" + std::to_string(request.body.size()) + "}");
    response.headers.add("X-Reply", "yes");
    response.headers.add("X-Reply", "twice");
    return response;
  }));
  ClientOptions options;
  options.default_headers.add("x-api-key", "k-123");
  options.default_headers.add("X-Overridden", "default");
  options.user_agent = "vellmor-test/1";
  HttpClient client = make_client(options);

  ClientRequest request;
  request.method = "POST";
  request.url = server.url("/api/v1/data/bulk?x=1");
  request.headers.add("Content-Type", "application/json");
  request.headers.add("x-overridden", "mine");
  request.body = std::string("{\"readings\":[]}\0tail", 20);

  fixtures::IoThreads io(2);
  const auto [result, on_strand] = io.run([&]() -> awaitable<std::pair<expected<ClientResponse, ClientError>, bool>> {
    auto reply = co_await client.request(request);
    // The completion comes back on the awaiting coroutine's strand, not on a worker thread.
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
    co_return std::pair{std::move(reply), strand != nullptr && strand->running_in_this_thread()};
  }());
  EXPECT_TRUE(on_strand);

  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->status, 201U);
  EXPECT_EQ(result->reason, "Created");
  EXPECT_EQ(result->status_text(), "201 Created");
  EXPECT_EQ(result->body, "{\"got\":20}");
  EXPECT_EQ(result->headers.get_all("x-reply"), (std::vector<std::string_view>{"yes", "twice"}));
  EXPECT_EQ(result->headers.get("content-type"), "application/json");

  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.requests.size(), 1U);
  const Request& got = seen.requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/v1/data/bulk?x=1");
  EXPECT_EQ(got.body, request.body);
  EXPECT_EQ(got.headers.get("x-api-key"), "k-123");
  EXPECT_EQ(got.headers.get_all("x-overridden"), std::vector<std::string_view>{"mine"});
  EXPECT_EQ(got.headers.get("content-type"), "application/json");
  EXPECT_EQ(got.headers.get("user-agent"), "vellmor-test/1");
  EXPECT_FALSE(got.headers.contains("expect"));
}

TEST_P(HttpClientTest, ProxyFromTheEnvironmentUnlessTurnedOff) {
  TestServer proxy([](Request) -> awaitable<Response> { co_return Response(200, "text/plain", "proxy"); });
  TestServer target([](Request) -> awaitable<Response> { co_return Response(200, "text/plain", "target"); });
  struct Environment {
    Environment(const std::string& proxy_url) {
      ::setenv("http_proxy", proxy_url.c_str(), 1);
      for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name)) kept.emplace_back(name, value);
        ::unsetenv(name);
      }
    }
    ~Environment() {
      ::unsetenv("http_proxy");
      for (const auto& [name, value] : kept) ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::string>> kept;
  } environment(proxy.url(""));

  HttpClient through_proxy = make_client();
  const auto proxied = send(through_proxy, get(target.url("/")));
  ASSERT_TRUE(proxied) << proxied.error().text;
  EXPECT_EQ(proxied->body, "proxy");

  ClientOptions options;
  options.use_proxy = false;
  HttpClient direct = make_client(options);
  const auto straight = send(direct, get(target.url("/")));
  ASSERT_TRUE(straight) << straight.error().text;
  EXPECT_EQ(straight->body, "target");
}

TEST_P(HttpClientTest, BodyWithoutContentTypeIsNotLabelledAsAForm) {
  Seen seen;
  TestServer server(recording(seen, [](const Request&) { return Response(204); }));
  HttpClient client = make_client();
  for (const char* method : {"PUT", "DELETE", "GET"}) {
    ClientRequest request = get(server.url("/x"));
    request.method = method;
    if (std::string_view(method) != "GET") request.body = "abc";
    const auto result = send(client, request);
    ASSERT_TRUE(result) << method << ": " << result.error().text;
    EXPECT_EQ(result->status_text(), "204 No Content");
  }
  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.requests.size(), 3U);
  EXPECT_EQ(seen.requests[0].method, "PUT");
  EXPECT_EQ(seen.requests[0].body, "abc");
  EXPECT_EQ(seen.requests[1].method, "DELETE");
  EXPECT_EQ(seen.requests[1].body, "abc");
  EXPECT_EQ(seen.requests[2].method, "GET");
  for (const auto& request : seen.requests) EXPECT_FALSE(request.headers.contains("content-type"));
}

TEST_P(HttpClientTest, ReasonPhraseComesFromTheStatusLineElseFromTheTable) {
  struct Case {
    std::string status_line;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {"HTTP/1.1 503 Service Unavailable", 503, "503 Service Unavailable"},
      {"HTTP/1.1 299 Quite Fine", 299, "299 Quite Fine"},
      {"HTTP/1.1 503", 503, "503 Service Unavailable"},
      {"HTTP/1.1 429 ", 429, "429 Too Many Requests"},
      {"HTTP/1.1 599 ", 599, "599"},
  };
  HttpClient client = make_client();
  for (const Case& c : cases) {
    CannedServer canned(c.status_line + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    const auto result = send(client, get(canned.url()));
    ASSERT_TRUE(result) << c.status_line << ": " << result.error().text;
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->status_text(), c.text);
    EXPECT_EQ(result->body, "body");
  }
  EXPECT_EQ(standard_reason_phrase(413), "Payload Too Large");
  EXPECT_EQ(standard_reason_phrase(425), "Too Early");
  EXPECT_EQ(standard_reason_phrase(299), "");
}

// "/from" is a 302 to "/to", which arrives.
Response redirect_from_to(const Request& request) {
  if (request.path() == "/from") {
    Response response(302);
    response.headers.add("Location", "/to");
    return response;
  }
  return Response(200, "text/plain", "arrived");
}

TEST_P(HttpClientTest, RedirectIsAnAnswerUnlessFollowingIsAsked) {
  Seen seen;
  TestServer server(recording(seen, redirect_from_to));

  HttpClient plain = make_client();
  const auto answer = send(plain, get(server.url("/from")));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status_text(), "302 Found");
  EXPECT_EQ(answer->headers.get("location"), "/to");
  {
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.requests.size(), 1U);
  }

  ClientOptions options;
  options.follow_redirects = true;
  HttpClient following = make_client(options);
  const auto followed = send(following, get(server.url("/from")));
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_EQ(followed->status, 200U);
  EXPECT_EQ(followed->body, "arrived");
  // The fields are those of the final answer only.
  EXPECT_FALSE(followed->headers.contains("location"));
  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.requests.size(), 3U);
  EXPECT_EQ(seen.requests[2].path(), "/to");
}

TEST_P(HttpClientTest, SequentialRequestsReuseOneConnection) {
  Seen seen;
  TestServer server(recording(seen, [](const Request&) { return Response(200, "text/plain", "ok"); }));
  HttpClient client = make_client();
  fixtures::IoThreads io(2);
  io.run([&]() -> awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      const auto result = co_await client.request(get(server.url("/n")));
      EXPECT_TRUE(result && result->status == 200);
    }
  }());
  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.requests.size(), 4U);
  for (const auto& request : seen.requests) EXPECT_EQ(request.peer.port(), seen.requests[0].peer.port());
}

// One worker, so every request goes out on the same curl handle and connection: nothing of one
// request (method, body, fields) may reach the next.
TEST_P(HttpClientTest, AReusedHandleCarriesNothingOfOneRequestIntoTheNext) {
  Seen seen;
  TestServer server(recording(seen, [](const Request& request) {
    return Response(200, "text/plain", "answer to " + request.method + " " + request.target);
  }));
  ClientOptions options;
  options.workers = 1;
  HttpClient client = make_client(options);
  struct Step {
    const char* method;
    const char* body;
    bool with_field;
  };
  const std::vector<Step> steps = {{"HEAD", "", false}, {"GET", "", false},   {"POST", "x=1", true},
                                   {"GET", "", false},  {"PATCH", "{}", true}, {"DELETE", "", false},
                                   {"HEAD", "", true},  {"PUT", "", false},    {"GET", "", false}};
  fixtures::IoThreads io(2);
  io.run([&]() -> awaitable<void> {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      ClientRequest request = get(server.url("/" + std::to_string(i)));
      request.method = steps[i].method;
      request.body = steps[i].body;
      if (steps[i].with_field) request.headers.add("X-Once", std::to_string(i));
      const auto result = co_await client.request(std::move(request));
      EXPECT_TRUE(result) << i << ": " << (result ? "" : result.error().text);
      if (!result) continue;
      EXPECT_EQ(result->status, 200U) << i;
      const std::string want =
          std::string_view(steps[i].method) == "HEAD" ? "" : std::string("answer to ") + steps[i].method + " /" + std::to_string(i);
      EXPECT_EQ(result->body, want) << i;
    }
  }());
  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.requests.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Request& got = seen.requests[i];
    EXPECT_EQ(got.method, steps[i].method) << i;
    EXPECT_EQ(got.target, "/" + std::to_string(i));
    EXPECT_EQ(got.body, steps[i].body) << i;
    EXPECT_EQ(got.headers.contains("x-once"), steps[i].with_field) << i;
    if (steps[i].with_field) {
      EXPECT_EQ(got.headers.get("x-once"), std::to_string(i));
    }
    EXPECT_EQ(got.peer.port(), seen.requests[0].peer.port()) << i;
  }
}

Handler sleeping(std::chrono::milliseconds pause) {
  return [pause](Request) -> awaitable<Response> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return Response(200, "text/plain", "late");
  };
}

TEST_P(HttpClientTest, WholeRequestTimeOut) {
  TestServer server(sleeping(std::chrono::milliseconds(1500)));
  ClientOptions options;
  options.request_timeout = std::chrono::milliseconds(300);
  HttpClient client = make_client(options);
  const auto start = Clock::now();
  const auto result = send(client, get(server.url("/slow")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientError::Kind::Timeout) << result.error().text;
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1200));
}

TEST_P(HttpClientTest, ConnectTimeOutOnAListenerThatNeverAccepts) {
  // A full accept queue: the kernel drops further connection attempts without an answer.
  boost::asio::io_context context;
  tcp::acceptor blackhole(context);
  blackhole.open(tcp::v4());
  blackhole.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  blackhole.listen(0);
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  for (int i = 0; i < 3; ++i) {
    auto socket = std::make_unique<tcp::socket>(context, tcp::v4());
    // Asio's own connect would wait; a non-blocking one only starts the handshake.
    ::fcntl(socket->native_handle(), F_SETFL, O_NONBLOCK);
    const auto target = blackhole.local_endpoint();
    (void)::connect(socket->native_handle(), target.data(), static_cast<socklen_t>(target.size()));
    fillers.push_back(std::move(socket));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  ClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(300);
  options.request_timeout = std::chrono::seconds(20);
  HttpClient client = make_client(options);
  const auto start = Clock::now();
  const auto result =
      send(client, get("http://127.0.0.1:" + std::to_string(blackhole.local_endpoint().port()) + "/"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientError::Kind::Timeout) << result.error().text;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_P(HttpClientTest, CancellingTheAwaitAbortsTheTransfer) {
  TestServer server(sleeping(std::chrono::milliseconds(2000)));
  HttpClient client = make_client();  // 30 s request time-out
  fixtures::IoThreads io(2);
  const auto start = Clock::now();
  const auto result =
      io.run(runtime::with_timeout(client.request(get(server.url("/slow"))), std::chrono::milliseconds(200)));
  EXPECT_FALSE(result.has_value());
  // with_timeout returns only once the request has unwound: the transfer was aborted.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

// A request may carry a key in its body and a token in a field: the client's copies of them
// (the request it holds, curl's field list and the lines built for it) are wiped when it ends.
TEST_P(HttpClientTest, TheRequestsSecretsAreWipedFromTheClientsCopies) {
  if (!fixtures::FreedBlocks::available()) GTEST_SKIP() << "needs AddressSanitizer's allocator hooks";
  const std::string token = "user-token-7c1f0a9b3e5d42c8a6f4b2d0e9c7a5b3";
  const std::string key = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  fixtures::SilentPort silent;  // the request goes out and no answer comes
  ClientOptions options;
  options.request_timeout = std::chrono::milliseconds(300);
  options.use_proxy = false;
  HttpClient client = make_client(options);
  for (const bool sent : {true, false}) {
    SCOPED_TRACE(sent ? "sent" : "refused before sending");
    ClientRequest request = get(silent.url() + "/commission");
    request.method = "POST";
    request.headers.add("Authorization", "Bearer " + token);
    if (!sent) request.headers.add("x-bad", "a\x01" "b");
    request.body = "{\"app_key\":\"" + key + "\"}";
    fixtures::FreedBlocks freed({"{\"app_key\":", "Bearer ", "Authorization: Bearer "});
    const auto result = send(client, std::move(request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, sent ? ClientError::Kind::Timeout : ClientError::Kind::InvalidRequest);
    EXPECT_FALSE(freed.any_holds(key));
    EXPECT_FALSE(freed.any_holds(token));
  }
}

TEST_P(HttpClientTest, RefusedConnectionIsAConnectErrorWithoutTheUrlsSecrets) {
  HttpClient client = make_client();
  const auto refused = send(client, get("http://ingest:s3cr3t-pw@127.0.0.1:" + std::to_string(closed_port()) + "/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientError::Kind::Connect);
  EXPECT_FALSE(refused.error().text.empty());
  EXPECT_EQ(refused.error().text.find("s3cr3t"), std::string::npos) << refused.error().text;

  // libcurl's own texts may quote the URL; whatever it says, the secrets are gone.
  for (const char* url : {"http://ingest:s3cr3t-pw@exa mple.invalid/", "gopher://ingest:s3cr3t-pw@host/",
                          "http://ingest:s3cr3t-pw@[::1/"}) {
    const auto bad = send(client, get(url));
    ASSERT_FALSE(bad) << url;
    EXPECT_EQ(bad.error().kind, ClientError::Kind::InvalidRequest) << bad.error().text;
    EXPECT_EQ(bad.error().text.find("s3cr3t"), std::string::npos) << bad.error().text;
    EXPECT_EQ(bad.error().text.find("ingest:"), std::string::npos) << bad.error().text;
  }
}

TEST_P(HttpClientTest, UnsendableRequestsAreRefusedBeforeAnythingIsSent) {
  Seen seen;
  TestServer server(recording(seen, [](const Request&) { return Response(200); }));
  HttpClient client = make_client();

  ClientRequest split = get(server.url("/"));
  split.headers.add("x-api-key", "secret\r\nX-Injected: 1");
  const auto injected = send(client, split);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().kind, ClientError::Kind::InvalidRequest);
  EXPECT_EQ(injected.error().text, "invalid header field x-api-key");
  for (const char* value : {"tok\x7F" "en", "tok\x01" "en", "a\x0B"}) {
    ClientRequest control = get(server.url("/"));
    control.headers.add("authorization", value);
    const auto refused = send(client, control);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "invalid header field authorization");
  }

  ClientRequest method = get(server.url("/"));
  method.method = "GET /other";
  const auto bad_method = send(client, method);
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error().text, "invalid method");

  std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.requests.empty());
}

TEST_P(HttpClientTest, OversizedAnswerFails) {
  TestServer server([](Request) -> awaitable<Response> { co_return Response(200, "text/plain", std::string(5000, 'x')); });
  ClientOptions options;
  options.max_response_bytes = 4096;
  HttpClient client = make_client(options);
  const auto result = send(client, get(server.url("/big")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientError::Kind::TooLarge);
  EXPECT_EQ(result.error().text, "response body larger than 4096 bytes");
}

TEST_P(HttpClientTest, AnErrorAnswersLongBodyIsCutAtTheLimitWhenAsked) {
  struct Case {
    unsigned status;
    std::size_t body;
    bool cut;
    std::size_t kept;  // 0: the request fails TooLarge
  };
  const Case cases[] = {
      {500, 1024 * 1024, true, 4096}, {404, 4097, true, 4096},  {503, 100, true, 100}, {404, 4096, true, 4096},
      {200, 1024 * 1024, true, 0},    {500, 1024 * 1024, false, 0},
  };
  for (const auto& c : cases) {
    TestServer server([c](Request) -> awaitable<Response> {
      co_return Response(c.status, "text/html", std::string(c.body, 'x'));
    });
    ClientOptions options;
    options.max_response_bytes = 4096;
    options.cut_long_error_bodies = c.cut;
    HttpClient client = make_client(options);
    const auto where = ::testing::Message() << c.status << " " << c.body << " " << c.cut;
    const auto result = send(client, get(server.url("/page")));
    if (c.kept == 0) {
      ASSERT_FALSE(result) << where;
      EXPECT_EQ(result.error().kind, ClientError::Kind::TooLarge) << where;
      continue;
    }
    ASSERT_TRUE(result) << where << ": " << result.error().text;
    EXPECT_EQ(result->status, c.status) << where;
    EXPECT_EQ(result->body, std::string(c.kept, 'x')) << where;
    // Told apart from a body that just fits.
    EXPECT_EQ(result->body_cut, c.kept < c.body) << where;
    // The client goes on working after a transfer it ended itself.
    const auto again = send(client, get(server.url("/again")));
    ASSERT_TRUE(again) << where;
    EXPECT_EQ(again->status, c.status) << where;
  }
}

TEST_P(HttpClientTest, AnswerAnnouncingMoreThanTheLimitFailsBeforeItsBody) {
  // The body never comes: only the announced length can tell.
  CannedServer canned("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
  ClientOptions options;
  options.max_response_bytes = 4096;
  HttpClient client = make_client(options);
  const auto result = send(client, get(canned.url()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientError::Kind::TooLarge) << result.error().text;
  EXPECT_EQ(result.error().text, "response body larger than 4096 bytes");
}

// Megabytes each way: the transfer waits for the socket to drain and to fill many times over.
TEST_P(HttpClientTest, LargeBodiesArriveWholeBothWays) {
  TestServer server([](Request request) -> awaitable<Response> {
    std::string reply(request.body.rbegin(), request.body.rend());
    co_return Response(200, "application/octet-stream", std::move(reply));
  });
  std::string body(6 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
  HttpClient client = make_client();
  ClientRequest request = get(server.url("/echo"));
  request.method = "POST";
  request.body = body;
  const auto result = send(client, request);
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_EQ(result->body.size(), body.size());
  EXPECT_TRUE(std::equal(body.rbegin(), body.rend(), result->body.begin()));
}

// The answer's body reaches the sink in order and in full, past max_response_bytes, and stays
// out of the answer; a sink that says no ends the transfer with the head as the answer.
TEST_P(HttpClientTest, ABodySinkTakesTheBodyAndCanStopIt) {
  TestServer server([](Request request) -> awaitable<Response> {
    if (request.path() == "/missing") co_return Response(404, "text/plain", std::string(300'000, 'x'));
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
    co_return Response(200, "application/octet-stream", std::move(body));
  });
  ClientOptions options;
  options.max_response_bytes = 1024;
  HttpClient client = make_client(options);

  std::string taken;
  std::vector<unsigned> statuses;
  ClientRequest request = get(server.url("/image"));
  request.body_sink = [&](const ClientResponse& head, std::string_view chunk) {
    statuses.push_back(head.status);
    taken.append(chunk);
    return true;
  };
  const auto result = send(client, request);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->status, 200U);
  EXPECT_TRUE(result->body.empty());
  ASSERT_EQ(taken.size(), 3U * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < taken.size(); i += 4093) ASSERT_EQ(taken[i], static_cast<char>((i * 7919) >> 5)) << i;
  EXPECT_GT(statuses.size(), 1U);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200U), static_cast<long>(statuses.size()));

  std::size_t calls = 0;
  ClientRequest refused = get(server.url("/missing"));
  refused.body_sink = [&](const ClientResponse& head, std::string_view) {
    ++calls;
    return head.status < 400;
  };
  const auto stopped = send(client, refused);
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_EQ(stopped->status_text(), "404 Not Found");
  EXPECT_EQ(calls, 1U);
}

TEST_P(HttpClientTest, RedirectsLimitedToHttpsAreNotFollowedToPlainHttp) {
  Seen seen;
  TestServer server(recording(seen, redirect_from_to));
  ClientOptions options;
  options.follow_redirects = true;
  options.redirect_https_only = true;
  HttpClient client = make_client(options);
  const auto answer = send(client, get(server.url("/from")));
  ASSERT_FALSE(answer) << answer->status_text();
  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.requests.size(), 1U);
  EXPECT_EQ(seen.requests[0].path(), "/from");
}

// A peer that sends a little and then nothing fails the transfer once it has been slower than
// the limit for the set time, long before any whole-request time-out.
TEST_P(HttpClientTest, ATransferBelowTheLowSpeedLimitTimesOut) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(10, 'x'),
                      std::chrono::milliseconds(3000));
  ClientOptions options;
  options.request_timeout = std::chrono::milliseconds(0);
  options.low_speed_bytes = 1024;
  options.low_speed_time = std::chrono::seconds(1);
  HttpClient client = make_client(options);
  const auto start = Clock::now();
  const auto result = send(client, get(server.url()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientError::Kind::Timeout) << result.error().text;
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2900));
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Sixteen requests at once from one loop thread, by name and by address: as many run side by
// side as the client has turns (its workers), the others wait; the client starts no thread.
TEST(HttpClientOnCallerLoop, RequestsAtOnceTakeTurnsOnOneThread) {
  constexpr int kRequests = 16;
  constexpr auto kPause = std::chrono::milliseconds(200);
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  const auto pause = sleeping(kPause);
  TestServer server([&](Request request) -> awaitable<Response> {
    const int now = ++in_flight;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    auto response = co_await pause(std::move(request));
    --in_flight;
    co_return response;
  });
  for (const unsigned workers : {16U, 2U}) {
    fixtures::IoThreads io(1);
    const std::size_t threads_before = threads_of_this_process();
    ClientOptions options;
    options.run_on_caller_loop = true;
    options.workers = workers;
    HttpClient client = new_client(options);
    most = 0;
    const auto start = Clock::now();
    std::vector<std::future<expected<ClientResponse, ClientError>>> answers;
    for (int i = 0; i < kRequests; ++i) {
      const std::string host = i % 2 == 0 ? "127.0.0.1" : "localhost";
      const std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/" + std::to_string(i);
      answers.push_back(boost::asio::co_spawn(boost::asio::make_strand(io.context()), client.request(get(url)),
                                              boost::asio::use_future));
    }
    for (auto& answer : answers) {
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      const auto result = answer.get();
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(result->body, "late");
    }
    const auto took = Clock::now() - start;
    const auto rounds = kRequests / static_cast<int>(workers);
    EXPECT_EQ(most.load(), static_cast<int>(workers));
    EXPECT_GE(took, kPause * rounds) << workers;
    EXPECT_LT(took, kPause * (rounds + 3)) << workers << ": "
                                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // The resolver's threads for the names have ended by now; no worker was ever started.
    EXPECT_EQ(threads_of_this_process(), threads_before) << workers;
  }
}

// A client dropped with a transfer in flight lets it finish; a loop destroyed with one in flight
// drops the transfer and its connections, as it drops its own pending operations.
TEST(HttpClientOnCallerLoop, TransfersOutliveTheirClientButNotTheirLoop) {
  std::atomic<int> arrived{0};
  const auto pause = sleeping(std::chrono::milliseconds(300));
  TestServer server([&](Request request) -> awaitable<Response> {
    ++arrived;
    co_return co_await pause(std::move(request));
  });
  ClientOptions options;
  options.run_on_caller_loop = true;
  {
    fixtures::IoThreads io(1);
    auto client = std::make_unique<HttpClient>(new_client(options));
    auto answer = boost::asio::co_spawn(boost::asio::make_strand(io.context()), client->request(get(server.url("/a"))),
                                        boost::asio::use_future);
    // Dropped once the request is out (until then the request's coroutine refers to it).
    for (int i = 0; i < 1000 && arrived.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(arrived.load(), 1);
    client.reset();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto result = answer.get();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->body, "late");
  }
  HttpClient client = new_client(options);
  bool ended = false;
  {
    boost::asio::io_context loop;
    boost::asio::co_spawn(loop, client.request(get(server.url("/b"))), [&ended](std::exception_ptr, auto) { ended = true; });
    loop.run_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(ended);
  // The client serves the next loop as if nothing happened.
  fixtures::IoThreads io(1);
  const auto again = io.run(client.request(get(server.url("/c"))));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->body, "late");
}

TEST(HttpClientOnCallerLoop, AnExecutorWithoutALoopIsRefused) {
  ClientOptions options;
  options.run_on_caller_loop = true;
  HttpClient client = new_client(options);
  boost::asio::io_context loop;
  // A coroutine on an executor the client cannot take its loop from.
  boost::asio::strand<boost::asio::strand<boost::asio::io_context::executor_type>> nested(boost::asio::make_strand(loop));
  auto answer = boost::asio::co_spawn(nested, client.request(get("http://127.0.0.1:1/")), boost::asio::use_future);
  loop.run();
  const auto result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientError::Kind::Setup);
  EXPECT_EQ(result.error().text, "the caller's executor has no event loop for the transfer");
}

// Many coroutines on a one-thread pool, as the daemon runs its tasks, each sending requests
// one after the other; a third of them cut short by a deadline while in flight. Every other
// request gets its own answer, and the client keeps working through the cancellations.
TEST(HttpClientOnCallerLoop, ManyCoroutinesWithCancellationsOnAOneThreadPool) {
  TestServer server([](Request request) -> awaitable<Response> {
    const auto pause = std::chrono::microseconds((request.target.size() * 997) % 4000);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return Response(200, "text/plain", "answer " + request.target);
  });
  ClientOptions options;
  options.run_on_caller_loop = true;
  HttpClient client = new_client(options);
  constexpr int kCoroutines = 32;
  constexpr int kRequests = 25;
  std::atomic<int> answered{0};
  std::atomic<int> cut_short{0};
  std::atomic<int> wrong{0};
  {
    boost::asio::thread_pool pool(1);
    std::vector<std::future<void>> done;
    for (int c = 0; c < kCoroutines; ++c) {
      done.push_back(boost::asio::co_spawn(
          pool,
          [&, c]() -> awaitable<void> {
            for (int i = 0; i < kRequests; ++i) {
              const std::string target = "/" + std::to_string(c) + "/" + std::to_string(i);
              if ((c + i) % 3 == 0) {
                const auto limit = std::chrono::microseconds(200 + (c * 131 + i * 17) % 3000);
                auto result = co_await runtime::with_timeout(client.request(get(server.url(target))), limit);
                if (!result) {
                  ++cut_short;
                  continue;
                }
                if (!*result || (*result)->body != "answer " + target) ++wrong;
                ++answered;
                continue;
              }
              const auto result = co_await client.request(get(server.url(target)));
              if (!result || result->body != "answer " + target) ++wrong;
              ++answered;
            }
          },
          boost::asio::use_future));
    }
    for (auto& one : done) {
      ASSERT_EQ(one.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      one.get();
    }
    pool.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load() + cut_short.load(), kCoroutines * kRequests);
  EXPECT_GT(cut_short.load(), 0);
  EXPECT_GE(answered.load(), kCoroutines * kRequests * 2 / 3);
}

}  // namespace
}  // namespace vellmor::http
