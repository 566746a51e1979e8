#include <stdlib.h>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "crash_test_support.hpp"
#include "vellmor/crash_report/capture.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::crash_report {
namespace {

using namespace std::chrono_literals;
using testing::json;
using testing::parse_envelope;
using testing::Recorder;
using testing::settings_for;

// Sets process variables for one test and puts them back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = ::getenv(name);
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DeliveryTest, AMessageReachesTheServiceAsAnEnvelopeWithTheSuppliedSettingsOnly) {
  auto recorder = Recorder::start();
  ASSERT_TRUE(recorder);
  // The standard variables of crash-report clients: ours reads none of them.
  const ScopedEnv env{{"SENTRY_ENVIRONMENT", "staging"},
                      {"SENTRY_RELEASE", "9.9.9"},
                      {"SENTRY_DSN", "http://other-key@127.0.0.1:1/9"}};
  ASSERT_FALSE(active());
  capture_message(Level::Warning, "before any client");
  {
    auto guard = init(settings_for(recorder->port(), "relay/"));
    ASSERT_TRUE(active());
    capture_message(Level::Warning, "BLE connection failed: Timeout");
    ASSERT_TRUE(flush(10s));
    EXPECT_EQ(guard.client()->stats().sent, 1U);
  }
  EXPECT_FALSE(active());
  capture_message(Level::Warning, "after the guard");

  const auto requests = recorder->wait_for(1);
  ASSERT_EQ(requests.size(), 1U);
  const auto& request = requests[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/relay/api/42/envelope/");
  EXPECT_EQ(request["headers"]["x-sentry-auth"],
            "Sentry sentry_version=7, sentry_client=vellmor.crash-report/1.0.0, sentry_key=public-key-1");
  EXPECT_EQ(request["headers"]["content-type"], "application/x-sentry-envelope");

  const auto envelope = parse_envelope(request["body"]);
  EXPECT_EQ(envelope.item["type"], "event");
  EXPECT_EQ(envelope.item["length"], envelope.event_text.size());
  const auto& event = envelope.event;
  EXPECT_EQ(envelope.header["event_id"], event["event_id"]);
  EXPECT_TRUE(std::regex_match(event["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << event;
  EXPECT_TRUE(std::regex_match(event["timestamp"].get<std::string>(),
                               std::regex(R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << event;
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["release"], "5.5.2");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["message"]["formatted"], "BLE connection failed: Timeout");
  EXPECT_EQ(event["sdk"], json({{"name", "vellmor.crash-report"}, {"version", "1.0.0"}}));
  EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");
  EXPECT_TRUE(event["contexts"]["os"].contains("version"));
  EXPECT_FALSE(event.contains("exception"));
  // Nothing came before the client or after its guard.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder->requests().size(), 1U);
}

TEST(DeliveryTest, LoggerWarningsAndErrorsBecomeBreadcrumbsAndTheNewestHundredAreKept) {
  auto recorder = Recorder::start();
  ASSERT_TRUE(recorder);
  const fixtures::LogCapture lines;
  auto guard = init(settings_for(recorder->port()));
  log::info("vellmor_probe::sync", "an info event");
  log::warn("vellmor_probe::sync", "a warning event");
  log::error("vellmor_probe::link", "an error event");
  capture_message(Level::Error, "first");
  for (int i = 0; i < 150; ++i) add_breadcrumb(Level::Info, "probe", "crumb " + std::to_string(i));
  capture_message(Level::Error, "second");
  ASSERT_TRUE(flush(10s));

  const auto requests = recorder->wait_for(2);
  ASSERT_EQ(requests.size(), 2U);
  const auto first = parse_envelope(requests[0]["body"]).event["breadcrumbs"]["values"];
  ASSERT_EQ(first.size(), 2U) << first;
  EXPECT_EQ(first[0]["category"], "vellmor_probe::sync");
  EXPECT_EQ(first[0]["level"], "warning");
  EXPECT_EQ(first[0]["message"], "a warning event");
  EXPECT_EQ(first[1]["category"], "vellmor_probe::link");
  EXPECT_EQ(first[1]["level"], "error");

  const auto second = parse_envelope(requests[1]["body"]).event["breadcrumbs"]["values"];
  ASSERT_EQ(second.size(), 100U);
  EXPECT_EQ(second.front()["message"], "crumb 50");
  EXPECT_EQ(second.back()["message"], "crumb 149");
  // The logger's own lines still go where they went.
  EXPECT_EQ(lines.count_containing("a warning event"), 1U);
}

TEST(DeliveryTest, AFullQueueDropsAndClosingCutsOffAHangingDelivery) {
  auto recorder = Recorder::start({"--delay", "5"});
  ASSERT_TRUE(recorder);
  auto settings = settings_for(recorder->port());
  settings.queue_capacity = 2;
  settings.request_timeout = 20s;
  auto client = Client::create(std::move(settings));

  const auto started = std::chrono::steady_clock::now();
  int queued = 0;
  for (int i = 0; i < 20; ++i) queued += client->capture_message(Level::Info, "m" + std::to_string(i)).empty() ? 0 : 1;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // Two waiting, and perhaps one the worker took already.
  EXPECT_GE(queued, 2);
  EXPECT_LE(queued, 3);
  EXPECT_EQ(client->stats().dropped, static_cast<std::uint64_t>(20 - queued));
  EXPECT_FALSE(client->flush(200ms));

  ASSERT_EQ(recorder->wait_for(1).size(), 1U);
  const auto closing = std::chrono::steady_clock::now();
  client->close(100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
  EXPECT_EQ(client->stats().sent, 0U);
}

TEST(DeliveryTest, TheProxyComesFromTheSettingsEnvironmentAndNeverFromCurlsOwnReading) {
  auto service = Recorder::start();
  auto proxy = Recorder::start();
  ASSERT_TRUE(service && proxy);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy->port());

  // Named in the settings' environment: the request goes through the proxy in absolute form.
  auto via_proxy = settings_for(80);
  via_proxy.dsn = *parse_dsn("http://public-key-1@crash.invalid/42");
  via_proxy.env = config::fixed_env({{"HTTP_PROXY", proxy_url}});
  {
    auto client = Client::create(via_proxy);
    client->capture_message(Level::Info, "through the proxy");
    ASSERT_TRUE(client->flush(10s));
    EXPECT_EQ(client->stats().sent, 1U);
  }
  const auto proxied = proxy->wait_for(1);
  ASSERT_EQ(proxied.size(), 1U);
  EXPECT_EQ(proxied[0]["path"], "http://crash.invalid/api/42/envelope/");

  // Set in the process for curl to find, but not in the settings' environment: not used.
  const ScopedEnv env{{"http_proxy", proxy_url.c_str()}, {"all_proxy", proxy_url.c_str()}};
  {
    auto client = Client::create(settings_for(service->port()));
    client->capture_message(Level::Info, "direct");
    ASSERT_TRUE(client->flush(10s));
    EXPECT_EQ(client->stats().sent, 1U);
  }
  ASSERT_EQ(service->wait_for(1).size(), 1U);
  EXPECT_EQ(service->requests()[0]["path"], "/api/42/envelope/");
  EXPECT_EQ(proxy->requests().size(), 1U);
}

TEST(DeliveryTest, AnAnswerOutsideTwoHundredCountsAsFailed) {
  auto recorder = Recorder::start({"--status", "429"});
  ASSERT_TRUE(recorder);
  auto client = Client::create(settings_for(recorder->port()));
  const fixtures::LogCapture lines;
  client->capture_message(Level::Info, "refused");
  ASSERT_TRUE(client->flush(10s));
  EXPECT_EQ(client->stats().sent, 0U);
  EXPECT_EQ(client->stats().failed, 1U);
  const auto refused = lines.events("crash report refused");
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(refused[0]["fields"]["status"], 429);
  // Never the key.
  EXPECT_EQ(lines.count_containing("public-key-1"), 0U);
}

}  // namespace
}  // namespace vellmor::crash_report
