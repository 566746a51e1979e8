// The local Edge identity. The lookups of the installation and the matches by address and name
// run inside a network and mount namespace of their own (unshare -n -m): the gateway stand-in on
// that namespace's loopback and LAN address, /opt on a tmpfs, /etc/hosts replaced, and a name
// server on loopback that never answers.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "edge_peers.hpp"
#include "vellmor/edge_trust/fingerprint.hpp"
#include "vellmor/edge_trust/local_identity.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::edge_trust {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the look-up to its end on an io thread of its own. No value means no match, without telling
// why, so tests that expect it change one thing at a time. The endpoint has to parse, since
// value() throws otherwise.
std::optional<std::string> match(const std::string& endpoint, LocalIdentityTimeouts timeouts = {}) {
  fixtures::IoThreads io(1);
  return io.run(match_local_edge_identity(parse_web_url(endpoint).value(), timeouts));
}

expected<std::string, std::string> fetch(std::uint16_t port) {
  fixtures::IoThreads io(1);
  return io.run(fetch_local_edge_identity(port));
}

// The fingerprint comes from the openssl tool and not from the code under test. The extra member
// shows that unknown fields in the answer are ignored.
std::string identity_body(const std::string& cert) {
  return nlohmann::json{{"fingerprint", edge_peers::openssl_fingerprint(cert)}, {"other", 1}}.dump();
}

TEST(LocalIdentity, TheHttpsPortOfTheEnvFallsBackTo8443) {
  // Anything that is not a port from 1 to 65535 gives 8443. One plus sign and spaces around the
  // name and value are accepted, but ++1 and 1e3 are not, so the value is not simply read up to
  // the first odd character.
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {"", 8443},          {"OTHER=1\n", 8443},     {"HTTPS_PORT=0\n", 8443},     {"HTTPS_PORT=65536\n", 8443},
      {"HTTPS_PORT=-1", 8443}, {"HTTPS_PORT=x\n", 8443}, {"HTTPS_PORT=+9443\n", 9443}, {"HTTPS_PORT = 443 \n", 443},
      {"HTTPS_PORT=65535", 65535}, {"HTTPS_PORT=++1", 8443}, {"HTTPS_PORT=1e3", 8443}};
  for (const auto& [env, port] : cases) EXPECT_EQ(https_port_of_env(env), port) << env;
}

TEST(LocalIdentity, TheIdentityRouteIsCheckedAgainstTheCertificateOnItsConnection) {
  edge_peers::TempDir temp;
  // The gateway serves the "edge" certificate in every row, so the first body names a certificate
  // that is not on the connection. The status is judged before the size: 16385 bytes are too large
  // with 200, but with 404 the status is the error. A redirect is an error like any other status,
  // and a repeated fingerprint key is refused, not settled in favour of one of the two.
  const std::vector<std::pair<edge_peers::Route, std::string>> cases = {
      {{200, identity_body("other")}, "Local Edge identity does not match its certificate"},
      {{200, std::string(16385, ' ')}, "Local Edge identity is too large"},
      {{200, "not json"}, "Local Edge identity is not valid"},
      {{200, R"({"fingerprint":1})"}, "Local Edge identity is not valid"},
      {{200, R"({"fingerprint":"a","fingerprint":"b"})"}, "Local Edge identity is not valid"},
      {{200, R"({"fingerprint":"zz"})"}, "Local Edge identity has no valid fingerprint"},
      {{404, "{}"}, "Local Edge identity returned 404 Not Found"},
      {{404, std::string(16385, 'x')}, "Local Edge identity returned 404 Not Found"},
      {{302, std::string(100'000, 'x')}, "Local Edge identity returned 302 Found"},
  };
  for (const auto& [route, error] : cases) {
    SCOPED_TRACE(error);
    // A new port and gateway for each row; the gateway of the previous row is gone by then.
    const auto port = fixtures::pick_free_port();
    auto gateway = edge_peers::start_gateway(temp.path(), "edge", port, {{"/cloud-link/v1/edge-identity", route}});
    const auto answer = fetch(port);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), error);
  }
  const auto port = fixtures::pick_free_port();
  auto gateway =
      edge_peers::start_gateway(temp.path(), "edge", port, {{"/cloud-link/v1/edge-identity", {200, identity_body("edge")}}});
  EXPECT_EQ(fetch(port).value(), edge_peers::fingerprint_of("edge"));
  // With the gateway gone the connection itself fails, which is told apart from a bad answer by
  // the start of the message.
  gateway.reset();
  const auto closed = fetch(port);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("Local Edge identity is unavailable: ")) << closed.error();
}

