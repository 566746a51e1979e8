// vellmor-bacnet as a process between a real Mosquitto, the real time-series API over PostgreSQL
// and a BACnet client that is not ours (@bacnet-js/client).
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../bacnet-stack/tests/node_client.hpp"
#include "vellmor/fixtures/controller_database.hpp"
#include "vellmor/fixtures/eventually.hpp"
#include "vellmor/fixtures/mosquitto_server.hpp"
#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::bacnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::ServiceProcess;
using fixtures::eventually;

constexpr const char* kDeviceId = "3145729";
constexpr const char* kMasterKey = "e2e-master";
constexpr const char* kBacnetKey = "e2e-bacnet";
// Port 35: battery 4.2, air 72 °F, humidity 50 %, water content 23.50 %, pore EC 1.23, substrate 68 °F.
constexpr const char* kSoilFrame = "KkgyLgl7AP//RAA=";

std::string soil_uplink(const std::string& device) {
  return fmt::format(R"({{"deviceInfo":{{"deviceName":"{}"}},"fPort":35,"data":"{}","rxInfo":[{{"rssi":-87,"snr":2.5}}]}})",
                     device, kSoilFrame);
}

// The export set of the file and of the stored configuration alike: every device, zone
// averages, and three writable outputs of controller ctrl-1, whose channel 3 the controller
// database does not know.
constexpr const char* kExportToml = R"(
[[bacnet.exports]]
id = "e2e"
name = "everything"
include_zone_averages = true
writable_policy = "kyz_outputs"
[[bacnet.exports.kyz_outputs]]
kyz_device_id = "ctrl-1"
channel = 1
kind = "AO"
name = "dimmer"
writable = true
[[bacnet.exports.kyz_outputs]]
kyz_device_id = "ctrl-1"
channel = 0
kind = "BO"
name = "relay"
writable = true
[[bacnet.exports.kyz_outputs]]
kyz_device_id = "ctrl-1"
channel = 3
kind = "BO"
name = "unknown to the controller"
writable = true
)";
constexpr const char* kExportJson =
    R"({"id":"e2e","name":"everything","include_zone_averages":true,"writable_policy":"kyz_outputs","kyz_outputs":[)"
    R"({"kyz_device_id":"ctrl-1","channel":1,"kind":"AO","name":"dimmer","writable":true},)"
    R"({"kyz_device_id":"ctrl-1","channel":0,"kind":"BO","name":"relay","writable":true},)"
    R"({"kyz_device_id":"ctrl-1","channel":3,"kind":"BO","name":"unknown to the controller","writable":true}]})";

struct BacnetObject {
  int type = 0;
  std::uint32_t instance = 0;
  std::string name;
  nlohmann::json value;
};

class BacnetEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    node_dir_ = bacnet::testing::node_scripts_dir();
    ASSERT_TRUE(bacnet::testing::node_client_installed(node_dir_)) << "set VELLMOR_SOURCE_DIR and run scripts/install-deps";
    std::string pattern = (fs::temp_directory_path() / "vellmor-bacnet-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    config_path_ = folder_ / "config.toml";
    state_path_ = folder_ / "state" / "state.json";
    bacnet_port_ = fixtures::pick_free_port();
    health_port_ = fixtures::pick_free_port();
    metrics_port_ = fixtures::pick_free_port();
  }
  void TearDown() override {
    bridge_.reset();
    if (api_) {
      api_->signal(SIGTERM);
      api_->wait_exit(20s);
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  void write_config(const std::string& text) const { std::ofstream(config_path_) << text; }

  // The time-series API over fresh readings and controller databases.
  void start_api() {
    auto pg = fixtures::PgServer::shared();
    ASSERT_TRUE(pg.has_value()) << pg.error().to_string();
    const std::string suffix = std::to_string(::getpid());
    auto readings = fixtures::create_readings_database(**pg, "bacnet_e2e_readings_" + suffix);
    ASSERT_TRUE(readings.has_value()) << readings.error().to_string();
    controller_db_ = "bacnet_e2e_controller_" + suffix;
    auto controller = fixtures::create_controller_database(**pg, controller_db_);
    ASSERT_TRUE(controller.has_value()) << controller.error().to_string();
    ASSERT_TRUE((*pg)->sql("INSERT INTO kyz_channels VALUES ('ctrl-1', 1, 'dimmer'), ('ctrl-1', 0, 'relay')",
                           controller_db_));
    pg_ = *pg;
    api_port_ = fixtures::pick_free_port();
    auto api = ServiceProcess::start({VELLMOR_TIMESCALE_API_BIN,
                                      {},
                                      {{"DATABASE_URL", *readings},
                                       {"CONTROLLER_DATABASE_URL", *controller},
                                       {"API_KEY", kMasterKey},
                                       {"API_KEY_BACNET", kBacnetKey},
                                       {"REDIS_URL", fmt::format("redis://127.0.0.1:{}", fixtures::pick_free_port())},
                                       {"PORT", std::to_string(api_port_)}}});
    ASSERT_TRUE(api.has_value()) << api.error();
    api_ = std::move(*api);
    ASSERT_TRUE(api_->wait_for_port(api_port_, 30s)) << api_->out() << api_->err();
  }
  std::string api_url(std::string_view path = "") const { return fmt::format("http://127.0.0.1:{}{}", api_port_, path); }

  void start(fixtures::MosquittoServer& broker, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{{"MQTT_HOST", "127.0.0.1"},
                                           {"MQTT_PORT", std::to_string(broker.port())},
                                           {"BACNET_IP", "127.0.0.1"},
                                           {"BACNET_PORT", std::to_string(bacnet_port_)},
                                           {"BACNET_HEALTH_PORT", std::to_string(health_port_)},
                                           {"BACNET_METRICS_PORT", std::to_string(metrics_port_)},
                                           {"BACNET_BIND_ADDRESS", "127.0.0.1"},
                                           {"BACNET_VENDOR_ID", "260"},
                                           {"STATE_FILE", state_path_.string()},
                                           {"NO_COLOR", "1"}};
    for (auto& [name, value] : extra) env[name] = value;
    auto started = ServiceProcess::start({VELLMOR_BACNET_BIN, {"--config", config_path_.string()}, env});
    ASSERT_TRUE(started.has_value()) << started.error();
    bridge_ = std::move(*started);
    ASSERT_TRUE(bridge_->wait_for_output("all tasks started, waiting for shutdown signal", 30s)) << bridge_->out();
    ASSERT_TRUE(bridge_->wait_for_output("MQTT subscribed to", 20s)) << bridge_->out();
    std::this_thread::sleep_for(300ms);  // the SUBACK follows the line
  }

  std::optional<int> stop() {
    bridge_->signal(SIGTERM);
    return bridge_->wait_exit(20s);
  }

  bacnet::testing::NodeRun node(const std::string& arguments) const {
    const std::string script = std::string(std::getenv("VELLMOR_SOURCE_DIR")) + "/packages/service/bacnet/tests/node/bridge.js";
    return bacnet::testing::run_node_script(
        node_dir_, fmt::format("NODE_PATH={}/node_modules timeout 60 node {} {} {} {}", node_dir_, script, bacnet_port_,
                               kDeviceId, arguments));
  }

  std::vector<BacnetObject> objects() const {
    auto run = node("objects");
    EXPECT_TRUE(run.seen.count("objects")) << run.seen["error"].dump() << "\n" << bridge_->out();
    std::vector<BacnetObject> found;
    for (const auto& o : run.seen["objects"]) found.push_back({o["type"], o["instance"], o["name"], o["value"]});
    return found;
  }
  static const BacnetObject* named(const std::vector<BacnetObject>& objects, const std::string& name) {
    for (const auto& o : objects) {
      if (o.name == name) return &o;
    }
    return nullptr;
  }

  // Publishes until the named object shows up (an uplink sent before the subscription took hold
  // is lost); the objects then.
  std::vector<BacnetObject> publish_until(fixtures::MosquittoServer& broker, const std::string& device,
                                          const std::string& object_name) {
    std::vector<BacnetObject> found;
    for (int attempt = 0; attempt < 5; ++attempt) {
      EXPECT_TRUE(broker.publish("application/e2e/device/0102/event/up", soil_uplink(device), 1).has_value());
      std::this_thread::sleep_for(500ms);
      found = objects();
      if (named(found, object_name) != nullptr) return found;
    }
    ADD_FAILURE() << object_name << " never appeared\n" << bridge_->out();
    return found;
  }

  std::string health() const {
    fixtures::HttpCall call;
    call.url = fmt::format("http://127.0.0.1:{}/", health_port_);
    auto reply = fixtures::http_call(call);
    return reply ? fmt::format("{} {}", reply->status, reply->body) : reply.error();
  }

  std::string node_dir_;
  fs::path folder_;
  fs::path config_path_;
  fs::path state_path_;
  std::uint16_t bacnet_port_ = 0;
  std::uint16_t health_port_ = 0;
  std::uint16_t metrics_port_ = 0;
  std::uint16_t api_port_ = 0;
  std::string controller_db_;
  fixtures::PgServer* pg_ = nullptr;
  std::unique_ptr<ServiceProcess> api_;
  std::unique_ptr<ServiceProcess> bridge_;
};

TEST_F(BacnetEndToEnd, UplinksWritesHeartbeatCloudZonesAndRestart) {
  auto broker = fixtures::MosquittoServer::shared();
  ASSERT_TRUE(broker.has_value()) << broker.error().to_string();
  start_api();
  write_config(std::string("[bacnet]\nallowed_sources = [\"127.0.0.1\"]\n[[bacnet.zones]]\nname = \"North\"\n"
                           "abbreviation = \"N\"\ndevice_names = [\"soil-e2e-1\"]\n") +
               kExportToml + "\n[reporting]\ninterval_secs = 30\n");
  start(**broker, {{"REPORTING_URL", api_url("/")},
                   {"REPORTING_API_KEY", kBacnetKey},
                   {"BACNET_COMMAND_URL", api_url("/api/v1/bacnet/commands")},
                   {"BACNET_COMMAND_API_KEY", kBacnetKey},
                   {"VELLMOR_LOG", "info,vellmor_bacnet::reporting=debug"}});

  // The uplink's values, as present values of the objects named after the zone.
  auto before = publish_until(**broker, "soil-e2e-1", "VM_N_SOIL_E2E_1_AIR_TEMP");
  const auto* air = named(before, "VM_N_SOIL_E2E_1_AIR_TEMP");
  ASSERT_NE(air, nullptr);
  EXPECT_EQ(air->type, 0);
  EXPECT_NEAR(air->value.get<double>(), 72.0, 1e-3);
  const auto* water = named(before, "VM_N_SOIL_E2E_1_WATER_CONTENT");
  ASSERT_NE(water, nullptr);
  EXPECT_NEAR(water->value.get<double>(), 23.5, 1e-3);
  const auto* average = named(before, "VM_N_AVG_AIR_TEMP");
  ASSERT_NE(average, nullptr);
  EXPECT_EQ(average->type, 2);
  // The same reading in the metrics, and the health answer of a bridge that has data.
  fixtures::HttpCall metrics;
  metrics.url = fmt::format("http://127.0.0.1:{}/metrics", metrics_port_);
  const auto scraped = fixtures::http_call(metrics);
  ASSERT_TRUE(scraped.has_value()) << scraped.error();
  EXPECT_NE(scraped->body.find(R"(vellmor_air_temp{device="soil-e2e-1"} 72)"), std::string::npos) << scraped->body;
  EXPECT_EQ(health(), R"(200 {"status":"ok"})");

  // A write on each output becomes a row of the controller's command queue.
  const auto* dimmer = named(before, "VM_DIMMER");
  const auto* relay = named(before, "VM_RELAY");
  const auto* unknown = named(before, "VM_UNKNOWN_TO_THE_CONTROLLER");
  ASSERT_NE(dimmer, nullptr);
  ASSERT_NE(relay, nullptr);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(dimmer->type, 1);
  EXPECT_EQ(relay->type, 4);
  auto written = node(fmt::format("write 1 {} 42.5 8", dimmer->instance));
  EXPECT_TRUE(written.seen.count("written")) << written.seen["error"].dump() << "\n" << bridge_->out();
  written = node(fmt::format("write 4 {} 1 8", relay->instance));
  EXPECT_TRUE(written.seen.count("written")) << written.seen["error"].dump() << "\n" << bridge_->out();
  // The API accepts the request but not the command: the client gets an error, no row is added.
  const auto refused = node(fmt::format("write 4 {} 1 8", unknown->instance));
  EXPECT_FALSE(refused.seen.count("written")) << bridge_->out();
  EXPECT_TRUE(refused.seen.count("error"));
  EXPECT_TRUE(bridge_->wait_for_output("BACnet command endpoint returned an application-level rejection", 1s))
      << bridge_->out();
  const auto rows = pg_->sql(
      "SELECT string_agg(device_id || '|' || source || '|' || (command->>'type') || '|' || (command->'payload'->>'ch') "
      "|| '|' || coalesce(command->'payload'->>'value', '-') || '|' || status, ',' ORDER BY id) FROM kyz_command_queue",
      controller_db_);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, "ctrl-1|lora|output_level|1|42.5|pending,ctrl-1|lora|output_on|0|-|pending");
  EXPECT_TRUE(bridge_->wait_for_output("queued BACnet WriteProperty Kyz command", 1s));

  // A zone stored through the API reaches the registry at the poll after the next heartbeat.
  fixtures::HttpCall put;
  put.method = "PUT";
  put.url = api_url("/api/v1/bacnet/config");
  put.headers = {"x-api-key: " + std::string(kMasterKey), "content-type: application/json"};
  put.body = fmt::format(R"({{"zones":[{{"name":"South","abbreviation":"S","device_names":["soil-e2e-1"]}}],"exports":[{}]}})",
                         kExportJson);
  auto stored = fixtures::http_call(put);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  ASSERT_EQ(stored->status, 200) << stored->body;

  fixtures::HttpCall status;
  status.url = api_url("/api/v1/bacnet/status");
  status.headers = {"x-api-key: " + std::string(kMasterKey)};
  nlohmann::json heartbeat;
  ASSERT_TRUE(eventually(
      [&] {
        auto answer = fixtures::http_call(status);
        if (!answer || answer->status != 200) return false;
        const auto body = nlohmann::json::parse(answer->body, nullptr, false);
        if (!body.contains("data") || body["data"].value("last_heartbeat", nlohmann::json()).is_null()) return false;
        heartbeat = body["data"];
        return true;
      },
      45s))
      << bridge_->out() << api_->out();
  const auto count = [&](const char* key) {
    return heartbeat[key].is_string() ? heartbeat[key].get<std::string>() : heartbeat[key].dump();
  };
  EXPECT_EQ(count("ao_count"), "1");
  EXPECT_EQ(count("bo_count"), "2");
  EXPECT_EQ(count("bi_count"), "1");
  ASSERT_TRUE(bridge_->wait_for_output("updated zone config from cloud", 10s)) << bridge_->out();
  EXPECT_TRUE(bridge_->wait_for_output("updated BACnet export sets from cloud", 1s)) << bridge_->out();
  EXPECT_EQ(bridge_->out().find("heartbeat error"), std::string::npos) << bridge_->out();
  auto moved = publish_until(**broker, "soil-e2e-1", "VM_S_SOIL_E2E_1_AIR_TEMP");

  // After a stop and a start every object keeps its number.
  const auto status_code = stop();
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(*status_code, 0) << bridge_->out();
  EXPECT_TRUE(bridge_->wait_for_output("shutdown complete", 1s)) << bridge_->out();
  start(**broker);
  auto after = publish_until(**broker, "soil-e2e-1", "VM_N_SOIL_E2E_1_AIR_TEMP");
  for (const auto& o : moved) {
    if (o.type == 1 || o.type == 4 || o.name.rfind("VM_N_", 0) == 0) {
      const auto* again = named(after, o.name);
      ASSERT_NE(again, nullptr) << o.name;
      EXPECT_EQ(again->instance, o.instance) << o.name;
    }
  }
  for (const auto& o : before) {
    const auto* again = named(after, o.name);
    if (again != nullptr) {
      EXPECT_EQ(again->instance, o.instance) << o.name;
    }
  }
  EXPECT_NE(named(after, "VM_N_SOIL_E2E_1_AIR_TEMP"), nullptr);
}

