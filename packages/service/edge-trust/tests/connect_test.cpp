// connect_to_edge and trust_edge_certificate against openssl s_server and the Node stand-in of
// the Edge Server's gateway.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "edge_peers.hpp"
#include "shell_double.hpp"
#include "vellmor/edge_install/compose_dir.hpp"
#include "vellmor/edge_trust/client_cache.hpp"
#include "vellmor/edge_trust/connect.hpp"
#include "vellmor/edge_trust/fingerprint.hpp"
#include "vellmor/edge_trust/pin_store.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::edge_trust {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_double::ShellDouble;

// Runs the asynchronous calls to their end on a one-thread runtime made for each call, so a test
// reads as plain steps. What carries over between calls is the data folder, the shell double and
// whatever the process itself caches.
class Connect : public ::testing::Test {
 protected:
  expected<EdgeConnectionInfo, std::string> connect(const std::string& endpoint,
                                                    std::optional<std::string> anon_key = std::nullopt) {
    fixtures::IoThreads io(1);
    return io.run(connect_to_edge(shell_, endpoint, std::move(anon_key)));
  }
  expected<void, std::string> trust(const std::string& endpoint, const std::string& fingerprint) {
    fixtures::IoThreads io(1);
    return io.run(trust_edge_certificate(endpoint, fingerprint));
  }
  // Reads the store again on each call, so the assertions see what was really saved.
  PinMap pins() { return load_edge_pin_store(edge_pin_store_path().value()); }

  // Declared before home_, which is built from its path and, as members are destroyed in reverse
  // order, is gone before the folder.
  edge_peers::TempDir temp_;
  edge_peers::DataHome home_{temp_.path()};
  ShellDouble shell_;
};

// Walks one Edge through first contact, trust, reconnection, a changed certificate, renewed trust
// and shutdown. It runs with both the lowest and the highest protocol version that
// EdgeCertVerifier::configure permits.
TEST_F(Connect, FirstContactAsksTrustIsPinnedAndAChangedCertificateIsRefused) {
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    // Drops the pins of the previous round; otherwise the store would not be empty after this
    // round's first contact.
    fs::remove_all(temp_.path() / "app.vellmor.desktop");
    const fs::path root = temp_.path() / "www";
    fs::create_directories(root);
    std::ofstream(root / "edge-info.json") << R"({"anonKey":"anon.key-1","other":[1]})";
    const auto port = fixtures::pick_free_port();
    // The endpoint ends in a slash and base does not: pins, results and messages must all use the
    // form without it.
    const std::string endpoint = fmt::format("https://127.0.0.1:{}/", port);
    const std::string base = fmt::format("https://127.0.0.1:{}", port);
    auto server = edge_peers::start_openssl_server("edge", port, root, version);

    const auto first = connect(endpoint);
    ASSERT_FALSE(first);
    // The refusal carries the presented fingerprint, which is what a person has to confirm.
    // Nothing may be pinned at this point.
    EXPECT_EQ(first.error(), "edge-trust:needs-trust:" + edge_peers::fingerprint_of("edge"));
    EXPECT_TRUE(pins().empty());

    fixtures::LogCapture logs(log::LevelFilter::Info);
    // Trust is given the value of openssl_fingerprint, but the pin must equal that of
    // fingerprint_of, so both have to end up as the same stored text.
    ASSERT_TRUE(trust(endpoint, edge_peers::openssl_fingerprint("edge")));
    EXPECT_EQ(pins(), (PinMap{{base, edge_peers::fingerprint_of("edge")}}));
    struct stat status {};
    ASSERT_EQ(::stat(edge_pin_store_path()->c_str(), &status), 0);
    // The mask keeps the permission bits along with setuid, setgid and sticky, so the file must be
    // readable and writable by its owner and nothing more.
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    ASSERT_EQ(logs.events("pinned the Edge certificate the person confirmed").size(), 1U);
    EXPECT_EQ(logs.events("pinned the Edge certificate the person confirmed")[0]["fields"]["origin"], base);

    const auto again = connect(endpoint);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (EdgeConnectionInfo{base, "anon.key-1", base}));
    // In the format string doubled braces print as single ones, and {0} puts base into both URL
    // fields.
    EXPECT_EQ(again->to_json(),
              fmt::format(R"({{"supabaseUrl":"{0}","anonKey":"anon.key-1","timescaleApiUrl":"{0}"}})", base));

    // The old server has to be gone first: a plain assignment would start the new one while the
    // old still held the port.
    server.reset();
    server = edge_peers::start_openssl_server("other", port, root, version);
    const auto swapped = connect(endpoint);
    ASSERT_FALSE(swapped);
    // The pinned fingerprint comes first, the presented one second.
    EXPECT_EQ(swapped.error(),
              "edge-trust:changed:" + edge_peers::fingerprint_of("edge") + ":" + edge_peers::fingerprint_of("other"));
    // A refused connection leaves the old pin in place; replacing it takes another call to trust.
    EXPECT_EQ(pins(), (PinMap{{base, edge_peers::fingerprint_of("edge")}}));
    EXPECT_EQ(shell_.crash_messages().back(), "edge certificate changed: " + base);

    // Confirming the new certificate replaces the pin, and the next connection succeeds.
    ASSERT_TRUE(trust(endpoint, edge_peers::fingerprint_of("other")));
    EXPECT_TRUE(connect(endpoint)) << "after trusting the new certificate";
    // Drops the client cached for this origin, so the attempt after the shutdown does not start
    // from it.
    evict_cached_edge_client(base);

    server.reset();
    const auto off = connect(endpoint);
    ASSERT_FALSE(off);
    // The person gets a short message naming the origin, while the underlying cause goes to the
    // crash messages after a fixed prefix.
    EXPECT_EQ(off.error(), fmt::format("Cannot reach edge server at {}. Is it running?", base));
    EXPECT_TRUE(shell_.crash_messages().back().starts_with("edge connect failed: " + base + ": "));
  }
}

