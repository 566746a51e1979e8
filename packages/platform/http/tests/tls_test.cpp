// HTTPS: the handshake is bounded like a request head, and the head check answers before any
// body byte over TLS as it does over plain TCP.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include <openssl/ssl.h>

#include "test_server.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/http/tls.hpp"

namespace vellmor::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    const auto command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '{}/key.pem' -out '{}/cert.pem' 2>/dev/null",
        dir_.string(), dir_.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto tls = load_tls_server_context(dir_ / "cert.pem", dir_ / "key.pem");
    ASSERT_TRUE(tls) << tls.error();
    tls_ = *tls;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Status and HTTP version as the curl program saw them.
  std::string curl(const std::string& args) const {
    const auto command =
        fmt::format("curl -s --max-time 10 -o /dev/null -w '%{{http_code}} %{{http_version}}' --cacert '{}/cert.pem' {}",
                    dir_.string(), args);
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[128];
      while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
      ::pclose(pipe);
    }
    return out;
  }

  fs::path dir_ = fs::temp_directory_path() / fmt::format("http-tls-{}", ::getpid());
  std::shared_ptr<TlsServerContext> tls_;
};

TEST_F(Https, AClientThatNeverCompletesTheHandshakeIsClosedAfterTheHeadTimeOut) {
  ServerOptions options;
  options.tls = tls_;
  options.header_timeout = 300ms;
  testing::TestServer server([](Request) -> boost::asio::awaitable<Response> { co_return Response(200); }, options);
  testing::RawClient silent(server.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.read_to_end(), "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

// Handshakes that never end hold a full listener no better than slow heads do: the one begun
// longest ago makes room for a newcomer.
TEST_F(Https, AFullListenerClosesAnUnfinishedHandshakeToAdmitANewcomer) {
  ServerOptions options;
  options.tls = tls_;
  options.max_connections = 2;
  testing::TestServer server([](Request) -> boost::asio::awaitable<Response> { co_return Response(200); }, options);
  testing::RawClient first(server.port());
  first.send(std::string_view("\x16\x03\x01", 3));  // a record header, and no more of the hello
  std::this_thread::sleep_for(100ms);
  testing::RawClient second(server.port());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(curl(fmt::format("--http1.1 'https://127.0.0.1:{}/'", server.port())), "200 1.1");
  EXPECT_EQ(first.read_to_end(), "");  // closed without a byte
}

TEST_F(Https, TheHeadCheckRefusesBeforeTheBodyOnBothProtocols) {
  ServerOptions options;
  options.tls = tls_;
  options.body_limit = 1024;
  std::atomic<int> handled{0};
  options.head_check = [](const Request& head) -> std::optional<Response> {
    if (head.headers.get("x-key") == std::optional<std::string_view>("yes")) return std::nullopt;
    return Response(401);
  };
  testing::TestServer server(
      [&handled](Request) -> boost::asio::awaitable<Response> {
        ++handled;
        co_return Response(200);
      },
      options);
  const auto url = fmt::format("https://127.0.0.1:{}/x", server.port());
  const auto body = dir_ / "body.bin";
  std::FILE* file = std::fopen(body.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  const std::string bytes(64 * 1024, 'b');
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  for (const char* protocol : {"--http2", "--http1.1"}) {
    const auto version = std::string(protocol) == "--http2" ? "2" : "1.1";
    EXPECT_EQ(curl(fmt::format("{} --data-binary '@{}' '{}'", protocol, body.string(), url)),
              fmt::format("401 {}", version));
    EXPECT_EQ(curl(fmt::format("{} -H 'x-key: yes' --data-binary '@{}' '{}'", protocol, body.string(), url)),
              fmt::format("413 {}", version));
    EXPECT_EQ(curl(fmt::format("{} -H 'x-key: yes' '{}'", protocol, url)), fmt::format("200 {}", version));
  }
  EXPECT_EQ(handled, 2);
}

TEST_F(Https, ATlsContextHookVerifiesInPlaceOfTheTrustAnchorsAndTheHostName) {
  ServerOptions options;
  options.tls = tls_;
  testing::TestServer server([](Request) -> boost::asio::awaitable<Response> { co_return Response(204); }, options);
  // The certificate names 127.0.0.1 and is in no trust store: only the hook lets it through.
  const auto url = fmt::format("https://localhost:{}/", server.port());
  const auto request = [&](ClientOptions client_options) {
    auto client = HttpClient::create(std::move(client_options));
    EXPECT_TRUE(client);
    fixtures::IoThreads io(1);
    ClientRequest get;
    get.url = url;
    return io.run(client->request(get));
  };

  const auto refused = request(ClientOptions{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientError::Kind::Connect);

  std::atomic<int> contexts{0};
  ClientOptions accepting;
  accepting.tls_context_setup = [&contexts](void* ctx) {
    ++contexts;
    ::SSL_CTX_set_cert_verify_callback(
        static_cast<SSL_CTX*>(ctx), [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
    return true;
  };
  const auto accepted = request(accepting);
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(accepted->status, 204U);
  EXPECT_EQ(contexts.load(), 1);

  ClientOptions failing;
  failing.tls_context_setup = [](void*) { return false; };
  const auto failed = request(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ClientError::Kind::Connect);
}

}  // namespace
}  // namespace vellmor::http
