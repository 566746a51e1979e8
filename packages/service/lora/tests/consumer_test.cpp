// The MQTT loop against a real Mosquitto, with a scripted handler in place of the ingest.
#include "vellmor/lora/consumer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/mosquitto_server.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::lora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::MosquittoServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kTopicFilter = "application/+/device/+/event/up";

std::string topic_for(std::string_view device) { return "application/app1/device/" + std::string(device) + "/event/up"; }

template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// Answers each call with the next scripted outcome (Ok once the script runs out) and records it.
struct Script {
  struct Call {
    std::string topic;
    std::string payload;
    Clock::time_point at;
  };

  mutable std::mutex mutex;
  std::deque<IngestOutcome> outcomes;
  std::vector<Call> calls;
  std::atomic<bool> hold{false};  // a handler stays inside until the test lets it go
  std::atomic<bool> in_handler{false};
  std::function<std::size_t()> probe;  // read at the start of every call
  std::vector<std::size_t> probed;

  std::size_t count() const {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  std::vector<Call> snapshot() const {
    std::lock_guard lock(mutex);
    return calls;
  }
  void push(std::initializer_list<IngestOutcome> next) {
    std::lock_guard lock(mutex);
    outcomes.insert(outcomes.end(), next);
  }
};

MessageHandler handler_for(std::shared_ptr<Script> script) {
  return [script](std::string topic, std::string payload) -> boost::asio::awaitable<IngestOutcome> {
    script->in_handler = true;
    IngestOutcome outcome;
    {
      std::lock_guard lock(script->mutex);
      script->calls.push_back({std::move(topic), std::move(payload), Clock::now()});
      if (script->probe) script->probed.push_back(script->probe());
      if (!script->outcomes.empty()) {
        outcome = script->outcomes.front();
        script->outcomes.pop_front();
      }
    }
    // Held by a flag, not a fixed time: on a loaded machine a fixed time can run out before the test looks.
    while (script->hold.load()) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    script->in_handler = false;
    co_return outcome;
  };
}

IngestOutcome transient(std::string text) { return make_unexpected(IngestError::transient(std::move(text))); }
IngestOutcome permanent(std::string text) { return make_unexpected(IngestError::permanent(std::move(text))); }

class ConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vellmor-consumer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    stop();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  MosquittoServer& shared_broker() {
    auto broker = MosquittoServer::shared();
    if (!broker) throw std::runtime_error(broker.error().to_string());
    return **broker;
  }

  static ConsumerTimings fast() {
    ConsumerTimings timings;
    timings.backoff_initial = 100ms;
    timings.backoff_max = 800ms;
    return timings;
  }

  // A unique client identifier per test: the shared broker keeps every session.
  ConsumerSettings settings_for(const std::string& url, std::vector<std::string> topics = {kTopicFilter}) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return ConsumerSettings{url, std::string("consumer-test-") + info->name(), std::move(topics), std::nullopt};
  }

  // Counts heartbeats: the Liveness constructor reads the clock once, every write_heartbeat once.
  std::shared_ptr<Liveness> make_liveness() {
    return std::make_shared<Liveness>(heartbeat_file(), [this] {
      ++clock_reads_;
      return now_unix_secs();
    });
  }
  std::size_t heartbeats() const { return clock_reads_.load() - 1; }

  void start(ConsumerSettings settings, std::shared_ptr<Script> script, ConsumerTimings timings = fast()) {
    shutdown_ = std::make_shared<ShutdownFlag>();
    if (!liveness_) liveness_ = make_liveness();
    done_ = boost::asio::co_spawn(boost::asio::make_strand(io_.context()),
                                  run_consumer(std::move(settings), shutdown_, liveness_, handler_for(std::move(script)),
                                               timings),
                                  boost::asio::use_future);
  }
  std::optional<ConsumerEnd> stop(std::chrono::milliseconds limit = 10s) {
    if (!done_.valid()) return std::nullopt;
    shutdown_->fire();
    if (done_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "run_consumer did not return after the shutdown flag";
      std::abort();
    }
    return done_.get();
  }
  bool finished_within(std::chrono::milliseconds limit) {
    return done_.valid() && done_.wait_for(limit) == std::future_status::ready;
  }

  std::vector<std::int64_t> retry_delays() const {
    std::vector<std::int64_t> delays;
    for (const auto& event : logs_.target_events("vellmor_lora::consumer")) {
      if (event["level"] == "WARN" && event["fields"].contains("delay_ms")) {
        delays.push_back(event["fields"]["delay_ms"].get<std::int64_t>());
      }
    }
    return delays;
  }

  fs::path heartbeat_file() const { return folder_ / "alive"; }

  // Connections whose subscriptions the broker granted, over every run of this test.
  std::size_t granted() const { return logs_.events("LoRa consumer subscriptions granted").size(); }

  fixtures::LogCapture logs_{log::LevelFilter::Debug};
  fixtures::IoThreads io_{4};
  fs::path folder_;
  std::atomic<std::size_t> clock_reads_{0};
  std::shared_ptr<Liveness> liveness_;
  std::shared_ptr<ShutdownFlag> shutdown_;
  std::future<ConsumerEnd> done_;
};

