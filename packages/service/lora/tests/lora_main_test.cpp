// Start-up of vellmor-lora: settings read in-process, modes and exit statuses as a process.
#include "vellmor/lora/lora_main.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "functions_stub.hpp"
#include "vellmor/fixtures/mosquitto_server.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/lora/env.hpp"
#include "vellmor/lora/kyz_forwarder.hpp"
#include "vellmor/lora/liveness.hpp"

namespace vellmor::lora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class EnvGuard {
 public:
  explicit EnvGuard(std::map<std::string, std::optional<std::string>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(BrokerUrlTest, MqttUrlWinsElseHostAndPortAreComposedUnchecked) {
  struct Case {
    std::optional<std::string> url, host, port;
    std::string expected;
  };
  const Case cases[] = {
      {"tcp://broker:1884", "ignored", "1", "tcp://broker:1884"},
      {"", "ignored", "1", ""},
      {std::nullopt, std::nullopt, std::nullopt, "mqtt://mosquitto:1883"},
      {std::nullopt, "10.0.0.7", "not-a-port", "mqtt://10.0.0.7:not-a-port"},
      {"mqtt://\xFF", "h", "2", "mqtt://h:2"},
  };
  for (const auto& c : cases) {
    EnvGuard env({{"MQTT_URL", c.url}, {"MQTT_HOST", c.host}, {"MQTT_PORT", c.port}});
    EXPECT_EQ(broker_url_from_env(), c.expected);
  }
}

TEST(LogOptionsTest, StandardVariableDecidesOnlyWhenAllOfItParses) {
  {
    EnvGuard env({{"VELLMOR_LOG", "warn,vellmor_lora::consumer=debug"}, {"LOG_LEVEL", "trace"}});
    const auto options = log_options_from_env();
    EXPECT_EQ(options.format, log::Format::JsonLines);
    EXPECT_EQ(options.stream, log::Stream::Stdout);
    EXPECT_EQ(options.color, log::ColorMode::Never);
    EXPECT_TRUE(options.filter.enabled(log::Level::Debug, "vellmor_lora::consumer"));
    EXPECT_FALSE(options.filter.enabled(log::Level::Info, "vellmor_lora"));
  }
  {
    EnvGuard env({{"VELLMOR_LOG", "info,=nonsense="}, {"LOG_LEVEL", "debug,bad==x"}});
    const auto options = log_options_from_env();
    EXPECT_TRUE(options.filter.enabled(log::Level::Debug, "vellmor_lora"));
    EXPECT_FALSE(options.filter.enabled(log::Level::Trace, "vellmor_lora"));
  }
  {
    EnvGuard env({{"VELLMOR_LOG", std::nullopt}, {"LOG_LEVEL", std::nullopt}});
    const auto options = log_options_from_env();
    EXPECT_TRUE(options.filter.enabled(log::Level::Info, "vellmor_lora"));
    EXPECT_FALSE(options.filter.enabled(log::Level::Debug, "vellmor_lora"));
  }
}

// The program itself.
class LoraProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vellmor-lora-main-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    process_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fixtures::ServiceProcess& start(std::vector<std::string> args, std::map<std::string, std::string> env) {
    env.emplace("LIVENESS_FILE", (folder_ / "alive").string());
    auto started = fixtures::ServiceProcess::start({VELLMOR_LORA_BIN, std::move(args), std::move(env)});
    if (!started) throw std::runtime_error(started.error());
    process_ = std::move(*started);
    return *process_;
  }
  int exit_status(fixtures::ServiceProcess& process) {
    const auto status = process.wait_exit(20s);
    EXPECT_TRUE(status.has_value()) << process.out();
    return status.value_or(-1);
  }

  fs::path folder_;
  std::unique_ptr<fixtures::ServiceProcess> process_;
};

TEST_F(LoraProgramTest, HealthCheckPrintsOneLineAndAnswersWithItsStatus) {
  // No heartbeat yet.
  auto& missing = start({"healthcheck"}, {{"LOG_LEVEL", "trace"}});
  EXPECT_EQ(exit_status(missing), 1);
  EXPECT_EQ(missing.out(), "unhealthy: no heartbeat at " + (folder_ / "alive").string() +
                               ": No such file or directory\n");
  EXPECT_EQ(missing.err(), "");

  // A time in the future counts as age 0 (and keeps the test free of a second boundary).
  std::ofstream(folder_ / "alive") << now_unix_secs() + 100;
  auto& fresh = start({"healthcheck", "ignored"}, {});
  EXPECT_EQ(exit_status(fresh), 0);
  EXPECT_EQ(fresh.out(), "ok: last progress 0s ago\n");

  std::ofstream(folder_ / "alive", std::ios::trunc) << now_unix_secs() - 200;
  auto& old = start({"healthcheck"}, {{"LIVENESS_MAX_AGE_SECS", "300"}});
  EXPECT_EQ(exit_status(old), 0);
  EXPECT_THAT(old.out(), HasSubstr("ok: last progress 20"));
  auto& stale = start({"healthcheck"}, {});
  EXPECT_EQ(exit_status(stale), 1);
  EXPECT_THAT(stale.out(), HasSubstr("(limit 120s)\n"));
}

TEST_F(LoraProgramTest, StartUpErrorsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {{}, {{"REPORTING_API_KEY", "two words"}, {"MQTT_URL", "mqtt://127.0.0.1:1"}},
       "REPORTING_API_KEY contains an illegal character (U+0020); an API key must be printable ASCII with no spaces"},
      {{"unknown-mode"}, {{"REPORTING_API_KEY", "  "}, {"MQTT_URL", "mqtt://127.0.0.1:1"}},
       "REPORTING_API_KEY contains only whitespace"},
      {{"kyz-ingest"}, {{"MQTT_URL", "mqtt://127.0.0.1:1"}},
       "CHIRPSTACK_WEBHOOK_TOKEN is not set; the function would refuse every event"},
      {{"kyz-ingest"}, {{"CHIRPSTACK_WEBHOOK_TOKEN", " "}, {"MQTT_URL", "mqtt://127.0.0.1:1"}},
       "CHIRPSTACK_WEBHOOK_TOKEN contains only whitespace"},
      {{}, {{"MQTT_URL", "mqtt://lora:hunter2@127.0.0.1:1883"}}, "invalid MQTT URL \xE2\x80\x94 consumer not started"},
      {{"kyz-ingest"}, {{"MQTT_HOST", "127.0.0.1"}, {"MQTT_PORT", "x"}, {"CHIRPSTACK_WEBHOOK_TOKEN", "t"}},
       "invalid MQTT URL \xE2\x80\x94 consumer not started"},
  };
  for (const auto& c : cases) {
    auto& process = start(c.args, c.env);
    EXPECT_EQ(exit_status(process), 1) << c.error;
    const std::string out = process.out();
    EXPECT_THAT(out, HasSubstr("\"level\":\"ERROR\"")) << out;
    EXPECT_THAT(out, HasSubstr("\"message\":\"" + c.error + "\"")) << out;
    EXPECT_THAT(out, Not(HasSubstr("hunter2")));
    EXPECT_THAT(out, Not(HasSubstr("subscribed"))) << "nothing was connected";
    EXPECT_THAT(out, Not(HasSubstr("stopped")));
    EXPECT_FALSE(fs::exists(folder_ / "alive"));
  }
}

