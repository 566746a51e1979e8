#include <chrono>

#include <gtest/gtest.h>

#include "crash_test_support.hpp"

namespace vellmor::crash_report {
namespace {

using namespace std::chrono_literals;

// openssl s_server with a certificate of its own making: it prints what a client sends once the
// handshake is done, and answers nothing.
class SelfSignedServer {
 public:
  explicit SelfSignedServer(const std::filesystem::path& dir)
      : cert_(dir / "cert.pem"), key_(dir / "key.pem"), port_(fixtures::pick_free_port()) {
    auto made = fixtures::ServiceProcess::start(
        {"/usr/bin/openssl",
         {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key_.string(),
          "-out", cert_.string(), "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1"},
         {}});
    EXPECT_TRUE(made && (*made)->wait_exit(30s) == 0);
    // s_server ends at the end of its input, so it gets a pipe held open by a parent that ends with
    // the test and takes s_server along.
    auto server = fixtures::ServiceProcess::start(
        {"/usr/bin/python3",
         {"-c", "import ctypes, subprocess, sys; subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, "
                "preexec_fn=lambda: ctypes.CDLL(None).prctl(1, 9)).wait()",
          "/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", cert_.string(),
          "-key", key_.string()},
         {}});
    EXPECT_TRUE(server && (*server)->wait_for_output("ACCEPT", 10s));
    if (server) server_ = std::move(*server);
  }

  std::string received() const { return server_ ? server_->out() : std::string(); }
  const std::filesystem::path& cert() const { return cert_; }

  Settings settings() const {
    auto settings = testing::settings_for(port_);
    settings.dsn = *parse_dsn("https://public-key-1@127.0.0.1:" + std::to_string(port_) + "/1");
    settings.request_timeout = 2s;
    return settings;
  }

 private:
  std::filesystem::path cert_;
  std::filesystem::path key_;
  std::uint16_t port_;
  std::unique_ptr<fixtures::ServiceProcess> server_;
};

TEST(TlsTest, AServerTheSystemDoesNotTrustGetsNothingAndOneItDoesGetsTheEnvelope) {
  const testing::TempDir dir;
  const SelfSignedServer server(dir.path());
  {
    auto client = Client::create(server.settings());
    client->capture_message(Level::Error, "for the trusted service only");
    ASSERT_TRUE(client->flush(10s));
    EXPECT_EQ(client->stats().failed, 1U);
  }
  EXPECT_EQ(server.received().find("POST"), std::string::npos) << server.received();
  EXPECT_EQ(server.received().find("for the trusted service only"), std::string::npos);

  // The same server, its certificate the trust anchor: the request gets through the handshake.
  auto trusting = server.settings();
  trusting.ca_file = server.cert().string();
  auto client = Client::create(trusting);
  client->capture_message(Level::Error, "now trusted");
  ASSERT_TRUE(fixtures::eventually([&] { return server.received().find("now trusted") != std::string::npos; }, 10s,
                                   20ms))
      << server.received();
  EXPECT_NE(server.received().find("POST /api/1/envelope/ HTTP/1.1"), std::string::npos);
  EXPECT_NE(server.received().find("X-Sentry-Auth: Sentry sentry_version=7"), std::string::npos);
}

}  // namespace
}  // namespace vellmor::crash_report
