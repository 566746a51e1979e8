#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "ns_standin.hpp"
#include "vellmor/edge_lorawan/network_server_steps.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::edge {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using nlohmann::json;

constexpr const char* kDevEui = "70b3d57ed0f1a2b3";

class NetworkServerStepsTest : public testing::StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    if (!standin_) return;
    standin_->set_state({{"tenants", {{{"id", "t-1"}}}},
                         {"applications", {{{"id", "app-1"}, {"tenant_id", "t-1"}}}},
                         {"device_profiles", {{{"id", "dp-1"}, {"tenant_id", "t-1"}, {"name", "p"}, {"region", 2}}}}});
  }

  static NetworkServerSettings settings() {
    NetworkServerSettings s{standin_->url(), testing::kStandinToken, {}};
    s.channel.connect_timeout = 2s;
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
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        co_await timer.async_wait(asio::use_awaitable);
        ticked = std::chrono::steady_clock::now();
      },
      asio::detached);
  io.run();

  ASSERT_TRUE(ticked && answered && slow && fine);
  EXPECT_LT(*ticked, *answered);
  ASSERT_FALSE(*slow);
  EXPECT_EQ(slow->error().message.rfind("ChirpStack target resolution failed: list tenants failed: ", 0), 0u)
      << slow->error().message;
  ASSERT_TRUE(*fine) << fine->error().message;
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
  ASSERT_TRUE(before && *before) << (before ? before->error().message : "no answer");
  EXPECT_FALSE((*before)->joined);
  EXPECT_EQ((*before)->dev_addr, std::nullopt);

  state["activations"][kDevEui] = {{"dev_addr", "260b00aa"}};
  standin_->set_state(state);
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

}  // namespace
}  // namespace vellmor::edge
