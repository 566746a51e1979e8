/*
 * Runs the API server inside the test process on a free loopback port and talks to it with curl.
 * The fixture keeps the shared state, event sender and shutdown flag that it hands to the server,
 * so a test changes what the server reports by writing that state under its mutex or by publishing
 * events. Stream tests have to wait for the connect line in the log before publishing, since a
 * client gets nothing sent before it subscribed. Firing the shutdown flag ends the server and its
 * open streams.
 */
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vellmor/edge_device/api_json.hpp"
#include "vellmor/edge_device/api_routes.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "stream_client.hpp"

namespace vellmor::edge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using stream_testing::run;
using stream_testing::StreamClient;

// The "+" and "/" make URL encoding matter: the header takes this form as it is, while a query
// string needs the percent-encoded form below. Change the two together.
constexpr const char* token = "s3cret+token/42";
constexpr const char* token_in_query = "s3cret%2Btoken%2F42";

// Members are destroyed in reverse order, so the shared state and event sender go before the I/O
// threads. TearDown therefore waits for the server to finish while they all still exist.
class DeviceApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [sender, receiver] = CommandChannel::make(io_.executor(), 4);
    // Keeps the receiving end of the channel alive for the whole test, although no test here takes
    // a command from it.
    commands_.emplace(std::move(receiver));
    ApiServerInputs inputs{ApiConfig{fmt::format("127.0.0.1:{}", port_), token, std::nullopt, std::nullopt},
                           std::nullopt,
                           std::nullopt,
                           shared_,
                           events_,
                           sender,
                           shutdown_,
                           device_api_handlers(300ms)};
    done_ = asio::co_spawn(io_.executor(), api_server_task(std::move(inputs)), asio::use_future);
    // co_spawn returns before the server has bound its port, so this polls for up to 200 times 20
    // ms, about 4 s. Without it the first request could be refused.
    for (int i = 0; i < 200 && fixtures::tcp_listen_addresses(port_).empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(fixtures::tcp_listen_addresses(port_).empty());
  }
  void TearDown() override {
    shutdown_->fire();
    // The future is invalid if SetUp stopped before starting the server. wait_for does not consume
    // the result, so a test may already have waited on it. Some tests also fire the flag
    // themselves, so it can be fired twice.
    if (done_.valid()) {
      EXPECT_EQ(done_.wait_for(15s), std::future_status::ready);
    }
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // "<status>\n<body>" of one request.
  std::string get(std::string_view path, std::string_view extra = "") const {
    // curl prints the body first, then a newline and the status code, so an empty 401 reads
    // "\n401". The doubled braces are fmt escapes for curl's own %{http_code}, and the single
    // quotes keep the shell from acting on "&" in a query.
    return run(fmt::format("curl -s --max-time 10 {} -w '\\n%{{http_code}}' '{}'", extra, url(path)));
  }
  std::string get_with_token(std::string_view path) const {
    return get(path, fmt::format("-H 'Authorization: Bearer {}'", token));
  }
  // Publishes until the stream's client is subscribed (the status_changed probe reaches it).
  void publish(ServiceEvent event) { events_.send(std::move(event)); }

  // Declared before the I/O threads so that it outlives them and can still take what they log
  // while ending.
  fixtures::LogCapture log_;
  fixtures::IoThreads io_{3};
  std::uint16_t port_ = fixtures::pick_free_port();
  std::shared_ptr<ServiceShared> shared_ = std::make_shared<ServiceShared>();
  ServiceEventSender events_{256};
  ShutdownFlag shutdown_ = make_shutdown_flag();
  std::optional<CommandReceiver> commands_;
  std::future<void> done_;
};

TEST_F(DeviceApi, StatusAndDevicesReadTheSharedState) {
  EXPECT_EQ(get("/api/v1/status"), "\n401");
  EXPECT_EQ(get_with_token("/api/v1/status"),
            R"({"status":"starting","stats":{"total_scans":0,"total_devices_discovered":0,"total_syncs_completed":0,)"
            R"("total_syncs_failed":0,"total_points_synced":0},"syncing_devices":[],"discovered_count":0})"
            "\n200");
  EXPECT_EQ(get_with_token("/api/v1/devices"), "[]\n200");

  DiscoveredDevice device;
  device.advertising.serial_number = 42;
  device.advertising.hex_serial_number = "0000002A";
  device.advertising.vpd = std::nan("");
  device.peripheral_id = "/org/bluez/hci0/dev_AA";
  {
    // Server threads may read this state at the same moment. The block ends before the next
    // request, so the lock is not held while the server answers.
    std::lock_guard lock(shared_->mutex);
    shared_->status = {ServiceStatus::State::Syncing, 42};
    shared_->stats.total_scans = 3;
    shared_->syncing_devices = {42};
    shared_->devices = {device};
  }
  const auto status = get_with_token("/api/v1/status");
  // rfind with position 0 matches at the very start or not at all, so this is a prefix check.
  EXPECT_EQ(status.rfind(R"({"status":{"syncing":{"serial_number":42}},"stats":{"total_scans":3,)", 0), 0U) << status;
  EXPECT_NE(status.find(R"("syncing_devices":[42],"discovered_count":1})"), std::string::npos) << status;
  EXPECT_EQ(get_with_token("/api/v1/devices"), device_list_json({device}) + "\n200");
  EXPECT_NE(get_with_token("/api/v1/devices").find(R"("vpd":null)"), std::string::npos);
}

