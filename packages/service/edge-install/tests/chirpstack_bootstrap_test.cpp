#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "edge_stack_scene.hpp"
#include "ns_standin.hpp"
#include "vellmor/edge_install/chirpstack_bootstrap.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::edge_install {
namespace chirpstack_bootstrap_test {

using namespace std::chrono_literals;
using edge::testing::NsStandin;
using edge::testing::StandinOptions;

constexpr const char* kSecret = "generated-admin-secret";
constexpr const char* kSkipped = "ChirpStack API key bootstrap skipped: ";
// Follows the last attempt's error directly, which is why it begins with a full stop. A whole
// notice is kSkipped, the error and then this text.
constexpr const char* kHint =
    ". Set VELLMOR_CHIRPSTACK_ADMIN_EMAIL / VELLMOR_CHIRPSTACK_ADMIN_PASSWORD or use Setup → ChirpStack → Create API "
    "key from admin login.\n";

// What the bootstrap wrote to its notice stream.
class Notices {
 public:
  // A temporary file without a name, which disappears when it is closed.
  Notices() : file_(std::tmpfile()) {}
  ~Notices() { std::fclose(file_); }
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;
  std::FILE* file() const { return file_; }
  std::string text() const {
    // The bootstrap writes through this same stream, so its buffer is flushed and the position
    // moved back before the text can be read. Reading leaves the position at the end again.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) out.append(buffer, n);
    return out;
  }

 private:
  std::FILE* file_;
};

class ChirpStackBootstrap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Started once for the suite. The administrator's password is kSecret, so a sign-in with
    // another one is refused by the server itself.
    standin_ = NsStandin::start("unused-api-token", StandinOptions{"admin", kSecret, std::nullopt});
  }
  static void TearDownTestSuite() { standin_.reset(); }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the tests can use the server
    // without checking it again.
    ASSERT_NE(standin_, nullptr);
    standin_->reset();
  }

  // Waits of milliseconds; the process environment is not read.
  ChirpStackBootstrapSettings quick(std::map<std::string, std::string, std::less<>> env = {}) {
    // Three attempts with 20 ms between them: enough to tell a retry from a single try and still
    // quick. Tests that count calls or measure time rely on these numbers.
    ChirpStackBootstrapSettings settings;
    settings.max_attempts = 3;
    settings.retry_wait = 20ms;
    settings.connect_timeout = 1s;
    settings.call_timeout = 2s;
    settings.env = config::fixed_env(std::move(env));
    // A plain pointer to the fixture's file, so the settings must not be used after notices_ is
    // gone.
    settings.notices = notices_.file();
    return settings;
  }
  std::string bootstrap(std::string endpoint, std::string password, ChirpStackBootstrapSettings settings) {
    return testing::await_now(
        bootstrap_chirpstack_admin_key(std::move(endpoint), std::move(password), pool_.get_executor(), settings));
  }
  std::vector<std::string> methods() const { return standin_->methods(); }

  static inline std::unique_ptr<NsStandin> standin_;
  Notices notices_;
  // Declared after notices_ and so destroyed first: the pool's thread has ended before the notice
  // file is closed.
  boost::asio::thread_pool pool_{1};
};

TEST_F(ChirpStackBootstrap, TheAdministratorsKeyIsCreatedWithTheFieldsTheServerNeeds) {
  fixtures::LogCapture logs;
  const auto token = bootstrap(standin_->url(), kSecret, quick());

  const auto keys = standin_->state()["api_keys"];
  ASSERT_EQ(keys.size(), 1u);
  // Comparing with the stored token is not enough by itself, since two empty strings would be
  // equal as well.
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(token, keys[0]["token"]);
  const auto calls = standin_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "/api.InternalService/Login");
  // The sign-in is the first call, so there is no token yet that it could carry.
  EXPECT_EQ(calls[0]["authorization"], nullptr);
  EXPECT_EQ(calls[0]["request"], nlohmann::json({{"email", "admin"}, {"password", kSecret}}));
  // The stand-in takes CreateApiKey only with a jwt that its Login gave out.
  EXPECT_EQ(calls[1]["method"], "/api.InternalService/CreateApiKey");
  // The key is for an administrator and belongs to no tenant, hence the empty tenantId. Fields
  // left at their defaults are listed because the whole object is compared.
  EXPECT_EQ(calls[1]["request"]["apiKey"],
            nlohmann::json({{"id", ""}, {"name", "vellmor-edge"}, {"isAdmin", true}, {"tenantId", ""},
                            {"isReadOnly", false}}));
  EXPECT_EQ(notices_.text(), "ChirpStack API key created and saved for Vellmor.\n");

  const auto signed_in = logs.events("authenticated to ChirpStack at " + standin_->url());
  ASSERT_EQ(signed_in.size(), 1u);
  EXPECT_EQ(signed_in[0]["target"], "vellmor_core::chirpstack");
  const auto created = logs.events("created ChirpStack admin API key");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["fields"]["name"], "vellmor-edge");
  // Neither the password nor the new token may show up in a log entry, though both steps are
  // logged.
  EXPECT_EQ(logs.count_containing(kSecret), 0u);
  EXPECT_EQ(logs.count_containing(token), 0u);
}