TEST(ReconnectBackoffTest, DoublesUpToTheLimitAndResets) {
  ReconnectBackoff backoff;
  std::vector<std::int64_t> seconds;
  for (int i = 0; i < 9; ++i) {
    seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(next_reconnect_delay(backoff)).count());
  }
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  backoff.reset();
  EXPECT_EQ(next_reconnect_delay(backoff), 1s);

  // Doubling saturates instead of overflowing.
  ReconnectBackoff huge(std::chrono::milliseconds::max() / 2 + std::chrono::milliseconds(1),
                        std::chrono::milliseconds::max());
  next_reconnect_delay(huge);
  EXPECT_EQ(huge.current, std::chrono::milliseconds::max());
}

TEST(MqttCredentialsTest, UserNameIsTrimmedAndPasswordKeptAsItIs) {
  struct Case {
    std::optional<const char*> user;
    std::optional<const char*> password;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {std::nullopt, "secret", std::nullopt},
      {"", "secret", std::nullopt},
      {" \t\n", "secret", std::nullopt},
      {"  lora ", " pass word ", std::pair<std::string, std::string>{"lora", " pass word "}},
      {"lora", std::nullopt, std::pair<std::string, std::string>{"lora", ""}},
  };
  for (const auto& c : cases) {
    c.user ? ::setenv("MQTT_USERNAME", *c.user, 1) : ::unsetenv("MQTT_USERNAME");
    c.password ? ::setenv("MQTT_PASSWORD", *c.password, 1) : ::unsetenv("MQTT_PASSWORD");
    const auto got = mqtt_credentials_from_env();
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (c.user ? *c.user : "<unset>");
    if (got) {
      EXPECT_EQ(got->user_name, c.expected->first);
      EXPECT_EQ(got->password, c.expected->second);
    }
  }
  ::unsetenv("MQTT_USERNAME");
  ::unsetenv("MQTT_PASSWORD");
}

TEST_F(ConsumerTest, UnusableBrokerUrlReturnsAtOnceWithoutShowingUserInfo) {
  auto script = std::make_shared<Script>();
  start(settings_for("mqtt://lora:hunter2@broker:1883"), script);
  ASSERT_TRUE(finished_within(5s));
  EXPECT_EQ(done_.get(), ConsumerEnd::InvalidBrokerUrl);
  const auto errors = logs_.events("invalid MQTT URL \xE2\x80\x94 consumer not started");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["level"], "ERROR");
  EXPECT_EQ(errors[0]["fields"]["url"], "mqtt://***@broker:1883");
  EXPECT_EQ(logs_.count_containing("hunter2"), 0u);
  EXPECT_TRUE(logs_.events("starting LoRa ingest consumer").empty());
}

TEST_F(ConsumerTest, ConnectionBackoffGrowsAndIsResetByTheBroker) {
  auto started = MosquittoServer::start();
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  auto broker = std::move(*started);
  ASSERT_TRUE(broker->stop().has_value());

  auto script = std::make_shared<Script>();
  start(settings_for(broker->url()), script);
  ASSERT_TRUE(wait_until([&] { return retry_delays().size() >= 2; }));
  ASSERT_TRUE(broker->restart().has_value());
  ASSERT_TRUE(wait_until([&] { return granted() == 1; })) << "no SUBACK";
  EXPECT_EQ(heartbeats(), 1u) << "the granted subscription is progress";
  const std::size_t before = retry_delays().size();
  const auto delays = retry_delays();
  EXPECT_EQ(delays[0], 100);
  EXPECT_EQ(delays[1], 200);
  for (std::size_t i = 2; i < delays.size(); ++i) EXPECT_EQ(delays[i], std::min<std::int64_t>(100 << i, 800));

  ASSERT_TRUE(broker->stop().has_value());
  ASSERT_TRUE(wait_until([&] { return retry_delays().size() > before; }));
  EXPECT_EQ(retry_delays()[before], 100) << "granted subscriptions reset the connection back-off";
  const auto warnings = logs_.events("consumer disconnected, retrying in 0s");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_FALSE(warnings[0]["fields"]["error"].get<std::string>().empty());
  EXPECT_EQ(stop(), ConsumerEnd::Shutdown);
}

