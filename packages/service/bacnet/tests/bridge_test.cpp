// One bridge in this process: what starts, what it logs, and the stop with its final write.
#include "vellmor/bacnet/bridge_main.hpp"

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <mutex>

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vellmor/bacnet_stack/reading_updates.hpp"
#include "vellmor/bacnet_stack/state_file.hpp"
#include "vellmor/fixtures/eventually.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::bacnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InProcessBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "bacnet-bridge-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    config_.bacnet.ip = "127.0.0.1";
    config_.bacnet.port = fixtures::pick_free_port();
    config_.bacnet.vendor_id = 260;
    config_.bacnet.zones = {ZoneConfig{"North", "N", {"soil-1"}}};
    config_.mqtt.host = "127.0.0.1";
    config_.mqtt.port = fixtures::pick_free_port();  // nothing listens: the consumer keeps retrying
    config_.state.file = (folder_ / "state" / "state.json").string();
    config_.reporting.health_port = fixtures::pick_free_port();
    options_.bind_address = "127.0.0.1";
    options_.metrics_port = fixtures::pick_free_port();
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string health() const {
    fixtures::HttpCall call;
    call.url = fmt::format("http://127.0.0.1:{}/", config_.reporting.health_port);
    auto reply = fixtures::http_call(call);
    return reply ? fmt::format("{} {}", reply->status, reply->body) : reply.error();
  }

  fs::path folder_;
  Config config_;
  BridgeOptions options_;
};

TEST_F(InProcessBridge, RunsWithoutItsBacnetPortAndWritesTheStateAtTheStop) {
  fixtures::LogCapture logs(log::LevelFilter::Info);
  fixtures::IoThreads io(4);
  // Another socket holds the BACnet/IP port.
  boost::asio::ip::udp::socket taken(io.context(), {boost::asio::ip::make_address("127.0.0.1"), config_.bacnet.port});
  config_.bacnet.max_objects_per_device = 7;
  config_.bacnet.max_objects = 70;
  auto bridge = Bridge::start(io.context(), config_, options_);
  EXPECT_EQ(bridge->bacnet_port(), 0);
  EXPECT_EQ(logs.count_containing(fmt::format("failed to bind BACnet/IP to 127.0.0.1:{}: ", config_.bacnet.port)), 1U);
  ASSERT_TRUE(fixtures::eventually([&] { return health().rfind("200 ", 0) == 0; }, 5s)) << health();
  {
    std::lock_guard lock(bridge->registry()->mutex);
    EXPECT_EQ(bridge->registry()->registry.zones, config_.bacnet.zones);
    EXPECT_EQ(bridge->registry()->registry.max_objects_per_device, 7U);
    EXPECT_EQ(bridge->registry()->registry.max_objects, 70U);
    apply_reading(bridge->registry()->registry, ReadingUpdate{"soil-1", {{"co2", 410.0}}, true},
                  std::chrono::steady_clock::now());
  }
  EXPECT_TRUE(io.run(bridge->stop(), 20s));

  const auto loaded = load_persisted_state(config_.state.file);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->assignments.count("VM_N_CO2"));
  EXPECT_TRUE(loaded->assignments.count("VM_N_DATA_STALE"));

  // The order of the lines that frame the tasks.
  std::vector<std::string> messages;
  for (const auto& event : logs.target_events("vellmor_bacnet")) messages.push_back(event["fields"]["message"]);
  const auto at = [&](std::string_view text) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].rfind(text, 0) == 0) return static_cast<long>(i);
    }
    return -1L;
  };
  const long disabled = at("BACnet WriteProperty disabled: configure commands.endpoint_url or BACNET_COMMAND_URL");
  ASSERT_GE(disabled, 0);
  EXPECT_LT(disabled, at("health check listening on :"));
  EXPECT_LT(at("health check listening on :"), at("shutdown signal received, stopping tasks..."));
  EXPECT_LT(at("shutdown signal received, stopping tasks..."), at("flushing state..."));
  EXPECT_LT(at("flushing state..."), at("shutdown complete"));
  EXPECT_EQ(at("some tasks did not stop within 5s, forcing exit"), -1);
}

