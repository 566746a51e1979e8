// The API server task: its start-up checks, and the served rules (token before any body byte,
// Host, Origin and CORS, route table, HTTPS with ALPN) against the curl program.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "api_router.hpp"
#include "commission_routes.hpp"
#include "harness.hpp"
#include "vellmor/edge_daemon/api_server.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::edge {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Scratch;

constexpr const char* good_token = "k3y-with-enough-entropy";

ApiConfig api(std::string bind, std::string token = good_token, std::optional<std::string> cert = std::nullopt,
              std::optional<std::string> key = std::nullopt) {
  return ApiConfig{std::move(bind), std::move(token), std::move(cert), std::move(key)};
}

TEST(ApiListener, SettingsAreCheckedInOrderBeforeAnythingIsBound) {
  constexpr const char* insecure =
      "api.token is missing or uses an insecure default (e.g. change-me). Generate a random token (Edge tray "
      "recreates config with a secure token) and restart the daemon.";
  constexpr const char* pair = "api.tls_cert and api.tls_key must both be set (or both omitted)";
  struct Case {
    ApiConfig config;
    std::string error;  // empty: accepted
    bool tls = false;
    bool loopback = false;
  };
  const std::vector<Case> cases = {
      {api("127.0.0.1:9090"), "", false, true},
      {api("127.1.2.3:9090"), "", false, true},
      {api("[::1]:9090"), "", false, true},
      {api("0.0.0.0:8443", good_token, "c.pem", "k.pem"), "", true, false},
      {api("127.0.0.1:8443", good_token, "c.pem", "k.pem"), "", true, true},
      {api("127.0.0.1:9090", good_token, "", ""), "", false, true},
      {api("127.0.0.1:9090", " \t Change-Me \u00a0"), insecure},
      {api("127.0.0.1:9090", "TOKEN"), insecure},
      {api("127.0.0.1:9090", "replace_on_first_run"), insecure},
      {api("127.0.0.1:9090", "\u2003"), insecure},
      {api("127.0.0.1:9090", ""), insecure},
      {api("127.0.0.1:9090", "change-me-now"), "", false, true},
      {api("localhost:9090", "change-me"), insecure},  // the token comes first
      {api("localhost:9090"), "invalid api.bind address 'localhost:9090': invalid socket address syntax"},
      {api("127.0.0.1"), "invalid api.bind address '127.0.0.1': invalid socket address syntax"},
      {api("127.0.0.1:70000"), "invalid api.bind address '127.0.0.1:70000': invalid socket address syntax"},
      {api("::1:9090"), "invalid api.bind address '::1:9090': invalid socket address syntax"},
      {api("127.1:9090"), "invalid api.bind address '127.1:9090': invalid socket address syntax"},
      {api("127.0.0.1:9090", good_token, "c.pem", ""), pair},
      {api("localhost:1", good_token, std::nullopt, "k.pem"), "invalid api.bind address 'localhost:1': invalid socket address syntax"},
      {api("0.0.0.0:9090", good_token, "c.pem", std::nullopt), pair},
      {api("0.0.0.0:9090"),
       "api.bind '0.0.0.0:9090' is not loopback; set api.tls_cert and api.tls_key (plain HTTP on non-loopback is "
       "refused)"},
      {api("[::ffff:127.0.0.1]:9090"),
       "api.bind '[::ffff:127.0.0.1]:9090' is not loopback; set api.tls_cert and api.tls_key (plain HTTP on "
       "non-loopback is refused)"},
      {api("10.1.2.3:80", good_token, "", ""),
       "api.bind '10.1.2.3:80' is not loopback; set api.tls_cert and api.tls_key (plain HTTP on non-loopback is "
       "refused)"},
  };
  for (const auto& c : cases) {
    const auto plan = plan_api_listener(c.config);
    const auto where = fmt::format("bind {} token '{}'", c.config.bind, c.config.token);
    if (c.error.empty()) {
      ASSERT_TRUE(plan) << where << ": " << plan.error();
      EXPECT_EQ(plan->tls, c.tls) << where;
      EXPECT_EQ(plan->loopback, c.loopback) << where;
    } else {
      ASSERT_FALSE(plan) << where;
      EXPECT_EQ(plan.error(), c.error) << where;
    }
  }
}

