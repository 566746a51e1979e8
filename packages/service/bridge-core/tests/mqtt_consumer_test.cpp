// The uplink consumer against a real Mosquitto, with a recording sink in place of a bridge.
#include "vellmor/bridge_core/mqtt_consumer.hpp"

#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vellmor/crypto/base64.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/mosquitto_server.hpp"

namespace vellmor::bridge_core {
namespace {

using namespace std::chrono_literals;
using fixtures::MosquittoServer;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Does two jobs: it is the password the tests configure and the text expect_no_password() searches
// for in the captured log. It has to stay distinctive enough not to turn up in a log line by
// chance.
constexpr const char* kPassword = "s3cret-Pw";

// Polls on the calling thread every 10 ms until the predicate holds or the limit runs out. The
// predicate reads state that other threads are writing, so it has to go through accessors that
// lock.
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = 15s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a zero limit still checks once.
  return predicate();
}

// The consumer calls the two handlers on its own threads while the test thread reads, so both
// sides take the one mutex. The readers hand out copies or counts, which stay valid while further
// messages arrive.
class RecordingSink : public ReadingSink {
 public:
  void on_reading(const SensorReading& reading) override {
    std::lock_guard lock(mutex_);
    readings_.push_back(reading);
  }
  void on_generic_reading(const GenericReading& reading) override {
    std::lock_guard lock(mutex_);
    generics_.push_back(reading);
  }
  std::vector<SensorReading> readings() const {
    std::lock_guard lock(mutex_);
    return readings_;
  }
  std::vector<GenericReading> generics() const {
    std::lock_guard lock(mutex_);
    return generics_;
  }
  std::size_t readings_from(std::string_view device) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(readings_.begin(), readings_.end(), [&](const auto& r) { return r.device_name == device; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SensorReading> readings_;
  std::vector<GenericReading> generics_;
};

// The reconnect delays asked for, each waited for `real` instead.
struct DelayLog {
  mutable std::mutex mutex;
  std::vector<seconds> delays;

  // Take one snapshot and get both iterators from it: two calls return two different vectors,
  // whose begin() and end() don't belong together.
  std::vector<seconds> snapshot() const {
    std::lock_guard lock(mutex);
    return delays;
  }
  // Locks through snapshot(), so it must not be called with the mutex already held; std::mutex is
  // not recursive.
  std::size_t size() const { return snapshot().size(); }
};

// Stands in for the real reconnect delay. The arguments are taken by value because they have to
// live in the coroutine frame while it is suspended; a reference could dangle by the time the
// timer fires.
boost::asio::awaitable<void> record_and_sleep(std::shared_ptr<DelayLog> log, std::chrono::milliseconds real,
                                              seconds delay) {
  {
    // The inner scope releases the lock before the co_await. Held across the suspension it would
    // block snapshot() for the whole wait, and might be unlocked on a different thread from the
    // one that locked it.
    std::lock_guard lock(log->mutex);
    log->delays.push_back(delay);
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, real);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The lambda is a plain function that calls the coroutine instead of being one itself. Its
// captures are thus copied into the coroutine's parameters, and a pending wait doesn't depend on
// the lambda object still existing.
ReconnectWait recording_wait(std::shared_ptr<DelayLog> log, std::chrono::milliseconds real = 20ms) {
  return [log, real](seconds delay) { return record_and_sleep(log, real, delay); };
}

// Builds the JSON of one uplink. The nested braces matter: deviceInfo becomes an object, while the
// extra pair around rxInfo makes it an array holding one object. The rssi and snr given here are
// the ones the decoding test expects back.
std::string uplink(std::string_view device, const std::vector<std::uint8_t>& frame, int port = 34) {
  return nlohmann::json{{"deviceInfo", {{"deviceName", device}}},
                        {"fPort", port},
                        {"data", crypto::encode_base64(frame)},
                        {"rxInfo", {{{"rssi", -87}, {"snr", 7.25}}}}}
      .dump();
}

// Sent on port 34, this frame decodes to the reading spelled out in
// HandsPublishedUplinksDecodedToTheSink, so a change here needs a matching change there.
const std::vector<std::uint8_t> kCo2Frame = {0x1e, 0x4b, 0x28, 0x90, 0x01};

// Fits the consumer's filter application/+/device/+/event/up, in which each + stands for exactly
// one level. A device name containing a slash would therefore not match.
std::string topic_for(std::string_view device) { return "application/app1/device/" + std::string(device) + "/event/up"; }

// A consumer running on its own threads until stop().
class Consumer {
 public:
  // Starts the consumer at once, so a LogCapture that should see its first lines must be created
  // before this object.
  Consumer(MqttConfig config, std::shared_ptr<RecordingSink> sink, ReconnectWait wait = {},
           std::string program = "vellmor-bacnet")
      : sink_(std::move(sink)) {
    // All members are initialised before this body runs, so the task gets a live sink and trigger.
    // The future also carries any exception out of the coroutine, which stop() then rethrows
    // through get().
    done_ = boost::asio::co_spawn(io_.executor(),
                                  run_mqtt_consumer(std::move(config), std::move(program), sink_, cancel_, std::move(wait)),
                                  boost::asio::use_future);
  }
  // Covers tests that leave early through a failed ASSERT, and does little after an explicit
  // stop().
  ~Consumer() { stop(); }

  // True when the task ended within `limit` of the cancellation.
  bool stop(std::chrono::milliseconds limit = 5s) {
    // Firing comes before the wait, since the task runs until it is cancelled. The trigger is
    // fired again when the destructor follows an explicit stop().
    cancel_->fire();
    if (!done_.valid()) return true;
    const bool ended = done_.wait_for(limit) == std::future_status::ready;
    // get() leaves the future invalid, which is how a later stop() knows the task is over and
    // returns true at once. After a timeout the future stays valid, so the next call waits again.
    if (ended) done_.get();
    return ended;
  }

  // Publishes probes until one arrives: from then on the subscription is in place.
  bool await_subscription(const MosquittoServer& broker, std::string_view probe = "probe") {
    // Counting from the present total lets a test call this again after a reconnect with the same
    // probe name; otherwise the earlier probes would satisfy it immediately.
    const std::size_t before = sink_->readings_from(probe);
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (!broker.publish(topic_for(probe), uplink(probe, kCo2Frame), 1)) return false;
      if (wait_until([&] { return sink_->readings_from(probe) > before; }, 300ms)) return true;
    }
    return false;
  }

 private:
  fixtures::IoThreads io_{2};
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<runtime::Trigger> cancel_ = std::make_shared<runtime::Trigger>();
  std::future<void> done_;
};

// Sets just the address and leaves the rest at its defaults, so callers add credentials
// themselves.
MqttConfig config_for(const MosquittoServer& broker) {
  MqttConfig config;
  config.host = broker.host();
  config.port = broker.port();
  return config;
}

// A loopback port that nothing listens on.
MqttConfig unreachable_broker() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back below. The acceptor closes when
  // the function returns, so later connections to that port are refused.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  MqttConfig config;
  config.host = "127.0.0.1";
  config.port = acceptor.local_endpoint().port();
  return config;
}

// Keeps the order of capture, which lets callers match the i-th message with the i-th delay. rfind
// with position 0 can match only at the very start, so it serves as a prefix test.
std::vector<std::string> messages_starting(const fixtures::LogCapture& capture, std::string_view start) {
  std::vector<std::string> found;
  for (const auto& e : capture.target_events("vellmor_bridge_core::mqtt")) {
    const auto message = e["fields"]["message"].get<std::string>();
    if (message.rfind(start, 0) == 0) found.push_back(message);
  }
  return found;
}

// Looks at all captured lines, not just those of the MQTT target, so a password logged by another
// component fails too.
void expect_no_password(const fixtures::LogCapture& capture) {
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

// The user name alone decides: a password without one is dropped, while a user name with an empty
// password is still sent.
TEST(MqttClientSettings, SendCredentialsOnlyWithAUserName) {
  struct Case {
    const char* user;
    const char* password;
    bool sent;
  };
  const Case cases[] = {{"", kPassword, false}, {"", "", false}, {"bridge", "", true}, {"bridge", kPassword, true}};
  for (const auto& c : cases) {
    MqttConfig config;
    config.username = c.user;
    config.password = c.password;
    const auto options = mqtt_client_options(config, "id-1");
    // Has to be an ASSERT, because the checks below dereference the optional.
    ASSERT_EQ(options.credentials.has_value(), c.sent) << c.user << "/" << c.password;
    if (c.sent) {
      EXPECT_EQ(options.credentials->user_name, c.user);
      EXPECT_EQ(options.credentials->password, c.password);
    }
  }
}

// Host, port and client identifier are passed through; the remaining expectations pin values that
// this test doesn't configure.
TEST(MqttClientSettings, FollowTheConfiguration) {
  MqttConfig config;
  config.host = "broker.example";
  config.port = 18830;
  const auto options = mqtt_client_options(config, "vellmor-modbus-1");
  EXPECT_EQ(options.host, "broker.example");
  EXPECT_EQ(options.port, 18830);
  EXPECT_EQ(options.client_id, "vellmor-modbus-1");
  EXPECT_EQ(options.keep_alive, 30s);
  EXPECT_TRUE(options.clean_session);
  EXPECT_EQ(options.ack_mode, mqtt::AckMode::Automatic);
  // The same limit appears in the warning text checked by the oversize test, whose padding of
  // 11,000 bytes is chosen to exceed it.
  EXPECT_EQ(options.max_packet_size, 10240U);
  EXPECT_EQ(options.request_queue, 32U);
  EXPECT_EQ(options.connect_timeout, 5s);
}

TEST(MqttClientId, NamesTheProgramAndTheRun) {
  const std::string bacnet = make_mqtt_client_id("vellmor-bacnet");
  const std::string modbus = make_mqtt_client_id("vellmor-modbus");
  // The process id is followed directly by one to nine digits. With process id 4321,
  // "vellmor-bacnet-432117" matches, while a second dash would not.
  const std::regex shape("vellmor-(bacnet|modbus)-" + std::to_string(::getpid()) + "[0-9]{1,9}");
  EXPECT_TRUE(std::regex_match(bacnet, shape)) << bacnet;
  EXPECT_TRUE(std::regex_match(modbus, shape)) << modbus;
  EXPECT_NE(bacnet.substr(std::string("vellmor-bacnet").size()), "");
  // The clock part changes between two starts of one process.
  std::this_thread::sleep_for(1ms);
  EXPECT_NE(make_mqtt_client_id("vellmor-bacnet"), bacnet);
}

class MqttConsumerTest : public ::testing::Test {
 protected:
  // Throws because an ASSERT can't be used in a function that returns a value; GoogleTest reports
  // the exception as a failure of the test. The broker is shared, so a test that stops its broker
  // has to start its own instead.
  MosquittoServer& shared_broker() {
    auto broker = MosquittoServer::shared();
    if (!broker) throw std::runtime_error(broker.error().to_string());
    return **broker;
  }
};

TEST_F(MqttConsumerTest, HandsPublishedUplinksDecodedToTheSink) {
  const fixtures::LogCapture capture;
  auto& broker = shared_broker();
  auto sink = std::make_shared<RecordingSink>();
  Consumer consumer(config_for(broker), sink);
  ASSERT_TRUE(consumer.await_subscription(broker));
  EXPECT_EQ(messages_starting(capture, "MQTT subscribed to"),
            std::vector<std::string>{"MQTT subscribed to application/+/device/+/event/up"});

  ASSERT_TRUE(broker.publish(topic_for("co2-1"), uplink("co2-1", kCo2Frame), 1));
  // Carries no deviceInfo, so the generic reading below is expected under "unknown" and not under
  // the "meter" of the topic. Without rxInfo its last two fields stay empty.
  ASSERT_TRUE(broker.publish(topic_for("meter"), R"({"fPort":12,"object":{"flow":2.5}})", 0));
  ASSERT_TRUE(wait_until([&] { return sink->readings_from("co2-1") == 1 && sink->generics().size() == 1; }));

  SensorReading expected;
  expected.device_name = "co2-1";
  expected.port = 34;
  expected.battery_level = 3.0;
  expected.air_temp = 75.0;
  expected.humidity = 40.0;
  expected.vpd = 1.78;
  expected.co2 = 400.0;
  expected.rssi = -87.0;
  expected.snr = 7.25;
  EXPECT_EQ(sink->readings().back(), expected) << debug_text(sink->readings().back());
  EXPECT_EQ(sink->generics()[0], (GenericReading{"unknown", {{"flow", 2.5}}, std::nullopt, std::nullopt}));

  // Cancelling while connected ends the task promptly, and nothing was ever retried.
  const auto before = Clock::now();
  EXPECT_TRUE(consumer.stop());
  // Stricter than stop() itself, which would accept anything up to its default of 5 seconds.
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_TRUE(messages_starting(capture, "MQTT connection error").empty());
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST_F(MqttConsumerTest, LosingARaceStopsItAndReleasesTheSink) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto& broker = shared_broker();
  auto sink = std::make_shared<RecordingSink>();
  fixtures::IoThreads io(2);
  // As a bridge's start-up runs it: raced against its shutdown, without a trigger of its own.
  io.run(
      [&]() -> boost::asio::awaitable<void> {
        // Creating the awaitable doesn't start it; the consumer begins to run when the race below
        // awaits it. With a null trigger, cancellation by the race is the only way to end it.
        auto consumer = run_mqtt_consumer(config_for(broker), "vellmor-bacnet", sink, nullptr);
        auto shutdown = [&]() -> boost::asio::awaitable<void> {
          // Long enough for the consumer to be connected and polling.
          co_await sleep_for(500ms);
        };
        // The operator cancels the loser and waits for it to finish before it completes. The
        // consumer keeps running by itself, so the 500 ms timer is expected to win.
        co_await (std::move(consumer) || shutdown());
      }(),
      10s);
  // A count of one means that the consumer's frame is gone along with its references to the sink;
  // a task left suspended would still hold one.
  EXPECT_EQ(sink.use_count(), 1);
}

TEST_F(MqttConsumerTest, ABadMessageCostsOnlyItself) {
  const fixtures::LogCapture capture;
  auto& broker = shared_broker();
  auto sink = std::make_shared<RecordingSink>();
  Consumer consumer(config_for(broker), sink);
  ASSERT_TRUE(consumer.await_subscription(broker, "probe-bad"));

  ASSERT_TRUE(broker.publish(topic_for("x"), "this is not JSON", 1));
  ASSERT_TRUE(broker.publish(topic_for("co2-2"), uplink("co2-2", kCo2Frame), 1));
  // The good uplink was published after the bad one, so its arrival shows that the consumer got
  // past the bad message and the warnings can be counted.
  ASSERT_TRUE(wait_until([&] { return sink->readings_from("co2-2") == 1; }));

  const auto warnings = messages_starting(capture, "failed to process uplink: ");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_GT(warnings[0].size(), std::string("failed to process uplink: ").size());
  EXPECT_EQ(capture.events(warnings[0]).at(0)["level"], "WARN");
  EXPECT_TRUE(messages_starting(capture, "MQTT connection error").empty());
}

TEST_F(MqttConsumerTest, AnOversizeMessageIsDroppedWithAWarningAndTheConnectionStays) {
  const fixtures::LogCapture capture;
  auto& broker = shared_broker();
  auto sink = std::make_shared<RecordingSink>();
  auto delays = std::make_shared<DelayLog>();
  Consumer consumer(config_for(broker), sink, recording_wait(delays));
  ASSERT_TRUE(consumer.await_subscription(broker, "probe-big"));

  // Published back to back: the uplinks of other devices right behind it are not lost.
  ASSERT_TRUE(broker.publish(topic_for("big"), std::string(11'000, ' ') + uplink("big", kCo2Frame), 1));
  ASSERT_TRUE(broker.publish(topic_for("co2-3"), uplink("co2-3", kCo2Frame), 1));
  ASSERT_TRUE(broker.publish(topic_for("co2-4"), uplink("co2-4", kCo2Frame), 0));
  ASSERT_TRUE(wait_until([&] { return sink->readings_from("co2-3") == 1 && sink->readings_from("co2-4") == 1; }));
  EXPECT_EQ(sink->readings_from("big"), 0U);

  const auto warnings = messages_starting(capture, "failed to process uplink: ");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_TRUE(warnings[0].starts_with("failed to process uplink: message of ")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(" bytes on " + topic_for("big") + " exceeds the 10240-byte packet limit"))
      << warnings[0];
  EXPECT_EQ(capture.events(warnings[0]).at(0)["level"], "WARN");
  EXPECT_TRUE(messages_starting(capture, "MQTT connection error").empty());
  // A reconnect would have asked recording_wait() for a delay, so an empty log rules one out even
  // if no error line was written.
  EXPECT_EQ(delays->size(), 0U) << "the connection was never dropped";
}

TEST_F(MqttConsumerTest, ABrokerThatIsDownGetsDoublingDelaysUpToAMinute) {
  const fixtures::LogCapture capture;
  const MqttConfig config = unreachable_broker();
  auto delays = std::make_shared<DelayLog>();
  Consumer consumer(config, std::make_shared<RecordingSink>(), recording_wait(delays, 5ms));
  ASSERT_TRUE(wait_until([&] { return delays->size() >= 9; }));
  ASSERT_TRUE(consumer.stop());

  // The delay doubles from one second, and the step after 32 would be 64, which is capped at 60.
  // The three entries of 60 show that it stays there.
  const std::vector<seconds> expected = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  const auto seen = delays->snapshot();
  ASSERT_GE(seen.size(), expected.size());
  EXPECT_EQ(std::vector<seconds>(seen.begin(), seen.begin() + 9), expected);

  // Each error line names its delay; no broker ever granted the subscription, so none is said
  // to be in place.
  const auto errors = messages_starting(capture, "MQTT connection error: ");
  ASSERT_GE(errors.size(), 9U);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(errors[i].ends_with(", reconnecting in " + std::to_string(expected[i].count()) + "s")) << errors[i];
  }
  EXPECT_EQ(messages_starting(capture, "MQTT subscribed to"), std::vector<std::string>{});
  EXPECT_EQ(capture.events(errors[0]).at(0)["level"], "ERROR");
}

TEST_F(MqttConsumerTest, CancellingDuringTheDelayEndsAtOnce) {
  const fixtures::LogCapture capture;
  const MqttConfig config = unreachable_broker();
  auto delays = std::make_shared<DelayLog>();
  // With a real wait of one hour, the task can end within the test only if cancellation interrupts
  // the wait itself.
  Consumer consumer(config, std::make_shared<RecordingSink>(), recording_wait(delays, 1h));
  ASSERT_TRUE(wait_until([&] { return delays->size() == 1; }));

  const auto before = Clock::now();
  EXPECT_TRUE(consumer.stop(2s));
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_EQ(messages_starting(capture, "MQTT subscribed to"), std::vector<std::string>{});
  EXPECT_EQ(delays->size(), 1U);
}

TEST_F(MqttConsumerTest, TheDelayStartsOverAfterAnAcceptedConnection) {
  const fixtures::LogCapture capture;
  // Needs a broker of its own, because stopping the shared one would break the other tests.
  auto started = MosquittoServer::start();
  ASSERT_TRUE(started) << started.error().to_string();
  auto& broker = **started;
  auto sink = std::make_shared<RecordingSink>();
  auto delays = std::make_shared<DelayLog>();
  Consumer consumer(config_for(broker), sink, recording_wait(delays, 50ms));
  ASSERT_TRUE(consumer.await_subscription(broker));

  ASSERT_TRUE(broker.stop());
  // Three delays are needed before the restart: they show the growth to 4s that the accepted
  // connection then has to undo.
  ASSERT_TRUE(wait_until([&] { return delays->size() >= 3; }));
  ASSERT_TRUE(broker.restart());
  ASSERT_TRUE(consumer.await_subscription(broker));
  // Read while connected and before the second stop, so it is the index of the first delay after
  // that loss. If five delays came before, seen[5] must be 1s, where an unbroken series would give
  // 32s.
  const std::size_t before_second_loss = delays->size();
  ASSERT_TRUE(broker.stop());
  ASSERT_TRUE(wait_until([&] { return delays->size() > before_second_loss; }));

  const auto seen = delays->snapshot();
  EXPECT_EQ(std::vector<seconds>(seen.begin(), seen.begin() + 3), (std::vector<seconds>{1s, 2s, 4s}));
  EXPECT_EQ(seen[before_second_loss], 1s);
  // Once for each connection whose subscription the broker granted, none for the refused attempts.
  EXPECT_EQ(messages_starting(capture, "MQTT subscribed to").size(), 2U);
}

// A broker that checks passwords and refuses the uplink topic to its one user.
class GuardedBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::MosquittoServerOptions options;
    options.users = {{"bridge", kPassword}};
    // The filter doesn't cover the uplink topic, so "bridge" can log in but has its subscription
    // refused. That separates a failed subscription from a failed login.
    options.subscribable = {"other/#"};
    auto started = MosquittoServer::start(std::move(options));
    // A fatal failure in SetUp() keeps the test body from running, so the tests may dereference
    // broker_ without checking it.
    ASSERT_TRUE(started) << started.error().to_string();
    broker_ = std::move(*started);
  }

  // The password is set whatever the user name, so an empty name gives the case of a password
  // without a user.
  MqttConfig config(std::string user) const {
    MqttConfig c = config_for(*broker_);
    c.username = std::move(user);
    c.password = kPassword;
    return c;
  }

  std::unique_ptr<MosquittoServer> broker_;
};

TEST_F(GuardedBrokerTest, ARefusedSubscriptionIsLoggedDroppedAndRetried) {
  const fixtures::LogCapture capture;
  auto delays = std::make_shared<DelayLog>();
  Consumer consumer(config("bridge"), std::make_shared<RecordingSink>(), recording_wait(delays), "vellmor-modbus");
  ASSERT_TRUE(wait_until([&] { return delays->size() >= 3; }));
  ASSERT_TRUE(consumer.stop());

  // Never accepted, so the delays keep growing.
  const auto seen = delays->snapshot();
  EXPECT_EQ(std::vector<seconds>(seen.begin(), seen.begin() + 3), (std::vector<seconds>{1s, 2s, 4s}));
  const auto errors = messages_starting(capture, "MQTT connection error: ");
  ASSERT_GE(errors.size(), 3U);
  for (const auto& error : errors) {
    EXPECT_NE(error.find("subscription to \"application/+/device/+/event/up\" refused"), std::string::npos) << error;
  }

  // Each attempt was a new connection under the one identifier of this run.
  const std::string broker_log = broker_->log_tail(200'000);
  const std::regex connected("connected from [0-9.:]+ as (vellmor-modbus-[0-9]+) ");
  // The set keeps distinct identifiers while the counter keeps connections. Three reconnects under
  // one identifier give a count of 3 and a set of 1; a fresh identifier per attempt would make the
  // set grow too.
  std::set<std::string> ids;
  std::size_t connections = 0;
  for (auto it = std::sregex_iterator(broker_log.begin(), broker_log.end(), connected); it != std::sregex_iterator();
       ++it) {
    ids.insert((*it)[1]);
    ++connections;
  }
  EXPECT_GE(connections, 3U) << broker_log;
  EXPECT_EQ(ids.size(), 1U) << broker_log;
  EXPECT_EQ(messages_starting(capture, "MQTT subscribed to"), std::vector<std::string>{});
  expect_no_password(capture);
}

TEST_F(GuardedBrokerTest, APasswordWithoutAUserNameIsNotSent) {
  const fixtures::LogCapture capture;
  auto delays = std::make_shared<DelayLog>();
  Consumer consumer(config(""), std::make_shared<RecordingSink>(), recording_wait(delays));
  ASSERT_TRUE(wait_until([&] { return delays->size() >= 1; }));
  ASSERT_TRUE(consumer.stop());

  // Anonymous, so the broker turns the connection away before any subscription.
  const auto errors = messages_starting(capture, "MQTT connection error: ");
  ASSERT_GE(errors.size(), 1U);
  EXPECT_NE(errors[0].find("connection refused by the broker: not authorized"), std::string::npos) << errors[0];
  // The two spellings differ on purpose: "authorized" is the consumer's own wording, "authorised"
  // is what the broker writes to its log.
  EXPECT_NE(broker_->log_tail().find("not authorised"), std::string::npos) << broker_->log_tail();
  EXPECT_EQ(messages_starting(capture, "MQTT subscribed to"), std::vector<std::string>{});
  expect_no_password(capture);
}

}  // namespace
}  // namespace vellmor::bridge_core