// The test starts no server, so the first expectation holds just because a given key makes
// discovery unnecessary. The key and the address are still checked.
TEST_F(Connect, AGivenKeyNeedsNoServerButMustBeWellFormed) {
  const auto port = fixtures::pick_free_port();
  const std::string base = fmt::format("https://192.168.1.20:{}", port);
  EXPECT_EQ(connect(base + "/", "given-key").value(), (EdgeConnectionInfo{base, "given-key", base}));
  // One key is refused for its length of 4097 characters, the other for its '+'.
  for (const std::string& bad : {std::string(4097, 'k'), std::string("a+b")}) {
    const auto refused = connect(base, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Edge returned an invalid public authentication key");
  }
  // A public address is refused even over HTTPS, and a private one over plain HTTP. The loopback
  // addresses in the next test do work without TLS.
  EXPECT_EQ(connect("https://8.8.8.8", "k").error(), "Edge must use vellmor-edge.local or a private LAN/Tailscale IP address");
  EXPECT_EQ(connect("http://192.168.1.20").error(), "Remote Edge connections require HTTPS");
  // Refused input is the caller's mistake and leaves no crash message.
  EXPECT_TRUE(shell_.crash_messages().empty());
}

TEST_F(Connect, DiscoveryAnswersAreCheckedAsTheGatewaySendsThem) {
  // A "{}" in an expected error stands for the origin, filled in below; messages without one
  // ignore the extra argument. The body of 65537 bytes is one more than 64 KiB.
  const std::vector<std::pair<edge_peers::Route, std::string>> cases = {
      {{200, R"({"anonKey":7})"}, "anonKey not found in edge-info response. Please provide it manually."},
      {{200, R"(["anonKey"])"}, "anonKey not found in edge-info response. Please provide it manually."},
      {{200, std::string(65537, ' ')}, "Edge discovery response is too large"},
      {{302, ""}, "Edge server at {} responded with 302 Found. Please provide the anon key manually."},
      {{404, "no"}, "Edge server at {} responded with 404 Not Found. Please provide the anon key manually."},
      // The status decides before the size.
      {{302, std::string(65537, ' ')}, "Edge server at {} responded with 302 Found. Please provide the anon key manually."},
      {{404, std::string(200'000, 'x')},
       "Edge server at {} responded with 404 Not Found. Please provide the anon key manually."},
  };
  // Each case gets its own port and gateway, and the gateway is stopped when the iteration ends.
  for (const auto& [route, error] : cases) {
    SCOPED_TRACE(error);
    const auto port = fixtures::pick_free_port();
    // Plain HTTP on loopback: discovered without any certificate.
    auto gateway = edge_peers::start_gateway(temp_.path(), "", port, {{"/edge-info.json", route}});
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    const auto answer = connect(base);
    ASSERT_FALSE(answer);
    // The pattern comes from the table at run time, so fmt's compile-time check has to be bypassed
    // with fmt::runtime.
    EXPECT_EQ(answer.error(), fmt::format(fmt::runtime(error), base));
  }
  const auto port = fixtures::pick_free_port();
  auto gateway = edge_peers::start_gateway(temp_.path(), "", port, {{"/edge-info.json", {200, "{"}}});
  // Kept out of the table because the text after the prefix depends on the parser, so just the
  // beginning is compared.
  EXPECT_TRUE(connect(fmt::format("http://localhost:{}", port)).error().starts_with("Invalid response from edge server: "));
  // Frees the port before the next gateway is started on it.
  gateway.reset();
  gateway = edge_peers::start_gateway(temp_.path(), "", port, {{"/edge-info.json", {200, R"({"anonKey":"plain"})"}}});
  EXPECT_EQ(connect(fmt::format("http://localhost:{}", port)).value().anon_key, "plain");
}

// The checks build on each other: scheme, form of the fingerprint, reachability, and last the
// certificate presented. The first three run before there is a server.
TEST_F(Connect, TrustIsRefusedUnlessTheServerPresentsTheConfirmedCertificateNow) {
  const auto port = fixtures::pick_free_port();
  const std::string endpoint = fmt::format("https://127.0.0.1:{}", port);
  EXPECT_EQ(trust(fmt::format("http://127.0.0.1:{}", port), edge_peers::fingerprint_of("edge")).error(),
            "Only HTTPS Edges use a certificate");
  EXPECT_EQ(trust(endpoint, "abc").error(), "Edge certificate fingerprint is not valid");
  // A well-formed fingerprint gets past the input checks, so this failure comes from the
  // connection itself.
  EXPECT_TRUE(trust(endpoint, edge_peers::fingerprint_of("edge")).error().starts_with("Cannot reach the Edge: "));
  auto server = edge_peers::start_openssl_server("other", port, temp_.path());
  EXPECT_EQ(trust(endpoint, edge_peers::fingerprint_of("edge")).error(),
            "edge-trust:changed:" + edge_peers::fingerprint_of("edge") + ":" + edge_peers::fingerprint_of("other"));
  EXPECT_TRUE(pins().empty());
  // Stronger than an empty map: the failed attempts did not even create the store file.
  EXPECT_FALSE(fs::exists(edge_pin_store_path().value()));
}

// Builds an installation inside the test's data folder and connects without ever calling trust.
// The pin must come from connect itself, because the certificate in that installation is the one
// the gateway presents.
TEST_F(Connect, TheDesktopsOwnLocalInstallIsPinnedWithoutAsking) {
  // Both skips keep another installation from taking the place of the one built here.
  if (fs::exists("/opt/vellmor-edge/docker-compose.yml")) GTEST_SKIP() << "an Edge Server is installed here";
  const char* configured = std::getenv("VELLMOR_EDGE_DIR");
  if (configured != nullptr && *configured != '\0') GTEST_SKIP() << "VELLMOR_EDGE_DIR names another installation";
  const auto port = fixtures::pick_free_port();
  // The layout the desktop's own install writes, with the gateway's certificate in it.
  const fs::path templates = temp_.path() / "templates";
  fs::create_directories(templates);
  // Four braces shrink to two in fmt, so the template holds "{{JWT_SECRET}}" as a placeholder,
  // while the single pair receives the port.
  std::ofstream(templates / ".env.template") << fmt::format("JWT_SECRET={{{{JWT_SECRET}}}}\nHTTPS_PORT={}\n", port);
  std::ofstream(templates / "docker-compose.yml") << "services: {}\n";
  const auto secrets = edge_install::generate_edge_secrets().value();
  const auto compose = edge_install::write_compose_directory(templates, temp_.path() / "app.vellmor.desktop", secrets);
  ASSERT_TRUE(compose) << compose.error();
  // Makes sure the lookup finds the folder just written; otherwise the connection below would not
  // exercise the local installation.
  ASSERT_EQ(*edge_install::local_compose_dir(), *compose);
  fs::create_directories(*compose / "certs");
  fs::copy_file(edge_peers::cert_file("edge"), *compose / local_edge_certificate_file);
  // A copied file can carry over the mode of its source, so the mode is set explicitly.
  fs::permissions(*compose / local_edge_certificate_file, fs::perms(0644));
  // Besides the key, the gateway reports its identity with the fingerprint of the same "edge"
  // certificate that was copied into the installation.
  auto gateway = edge_peers::start_gateway(
      temp_.path(), "edge", port,
      {{"/edge-info.json", {200, R"({"anonKey":"local-key"})"}},
       {"/cloud-link/v1/edge-identity",
        {200, nlohmann::json{{"fingerprint", edge_peers::openssl_fingerprint("edge")}}.dump()}}});

  fixtures::LogCapture logs(log::LevelFilter::Info);
  const std::string base = fmt::format("https://localhost:{}", port);
  const auto answer = connect(base);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->anon_key, "local-key");
  EXPECT_EQ(pins(), (PinMap{{base, edge_peers::fingerprint_of("edge")}}));
  const auto events = logs.events("pinned the Edge certificate on this machine");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["level"], "INFO");
  EXPECT_EQ(events[0]["fields"]["origin"], base);

  // Asking is handing the page the certificate to confirm: what the same server gets under
  // another origin once the installation no longer vouches for it.
  fs::remove(*compose / local_edge_certificate_file);
  // The same gateway under another name: pins are kept per origin, so the one for localhost does
  // not cover 127.0.0.1.
  const std::string other_origin = fmt::format("https://127.0.0.1:{}", port);
  EXPECT_EQ(connect(other_origin).error(), "edge-trust:needs-trust:" + edge_peers::fingerprint_of("edge"));
  // Being asked adds no pin for the second origin and leaves the first untouched.
  EXPECT_EQ(pins(), (PinMap{{base, edge_peers::fingerprint_of("edge")}}));
}

}  // namespace
}  // namespace vellmor::edge_trust