// The file at the path changes between two inodes all the time: one to trust (0644, "edge") and
// one anybody could have written (0666, "other"). What is checked is what is read, so the other
// certificate is never the answer.
TEST(LocalIdentity, TheCertificateReadIsTheFileThatWasChecked) {
  edge_peers::TempDir temp;
  const fs::path dir = temp.path() / "edge";
  fs::create_directories(dir / "certs");
  // Both files lie in the same temporary directory as the path that is read, because hard links
  // and renames do not work across file systems.
  const fs::path trusted = temp.path() / "trusted.pem";
  const fs::path planted = temp.path() / "planted.pem";
  fs::copy_file(edge_peers::cert_file("edge"), trusted);
  fs::copy_file(edge_peers::cert_file("other"), planted);
  // The modes are set outright so that they do not depend on what the copies took over. They are
  // what makes one file acceptable and the other not.
  fs::permissions(trusted, fs::perms(0644));
  fs::permissions(planted, fs::perms(0666));
  const fs::path path = dir / local_edge_certificate_file;
  fs::copy_file(trusted, path);
  fs::permissions(path, fs::perms(0644));

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // A link gives the chosen file a second name without touching its mode, and the rename puts
    // that name over the path in one step, so a reader finds one file or the other and never a
    // gap. The strict alternation matters: renaming one name of a file onto another name of the
    // same file does nothing and would leave "next" behind, making the following link fail.
    for (std::size_t i = 0; !stop.load(); ++i) {
      const fs::path next = dir / "certs" / "next";
      ::link((i % 2 == 0 ? planted : trusted).c_str(), next.c_str());
      ::rename(next.c_str(), path.c_str());
    }
  });
  const std::string edge = edge_peers::fingerprint_of("edge");
  std::size_t read = 0;
  std::size_t refused = 0;
  std::size_t other = 0;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    // Each reading falls into one of three groups: refused, the trusted certificate, or the other
    // one. A check on one file followed by a read of the other would land in the third.
    const auto answer = local_edge_certificate_fingerprint(dir);
    if (!answer) {
      ++refused;
    } else if (*answer == edge) {
      ++read;
    } else {
      ++other;
    }
  }
  // The thread must be told to stop and be joined before the function ends, since destroying a
  // running std::thread ends the program. That is why no ASSERT, which returns early, stands
  // between its start and this point.
  stop = true;
  swapper.join();
  EXPECT_EQ(other, 0u) << read << " read, " << refused << " refused";
  // Both counts must be above zero, or the loop would have seen only one of the files and the zero
  // above would prove nothing.
  EXPECT_GT(read, 0u);
  EXPECT_GT(refused, 0u);
}

// The variable is set only on the command line that starts the inner run, and so tells the two
// runs of this one program apart.
bool in_namespace() { return std::getenv("VELLMOR_EDGE_IDENTITY_NAMESPACE") != nullptr; }