TEST(ApiListener, HostMustNameTheListener) {
  struct Case {
    const char* host;
    const char* address;
    unsigned short port;
    bool tls;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:9090", "127.0.0.1", 9090, false, true},
           {"localhost:9090", "127.0.0.1", 9090, false, true},
           {"LOCALHOST:9090", "127.0.0.1", 9090, false, true},
           {"[::1]:9090", "[::1]", 9090, false, true},
           {"localhost", "127.0.0.1", 80, false, true},
           {"127.0.0.1", "127.0.0.1", 443, true, true},
           {"127.0.0.1", "127.0.0.1", 9090, false, false},
           {"127.0.0.1:9091", "127.0.0.1", 9090, false, false},
           {"evil.example:9090", "127.0.0.1", 9090, false, false},
           {"127.0.0.2:9090", "127.0.0.1", 9090, false, false},
           {"localhost:9090@evil", "127.0.0.1", 9090, false, false},
           {"[::1]9090", "[::1]", 9090, false, false},
           {"", "127.0.0.1", 9090, false, false},
       }) {
    EXPECT_EQ(detail::host_names_listener(c.host, c.address, c.port, true, c.tls), c.accepted) << c.host;
  }
}

TEST(ApiListener, QueryTokenIsDecodedAndABrokenQueryIsNotReadable) {
  EXPECT_EQ(detail::query_parameter("a=1&token=ab%2Fc%20d", "token").value, "ab/c d");
  EXPECT_EQ(detail::query_parameter("tokens=1", "token").value, std::nullopt);
  EXPECT_TRUE(detail::query_parameter("tokens=1", "token").readable);
  EXPECT_FALSE(detail::query_parameter("token=%zz", "token").readable);
  EXPECT_FALSE(detail::query_parameter("token=%4", "token").readable);
}

// The task serving on a free port, with handler doubles that count their calls.
class ServedApi : public ::testing::Test {
 protected:
  // `chirpstack` set: the built commissioning routes serve, with these settings.
  void start(ApiConfig config, std::optional<ChirpStackConfig> chirpstack = std::nullopt) {
    auto [sender, receiver] = CommandChannel::make(io_.executor(), 2);
    commands_.emplace(std::move(receiver));
    const bool built_commissioning = chirpstack.has_value();
    ApiServerInputs inputs{std::move(config), std::move(chirpstack), std::nullopt, std::make_shared<ServiceShared>(),
                           ServiceEventSender(256), sender, shutdown_, default_api_handlers()};
    if (built_commissioning) {
      done_ = asio::co_spawn(io_.executor(), api_server_task(std::move(inputs)), asio::use_future);
      return;
    }
    inputs.handlers.service_status = [this](http::Request, std::vector<std::string>,
                                            ApiState) -> asio::awaitable<http::Response> {
      ++calls_;
      co_return http::Response(200, "application/json", R"({"status":"idle"})");
    };
    inputs.handlers.commission_device = [this](http::Request request, std::vector<std::string>,
                                               ApiState) -> asio::awaitable<http::Response> {
      ++calls_;
      co_return http::Response(202, "text/plain", std::to_string(request.body.size()));
    };
    inputs.handlers.lora_join_status = [](http::Request, std::vector<std::string> params,
                                          ApiState) -> asio::awaitable<http::Response> {
      co_return http::Response(200, "text/plain", params.at(0));
    };
    done_ = asio::co_spawn(io_.executor(), api_server_task(std::move(inputs)), asio::use_future);
  }
  void TearDown() override {
    shutdown_->fire();
    if (done_.valid()) {
      EXPECT_EQ(done_.wait_for(15s), std::future_status::ready) << "the server did not stop";
    }
  }
  bool wait_listening() {
    for (int i = 0; i < 200; ++i) {
      if (!fixtures::tcp_listen_addresses(port_).empty()) return true;
      if (done_.wait_for(20ms) == std::future_status::ready) return false;
    }
    return false;
  }