TEST_F(LoraProgramTest, BothRunningModesSubscribeAndStopWithZeroOnSigterm) {
  auto broker = fixtures::MosquittoServer::shared();
  ASSERT_TRUE(broker.has_value()) << broker.error().to_string();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;
  };
  const std::string url = (*broker)->url();
  const Case cases[] = {
      {{},
       {{"MQTT_URL", url}, {"REPORTING_URL", "http://127.0.0.1:9//"}, {"SOURCE", ""}},
       {R"("message":"vellmor-lora starting","mqtt_url":")" + url +
            R"(","timescale_api_url":"http://127.0.0.1:9//","source":"")",
        R"("message":"LoRa consumer subscribed to application/+/device/+/event/up")",
        R"("client_id":"vellmor-lora")", R"("message":"shutdown signal received")",
        R"("message":"vellmor-lora stopped")"}},
      {{"kyz-ingest"},
       {{"MQTT_URL", url}, {"CHIRPSTACK_WEBHOOK_TOKEN", " s3cr3t-tok "}, {"KYZ_INGEST_POISON_ATTEMPTS", "0"},
        {"KYZ_INGEST_POISON_FILE", (folder_ / "poison").string()}},
       {R"("message":"vellmor-lora kyz-ingest starting")",
        R"("budget":"PoisonBudget { unknown_attempts: 3, failed_attempts: 1, failed_secs: 900 }")",
        R"(subscribed to application/9750b9a0-0000-4000-a000-000000000002/device/+/event/up")",
        R"(subscribed to application/9750b9a0-0000-4000-a000-000000000002/device/+/event/txack")",
        R"("client_id":"vellmor-kyz-ingest")", R"("message":"vellmor-lora kyz-ingest stopped")"}},
  };
  for (const auto& c : cases) {
    auto& process = start(c.args, c.env);
    // The heartbeat file appears once the subscriptions are granted.
    for (int i = 0; i < 200 && !fs::exists(folder_ / "alive"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(folder_ / "alive")) << process.out();
    process.signal(SIGTERM);
    EXPECT_EQ(exit_status(process), 0);
    const std::string out = process.out();
    for (const auto& line : c.lines) EXPECT_THAT(out, HasSubstr(line));
    EXPECT_THAT(out, Not(HasSubstr("s3cr3t")));
    fs::remove(folder_ / "alive");
  }
}