TEST(LocalIdentity, MatchesRunInANetworkAndMountNamespace) {
  if (in_namespace()) GTEST_SKIP() << "the namespace's own run";
  // The inner run is this same test program, started again through its own path with a filter for
  // the other suite.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Root can make the namespaces directly. Any other user needs -r, which adds a user namespace in
  // which that user appears as root, as mounting and setting addresses require.
  const std::string unshare = ::geteuid() == 0 ? "unshare -n -m" : "unshare -r -n -m";
  // VELLMOR_EDGE_DIR is removed so that a setting of the outer environment cannot lead the
  // look-ups elsewhere. The exit status is printed into the output because the text is all that is
  // checked here.
  const std::string out = edge_peers::run_command(fmt::format(
      "env -u VELLMOR_EDGE_DIR VELLMOR_EDGE_IDENTITY_NAMESPACE=1 {} '{}' --gtest_filter='LocalIdentityInNamespace.*' "
      "2>&1; echo \"exit=$?\"",
      unshare, self.string()));
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  // Skipped tests are not counted as passed, so an inner run that skipped everything would fail
  // here. The number has to change when a test is added to or taken from LocalIdentityInNamespace.
  EXPECT_NE(out.find("[  PASSED  ] 5 tests."), std::string::npos) << out;
}

// Inside the namespace: loopback up, a LAN address 192.168.77.5, /opt a tmpfs, our /etc/hosts, and
// a resolv.conf naming 127.0.0.1, where port 53 takes queries and never answers them.
class LocalIdentityInNamespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // In the outer run this returns before anything is changed; the mounts and addresses below
    // must touch only the namespace.
    if (!in_namespace()) return;
    // A second address of this computer as its LAN address would be.
    ASSERT_EQ(std::system("ip link set lo up && ip addr add 192.168.77.5/32 dev lo"), 0);
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    // Static, like the context and the socket below, because the bind mounts and the bound port
    // have to last for all tests of the suite and not just for this function.
    static edge_peers::TempDir hosts_dir;
    const fs::path hosts = hosts_dir.path() / "hosts";
    // mixed.local has two addresses, one of this computer and one that is not, for the test of
    // names that also lead elsewhere.
    std::ofstream(hosts) << "127.0.0.1 localhost\n192.168.77.5 edge-box.local\n192.168.77.5 mixed.local\n"
                            "192.168.77.99 mixed.local\n";
    // Binding our file over the path replaces what is read there without writing to the real hosts
    // file.
    ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    static boost::asio::io_context context;
    // Bound but never read. Queries are taken in silence, so the resolver waits out its timeout;
    // with no socket on the port it would be told so and could give up at once.
    static boost::asio::ip::udp::socket silent_dns(context, {boost::asio::ip::make_address("127.0.0.1"), 53});
    const fs::path resolv = hosts_dir.path() / "resolv.conf";
    // The resolver's own retries would take 10 s.
    std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    ASSERT_EQ(::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  }
  void SetUp() override {
    // Has to stay the first step: the skip returns from here, and without it the next line would
    // delete a real installation on the computer that runs the tests.
    if (!in_namespace()) GTEST_SKIP() << "runs inside the namespace only";
    fs::remove_all("/opt/vellmor-edge");
    ::unsetenv("VELLMOR_EDGE_DIR");
  }
  void TearDown() override { ::unsetenv("VELLMOR_EDGE_DIR"); }

  // An installation: compose file, .env naming the port, the gateway's certificate file.
  static void install(const fs::path& dir, std::uint16_t port, const std::string& cert = "edge") {
    // Can be called again on the same directory, where it replaces the port and the certificate.
    // The port is written with a plus sign, so each look-up through .env also covers that
    // spelling. The mode is set to 0644 because a certificate file that others may write is
    // refused.
    fs::create_directories(dir / "certs");
    std::ofstream(dir / "docker-compose.yml") << "services: {}\n";
    std::ofstream(dir / ".env") << fmt::format("HTTPS_PORT=+{}\n", port);
    fs::copy_file(edge_peers::cert_file(cert), dir / local_edge_certificate_file, fs::copy_options::overwrite_existing);
    fs::permissions(dir / local_edge_certificate_file, fs::perms(0644));
  }

  edge_peers::TempDir temp_;
  edge_peers::DataHome home_{temp_.path()};
};