TEST_F(DeviceApi, EventStreamRefusesBadTokensBeforeSubscribing) {
  struct Case {
    std::string path;
    std::string extra;
    std::string reply;
  };
  // A query that cannot be parsed gives 400 with a reason, while a well-formed but wrong token
  // gives 401 with an empty body. The right token in the Authorization header does not help here:
  // this route reads it from the query alone.
  const std::vector<Case> cases = {
      {"/api/v1/events", "", "Failed to deserialize query string: missing field `token`\n400"},
      {"/api/v1/events", fmt::format("-H 'Authorization: Bearer {}'", token),
       "Failed to deserialize query string: missing field `token`\n400"},
      {fmt::format("/api/v1/events?token={0}&token={0}", token_in_query), "",
       "Failed to deserialize query string: duplicate field `token`\n400"},
      {"/api/v1/events?token=wrong", "", "\n401"},
      // An unencoded "+" is a space.
      {"/api/v1/events?token=s3cret+token%2F42", "", "\n401"},
      {"/api/v1/events?token=%zz", "", "Failed to deserialize query string: invalid percent escape\n400"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.path, c.extra), c.reply) << c.path << " " << c.extra;
  // The connect line is logged on subscribing, so its absence shows that every refusal came
  // earlier.
  EXPECT_TRUE(log_.events("new SSE client connected").empty());
}

// The process id and the name keep apart the files of test processes running side by side and of
// several clients in one test.
std::string stream_file(std::string_view name) {
  return fmt::format("{}/vellmor-edge-device-{}-{}", ::testing::TempDir(), ::getpid(), name);
}

// Waits until the stream's client is subscribed: its connect line is logged.
bool wait_subscribed(const fixtures::LogCapture& log, std::size_t count) {
  // Polls for up to 250 times 20 ms, about 5 s. The count covers all connect lines since the
  // fixture was built, not just new ones.
  for (int i = 0; i < 250; ++i) {
    if (log.events("new SSE client connected").size() >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(DeviceApi, StreamCarriesEventsPublishedAfterConnectingWithKeepAlivesAndEndsAtShutdown) {
  publish(event::ScanStarted{});  // before any client: never sent
  // The extra parameter "other=1" must be ignored, not refused.
  StreamClient client(url(fmt::format("/api/v1/events?other=1&token={}", token_in_query)), stream_file("events"));
  ASSERT_TRUE(wait_subscribed(log_, 1));
  publish(event::ScanCompleted{2});
  publish(event::StatusChanged{{ServiceStatus::State::Syncing, 42}});
  ASSERT_TRUE(client.wait_for_text("status_changed"));
  const std::string events = "event: scan_completed\ndata: {\"type\":\"scan_completed\",\"data\":{\"device_count\":2}}\n\n"
                             "event: status_changed\ndata: {\"type\":\"status_changed\",\"data\":{\"syncing\":"
                             "{\"serial_number\":42}}}\n\n";
  // Keep-alives go out whenever the stream is quiet; after the events there must be more.
  ASSERT_TRUE(client.wait_for_text(events + ":\n\n:\n\n", 3000ms)) << client.text();
  auto text = client.text();
  // A keep-alive is the three characters ":\n\n" and may arrive before the first event. With them
  // removed the text must begin with the two expected events, which also proves that the early
  // scan_started was not delivered.
  for (std::size_t at; (at = text.find(":\n\n")) != std::string::npos;) text.erase(at, 3);
  EXPECT_EQ(text.rfind(events, 0), 0U) << text;
  const auto head = client.head();
  EXPECT_NE(head.find("content-type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("cache-control: no-cache"), std::string::npos) << head;

  const auto stop = std::chrono::steady_clock::now();
  shutdown_->fire();
  EXPECT_TRUE(client.ended_within(5000ms));
  EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);
}

TEST_F(DeviceApi, AClientThatLeavesGivesUpItsSubscriptionWithNothingPublished) {
  // Taken before the clients connect, so the checks compare with whatever receivers exist already,
  // not with zero.
  const auto before = events_.receiver_count();
  {
    std::vector<std::unique_ptr<StreamClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<StreamClient>(url(fmt::format("/api/v1/events?token={}", token_in_query)),
                                                       stream_file(fmt::format("leave{}", i)), 1));
    }
    // All three must be subscribed before the count is read, or the sum could fall short.
    ASSERT_TRUE(wait_subscribed(log_, 3));
    EXPECT_EQ(events_.receiver_count(), before + 3);
  }
  // The clients have ended; the streams notice at their next keep-alive.
  for (int i = 0; i < 250 && events_.receiver_count() != before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(events_.receiver_count(), before);
}

TEST_F(DeviceApi, AClientFallingBehindIsToldHowManyEventsItLost) {
  StreamClient client(url(fmt::format("/api/v1/events?token={}", token_in_query)), stream_file("lag"));
  ASSERT_TRUE(wait_subscribed(log_, 1));
  // Faster than any reader: the receiver keeps the newest 256.
  for (std::uint32_t i = 0; i < 2000; ++i) publish(event::SyncProgress{7, i, 2000});
  // 1999 is the last event sent, and the comma keeps the match to the whole number. The failure
  // message gives the size alone because the text can be very long.
  ASSERT_TRUE(client.wait_for_text("\"received\":1999,")) << client.text().size();
  const auto text = client.text();
  // How many events are skipped depends on timing, so the number itself is not checked.
  const auto lag = text.find("event: lagged\ndata: {\"skipped\":");
  ASSERT_NE(lag, std::string::npos);
  // After the lag report the stream goes on in order up to the last event.
  EXPECT_NE(text.find("\"received\":1998,", lag), std::string::npos);
  // A stream that has lagged must still end at shutdown.
  shutdown_->fire();
  EXPECT_TRUE(client.ended_within(5000ms));
}

}  // namespace
}  // namespace vellmor::edge