  struct Reply {
    int status = 0;
    std::string version;
    std::string headers;  // lower-cased
    std::string body;
  };
  // One request through the curl program.
  Reply curl(const std::vector<std::string>& args) {
    const auto head = dir_.path() / "head.txt";
    const auto body = dir_.path() / "body.txt";
    std::string command = fmt::format("curl -sS --max-time 10 -D '{}' -o '{}' -w '%{{http_code}} %{{http_version}}'",
                                      head.string(), body.string());
    for (const auto& arg : args) command += " '" + arg + "'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
      ::pclose(pipe);
    }
    Reply reply;
    std::sscanf(out.c_str(), "%d", &reply.status);
    reply.version = out.substr(out.find(' ') + 1);
    reply.headers = testing::slurp(head);
    for (auto& ch : reply.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    reply.body = testing::slurp(body);
    return reply;
  }
  // One HTTP/1.1 request written as given, with the Host of the listener; the answer's status.
  int raw_status(std::string_view method_and_path, std::string_view fields) {
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    const timeval wait{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    asio::write(socket, asio::buffer(fmt::format("{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}\r\n",
                                                 method_and_path, port_, fields)));
    std::string answer;
    char buffer[1024];
    boost::system::error_code ec;
    while (answer.find("\r\n") == std::string::npos && !ec) {
      answer.append(buffer, socket.read_some(asio::buffer(buffer), ec));
    }
    int status = 0;
    std::sscanf(answer.c_str(), "HTTP/1.1 %d", &status);
    return status;
  }
  // `count` connections to the listener, each having sent `first_bytes`.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> hold_connections(asio::io_context& client, int count,
                                                                       const std::string& first_bytes) const {
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
    for (int i = 0; i < count; ++i) {
      held.push_back(std::make_unique<asio::ip::tcp::socket>(client));
      held.back()->connect({asio::ip::make_address("127.0.0.1"), port_});
      if (!first_bytes.empty()) asio::write(*held.back(), asio::buffer(first_bytes));
    }
    return held;
  }
  std::string url(std::string_view path, const char* scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }

  fixtures::LogCapture log_;
  fixtures::IoThreads io_{3};
  Scratch dir_;
  std::uint16_t port_ = fixtures::pick_free_port();
  ShutdownFlag shutdown_ = make_shutdown_flag();
  std::optional<CommandReceiver> commands_;
  std::atomic<int> calls_{0};
  std::future<void> done_;
};

TEST_F(ServedApi, TokenIsCheckedBeforeAnyBodyIsRead) {
  start(api(fmt::format("127.0.0.1:{}", port_)));
  ASSERT_TRUE(wait_listening());
  const auto started = log_.events("API server starting (HTTP, loopback)");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_EQ(started[0]["target"], "vellmor_core::api");
  EXPECT_EQ(started[0]["fields"]["addr"], fmt::format("127.0.0.1:{}", port_));
  EXPECT_EQ(started[0]["fields"]["tls"], false);

  const auto big = dir_.write("big.bin", std::string(2 * 1024 * 1024 + 1, 'x')).string();
  const auto small = dir_.write("small.json", R"({"dev_eui":"0011223344556677"})").string();
  const std::string bearer = std::string("Authorization: Bearer ") + good_token;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      // A wrong or missing token is refused even with a body over the cap: the body was never read.
      {{"-X", "POST", "--data-binary", "@" + big, url("/api/v1/devices/commission")}, 401},
      {{"-X", "POST", "-H", "Authorization: Bearer wrong", "--data-binary", "@" + big, url("/api/v1/devices/commission")},
       401},
      {{"-X", "POST", "-H", std::string("Authorization: bearer ") + good_token, "--data-binary", "@" + small,
        url("/api/v1/devices/commission")},
       401},
      {{"-X", "POST", "-H", bearer + "x", "--data-binary", "@" + small, url("/api/v1/devices/commission")}, 401},
      {{url("/api/v1/status")}, 401},
      {{url("/api/v1/events?token=wrong")}, 401},
      {{url("/api/v1/events?token=%zz")}, 400},
      // With the token the body is read, up to 2 MiB.
      {{"-X", "POST", "-H", bearer, "--data-binary", "@" + big, url("/api/v1/devices/commission")}, 413},
  };
  for (const auto& c : cases) {
    const auto reply = curl(c.args);
    EXPECT_EQ(reply.status, c.status) << ::testing::PrintToString(c.args);
    if (c.status == 413) {
      EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
    }
  }
  EXPECT_EQ(calls_, 0) << "a handler ran for a refused request";

  const auto accepted = curl({"-X", "POST", "-H", bearer, "--data-binary", "@" + small, url("/api/v1/devices/commission")});
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.body, "30");
  EXPECT_EQ(curl({"-H", bearer, url("/api/v1/status")}).status, 200);
  EXPECT_EQ(calls_, 2);
  // The event stream also takes the token from the query; its handler is not built yet.
  EXPECT_EQ(curl({url(std::string("/api/v1/events?token=") + good_token)}).status, 501);
}