// Without the API and while the broker is away the objects stay readable and the health answer
// stays 200; the log tells what is missing.
TEST_F(BacnetEndToEnd, ServesWhileTheApiIsDownAndTheBrokerRestarts) {
  auto broker = fixtures::MosquittoServer::start();
  ASSERT_TRUE(broker.has_value()) << broker.error().to_string();
  write_config("[reporting]\ninterval_secs = 30\n");
  const std::uint16_t nowhere = fixtures::pick_free_port();
  start(**broker, {{"REPORTING_URL", fmt::format("http://127.0.0.1:{}", nowhere)},
                   {"BACNET_COMMAND_URL", fmt::format("http://127.0.0.1:{}/api/v1/bacnet/commands", nowhere)}});
  publish_until(**broker, "soil-alone", "soil_alone_AIR_TEMP");
  EXPECT_EQ(health().substr(0, 3), "200");

  ASSERT_TRUE((*broker)->stop().has_value());
  ASSERT_TRUE(bridge_->wait_for_output("MQTT connection error", 20s)) << bridge_->out();
  const auto still = objects();
  const auto* air = named(still, "soil_alone_AIR_TEMP");
  ASSERT_NE(air, nullptr);
  EXPECT_NEAR(air->value.get<double>(), 72.0, 1e-3);
  EXPECT_EQ(health(), R"(200 {"status":"ok"})");

  ASSERT_TRUE((*broker)->restart().has_value());
  ASSERT_TRUE(eventually([&] { return bridge_->out().find("MQTT subscribed to") != bridge_->out().rfind("MQTT subscribed to"); },
                         90s))
      << bridge_->out();
  // The heartbeat to the missing API fails and is logged; BACnet is still served.
  ASSERT_TRUE(bridge_->wait_for_output("heartbeat error", 40s)) << bridge_->out();
  EXPECT_NE(named(objects(), "soil_alone_AIR_TEMP"), nullptr);
  EXPECT_EQ(stop(), 0);
}