TEST_F(LoraProgramTest, ARefusedSubscriptionFailsTheHealthCheckAndTheWatchdogEndsTheProcess) {
  fixtures::MosquittoServerOptions options;
  options.subscribable = {"other/#"};
  auto broker = fixtures::MosquittoServer::start(std::move(options));
  ASSERT_TRUE(broker.has_value()) << broker.error().to_string();
  const auto started = std::chrono::steady_clock::now();
  auto& process = start({}, {{"MQTT_URL", (*broker)->url()}, {"LIVENESS_EXIT_SECS", "4"}});
  ASSERT_TRUE(process.wait_for_output("consumer disconnected, retrying in 2s", 20s)) << process.out();

  // The broker accepts every connection but refuses the filter: none of that is progress.
  auto health =
      fixtures::ServiceProcess::start({VELLMOR_LORA_BIN, {"healthcheck"}, {{"LIVENESS_FILE", (folder_ / "alive").string()}}});
  ASSERT_TRUE(health.has_value()) << health.error();
  EXPECT_EQ((*health)->wait_exit(20s), 1);
  EXPECT_THAT((*health)->out(), HasSubstr("unhealthy: no heartbeat at "));

  EXPECT_EQ(exit_status(process), 1) << "the watchdog ends a consumer that never gets its subscription";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  const std::string out = process.out();
  EXPECT_THAT(out, HasSubstr(R"("message":"no ingest progress; exiting so the container restarts")"));
  EXPECT_THAT(out, HasSubstr(R"(subscription to \"application/+/device/+/event/up\" refused by the broker)"));
  EXPECT_THAT(out, HasSubstr("consumer disconnected, retrying in 1s"));
  EXPECT_THAT(out, Not(HasSubstr("subscriptions granted")));
  EXPECT_FALSE(fs::exists(folder_ / "alive"));
}

TEST_F(LoraProgramTest, ForwarderRetryBudgetHoldsAcrossARestart) {
  // An own broker, so no other test's session or message is in the way.
  auto broker = fixtures::MosquittoServer::start();
  ASSERT_TRUE(broker.has_value()) << broker.error().to_string();
  testing::FunctionsStub functions;
  functions.answer_always(500, R"({"error":"boom"})");
  const std::map<std::string, std::string> env = {
      {"MQTT_URL", (*broker)->url()},
      {"CHIRPSTACK_WEBHOOK_TOKEN", "tok"},
      {"KYZ_INGEST_URL", functions.url()},
      {"KYZ_INGEST_POISON_ATTEMPTS", "3"},
      {"KYZ_INGEST_POISON_SECS", "0"},
      {"KYZ_INGEST_POISON_FILE", (folder_ / "state" / "poison").string()}};
  const auto wait_for = [](const auto& done, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; !done() && waited < limit; waited += 50ms) std::this_thread::sleep_for(50ms);
    return done();
  };

  auto* first = &start({"kyz-ingest"}, env);
  // The heartbeat comes with the SUBACKs.
  ASSERT_TRUE(wait_for([&] { return fs::exists(folder_ / "alive"); }, 10s)) << first->out();
  ASSERT_TRUE((*broker)->publish("application/" + std::string(kKyzApplicationId) +
                                     "/device/0011223344556677/event/up",
                                 R"({"fPort":35,"data":"AQI="})", 1));
  ASSERT_TRUE(wait_for([&] { return !functions.requests().empty(); }, 10s)) << first->out();
  first->signal(SIGTERM);
  EXPECT_EQ(exit_status(*first), 0);
  const std::size_t before_restart = functions.requests().size();
  ASSERT_GE(before_restart, 1U);
  ASSERT_LE(before_restart, 2U);
  EXPECT_TRUE(fs::exists(folder_ / "state" / "poison"));

  // The broker redelivers the unacknowledged event; the count goes on from the record.
  auto* second = &start({"kyz-ingest"}, env);
  ASSERT_TRUE(wait_for([&] { return second->out().find("CONTROLLER EVENT DROPPED") != std::string::npos; }, 20s))
      << second->out();
  EXPECT_THAT(second->out(), HasSubstr(R"("attempts":3)"));
  EXPECT_EQ(functions.requests().size(), 3U);
  std::this_thread::sleep_for(1500ms);  // dropped means acknowledged: it does not come again
  EXPECT_EQ(functions.requests().size(), 3U);
  second->signal(SIGTERM);
  EXPECT_EQ(exit_status(*second), 0);
}

}  // namespace
}  // namespace vellmor::lora