TEST_F(ServedApi, CommissioningRoutesReadTheirRequestsOverHttp) {
  // The network server is configured without a token: requests that get past the readers
  // end at the handlers' own checks.
  ChirpStackConfig chirpstack;
  chirpstack.api_url = "http://127.0.0.1:1";
  start(api(fmt::format("127.0.0.1:{}", port_)), chirpstack);
  ASSERT_TRUE(wait_listening());
  const std::string bearer = std::string("Authorization: Bearer ") + good_token;
  const std::string json_type = "Content-Type: application/json";
  const std::string commission = url("/api/v1/devices/commission");
  // Well under the route's 2 MiB, well over what any other route would take.
  const auto padded =
      dir_.write("padded.json", R"({"serial_number":0,"dev_eui":"x")" + std::string(300 * 1024, ' ') + "}").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;  // exact, or the start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {{"-H", json_type, "--data-binary", "@" + padded, commission}, 400,
       R"({"error":"serial_number must be greater than 0"})"},
      {{"-H", "Content-Type: text/plain", "--data-binary", R"({"serial_number":1,"dev_eui":"x"})", commission}, 415,
       "Expected request with `Content-Type: application/json`"},
      {{"--data-binary", R"({"serial_number":1,"dev_eui":"x"})", commission}, 415,
       "Expected request with `Content-Type: application/json`"},
      {{"-H", json_type, "--data-binary", R"({"serial_number":1,)", commission}, 400,
       "Failed to parse the request body as JSON: ..."},
      {{"-H", json_type, "--data-binary", R"({"serial_number":"1","dev_eui":"x"})", commission}, 422,
       "Failed to deserialize the JSON body into the target type: ..."},
      {{"-H", "Content-Type: application/merge-patch+json; charset=utf-8", "--data-binary",
        R"({"serial_number":0,"dev_eui":"x"})", commission},
       400, R"({"error":"serial_number must be greater than 0"})"},
      {{"-H", json_type, "--data-binary", R"({"serial_number":2701132776,"dev_eui":"70b3d57ed00003e8"})", commission},
       503,
       R"({"error":"ChirpStack is not configured. Set [chirpstack] api_url and api_token in the daemon config (use the Edge dashboard to set the token)."})"},
      // The path is percent-decoded before it is read: 15 digits.
      {{url("/api/v1/devices/lora-join-status/%37%30b3d57ed00003e")}, 400,
       R"x({"error":"dev_eui must be 16 hex characters (got 15)"})x"},
      {{url("/api/v1/devices/lora-join-status/70%2Db3d57ed00003e8")}, 503, R"({"error":"ChirpStack is not configured"})"},
      {{url("/api/v1/devices/lora-join-status/70b3%zz")}, 400, "Invalid URL: ..."},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), {"-H", bearer});
    const auto reply = curl(args);
    EXPECT_EQ(reply.status, c.status) << ::testing::PrintToString(c.args);
    if (c.body.size() > 3 && c.body.substr(c.body.size() - 3) == "...") {
      const auto start = c.body.substr(0, c.body.size() - 3);
      EXPECT_EQ(reply.body.rfind(start, 0), 0u) << reply.body;
      EXPECT_GT(reply.body.size(), start.size()) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.body) << ::testing::PrintToString(c.args);
    }
  }
  const auto refused = curl({"-H", bearer, "-H", json_type, "--data-binary", R"({"serial_number":0,"dev_eui":"x"})",
                             commission});
  EXPECT_NE(refused.headers.find("content-type: application/json"), std::string::npos) << refused.headers;
}

