#pragma once

// The real Edge daemon for the desktop's tests: configured through the config.toml the desktop
// reads, with the network-server stand-in and the site database behind its gateway.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "ns_standin.hpp"
#include "scoped_env.hpp"
#include "vellmor/fixtures/scripted_api.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/sitedb_gateway/local_gateway.hpp"

namespace vellmor::desktop::testing {

// Writes `config_home`/vellmor/config.toml (API on a free loopback port with `api_token`) and
// starts the daemon on it, its state under `state_dir`; null, with the test failed, when it does
// not serve.
inline std::unique_ptr<fixtures::ServiceProcess> start_edge_daemon(const std::filesystem::path& config_home,
                                                                   const std::filesystem::path& state_dir,
                                                                   const sitedb_gateway::LocalGateway& gateway,
                                                                   const edge::testing::NsStandin& standin,
                                                                   const std::string& api_token) {
  const auto port = fixtures::pick_free_port();
  const auto config = config_home / "vellmor" / "config.toml";
  std::filesystem::create_directories(config.parent_path());
  std::ofstream(config) << fmt::format(
      "[storage]\ntimescale_api_url = \"http://127.0.0.1:1\"\nsupabase_url = \"{}\"\nsupabase_service_role_key = \"{}\"\n\n"
      "[api]\nbind = \"127.0.0.1:{}\"\ntoken = \"{}\"\n\n"
      "[chirpstack]\napi_url = \"{}\"\napi_token = \"{}\"\n",
      gateway.url(), gateway.service_key(), port, api_token, standin.url(), edge::testing::kStandinToken);
  std::filesystem::permissions(config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto started = fixtures::ServiceProcess::start(
      {VELLMOR_EDGE_DAEMON_BIN,
       {"-c", config.string(), "--sync-state-dir", (state_dir / "state").string(), "--radio-lock-path",
        (state_dir / "daemon-radio.lock").string()},
       {{"VELLMOR_LOG", "info"}, {"NO_COLOR", "1"}}});
  if (!started) {
    ADD_FAILURE() << started.error();
    return nullptr;
  }
  if (!(*started)->wait_for_port(port, std::chrono::seconds(20))) {
    ADD_FAILURE() << "the daemon did not serve: " << (*started)->err();
    return nullptr;
  }
  return std::move(*started);
}

// The daemon's neighbours for one test suite: the site database behind its gateway and the
// network-server stand-in, started once (SetUpTestSuite) and handed to each test clean.
struct DaemonNeighbours {
  static void start(const std::string& database) {
    auto started = sitedb_gateway::LocalGateway::start(database, "desktop-service-role-key");
    ASSERT_TRUE(started) << started.error();
    gateway = std::move(*started);
    standin = edge::testing::NsStandin::start(edge::testing::kStandinToken);
    ASSERT_NE(standin, nullptr);
  }
  static void stop() {
    standin.reset();
    gateway.reset();
  }
  // The stand-in's state replaced by `state` and the site's devices, links and accounts emptied.
  static void reset(const nlohmann::json& state) {
    ASSERT_NE(gateway, nullptr);
    ASSERT_NE(standin, nullptr);
    standin->reset();
    standin->set_state(state);
    sql("TRUNCATE kyz_devices, edge_local_devices, edge_sensor_links, edge_profiles, auth.users CASCADE");
  }
  static std::string sql(std::string_view statement) {
    auto out = gateway->sql(statement);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : "";
  }
  static std::unique_ptr<fixtures::ServiceProcess> start_daemon(const std::filesystem::path& config_home,
                                                                const std::filesystem::path& state_dir,
                                                                const std::string& api_token) {
    return start_edge_daemon(config_home, state_dir, *gateway, *standin, api_token);
  }

  static inline std::unique_ptr<sitedb_gateway::LocalGateway> gateway;
  static inline std::unique_ptr<edge::testing::NsStandin> standin;
};

// A scripted stand-in for the daemon's API, which the desktop finds through the environment with
// `token` (the configuration file it would look for under `config_home` does not exist).
class ScriptedDaemon : public fixtures::ScriptedApi {
 public:
  ScriptedDaemon(std::string token, const std::filesystem::path& config_home)
      : token_(std::move(token)),
        env_({{"VELLMOR_DAEMON_API_URL", url("/")},
              {"VELLMOR_DAEMON_API_TOKEN", token_},
              {"XDG_CONFIG_HOME", config_home.string()}}) {}

  void answer(std::string_view route, unsigned status, std::string body) {
    script(route, {fixtures::StubAnswer{status, std::move(body), {}, false}});
  }

  // The bodies received on `route`, parsed.
  std::vector<nlohmann::json> bodies(std::string_view route) const {
    std::vector<nlohmann::json> out;
    for (const auto& request : requests(route)) out.push_back(nlohmann::json::parse(request.body));
    return out;
  }

  // The one request on `route`: a JSON POST with the token, whose keys in the order sent are
  // `keys`. Its body, or null (the test failed) when there is no such single request.
  nlohmann::ordered_json only_post(std::string_view route, const std::vector<std::string>& keys) const {
    const auto received = requests(route);
    EXPECT_EQ(received.size(), 1u);
    if (received.size() != 1) return nullptr;
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].headers.get("authorization"), "Bearer " + token_);
    EXPECT_EQ(received[0].headers.get("content-type"), "application/json");
    auto body = nlohmann::ordered_json::parse(received[0].body);
    std::vector<std::string> sent;
    for (const auto& item : body.items()) sent.push_back(item.key());
    EXPECT_EQ(sent, keys);
    return body;
  }

 private:
  std::string token_;
  ScopedEnv env_;
};

}  // namespace vellmor::desktop::testing