TEST_F(ChirpStackBootstrap, AWrongPasswordIsTriedEveryAttemptThenTheNoticeAndNoKey) {
  const auto started = std::chrono::steady_clock::now();
  const auto token = bootstrap(standin_->url(), "not-the-secret", quick());
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(token, "");
  // Three sign-ins and no CreateApiKey: a refused sign-in ends the attempt, and a wrong password
  // is not treated as final.
  EXPECT_EQ(methods(), std::vector<std::string>(3, "/api.InternalService/Login"));
  EXPECT_EQ(notices_.text(), std::string(kSkipped) +
                                 "ChirpStack login failed: UNAUTHENTICATED: invalid username or password" + kHint);
  EXPECT_GE(took, 40ms);  // two pauses, none before the first attempt
  EXPECT_TRUE(standin_->state()["api_keys"].empty());
}

TEST_F(ChirpStackBootstrap, AnEmptyTokenCountsAsAFailedAttemptAndANewSignInFollows) {
  // The first key is created on the server, but its token comes back empty.
  standin_->empty_token_next();
  const auto token = bootstrap(standin_->url(), kSecret, quick());
  const auto keys = standin_->state()["api_keys"];
  // The unusable key stays on the server, so the second attempt leaves two. Only the second one's
  // token is returned.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["token"], "");
  EXPECT_EQ(token, keys[1]["token"]);
  EXPECT_EQ(methods(), (std::vector<std::string>{"/api.InternalService/Login", "/api.InternalService/CreateApiKey",
                                                 "/api.InternalService/Login", "/api.InternalService/CreateApiKey"}));
  EXPECT_EQ(notices_.text(), "ChirpStack API key created and saved for Vellmor.\n");
}