// The caps on reading-made objects: generous defaults, the file, then the environment.
TEST(ObjectCaps, FromTheFileAndTheEnvironment) {
  const std::string file = ::testing::TempDir() + "bacnet-object-caps.toml";
  std::ofstream(file) << "[bacnet]\nvendor_id = 260\nmax_objects_per_device = 64\nmax_objects = 1000\n";
  const struct {
    std::map<std::string, std::string, std::less<>> env;
    std::uint32_t per_device, total;
    const char* error;
  } cases[] = {
      {{}, 64, 1000, nullptr},
      {{{"BACNET_MAX_OBJECTS_PER_DEVICE", "+8"}, {"BACNET_MAX_OBJECTS", "90"}}, 8, 90, nullptr},
      {{{"BACNET_MAX_OBJECTS", "many"}}, 0, 0, "invalid digit found in string"},
      {{{"BACNET_MAX_OBJECTS", "4294967296"}}, 0, 0, "number too large to fit in target type"},
      {{{"BACNET_MAX_OBJECTS_PER_DEVICE", "0"}}, 0, 0, "bacnet.max_objects_per_device must be at least 1"},
      {{{"BACNET_MAX_OBJECTS", "0"}}, 0, 0, "bacnet.max_objects must be at least 1"},
  };
  for (const auto& c : cases) {
    const auto loaded = Config::load(file, config::fixed_env(c.env));
    if (c.error != nullptr) {
      ASSERT_FALSE(loaded) << c.error;
      EXPECT_EQ(loaded.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().what();
    EXPECT_EQ(loaded->bacnet.max_objects_per_device, c.per_device);
    EXPECT_EQ(loaded->bacnet.max_objects, c.total);
  }
  std::ofstream(file) << "[bacnet]\nvendor_id = 260\n";
  const auto defaults = Config::load(file, config::fixed_env({}));
  ASSERT_TRUE(defaults) << defaults.error().what();
  EXPECT_EQ(defaults->bacnet.max_objects_per_device, 256U);
  EXPECT_EQ(defaults->bacnet.max_objects, 20000U);
}

TEST(BacnetIp, AddressesStayAndHostNamesBecomeTheirIpv4Address) {
  const struct {
    const char* ip;
    const char* bound;
  } cases[] = {{"", ""}, {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"localhost", "127.0.0.1"}};
  for (const auto& c : cases) {
    const auto resolved = resolve_bacnet_ip(c.ip);
    ASSERT_TRUE(resolved) << c.ip << ": " << resolved.error();
    EXPECT_EQ(*resolved, c.bound) << c.ip;
  }
  // RFC 6761: no name under .invalid resolves.
  const auto unknown = resolve_bacnet_ip("bacnet.invalid");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().rfind("bacnet.ip `bacnet.invalid` does not resolve to an IPv4 address: ", 0), 0U)
      << unknown.error();
}

TEST(BridgeOptions, PortAndAddressOverrides) {
  fixtures::LogCapture logs;
  const auto options = bridge_options_from_env(config::fixed_env({{"BACNET_METRICS_PORT", "+9191"}, {"BACNET_BIND_ADDRESS", "127.0.0.1"}}));
  EXPECT_EQ(options.metrics_port, 9191);
  EXPECT_EQ(options.bind_address, "127.0.0.1");
  const auto kept = bridge_options_from_env(config::fixed_env({{"BACNET_METRICS_PORT", "0"}, {"BACNET_BIND_ADDRESS", "localhost"}}));
  EXPECT_EQ(kept.metrics_port, 9090);
  EXPECT_EQ(kept.bind_address, "0.0.0.0");
  EXPECT_EQ(logs.events("BACNET_METRICS_PORT is not a valid port number, keeping current value").size(), 1U);
  EXPECT_EQ(logs.events("BACNET_BIND_ADDRESS is not a valid IP address, keeping current value").size(), 1U);
}

}  // namespace
}  // namespace vellmor::bacnet