TEST_F(LocalIdentityInNamespace, WithoutAnInstallationNothingIsAskedOfTheNetwork) {
  // The gateway listens on 8443, the port used when none is configured, and serves a fitting
  // identity. A look-up that went on without an installation would thus find it, and both the
  // match and the request log would show it.
  auto gateway = edge_peers::start_gateway(temp_.path(), "edge", 8443,
                                           {{"/cloud-link/v1/edge-identity", {200, identity_body("edge")}}});
  EXPECT_EQ(find_local_edge_dir(), std::nullopt);
  EXPECT_EQ(read_local_edge_https_port(), std::nullopt);
  EXPECT_EQ(match("https://127.0.0.1:8443"), std::nullopt);
  // Leaves time for a stray request to arrive and be logged before its absence is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gateway->out().find("REQUEST"), std::string::npos) << gateway->out();
}

TEST_F(LocalIdentityInNamespace, InstallationsAreLookedUpInTheirOrder) {
  const fs::path configured = temp_.path() / "configured";
  // The directory exists but holds no compose file yet, so it is passed over even though the
  // variable names it.
  fs::create_directories(configured);
  ::setenv("VELLMOR_EDGE_DIR", configured.c_str(), 1);
  const fs::path desktop = temp_.path() / "app.vellmor.desktop" / "compose";
  // The places are filled from the lowest rank to the highest: the desktop's folder, then /opt,
  // then the one named by the variable. Each new installation must take over from the one before,
  // and the different ports show whose .env is read.
  install(desktop, 9001);
  EXPECT_EQ(find_local_edge_dir(), desktop);
  install("/opt/vellmor-edge", 9002);
  EXPECT_EQ(find_local_edge_dir(), fs::path("/opt/vellmor-edge"));
  EXPECT_EQ(read_local_edge_https_port(), 9002);
  install(configured, 9003);
  EXPECT_EQ(find_local_edge_dir(), configured);

  // The desktop's own install wherever its daemon configuration put the compose folder.
  ::unsetenv("VELLMOR_EDGE_DIR");
  fs::remove_all("/opt/vellmor-edge");
  std::ofstream(temp_.path() / "app.vellmor.desktop" / "config.toml")
      << fmt::format("[edge]\ncompose_dir = \"{}\"\n", configured.string());
  // The desktop's default folder still holds the installation with port 9001, so this answer shows
  // that compose_dir takes its place.
  EXPECT_EQ(find_local_edge_dir(), configured);
  EXPECT_EQ(read_local_edge_https_port(), 9003);
  fs::remove(configured / ".env");
  // Without .env the directory still counts as an installation, and only the port falls back.
  EXPECT_EQ(read_local_edge_https_port(), 8443);
}

TEST_F(LocalIdentityInNamespace, AnEndpointOfThisComputerMatchesByAddressOrName) {
  const auto port = fixtures::pick_free_port();
  install("/opt/vellmor-edge", port);
  // Listens on all addresses, because the endpoints below reach it through the LAN address as well
  // as through loopback.
  auto gateway = edge_peers::start_gateway(temp_.path(), "edge", port,
                                           {{"/cloud-link/v1/edge-identity", {200, identity_body("edge")}}}, "0.0.0.0");
  const std::string expected = edge_peers::fingerprint_of("edge");
  for (const char* host : {"127.0.0.1", "localhost", "LocalHost", "192.168.77.5", "edge-box.local"}) {
    EXPECT_EQ(match(fmt::format("https://{}:{}", host, port)), expected) << host;
  }
  // A name that also names another computer, and another computer's address.
  for (const char* host : {"mixed.local", "192.168.77.99", "absent.local"}) {
    // One foreign address is enough to refuse mixed.local, although its other address is this
    // computer's. absent.local stands in no line of the hosts file.
    EXPECT_EQ(match(fmt::format("https://{}:{}", host, port)), std::nullopt) << host;
  }
}