TEST(CommissionContentType, AcceptsJsonAndItsSuffix) {
  struct Case {
    const char* value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},          {"Application/JSON; charset=utf-8", true},
      {" application/json ", true},        {"application/vnd.api+json", true},
      {"application/+json", false},        {"text/json", false},
      {"application/jsonx", false},        {"application/x-www-form-urlencoded", false},
      {"", false},                         {"text/plain; x=application/json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::is_json_content_type(c.value), c.json) << c.value;
}

TEST_F(ServedApi, RouteTableAnswersHealthOpenlyAndQueuesCommands) {
  start(api(fmt::format("127.0.0.1:{}", port_)));
  ASSERT_TRUE(wait_listening());
  const std::string bearer = std::string("Authorization: Bearer ") + good_token;

  const auto health = curl({url("/health")});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","version":"5.5.2"})");
  const auto head = curl({"-I", url("/health")});
  EXPECT_EQ(head.status, 200);
  // curl writes the head where a body would go: there is nothing after it.
  EXPECT_EQ(head.body.find('{'), std::string::npos) << head.body;
  EXPECT_NE(head.headers.find("content-length: 33"), std::string::npos) << head.headers;
  const auto wrong_method = curl({"-X", "POST", url("/health")});
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_NE(wrong_method.headers.find("allow: get, head"), std::string::npos) << wrong_method.headers;
  EXPECT_EQ(curl({url("/api/v2/status")}).status, 404);
  EXPECT_EQ(curl({"-X", "DELETE", "-H", bearer, url("/api/v1/status")}).status, 405);
  EXPECT_EQ(curl({"-H", bearer, url("/api/v1/devices/lora-join-status/0011223344556677")}).body, "0011223344556677");

  // Scan and sync go onto the bounded command channel (room for two here) and are refused when full.
  EXPECT_EQ(curl({"-X", "POST", "-H", bearer, url("/api/v1/scan")}).status, 202);
  EXPECT_EQ(curl({"-X", "POST", "-H", bearer, url("/api/v1/devices/43794/sync")}).status, 202);
  EXPECT_EQ(curl({"-X", "POST", "-H", bearer, url("/api/v1/scan")}).status, 503);
  EXPECT_EQ(curl({"-X", "POST", "-H", bearer, url("/api/v1/devices/not-a-serial/sync")}).status, 400);
  ASSERT_TRUE(commands_);
  auto first = commands_->try_receive();
  auto second = commands_->try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<command::ScanNow>(*first));
  EXPECT_EQ(std::get<command::SyncDevice>(*second).serial_number, 43794);
}

TEST_F(ServedApi, IdleLocalConnectionsNeverLockOutANewClient) {
  start(api(fmt::format("127.0.0.1:{}", port_)));
  ASSERT_TRUE(wait_listening());
  // One local program holds more idle connections than the listener takes in all.
  asio::io_context client;
  const auto held = hold_connections(client, 300, "");
  const auto health = curl({url("/health")});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","version":"5.5.2"})");
  // The oldest idle ones made room; the newest are still open.
  const auto closed = [](asio::ip::tcp::socket& socket) {
    pollfd entry{socket.native_handle(), POLLIN, 0};
    if (::poll(&entry, 1, 2000) <= 0) return false;
    char byte = 0;
    return ::recv(socket.native_handle(), &byte, 1, 0) == 0;
  };
  EXPECT_TRUE(closed(*held.front()));
  pollfd last{held.back()->native_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&last, 1, 200), 0) << "the newest connection was closed";
}