TEST_F(BacnetEndToEnd, AConfigurationThatCannotBeLoadedEndsWithStatusOne) {
  auto broker = fixtures::MosquittoServer::shared();
  ASSERT_TRUE(broker.has_value());
  write_config("[bacnet]\nport = \"47808\"\n");
  auto started = ServiceProcess::start({VELLMOR_BACNET_BIN, {"--config", config_path_.string()}, {{"BACNET_VENDOR_ID", "260"}}});
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)->wait_exit(20s), 1);
  EXPECT_EQ((*started)->err().rfind("failed to load config from " + config_path_.string() + ": TOML parse error", 0), 0U)
      << (*started)->err();
  EXPECT_EQ((*started)->out(), "");
}

// BACNET_IP may name the host: the server binds its IPv4 address; a name that does not resolve
// stops the start like any other unusable setting.
TEST_F(BacnetEndToEnd, AHostNameInBacnetIpIsResolvedAtStart) {
  write_config("");
  const std::map<std::string, std::string> env{{"BACNET_IP", "localhost"},
                                               {"BACNET_PORT", std::to_string(bacnet_port_)},
                                               {"BACNET_HEALTH_PORT", std::to_string(health_port_)},
                                               {"BACNET_METRICS_PORT", std::to_string(metrics_port_)},
                                               {"BACNET_BIND_ADDRESS", "127.0.0.1"},
                                               {"BACNET_VENDOR_ID", "260"},
                                               {"MQTT_HOST", "127.0.0.1"},
                                               {"MQTT_PORT", std::to_string(fixtures::pick_free_port())},
                                               {"STATE_FILE", state_path_.string()},
                                               {"NO_COLOR", "1"}};
  auto started = ServiceProcess::start({VELLMOR_BACNET_BIN, {"--config", config_path_.string()}, env});
  ASSERT_TRUE(started.has_value()) << started.error();
  bridge_ = std::move(*started);
  ASSERT_TRUE(bridge_->wait_for_output("all tasks started, waiting for shutdown signal", 30s)) << bridge_->out();
  EXPECT_NE(bridge_->out().find(fmt::format("BACnet/IP server listening on 127.0.0.1:{}", bacnet_port_)), std::string::npos)
      << bridge_->out();
  // Served at that address to a client.
  auto run = node("objects");
  EXPECT_TRUE(run.seen.count("objects")) << run.seen["error"].dump() << "\n" << bridge_->out();
  EXPECT_EQ(stop(), 0);

  auto unresolved = env;
  unresolved["BACNET_IP"] = "bacnet.invalid";
  auto refused = ServiceProcess::start({VELLMOR_BACNET_BIN, {"--config", config_path_.string()}, unresolved});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)->wait_exit(20s), 1);
  EXPECT_EQ((*refused)->err().rfind("failed to load config from " + config_path_.string() +
                                        ": bacnet.ip `bacnet.invalid` does not resolve to an IPv4 address: ",
                                    0),
            0U)
      << (*refused)->err();
  EXPECT_EQ((*refused)->out(), "");
}

}  // namespace
}  // namespace vellmor::bacnet
