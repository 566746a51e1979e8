// The sign-in to the Edge Server on this computer, against the Node stand-in of its gateway, with
// sign-in key files of every kind (tests run as root, so a foreign owner is "nobody").

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "edge_peers.hpp"
#include "vellmor/edge_trust/local_sign_in.hpp"
#include "vellmor/edge_trust/pin_store.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::edge_trust {
namespace local_sign_in_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Contains both "-" and "_", so the accepted cases cover these two signs, while the refused ones
// try "+" and "/".
const std::string key = "Abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";  // 43 characters
// The field x is unknown to the client and must not appear in its result. The fields also stand in
// another order than the one the client writes.
const std::string token = R"({"email":"admin@edge.local","type":"magiclink","tokenHash":"h4sh","mustChangePassword":true,"x":1})";

// The body in which a gateway names its certificate. Naming another one than it presents gives a
// gateway that cannot prove itself.
std::string identity_body(const std::string& cert) {
  return nlohmann::json{{"fingerprint", edge_peers::openssl_fingerprint(cert)}}.dump();
}

// Sets a variable for the lifetime of the object. The fixture holds two of these as members, so
// their values last for the whole test, including its own changes to them.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may make the pointer from getenv invalid.
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Without a saved value the variable did not exist before and is removed again.
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Gives each test its own installation, configuration and data folders, so that neither a key nor
// a pin of the real user is read or changed. No gateway runs until a test starts one, and no key
// exists until it writes one.
class LocalSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = fixtures::pick_free_port();
    fs::create_directories(edge_dir_ / "certs");
    std::ofstream(edge_dir_ / "docker-compose.yml") << "services: {}\n";
    // The client learns the port from this file, so it must be the same port that origin() and
    // gateway() use.
    std::ofstream(edge_dir_ / ".env") << fmt::format("HTTPS_PORT={}\n", port_);
    // The installed certificate is the one called "edge". A gateway started without a certificate
    // name presents the same one and can be proven against this file.
    fs::copy_file(edge_peers::cert_file("edge"), edge_dir_ / local_edge_certificate_file);
    fs::permissions(edge_dir_ / local_edge_certificate_file, fs::perms(0644));
    fs::create_directories(key_path().parent_path());
  }

  fs::path key_path() const { return temp_.path() / "config/vellmor/edge-local-signin.key"; }
  // The old entry is removed first, because writing through a link or into a file of another owner
  // would keep what the last case set up. The mode is set afterwards, since the umask limits the
  // mode a new file gets.
  void write_key(const std::string& content, mode_t mode = 0600) {
    fs::remove(key_path());
    std::ofstream(key_path()) << content;
    ::chmod(key_path().c_str(), mode);
  }
  std::string origin() const { return fmt::format("https://localhost:{}", port_); }
  // Stores the fingerprint before the sign-in, so that the client already knows which certificate
  // to expect at this origin.
  void pin(const std::string& cert) {
    ASSERT_TRUE(save_edge_pin(edge_pin_store_path().value(), origin(), edge_peers::fingerprint_of(cert)));
  }
  // The certificate is what the server presents and the routes are its answers by path. All
  // gateways of a test share one port, so the earlier one must be gone before the next starts.
  std::unique_ptr<fixtures::ServiceProcess> gateway(const std::map<std::string, edge_peers::Route>& routes,
                                                    const std::string& cert = "edge") {
    return edge_peers::start_gateway(temp_.path(), cert, port_, routes);
  }
  expected<LocalSignInToken, std::string> sign_in() {
    fixtures::IoThreads io(1);
    return io.run(edge_local_sign_in());
  }
  LocalEdgeStatus status() {
    fixtures::IoThreads io(1);
    return io.run(local_edge_status());
  }

  // Declared first because the members below build their paths from it, and so destroyed last.
  edge_peers::TempDir temp_;
  edge_peers::DataHome home_{temp_.path() / "data"};
  fs::path edge_dir_ = temp_.path() / "edge";
  ScopedEnv config_{"XDG_CONFIG_HOME", (temp_.path() / "config").string()};
  ScopedEnv edge_{"VELLMOR_EDGE_DIR", edge_dir_.string()};
  std::uint16_t port_ = 0;
};