TEST_F(ConsumerTest, TransientOutcomeIsRedeliveredWithPausesThatOnlyAnAckResets) {
  auto& broker = shared_broker();
  auto script = std::make_shared<Script>();
  script->push({transient("api down"), transient("api down"), transient("api down"), IngestOutcome{},
                transient("api down"), IngestOutcome{}});
  start(settings_for(broker.url()), script);
  ASSERT_TRUE(wait_until([&] { return granted() == 1; }));

  ASSERT_TRUE(broker.publish(topic_for("dev-a"), "first", 1).has_value());
  ASSERT_TRUE(wait_until([&] { return script->count() >= 4; }));
  ASSERT_TRUE(wait_until([&] { return !liveness_->stalled(); }));
  ASSERT_TRUE(broker.publish(topic_for("dev-a"), "second", 1).has_value());
  ASSERT_TRUE(wait_until([&] { return script->count() >= 6; }));
  std::this_thread::sleep_for(500ms);

  const auto calls = script->snapshot();
  std::vector<std::string> payloads;
  for (const auto& call : calls) payloads.push_back(call.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"first", "first", "first", "first", "second", "second"}));
  // Reconnects in between (each with its subscriptions granted) do not shrink the redelivery pauses.
  EXPECT_EQ(retry_delays(), (std::vector<std::int64_t>{100, 200, 400, 100}));
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_GE(calls[i].at - calls[i - 1].at, std::chrono::milliseconds(100 << (i - 1))) << i;
  }
  const auto warnings = logs_.events("consumer disconnected, retrying in 0s");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0]["fields"]["error"], "uplink not committed (api down); reconnecting for redelivery");
  EXPECT_FALSE(liveness_->stalled());
  EXPECT_EQ(stop(), ConsumerEnd::Shutdown);
}

TEST_F(ConsumerTest, PermanentOutcomeIsAcknowledgedAndNeverDeliveredAgain) {
  auto& broker = shared_broker();
  auto script = std::make_shared<Script>();
  script->push({permanent("payload too short: expected at least 5 bytes, got 4")});
  const auto settings = settings_for(broker.url());
  start(settings, script);
  ASSERT_TRUE(wait_until([&] { return granted() == 1; }));
  const std::size_t connected = heartbeats();
  ASSERT_TRUE(broker.publish(topic_for("dev-b"), "short", 1).has_value());
  ASSERT_TRUE(wait_until([&] { return script->count() >= 1; }));
  ASSERT_TRUE(wait_until([&] { return !logs_.events("dropping uplink that can never ingest").empty(); }));
  EXPECT_EQ(stop(), ConsumerEnd::Shutdown);
  EXPECT_GT(heartbeats(), connected) << "an acknowledged message is progress";
  const auto dropped = logs_.events("dropping uplink that can never ingest");
  EXPECT_EQ(dropped[0]["level"], "WARN");
  EXPECT_EQ(dropped[0]["fields"]["error"], "payload too short: expected at least 5 bytes, got 4");

  // Same session again: only the new message arrives.
  auto again = std::make_shared<Script>();
  start(settings, again);
  ASSERT_TRUE(wait_until([&] { return granted() == 2; }));
  ASSERT_TRUE(broker.publish(topic_for("dev-b"), "marker", 1).has_value());
  ASSERT_TRUE(wait_until([&] { return again->count() >= 1; }));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(again->count(), 1u);
  EXPECT_EQ(again->snapshot()[0].payload, "marker");
}

TEST_F(ConsumerTest, ShutdownDuringAHandlerActsOnItsOutcomeFirst) {
  auto& broker = shared_broker();
  auto script = std::make_shared<Script>();
  script->hold = true;
  const auto settings = settings_for(broker.url());
  start(settings, script);
  ASSERT_TRUE(wait_until([&] { return granted() == 1; }));
  ASSERT_TRUE(broker.publish(topic_for("dev-c"), "slow", 1).has_value());
  ASSERT_TRUE(wait_until([&] { return script->in_handler.load(); }));
  shutdown_->fire();
  EXPECT_FALSE(finished_within(200ms)) << "the handler is awaited to its end";
  EXPECT_TRUE(script->in_handler.load());
  script->hold = false;
  ASSERT_TRUE(finished_within(5s));
  EXPECT_EQ(done_.get(), ConsumerEnd::Shutdown);
  EXPECT_FALSE(script->in_handler.load());

  // The message was acknowledged before the loop stopped.
  auto again = std::make_shared<Script>();
  start(settings, again);
  ASSERT_TRUE(wait_until([&] { return granted() == 2; }));
  ASSERT_TRUE(broker.publish(topic_for("dev-c"), "marker", 1).has_value());
  ASSERT_TRUE(wait_until([&] { return again->count() >= 1; }));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(again->count(), 1u);
  EXPECT_EQ(again->snapshot()[0].payload, "marker");
}