TEST_F(ServedApi, TricklingRequestHeadsNeverLockOutANewClient) {
  start(api(fmt::format("127.0.0.1:{}", port_)));
  ASSERT_TRUE(wait_listening());
  // More request heads begun and left unfinished than the listener takes in all, without the token.
  asio::io_context client;
  const auto held = hold_connections(client, 300, fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port_));
  const auto health = curl({url("/health")});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","version":"5.5.2"})");
}

TEST_F(ServedApi, TheTokenIsTheWholeRestOfTheHeaderValue) {
  start(api(fmt::format("127.0.0.1:{}", port_)));
  ASSERT_TRUE(wait_listening());
  const std::string token = good_token;
  struct Case {
    std::string value;
    int status;
  };
  const std::vector<Case> cases = {
      {"Bearer " + token + " ", 401},  {"Bearer " + token + "\t", 401}, {"Bearer " + token + " \t ", 401},
      {"Bearer  " + token, 401},       {"bearer " + token, 401},        {"Bearer " + token + " x", 401},
      {"Bearer " + token, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw_status("GET /api/v1/status", "Authorization: " + c.value + "\r\n"), c.status)
        << ::testing::PrintToString(c.value);
  }
  EXPECT_EQ(calls_, 1) << "a handler ran for a refused token";
}

TEST_F(ServedApi, SyncRouteTakesASigned64BitSerialAndAnswersOthersInPlainText) {
  start(api(fmt::format("127.0.0.1:{}", port_)));
  ASSERT_TRUE(wait_listening());
  const std::string bearer = std::string("Authorization: Bearer ") + good_token;
  struct Case {
    std::string segment;
    int status;
    std::int64_t queued = 0;  // 202 only
    std::string body;         // 400 only
  };
  const std::vector<Case> cases = {
      {"43794", 202, 43794, ""},
      {"+7", 202, 7, ""},
      {"-5", 202, -5, ""},
      {"4294967296", 202, 4294967296, ""},
      {"%2B7", 202, 7, ""},
      {"9223372036854775807", 202, INT64_MAX, ""},
      {"-9223372036854775808", 202, INT64_MIN, ""},
      {"9223372036854775808", 400, 0, "Invalid URL: Cannot parse `9223372036854775808` to a `i64`"},
      {"abc", 400, 0, "Invalid URL: Cannot parse `abc` to a `i64`"},
      {"%20abc", 400, 0, "Invalid URL: Cannot parse ` abc` to a `i64`"},
      {"+-5", 400, 0, "Invalid URL: Cannot parse `+-5` to a `i64`"},
      {"+", 400, 0, "Invalid URL: Cannot parse `+` to a `i64`"},
      {"7.0", 400, 0, "Invalid URL: Cannot parse `7.0` to a `i64`"},
      {"%zz", 400, 0, "Invalid URL: cannot decode the path parameter `serial`"},
  };
  ASSERT_TRUE(commands_);
  for (const auto& c : cases) {
    const auto reply = curl({"-X", "POST", "-H", bearer, url("/api/v1/devices/" + c.segment + "/sync")});
    EXPECT_EQ(reply.status, c.status) << c.segment;
    auto queued = commands_->try_receive();
    if (c.status == 202) {
      ASSERT_TRUE(queued) << c.segment;
      EXPECT_EQ(std::get<command::SyncDevice>(*queued).serial_number, c.queued) << c.segment;
      EXPECT_EQ(reply.body, "") << c.segment;
    } else {
      EXPECT_FALSE(queued) << c.segment;
      EXPECT_EQ(reply.body, c.body) << c.segment;
      EXPECT_NE(reply.headers.find("content-type: text/plain; charset=utf-8"), std::string::npos) << reply.headers;
    }
  }
}