TEST_F(LocalSignIn, OnlyAPrivateRegularKeyFileOfThisUserWithOneKeyIsRead) {
  EXPECT_EQ(local_signin_key_path(), key_path());
  EXPECT_EQ(read_local_signin_key(), std::nullopt);
  // One line end after the key is allowed, in either form, and is not part of the result.
  for (const std::string& accepted : {key, key + "\n", key + "\r\n"}) {
    write_key(accepted);
    EXPECT_EQ(read_local_signin_key(), key) << accepted.size();
  }
  // Read access for group or others is enough to refuse a good key. The rest have mode 0600 and
  // fail by content: 42 or 44 characters, a sign outside the alphabet, two line ends, a lone
  // carriage return, or a leading space in a text that still has 43 characters.
  const std::vector<std::pair<std::string, mode_t>> refused = {
      {key, 0644}, {key, 0640}, {key, 0604}, {key.substr(0, 42), 0600}, {key + "A", 0600},
      {key.substr(0, 42) + "+", 0600}, {key.substr(0, 42) + "/", 0600}, {key + "\n\n", 0600},
      {key + "\r", 0600}, {" " + key.substr(1), 0600}, {key + std::string(1000, '\n'), 0600}};
  for (const auto& [content, mode] : refused) {
    write_key(content, mode);
    EXPECT_EQ(read_local_signin_key(), std::nullopt) << content.size() << " " << mode;
  }
  // Another owner, a link to a good key, a folder.
  write_key(key);
  // Needs root. Content and mode are still good, so only the owner can be the reason for the
  // refusal.
  ASSERT_EQ(::chown(key_path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(read_local_signin_key(), std::nullopt);
  const auto real = temp_.path() / "real.key";
  std::ofstream(real) << key;
  ::chmod(real.c_str(), 0600);
  fs::remove(key_path());
  // The target would pass every check by itself, so it is the link that is refused.
  fs::create_symlink(real, key_path());
  EXPECT_EQ(read_local_signin_key(), std::nullopt);
  fs::remove(key_path());
  fs::create_directory(key_path());
  EXPECT_EQ(read_local_signin_key(), std::nullopt);
  // A key that cannot be used counts as no key. No gateway is running, so the sentence shows that
  // the sign-in stops before it connects.
  const auto answer = sign_in();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "This computer has no Edge Server sign-in key");
}

TEST_F(LocalSignIn, TheGatewaysAnswersMapToTheirSentences) {
  write_key(key + "\n");
  // With the pin in place the client needs no proof of identity, so the gateways below serve only
  // the sign-in path.
  pin("edge");
  const std::string unavailable = "The Edge Server is not available. Try again later.";
  const std::string no_sign_in = "The Edge Server returned no sign-in";
  // The limit is 16384 bytes, and one more is refused even with status 401, so size goes before
  // status. Only 200 is a success: a 201 with a good token is refused and a redirect is not
  // followed. The token needs a filled email and tokenHash, the type magiclink and a real boolean.
  const std::vector<std::pair<edge_peers::Route, std::string>> cases = {
      {{401, "{}"}, "This computer's sign-in key is not valid for the Edge Server"},
      {{403, "{}"}, "The Edge Server accepts this sign-in only from this computer"},
      {{404, "{}"}, "Automatic sign-in is off on this Edge Server"},
      {{429, "{}"}, "Too many sign-in attempts. Wait 10 minutes."},
      {{500, "{}"}, unavailable},
      {{201, token}, unavailable},
      {{302, ""}, unavailable},
      {{200, std::string(16'385, ' ')}, "The Edge Server answer is too large"},
      {{401, std::string(16'385, ' ')}, "The Edge Server answer is too large"},
      {{200, R"({"email":"a@b","type":"recovery","tokenHash":"h","mustChangePassword":false})"}, no_sign_in},
      {{200, R"({"email":"a@b","type":"magiclink","tokenHash":"","mustChangePassword":false})"}, no_sign_in},
      {{200, R"({"email":"","type":"magiclink","tokenHash":"h","mustChangePassword":false})"}, no_sign_in},
      {{200, R"({"email":"a@b","type":"magiclink","tokenHash":"h"})"}, no_sign_in},
      {{200, R"({"email":"a@b","type":"magiclink","tokenHash":"h","mustChangePassword":"no"})"}, no_sign_in},
      {{200, "not json"}, no_sign_in},
  };
  for (const auto& [route, sentence] : cases) {
    SCOPED_TRACE(sentence);
    // Lives for one round only, which frees the port for the next case.
    auto standin = gateway({{"/cloud-link/v1/local-sign-in", route}});
    const auto answer = sign_in();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), sentence);
  }
  auto standin = gateway({{"/cloud-link/v1/local-sign-in", {200, token}}});
  const auto answer = sign_in();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->to_json(),
            R"({"email":"admin@edge.local","tokenHash":"h4sh","type":"magiclink","mustChangePassword":true})");
  // The output comes from another process and may arrive after the answer, so it is awaited before
  // the text is searched.
  ASSERT_TRUE(standin->wait_for_output("BODY", 5s));
  // The key is sent without the line end that its file has.
  EXPECT_NE(standin->out().find("REQUEST POST /cloud-link/v1/local-sign-in\nBODY {\"key\":\"" + key + "\"}"),
            std::string::npos)
      << standin->out();
}

TEST_F(LocalSignIn, TheFirstSignInPinsTheProvenLocalCertificateAndLaterOnesUseThePin) {
  write_key(key);
  {
    // The certificate presented, the one named in the identity and the one in the install folder
    // are all the same, which is what the proof needs.
    auto standin = gateway({{"/cloud-link/v1/edge-identity", {200, identity_body("edge")}},
                            {"/cloud-link/v1/local-sign-in", {200, token}}});
    const auto answer = sign_in();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(pinned_fingerprint_for_origin(origin()), edge_peers::fingerprint_of("edge"));
  }
  // This gateway has no identity route, so the second sign-in can succeed only through the stored
  // pin.
  auto standin = gateway({{"/cloud-link/v1/local-sign-in", {200, token}}});
  ASSERT_TRUE(sign_in());
  EXPECT_EQ(standin->out().find("edge-identity"), std::string::npos) << standin->out();
}

TEST_F(LocalSignIn, AnUnprovenServerMeetsTheSystemsVerificationAndAPinnedOneItsPin) {
  write_key(key);
  {
    // The identity names another certificate: not this computer's Edge Server, and the system
    // does not know its certificate.
    auto standin = gateway({{"/cloud-link/v1/edge-identity", {200, identity_body("other")}},
                            {"/cloud-link/v1/local-sign-in", {200, token}}});
    const auto answer = sign_in();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "The Edge Server on this computer did not answer");
    // A failed proof must leave no pin, or later sign-ins would accept this certificate.
    EXPECT_EQ(pinned_fingerprint_for_origin(origin()), std::nullopt);
    // The key travels in the body of that request, so its absence shows that the key was not sent.
    EXPECT_EQ(standin->out().find("local-sign-in"), std::string::npos) << standin->out();
  }
  // The gateway still presents "edge", so the pin does not match, although the installed
  // certificate would.
  pin("other");
  auto standin = gateway({{"/cloud-link/v1/local-sign-in", {200, token}}});
  const auto answer = sign_in();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The Edge Server on this computer did not answer");
  // Not even an identity request arrives: a pin that does not match ends the connection before any
  // HTTP, with no second try at a proof.
  EXPECT_EQ(standin->out().find("REQUEST"), std::string::npos) << standin->out();
}

TEST_F(LocalSignIn, TheStatusTellsWhetherTheGatewayProvesItselfAndAKeyIsThere) {
  const auto at = fmt::format("https://localhost:{}", port_);
  {
    auto standin = gateway({{"/cloud-link/v1/edge-identity", {200, identity_body("edge")}}});
    auto shown = status();
    EXPECT_TRUE(shown.available);
    EXPECT_FALSE(shown.auto_sign_in);
    write_key(key);
    // The key file is looked up at each call, so a key written while the gateway runs shows at
    // once.
    shown = status();
    EXPECT_EQ(shown.to_json(), fmt::format(R"({{"available":true,"origin":"{}","autoSignIn":true}})", at));
  }
  {
    auto standin = gateway({{"/cloud-link/v1/edge-identity", {200, identity_body("other")}}});
    // The key is still there, but it does not count while the gateway is unproven.
    EXPECT_EQ(status().to_json(), fmt::format(R"({{"available":false,"origin":"{}","autoSignIn":false}})", at));
  }
  // No installation: the default port, where nothing of ours answers.
  ::unsetenv("VELLMOR_EDGE_DIR");
  // Skipped on a machine with a folder at that path, where another port may be configured. The
  // fixture's own object restores the variable removed above.
  if (!fs::exists("/opt/vellmor-edge")) EXPECT_EQ(status().origin, "https://localhost:8443");
}

}  // namespace local_sign_in_test
}  // namespace vellmor::edge_trust
