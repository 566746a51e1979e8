#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <vector>
#include <optional>

#include "ns_standin.hpp"
#include "vellmor/edge_lorawan/network_server_steps.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::edge {
namespace network_server_steps_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using nlohmann::json;

constexpr const char* kDevEui = "70b3d57ed0f1a2b3";

class NetworkServerStepsTest : public testing::StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    // The ASSERT in the base SetUp returns from that function only, so the null check is needed
    // again before the pointer is used.
    if (!standin_) return;
    standin_->set_state({{"tenants", {{{"id", "t-1"}}}},
                         {"applications", {{{"id", "app-1"}, {"tenant_id", "t-1"}}}},
                         {"device_profiles", {{{"id", "dp-1"}, {"tenant_id", "t-1"}, {"name", "p"}, {"region", 2}}}}});
  }

  static NetworkServerSettings settings() {
    NetworkServerSettings s{standin_->url(), testing::kStandinToken, {}};
    s.channel.connect_timeout = 2s;
    // Bounds the hung call in the first test. It must stay well above that test's 50 ms timer, or
    // the order of the two events would prove nothing.
    s.channel.call_timeout = 600ms;
    return s;
  }

  static CommissionProvisioning sensor() {
    CommissionProvisioning request;
    request.dev_eui = kDevEui;
    request.app_key = "00112233445566778899aabbccddeeff";
    request.device_name = "soil";
    request.serial_number = 0xA1000001;
    return request;
  }
};

TEST_F(NetworkServerStepsTest, ASlowNetworkServerDoesNotHoldTheEventLoop) {
  // The fault covers one call only, so the first request times out and the second one, sent from
  // the same coroutine, is answered.
  standin_->hang_next("/api.TenantService/List");
  asio::io_context io;
  std::optional<std::chrono::steady_clock::time_point> ticked;
  std::optional<std::chrono::steady_clock::time_point> answered;
  std::optional<expected<ProvisionedDevice, ProvisionError>> slow;
  std::optional<expected<ProvisionedDevice, ProvisionError>> fine;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        slow = co_await provision_commission_async(sensor(), settings());
        answered = std::chrono::steady_clock::now();
        // The same loop carries on with the next request.
        fine = co_await provision_commission_async(sensor(), settings());
      },
      asio::detached);
  // This coroutine shares the single thread that runs io. If the hung step blocked that thread,
  // the timer could not fire until the step had ended, and ticked would come after answered.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        co_await timer.async_wait(asio::use_awaitable);
        ticked = std::chrono::steady_clock::now();
      },
      asio::detached);
  // Returns once both coroutines have finished, so the locals they hold by reference outlive them.
  io.run();

  ASSERT_TRUE(ticked && answered && slow && fine);
  EXPECT_LT(*ticked, *answered);
  ASSERT_FALSE(*slow);
  // rfind with position 0 matches only at the start of the string, so this is a prefix check; the
  // text after the prefix is left open.
  EXPECT_EQ(slow->error().message.rfind("ChirpStack target resolution failed: list tenants failed: ", 0), 0u)
      << slow->error().message;
  ASSERT_TRUE(*fine) << fine->error().message;
  // The first attempt failed while listing tenants, before any device or key was written, so this
  // one still creates the keys.
  EXPECT_TRUE((*fine)->keys_created());
  EXPECT_EQ((*fine)->device_profile_id, "dp-1");
}

TEST_F(NetworkServerStepsTest, JoinStateBeforeAndAfterTheJoin) {
  auto state = standin_->state();
  state["devices"][kDevEui] = {{"devEui", kDevEui}};
  standin_->set_state(state);
  asio::io_context io;
  std::optional<expected<JoinState, ProvisionError>> before;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { before = co_await lora_join_state_async(settings(), kDevEui); },
      asio::detached);
  io.run();
  // The outer optional tells whether the coroutine delivered a result, the inner value whether the
  // query succeeded. The message handles both cases without reading an empty optional.
  ASSERT_TRUE(before && *before) << (before ? before->error().message : "no answer");
  EXPECT_FALSE((*before)->joined);
  EXPECT_EQ((*before)->dev_addr, std::nullopt);

  state["activations"][kDevEui] = {{"dev_addr", "260b00aa"}};
  standin_->set_state(state);
  // The blocking form is called directly here, so both forms are covered by one test.
  const auto after = lora_join_state(settings(), kDevEui);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(after->joined);
  EXPECT_EQ(after->dev_addr, std::optional<std::string>("260b00aa"));
}

TEST_F(NetworkServerStepsTest, JoinStateFailuresNameTheirStage) {
  auto refused = settings();
  refused.api_token = "wrong";
  const auto denied = lora_join_state(refused, kDevEui);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message,
            "ChirpStack activation query failed: get activation failed: authorization token is missing or invalid");

  auto down = settings();
  // The port was free when picked, so no listener is expected to answer there.
  down.api_url = "http://127.0.0.1:" + std::to_string(fixtures::pick_free_port());
  down.channel.connect_timeout = 300ms;
  const auto unreachable = lora_join_state(down, kDevEui);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message.rfind("ChirpStack connection failed: cannot reach ChirpStack at " +
                                                  down.api_url + ": ",
                                              0),
            0u)
      << unreachable.error().message;
}

TEST_F(NetworkServerStepsTest, StepsBeyondThePoolsCapacityAreRefusedAtOnce) {
  // A server that takes connections and never says a word: every step holds its thread until
  // the connect time-out.
  asio::io_context silent_io;
  // Port 0 lets the system choose a port. Nothing ever calls accept; the listen backlog is enough
  // for TCP connections to be established.
  asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
  auto quiet = settings();
  quiet.api_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  quiet.channel.connect_timeout = 1s;

  constexpr std::size_t over = 3;
  asio::io_context io;
  // Sized once before any coroutine starts and never resized, since the coroutines write to its
  // elements by index.
  std::vector<std::optional<expected<JoinState, ProvisionError>>> results(network_server_capacity + over);
  // Records the order of completion. It needs no lock because the coroutines resume on the one
  // thread inside io.run().
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the coroutine resumes after the loop has moved on;
    // everything else is captured by reference.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          results[i] = co_await lora_join_state_async(quiet, kDevEui);
          order.push_back(i);
        },
        asio::detached);
  }
  io.run();

  std::size_t refused = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i] && !*results[i]) << i;
    const auto& error = results[i]->error();
    // With 3 steps too many, the refused ones must take positions 0 to 2 in the completion order,
    // ahead of the steps that wait for the connect time-out.
    if (error.status == 503) {
      ++refused;
      EXPECT_EQ(error.message, network_server_busy_text);
      // Refused without waiting for any call: before every step that ran.
      EXPECT_LT(std::find(order.begin(), order.end(), i) - order.begin(), static_cast<std::ptrdiff_t>(over)) << i;
    } else {
      EXPECT_EQ(error.status, 502u) << error.message;
      EXPECT_EQ(error.message.rfind("ChirpStack connection failed: ", 0), 0u) << error.message;
    }
  }
  EXPECT_EQ(refused, over);

  // The places are given back: the next step runs.
  asio::io_context again;
  std::optional<expected<JoinState, ProvisionError>> next;
  asio::co_spawn(
      again, [&]() -> asio::awaitable<void> { next = co_await lora_join_state_async(settings(), kDevEui); },
      asio::detached);
  again.run();
  ASSERT_TRUE(next);
  // Any outcome but 503 will do, as the check is only about capacity being free again.
  EXPECT_NE(next->has_value() ? 0u : next->error().status, 503u);
}

}  // namespace network_server_steps_test
}  // namespace vellmor::edge