// A name the resolver never answers for is given up at the bound of the look-up (3 s unless told),
// by the certificate probe and by the local identity's match alike.
TEST_F(LocalIdentityInNamespace, ANameTheResolverNeverAnswersIsGivenUpAtTheBound) {
  const auto port = fixtures::pick_free_port();
  install("/opt/vellmor-edge", port);
  auto gateway = edge_peers::start_gateway(temp_.path(), "edge", port,
                                           {{"/cloud-link/v1/edge-identity", {200, identity_body("edge")}}}, "0.0.0.0");
  const std::string endpoint = fmt::format("https://unanswered.example:{}", port);
  // Half a second for each bound, passed in explicitly so that the test does not have to sit out
  // the defaults.
  const TlsConnectTimeouts quick{500ms, 500ms};
  auto start = std::chrono::steady_clock::now();
  fixtures::IoThreads io(1);
  const auto probed = io.run(probe_edge_certificate(parse_web_url(endpoint).value(), quick));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(), "Edge connection timed out");
  // Two seconds lie well above the 500 ms asked for but below the default of 3 s and the
  // resolver's own 10 s, so the test passes only if the given bound is the one in force.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  start = std::chrono::steady_clock::now();
  // The same name through the match, which reports no error and simply has no value. The clock was
  // set back just before, so the two limits are measured apart.
  EXPECT_EQ(match(endpoint, LocalIdentityTimeouts{500ms, 5s, quick}), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(LocalIdentityInNamespace, TheInstallationsCertificateFileMustBeTheOneAndOnlyItsOwnersToWrite) {
  const auto port = fixtures::pick_free_port();
  const fs::path dir = "/opt/vellmor-edge";
  install(dir, port);
  auto gateway = edge_peers::start_gateway(temp_.path(), "edge", port,
                                           {{"/cloud-link/v1/edge-identity", {200, identity_body("edge")}}});
  const std::string endpoint = fmt::format("https://127.0.0.1:{}", port);
  // The starting point has to match; otherwise the refusals below could have any cause.
  ASSERT_EQ(match(endpoint), edge_peers::fingerprint_of("edge"));

  fs::permissions(dir / local_edge_certificate_file, fs::perms(0666));
  EXPECT_EQ(match(endpoint), std::nullopt);
  // Back to the accepted mode, so that the next refusal cannot come from the last one's change.
  fs::permissions(dir / local_edge_certificate_file, fs::perms(0644));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / local_edge_certificate_file).c_str(), 4321, 4321), 0);
    // The mode is 0644 again, so the foreign owner alone must be enough to refuse the file.
    EXPECT_EQ(match(endpoint), std::nullopt);
    ASSERT_EQ(::chown((dir / local_edge_certificate_file).c_str(), 0, 0), 0);
  }
  // The file is in order by owner and mode but holds another certificate than the gateway serves,
  // so the two disagree.
  install(dir, port, "other");
  EXPECT_EQ(match(endpoint), std::nullopt);
  fs::remove(dir / local_edge_certificate_file);
  // The link leads to the right certificate and is still refused: the path itself has to be a
  // regular file. The old file had to go first, as a link cannot be made over an existing name.
  fs::create_symlink(edge_peers::cert_file("edge"), dir / local_edge_certificate_file);
  EXPECT_EQ(match(endpoint), std::nullopt);

  // A gateway whose identity names another certificate than it serves never matches.
  fs::remove(dir / local_edge_certificate_file);
  // The link was removed before this, since copying onto it would follow it to the source
  // certificate itself.
  install(dir, port);
  // The old gateway must let go of the port before the new one starts. Assigning alone would start
  // the second while the first still listened.
  gateway.reset();
  gateway = edge_peers::start_gateway(temp_.path(), "edge", port,
                                      {{"/cloud-link/v1/edge-identity", {200, identity_body("other")}}});
  EXPECT_EQ(match(endpoint), std::nullopt);
}

}  // namespace
}  // namespace vellmor::edge_trust