TEST_F(ConsumerTest, ShutdownDuringTheReconnectWaitEndsWithoutAnotherAttempt) {
  const std::uint16_t closed = fixtures::pick_free_port();
  auto script = std::make_shared<Script>();
  ConsumerTimings slow;
  slow.backoff_initial = 30s;
  start(settings_for("mqtt://127.0.0.1:" + std::to_string(closed)), script, slow);
  ASSERT_TRUE(wait_until([&] { return retry_delays().size() == 1; }));
  const auto before = Clock::now();
  shutdown_->fire();
  ASSERT_TRUE(finished_within(3s));
  EXPECT_LT(Clock::now() - before, 3s);
  EXPECT_EQ(done_.get(), ConsumerEnd::Shutdown);
  EXPECT_EQ(logs_.events("LoRa consumer subscribed to application/+/device/+/event/up").size(), 1u);
  EXPECT_EQ(retry_delays().size(), 1u);
}

TEST_F(ConsumerTest, EveryConnectionSubscribesToEveryFilterAgain) {
  auto started = MosquittoServer::start();
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  auto broker = std::move(*started);
  auto script = std::make_shared<Script>();
  const std::vector<std::string> topics = {"application/x/device/+/event/up", "application/x/device/+/event/txack"};
  start(settings_for(broker->url(), topics), script);
  // Established once both SUBACKs are in.
  ASSERT_TRUE(wait_until([&] { return granted() == 1; }));
  ASSERT_TRUE(broker->stop().has_value());
  ASSERT_TRUE(broker->restart().has_value());
  // The broker kept the session, yet both filters are requested and granted again: the grant
  // needs a SUBACK for each.
  ASSERT_TRUE(wait_until([&] { return granted() == 2; }));
  EXPECT_EQ(heartbeats(), 2u) << "one heartbeat per granted connection";
  // Attempts while the broker was down queued theirs too, so the queued lines count attempts.
  const std::size_t attempts = retry_delays().size() + 1;
  EXPECT_GE(attempts, 2u);
  for (const auto& topic : topics) {
    EXPECT_EQ(logs_.events("LoRa consumer subscribed to " + topic).size(), attempts) << topic;
  }
  ASSERT_TRUE(broker->publish("application/x/device/d1/event/txack", "ack", 1).has_value());
  ASSERT_TRUE(wait_until([&] { return script->count() == 1; }));
  EXPECT_EQ(script->snapshot()[0].topic, "application/x/device/d1/event/txack");
  EXPECT_EQ(stop(), ConsumerEnd::Shutdown);
}

TEST_F(ConsumerTest, ARefusedSubscriptionIsNoProgressAndTheBackoffKeepsGrowing) {
  struct Case {
    const char* label;
    std::vector<std::string> subscribable;
    std::vector<std::string> topics;
  };
  const Case cases[] = {
      {"the one filter refused", {"other/#"}, {kTopicFilter}},
      {"the second of two refused", {"application/x/device/+/event/up"},
       {"application/x/device/+/event/up", "application/x/device/+/event/txack"}},
  };
  liveness_ = make_liveness();
  for (const auto& c : cases) {
    fixtures::MosquittoServerOptions options;
    options.subscribable = c.subscribable;
    auto started = MosquittoServer::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    const std::size_t retries_before = retry_delays().size();
    const std::size_t beats_before = heartbeats();
    start(settings_for((*started)->url(), c.topics), std::make_shared<Script>());
    ASSERT_TRUE(wait_until([&] { return retry_delays().size() >= retries_before + 4; })) << c.label;
    EXPECT_EQ(stop(), ConsumerEnd::Shutdown);

    // Every CONNACK was accepted, yet no connection counted: the delays grow and no heartbeat came.
    const auto delays = retry_delays();
    EXPECT_EQ(std::vector<std::int64_t>(delays.begin() + static_cast<std::ptrdiff_t>(retries_before),
                                        delays.begin() + static_cast<std::ptrdiff_t>(retries_before) + 4),
              (std::vector<std::int64_t>{100, 200, 400, 800}))
        << c.label;
    EXPECT_EQ(heartbeats(), beats_before) << c.label;
    EXPECT_EQ(granted(), 0u) << c.label;
    EXPECT_FALSE(fs::exists(heartbeat_file())) << c.label;
    const auto warnings = logs_.events("consumer disconnected, retrying in 0s");
    ASSERT_FALSE(warnings.empty()) << c.label;
    EXPECT_THAT(warnings.back()["fields"]["error"].get<std::string>(),
                ::testing::HasSubstr("\"" + c.topics.back() + "\" refused by the broker"))
        << c.label;
  }
}