TEST_F(ServedApi, OnlyTheDesktopOriginGetsCorsAndHostMustNameTheListener) {
  start(api(fmt::format("127.0.0.1:{}", port_)));
  ASSERT_TRUE(wait_listening());
  const std::string origin = std::string("Origin: ") + std::string(desktop_web_origins[0]);

  const auto ours = curl({"-H", origin, url("/health")});
  EXPECT_EQ(ours.status, 200);
  EXPECT_NE(ours.headers.find(std::string("access-control-allow-origin: ") + std::string(desktop_web_origins[0])),
            std::string::npos)
      << ours.headers;
  EXPECT_NE(ours.headers.find("access-control-expose-headers: *"), std::string::npos);
  EXPECT_EQ(ours.headers.find("access-control-allow-credentials"), std::string::npos);

  const auto preflight = curl({"-X", "OPTIONS", "-H", origin, "-H", "Access-Control-Request-Method: POST", "-H",
                               "Access-Control-Request-Headers: authorization", url("/api/v1/scan")});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_NE(preflight.headers.find("access-control-allow-methods: *"), std::string::npos) << preflight.headers;
  EXPECT_NE(preflight.headers.find("access-control-allow-headers: *"), std::string::npos);
  EXPECT_EQ(preflight.headers.find("access-control-max-age"), std::string::npos);

  for (const char* foreign : {"Origin: http://evil.example", "Origin: null", "Origin: http://localhost:3000"}) {
    const auto refused = curl({"-H", foreign, url("/health")});
    EXPECT_EQ(refused.status, 403) << foreign;
    EXPECT_EQ(refused.headers.find("access-control-allow-origin"), std::string::npos);
  }
  // A name that merely resolves to loopback (DNS rebinding) is not the listener.
  EXPECT_EQ(curl({"-H", "Host: rebind.example:" + std::to_string(port_), url("/health")}).status, 421);
  EXPECT_EQ(curl({"-H", "Host: localhost:" + std::to_string(port_), url("/health")}).status, 200);
  EXPECT_EQ(curl({"--http2-prior-knowledge", url("/health")}).status, 200);
}

TEST_F(ServedApi, StopsOnTheFlagWithoutAnError) {
  start(api(fmt::format("127.0.0.1:{}", port_)));
  ASSERT_TRUE(wait_listening());
  shutdown_->fire();
  ASSERT_EQ(done_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(log_.events("API server exited with error").empty());
  EXPECT_TRUE(fixtures::tcp_listen_addresses(port_).empty());
}

TEST_F(ServedApi, APortInUseEndsTheTaskWithTheSystemsError) {
  start(api(fmt::format("127.0.0.1:{}", port_)));
  ASSERT_TRUE(wait_listening());
  fixtures::IoThreads other(1);
  auto [sender, receiver] = CommandChannel::make(other.executor(), 1);
  ApiServerInputs second{api(fmt::format("127.0.0.1:{}", port_)), std::nullopt, std::nullopt,
                         std::make_shared<ServiceShared>(), ServiceEventSender(16), sender, make_shutdown_flag(),
                         default_api_handlers()};
  auto ended = asio::co_spawn(other.executor(), api_server_task(std::move(second)), asio::use_future);
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  const auto errors = log_.events("API server exited with error");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0]["fields"]["error"], "Address already in use");
  EXPECT_EQ(errors[0]["target"], "vellmor_edge_daemon");
}