TEST_F(ChirpStackBootstrap, TheNoticeNamesTheLastAttemptsError) {
  // A port that was free a moment ago, so a connection to it is expected to be refused.
  const auto idle = "http://127.0.0.1:" + std::to_string(fixtures::pick_free_port());
  struct Case {
    std::string endpoint;
    int refused_keys;  // CreateApiKey calls answered PERMISSION_DENIED
    std::string error_start;
  };
  // One case for each stage that can fail: reading the address, connecting, and creating the key
  // after a good sign-in.
  const Case cases[] = {
      {"http://chirp stack:8080", 0,
       "invalid ChirpStack URL http://chirp stack:8080: the host holds a character not allowed in a host name"},
      {idle, 0, "cannot reach ChirpStack at " + idle + ": "},
      {standin_->url(), 3, "create API key failed: PERMISSION_DENIED: only for the test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    standin_->reset();
    // The three refusals match max_attempts, so no attempt is left that could succeed. Status 7 is
    // gRPC's PERMISSION_DENIED.
    for (int i = 0; i < c.refused_keys; ++i) {
      standin_->fail_next("/api.InternalService/CreateApiKey", 7, "only for the test");
    }
    // Each case gets its own stream, since the notices of earlier cases would otherwise come
    // before the text that is compared.
    Notices notices;
    auto settings = quick();
    settings.connect_timeout = 300ms;
    settings.notices = notices.file();
    EXPECT_EQ(bootstrap(c.endpoint, kSecret, settings), "");
    const auto text = notices.text();
    // Only the start is compared, because after "cannot reach" comes a reason that depends on the
    // system. The end is checked separately.
    EXPECT_EQ(text.rfind(kSkipped + c.error_start, 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(kHint)) << text;
    EXPECT_EQ(standin_->methods().size(), c.refused_keys == 0 ? 0u : 6u);
  }
}

TEST_F(ChirpStackBootstrap, TheEnvironmentsPasswordReplacesTheCallersForEveryAttempt) {
  // Status 14 is gRPC's UNAVAILABLE. It forces a second attempt, so the test sees whether the
  // environment's login is used there too.
  standin_->fail_next("/api.InternalService/Login", 14, "starting");
  // The caller's password would be refused, so getting a token already shows that the variable
  // won. The blanks and line feed around both values have to be trimmed first.
  const auto token = bootstrap(standin_->url(), "caller-password",
                               quick({{"VELLMOR_CHIRPSTACK_ADMIN_PASSWORD", std::string(" ") + kSecret + "\n"},
                                      {"VELLMOR_CHIRPSTACK_ADMIN_EMAIL", "\tadmin "}}));
  EXPECT_FALSE(token.empty());
  const auto calls = standin_->calls();
  // The failed Login, the repeated Login and CreateApiKey.
  ASSERT_EQ(calls.size(), 3u);
  for (int i : {0, 1}) EXPECT_EQ(calls[i]["request"], nlohmann::json({{"email", "admin"}, {"password", kSecret}}));
}

TEST(ChirpStackAdminLoginTest, EachVariableOverridesWhenItHoldsText) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string email;
    std::string password;
  };
  // Each variable is judged alone: an email can be replaced while the password still falls back.
  // Blank text counts as unset, and trimming touches only the ends, so "two words" keeps its inner
  // space. The lone byte c3 begins a two-byte character that never ends, so it is not valid UTF-8.
  const Case cases[] = {
      {{}, "admin", "fallback"},
      {{{"VELLMOR_CHIRPSTACK_ADMIN_EMAIL", " \t "}, {"VELLMOR_CHIRPSTACK_ADMIN_PASSWORD", ""}}, "admin", "fallback"},
      {{{"VELLMOR_CHIRPSTACK_ADMIN_EMAIL", " ops@site.example\n"}}, "ops@site.example", "fallback"},
      {{{"VELLMOR_CHIRPSTACK_ADMIN_PASSWORD", "  two words  "}}, "admin", "two words"},
      {{{"VELLMOR_CHIRPSTACK_ADMIN_EMAIL", "caf\xc3\xa9@x"}, {"VELLMOR_CHIRPSTACK_ADMIN_PASSWORD", "p\xc3\xa4ss"}},
       "caf\xc3\xa9@x", "p\xc3\xa4ss"},
      // Not UTF-8: as if unset.
      {{{"VELLMOR_CHIRPSTACK_ADMIN_EMAIL", "bad\xff"}, {"VELLMOR_CHIRPSTACK_ADMIN_PASSWORD", "\xc3"}}, "admin",
       "fallback"},
  };
  for (const auto& c : cases) {
    const auto login = chirpstack_admin_login(config::fixed_env(c.env), "fallback");
    EXPECT_EQ(login.email, c.email);
    EXPECT_EQ(login.password, c.password);
  }
}

// The installers call it right after the stack reported healthy, when the network server may
// still be binding its port: the attempts before it listens fail, a later one gets the key.
TEST(ChirpStackBootstrapStart, AServerThatComesUpLateStillGivesTheKey) {
  const auto port = fixtures::pick_free_port();
  Notices notices;
  boost::asio::thread_pool pool(1);
  ChirpStackBootstrapSettings settings;
  // 40 attempts with 100 ms between them last about 4 s, well beyond the 800 ms for which nothing
  // listens.
  settings.max_attempts = 40;
  settings.retry_wait = 100ms;
  settings.connect_timeout = 200ms;
  settings.env = config::fixed_env({});
  settings.notices = notices.file();
  const auto started = std::chrono::steady_clock::now();
  // Runs on another thread because the call waits for its result, while this thread has to start
  // the server in the meantime.
  auto result = std::async(std::launch::async, [&] {
    return testing::await_now(bootstrap_chirpstack_admin_key("http://127.0.0.1:" + std::to_string(port), kSecret,
                                                             pool.get_executor(), settings));
  });
  std::this_thread::sleep_for(800ms);
  // Uses the port the bootstrap has been trying all along.
  auto standin = NsStandin::start("unused-api-token", StandinOptions{std::nullopt, kSecret, port});
  ASSERT_NE(standin, nullptr);
  // Limits the wait, so a bootstrap that hangs is reported here before get() would block.
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  const auto token = result.get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
  ASSERT_FALSE(token.empty()) << notices.text();
  EXPECT_EQ(token, standin->state()["api_keys"][0]["token"]);
  // The attempts made before the server was listening left no trace in it, so it sees just the one
  // that succeeded.
  EXPECT_EQ(standin->methods(), (std::vector<std::string>{"/api.InternalService/Login",
                                                          "/api.InternalService/CreateApiKey"}));
}

}  // namespace chirpstack_bootstrap_test
}  // namespace vellmor::edge_install