// A broker that accepts the connection and hangs up right after its CONNACK.
constexpr const char* kHangUpBroker = R"(
import socket
server = socket.create_server(("127.0.0.1", 0))
print(server.getsockname()[1], flush=True)
while True:
    peer, _ = server.accept()
    peer.recv(4096)
    peer.sendall(bytes([0x20, 0x02, 0x00, 0x00]))
    peer.close()
)";

TEST_F(ConsumerTest, ABrokerThatHangsUpAfterItsConnackIsNoProgress) {
  auto fake = fixtures::ServiceProcess::start({"/usr/bin/python3", {"-c", kHangUpBroker}, {}});
  ASSERT_TRUE(fake.has_value()) << fake.error();
  ASSERT_TRUE((*fake)->wait_for_output("\n", 10s)) << (*fake)->err();
  const std::string port = (*fake)->out().substr(0, (*fake)->out().find('\n'));
  liveness_ = make_liveness();
  start(settings_for("mqtt://127.0.0.1:" + port), std::make_shared<Script>());
  ASSERT_TRUE(wait_until([&] { return retry_delays().size() >= 4; })) << (*fake)->err();
  EXPECT_EQ(stop(), ConsumerEnd::Shutdown);
  const auto delays = retry_delays();
  EXPECT_EQ(std::vector<std::int64_t>(delays.begin(), delays.begin() + 4), (std::vector<std::int64_t>{100, 200, 400, 800}));
  EXPECT_EQ(heartbeats(), 0u);
  EXPECT_FALSE(fs::exists(heartbeat_file()));
}

TEST_F(ConsumerTest, HeldBackMessageStopsHeartbeatsUntilOneIsAcknowledged) {
  auto& broker = shared_broker();
  auto script = std::make_shared<Script>();
  script->push({transient("api down"), transient("api down"), transient("api down")});
  script->probe = [this] { return heartbeats(); };
  start(settings_for(broker.url()), script);
  ASSERT_TRUE(wait_until([&] { return granted() == 1; }));
  const std::size_t connected = heartbeats();
  std::ifstream file(heartbeat_file());
  std::string written;
  file >> written;
  EXPECT_EQ(written, std::to_string(liveness_->last_progress()));

  ASSERT_TRUE(broker.publish(topic_for("dev-d"), "stuck", 1).has_value());
  ASSERT_TRUE(wait_until([&] { return script->count() >= 4 && !liveness_->stalled(); }));
  // Three reconnects with their subscriptions granted came before calls 2 to 4: none was progress.
  std::vector<std::size_t> probed;
  {
    std::lock_guard lock(script->mutex);
    probed = script->probed;
  }
  EXPECT_EQ(probed, (std::vector<std::size_t>{connected, connected, connected, connected}));
  ASSERT_TRUE(wait_until([&] { return heartbeats() > connected; })) << "the acknowledgement is progress";
  EXPECT_EQ(stop(), ConsumerEnd::Shutdown);
}

TEST_F(ConsumerTest, OversizeMessageIsAcknowledgedAndTheConnectionStays) {
  auto& broker = shared_broker();
  auto script = std::make_shared<Script>();
  const auto settings = settings_for(broker.url());
  start(settings, script);
  ASSERT_TRUE(wait_until([&] { return granted() == 1; }));
  ASSERT_TRUE(broker.publish(topic_for("dev-e"), std::string(11'000, 'x'), 1).has_value());
  ASSERT_TRUE(broker.publish(topic_for("dev-e"), "small", 1).has_value());
  ASSERT_TRUE(wait_until([&] { return script->count() >= 1; }));
  EXPECT_EQ(script->snapshot()[0].payload, "small");
  const auto dropped = logs_.events("dropping uplink that can never ingest");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["level"], "WARN");
  EXPECT_THAT(dropped[0]["fields"]["error"].get<std::string>(), ::testing::HasSubstr("10240-byte"));
  EXPECT_TRUE(retry_delays().empty()) << "the connection was never dropped";
  EXPECT_EQ(stop(), ConsumerEnd::Shutdown);

  auto again = std::make_shared<Script>();
  start(settings, again);
  ASSERT_TRUE(wait_until([&] { return granted() == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(again->count(), 0u) << "neither message comes back";
}

}  // namespace
}  // namespace vellmor::lora