TEST_F(ServedApi, AConnectionThatNeverFinishesDoesNotHoldTheStopForLong) {
  start(api(fmt::format("127.0.0.1:{}", port_)));
  ASSERT_TRUE(wait_listening());
  // A request whose body never comes: left alone the server would wait for it for a minute.
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect({asio::ip::make_address("127.0.0.1"), port_});
  const auto head = fmt::format(
      "POST /api/v1/devices/commission HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Length: 100\r\n\r\n",
      port_, good_token);
  asio::write(socket, asio::buffer(head));
  std::this_thread::sleep_for(200ms);
  const auto stop = std::chrono::steady_clock::now();
  shutdown_->fire();
  ASSERT_EQ(done_.wait_for(15s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 8s);
  EXPECT_TRUE(log_.events("API server exited with error").empty());
  EXPECT_EQ(calls_, 0);
}

// A certificate and key made for the test with the openssl program.
class ServedHttps : public ServedApi {
 protected:
  void SetUp() override {
    const auto command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' 2>/dev/null",
        key_.string(), cert_.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  fs::path cert_ = dir_.path() / "cert.pem";
  fs::path key_ = dir_.path() / "key.pem";
};

TEST_F(ServedHttps, AnswersWithTheConfiguredCertificateOverHttp2AndHttp1) {
  start(api(fmt::format("127.0.0.1:{}", port_), good_token, cert_.string(), key_.string()));
  ASSERT_TRUE(wait_listening());
  const auto started = log_.events("API server starting (HTTPS)");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_EQ(started[0]["fields"]["tls"], true);

  const auto h2 = curl({"--cacert", cert_.string(), url("/health", "https")});
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(h2.version, "2");
  EXPECT_EQ(h2.body, R"({"status":"ok","version":"5.5.2"})");
  const auto h1 = curl({"--http1.1", "--cacert", cert_.string(), url("/health", "https")});
  EXPECT_EQ(h1.status, 200);
  EXPECT_EQ(h1.version, "1.1");
  // A client that does not trust the certificate gets nothing.
  EXPECT_EQ(curl({url("/health", "https")}).status, 0);
  EXPECT_EQ(curl({"--cacert", cert_.string(), url("/api/v1/status", "https")}).status, 401);
  EXPECT_EQ(curl({"--cacert", cert_.string(), "-H", "Origin: http://evil.example", url("/health", "https")}).status, 403);
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServedHttps, KeyFilesThatAreNotExactlyOneKeyAreRefusedBeforeBinding) {
  const auto second_key = dir_.path() / "second.pem";
  ASSERT_EQ(std::system(fmt::format("openssl genpkey -algorithm ed25519 -out '{}' 2>/dev/null", second_key.string()).c_str()), 0);
  const auto two_keys = dir_.write("two.pem", testing::slurp(key_) + testing::slurp(second_key));
  const auto no_key = dir_.write("none.pem", testing::slurp(cert_));
  struct Case {
    fs::path cert, key;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {cert_, two_keys, "more than one private key in " + two_keys.string()},
      {cert_, no_key, "no private key in " + no_key.string()},
      {cert_, dir_.path() / "absent.pem", "failed to read " + (dir_.path() / "absent.pem").string() + ": No such file or directory"},
      {key_, key_, "no certificate in " + key_.string()},
      {cert_, second_key, "private key in " + second_key.string() + " does not match the certificate in " + cert_.string()},
  };
  for (const auto& c : cases) {
    fixtures::LogCapture capture;
    fixtures::IoThreads io(1);
    auto [sender, receiver] = CommandChannel::make(io.executor(), 1);
    ApiServerInputs inputs{api(fmt::format("127.0.0.1:{}", port_), good_token, c.cert.string(), c.key.string()),
                           std::nullopt, std::nullopt, std::make_shared<ServiceShared>(), ServiceEventSender(16), sender,
                           make_shutdown_flag(), default_api_handlers()};
    auto ended = asio::co_spawn(io.executor(), api_server_task(std::move(inputs)), asio::use_future);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << c.cause;
    const auto errors = capture.events("API server exited with error");
    ASSERT_EQ(errors.size(), 1U) << c.cause;
    EXPECT_EQ(errors[0]["fields"]["error"],
              fmt::format("failed to load TLS cert '{}' / key '{}': {}", c.cert.string(), c.key.string(), c.cause));
    EXPECT_TRUE(capture.events("API server starting (HTTPS)").empty());
    EXPECT_TRUE(fixtures::tcp_listen_addresses(port_).empty());
  }
}

}  // namespace
}  // namespace vellmor::edge
