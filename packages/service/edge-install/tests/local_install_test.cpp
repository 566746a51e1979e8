#include "vellmor/edge_install/local_install.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "edge_stack_scene.hpp"
#include "vellmor/edge_install/edge_resources.hpp"
#include "vellmor/edge_install/env_file.hpp"
#include "vellmor/edge_install/secrets.hpp"
#include "vellmor/edge_install/stack_control.hpp"
#include "vellmor/fixtures/keyring_session.hpp"
#include "vellmor/fixtures/scripted_api.hpp"
#include "vellmor/keyring/keyring.hpp"
#include "vellmor/sitedb_gateway/local_gateway.hpp"

namespace vellmor::edge_install {
namespace local_install_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::await_now;
using testing::read_text;
using testing::write_text;

// In the order of the steps, since step_lines takes the number from the position. A further step
// needs a change here, in the array's size and in the "/9" of the format.
constexpr std::array<std::string_view, 9> labels = {
    "Checking Docker and Compose...", "Starting Docker runtime...",       "Preparing security keys...",
    "Preparing services...",          "Loading Edge Server images...",    "Starting services...",
    "Waiting for services to start...", "Finalizing account setup...", "Updating configuration..."};

// The announcement lines of the first `count` steps.
std::string step_lines(std::size_t count) {
  // A count of 2 gives the lines "1/9: Checking Docker and Compose..." and "2/9: Starting Docker
  // runtime...". The count must not exceed 9, the length of labels.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += fmt::format("Edge Server install step {}/9: {}\n", i + 1, labels[i]);
  return out;
}

// Templates naming every secret, as the release's resources hold them.
std::string env_template() {
  std::string text = "# rendered by the installer\n";
  // In a format string a doubled brace prints one, so JWT_SECRET comes out as
  // JWT_SECRET={{JWT_SECRET}}. The default EdgeSecrets serves for its field names alone.
  for (const auto& [key, value] : EdgeSecrets{}.fields()) text += fmt::format("{}={{{{{}}}}}\n", key, key);
  // This is a plain string, not a format, so its double braces stay as they are.
  return text + "CHIRPSTACK_ADMIN_HASH_B64={{CHIRPSTACK_ADMIN_HASH_B64}}\n";
}

// Public: the cases' tables arrange it through a reference.
class LocalInstall : public ::testing::Test {
 public:
  // One session for the whole suite. If it cannot start, the assertion returns early and keyring_
  // stays null, which SetUp turns into a failure.
  static void SetUpTestSuite() {
    auto keyring = fixtures::KeyringSession::start();
    ASSERT_TRUE(keyring) << keyring.error();
    // Ownership passes to the raw static pointer here; TearDownTestSuite deletes it.
    keyring_ = keyring->release();
  }
  static void TearDownTestSuite() { delete keyring_; }

  // Sets up the case where all goes well: resources in place, docker answering and every service
  // ready at the first request. Tests change from here just what they are about.
  LocalInstall() {
    scene.env.set("VELLMOR_EDGE_RESOURCES", resources().string());
    write_text(resources() / "compose" / "docker-compose.yml", "services: {}\n");
    write_text(resources() / "compose" / ".env.template", env_template());
    write_text(resources() / "images" / "edge-images.tar.gz", "images");
    settings.program = std::nullopt;
    settings.docker_paths = {};
    // The budget is generous so that a slow machine does not fail a good run, and the pause is
    // short so that retries cost little.
    settings.wait_budget = std::chrono::seconds(20);
    settings.retry_pause = std::chrono::milliseconds(20);
    // The scripted network server speaks no gRPC: one quick try, its notice kept off stderr.
    settings.chirpstack.max_attempts = 1;
    settings.chirpstack.connect_timeout = std::chrono::seconds(1);
    settings.chirpstack.call_timeout = std::chrono::seconds(1);
    settings.chirpstack.env = config::fixed_env({});
    settings.chirpstack.notices = notices;
    // All three origins are the same server, so its scripts tell the services apart by path:
    // "/rest/v1/" for PostgREST, "/health", and "/" for ChirpStack.
    for (auto* origin : {&settings.gateway_origin, &settings.timescale_origin, &settings.network_server_origin}) {
      *origin = services.url();
    }
    // A 401 is the ready answer here: the gateway is up and merely wants a key.
    services.script("/rest/v1/", {{401, "{}", {}, false}});
    services.script("/health", {{200, "{}", {}, false}});
    services.script("/", {{200, "{}", {}, false}});
  }
  ~LocalInstall() override { std::fclose(notices); }
  void SetUp() override { ASSERT_NE(keyring_, nullptr); }

  fs::path resources() const { return scene.root() / "resources"; }
  fs::path edge_compose() const { return scene.root() / "data" / "vellmor-edge" / "compose"; }
  fs::path config() const { return scene.data_dir() / "config.toml"; }

  // Runs the checks alone, without the install, and blocks until they have answered.
  expected<void, std::string> check() { return await_now(check_local_install(pool.get_executor(), settings)); }
  // The flow's result and its announcements on standard error (gRPC's own log lines left out).
  std::pair<std::string, std::string> install() {
    ::testing::internal::CaptureStderr();
    // Blocks until the flow has ended, so all its announcements are in the capture before that is
    // read.
    auto done = await_now(run_local_edge_install(config(), pool.get_executor(), settings));
    std::istringstream printed(::testing::internal::GetCapturedStderr());
    std::string steps;
    for (std::string line; std::getline(printed, line);) {
      // getline drops the line break; it is put back so that the result can be compared with
      // step_lines as one string.
      if (line.starts_with("Edge Server install step ")) steps += line + "\n";
    }
    // The first member is empty when the install succeeded.
    return {testing::error_of(done), steps};
  }

  static fixtures::KeyringSession* keyring_;
  std::FILE* notices = std::tmpfile();
  testing::StackScene scene{fs::path(VELLMOR_EDGE_INSTALL_TESTS) / "docker_standin.py"};
  fixtures::ScriptedApi services;
  LocalInstallSettings settings;
  // Declared last and so destroyed first: its thread is joined while the settings, services and
  // scene it may use still exist.
  boost::asio::thread_pool pool{1};
};
fixtures::KeyringSession* LocalInstall::keyring_ = nullptr;

// A refusal must leave no trace: no configuration, no .env, no new compose folder, and no docker
// command beyond harmless questions.
TEST_F(LocalInstall, TheChecksBeforeTheRevocationRefuseWithoutChangingAnything) {
  struct Case {
    const char* name;
    std::function<void(LocalInstall&)> arrange;
    std::string error;  // its beginning
  };
  // An empty error means that any text will do, as long as there is one; the loop checks that
  // separately.
  const std::vector<Case> cases = {
      {"a packaged install", [](LocalInstall& t) { write_text(t.scene.packaged_dir() / "VERSION", "1\n"); },
       std::string(bundle_installed_error)},
      {"an engine out of reach", [](LocalInstall& t) { t.scene.answer({{"info", {{"exit", 1}}}}); },
       std::string(docker_access_sentence)},
      {"no images", [](LocalInstall& t) { fs::remove_all(t.resources() / "images"); }, ""},
      {"a compose folder without .env",
       [](LocalInstall& t) { write_text(t.edge_compose() / "docker-compose.yml", "services: {}\n"); },
       "Existing Edge configuration at "},
      {"no keyring",
       [](LocalInstall& t) {
         // No socket exists at this path, so connecting to the bus fails at once although the
         // suite's keyring session is still running.
         t.scene.env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (t.scene.root() / "no-bus").string());
       },
       "Cannot reach the keyring: "},
  };
  {
    // The untouched scene has to pass first, or a refusal below might not come from what its case
    // arranged.
    auto passed = check();
    EXPECT_TRUE(passed) << passed.error();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalInstall& t = *this;
    testing::ScopedEnvironment undo;
    // Taken before arrange can replace the address, and scoped to this one iteration.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) undo.set("DBUS_SESSION_BUS_ADDRESS", bus);
    // Without this the recorded calls of the passing check and of earlier cases would be counted
    // for this case too.
    fs::remove(scene.docker_dir() / "calls.jsonl");
    c.arrange(t);
    // Read after arrange, because one case makes the compose folder itself; the check must neither
    // add nor remove it.
    const auto before = fs::exists(edge_compose());
    auto refused = check();
    ASSERT_FALSE(refused);
    // Compares just the beginning, as the rest may hold paths or system messages that differ
    // between machines.
    EXPECT_EQ(refused.error().substr(0, c.error.size()), c.error);
    EXPECT_FALSE(refused.error().empty());
    // Only docker's questions were asked, and nothing was made.
    for (const auto& argv : scene.argvs()) {
      EXPECT_TRUE(argv[0] == "info" || (argv[0] == "compose" && (argv[1] == "version" || argv[1] == "ls")))
          << fmt::format("{}", fmt::join(argv, " "));
    }
    EXPECT_EQ(fs::exists(edge_compose()), before);
    EXPECT_FALSE(fs::exists(config()));
    EXPECT_FALSE(fs::exists(edge_compose() / ".env"));
    // Put back what the case took away.
    fs::remove_all(scene.packaged_dir());
    // The parent goes too, so that the compose file without .env made by one case does not refuse
    // the next.
    fs::remove_all(edge_compose().parent_path());
    scene.answer(json::object());
    write_text(resources() / "images" / "edge-images.tar.gz", "images");
  }
}

// The number of announced steps shows where the flow stopped: with steps at 4, the output must end
// with "Preparing services..." and hold no fifth line.
TEST_F(LocalInstall, AFailingStepEndsTheFlowRightAfterItsAnnouncement) {
  struct Case {
    const char* name;
    std::function<void(LocalInstall&)> arrange;
    std::size_t steps;
    std::string error;  // its beginning
  };
  // The cases follow the order of the steps. For compose up the error output is given in hex
  // because its last byte, ff, is not valid UTF-8; the message must show the replacement character
  // EF BF BD instead.
  const std::vector<Case> cases = {
      {"no docker", [](LocalInstall& t) { fs::remove(t.scene.docker()); }, 1, "Docker CLI not found. "},
      {"an engine out of reach", [](LocalInstall& t) { t.scene.answer({{"info", {{"exit", 1}}}}); }, 2,
       std::string(docker_access_sentence)},
      {"a template missing", [](LocalInstall& t) { fs::remove(t.resources() / "compose" / ".env.template"); }, 4,
       "Failed to read .env.template: "},
      {"an image missing",
       [](LocalInstall& t) {
         t.scene.answer({{"image inspect vellmor-edge/vellmor-lora:local", {{"exit", 1}, {"stderr", "No such image"}}}});
       },
       5, ""},
      {"compose up failing",
       [](LocalInstall& t) { t.scene.answer({{"compose up", {{"exit", 1}, {"stderr_hex", "6e6f20ff"}}}}); }, 6,
       "docker compose up failed: no \xEF\xBF\xBD"},
      {"the gateway never ready",
       [](LocalInstall& t) {
         // One second keeps the case short, and the budget is also the figure named in the error.
         t.settings.wait_budget = std::chrono::seconds(1);
         t.services.script("/rest/v1/", {{503, "{}", {}, false}});
       },
       7, "PostgREST did not become healthy within 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalInstall& t = *this;
    c.arrange(t);
    // The compose folder is not cleared between cases, so a later case runs on whatever the
    // earlier ones left there.
    const auto [error, printed] = install();
    EXPECT_EQ(printed, step_lines(c.steps));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    // The configuration is written only at the end.
    EXPECT_FALSE(fs::exists(config()));
    // The first case deletes the program and others change its answers, the template, the budget
    // or the gateway's script; all of it is restored after every case, whichever one ran.
    fs::copy_file(fs::path(VELLMOR_EDGE_INSTALL_TESTS) / "docker_standin.py", scene.docker(),
                  fs::copy_options::overwrite_existing);
    scene.answer(json::object());
    write_text(resources() / "compose" / ".env.template", env_template());
    settings.wait_budget = std::chrono::seconds(20);
    services.script("/rest/v1/", {{401, "{}", {}, false}});
  }
  // The store's guard runs before compose up, in no folder of ours; compose up in the compose folder.
  const auto calls = scene.calls();
  // The last case failed while waiting for the gateway, after docker had done its part, so the
  // record ends with the guard and then compose up.
  ASSERT_GE(calls.size(), 2u);
  const auto& up = calls.back();
  const auto& guard = calls[calls.size() - 2];
  // In these records argv[0] is the program's path, so the subcommand is at 1; argvs(), used
  // above, leaves the path out.
  EXPECT_EQ(guard["argv"][1], "exec");
  EXPECT_EQ(guard["argv"][2], "vellmor-redis");
  EXPECT_EQ(up["argv"].dump(), json({scene.docker().string(), "compose", "-p", "vellmor-edge", "up", "-d",
                                     "--remove-orphans"}).dump());
  EXPECT_EQ(up["cwd"], edge_compose().string());
  // 15 is the length of "/usr/local/bin:", so this folder must come first in the PATH that docker
  // is given.
  EXPECT_EQ(up["env"]["PATH"].get<std::string>().substr(0, 15), "/usr/local/bin:");
}

TEST_F(LocalInstall, TheChecksPassOnSuccessOr401AndRetryAnythingElse) {
  // A 503 and then a 401 make two requests. For "/" below, 404 and 500 are retried and 204 ends
  // the wait, which makes three.
  services.script("/rest/v1/", {{503, "{}", {}, false}, {401, "{}", {}, false}});
  services.script("/", {{404, "{}", {}, false}, {500, "{}", {}, false}, {204, "", {}, false}});
  auto ready = await_now(wait_for_edge_services(settings));
  EXPECT_TRUE(ready) << ready.error();
  EXPECT_EQ(services.requests("/rest/v1/").size(), 2u);
  EXPECT_EQ(services.requests("/health").size(), 1u);
  EXPECT_EQ(services.requests("/").size(), 3u);

  // The budget is shared: a later check gets what the earlier ones left.
  settings.wait_budget = std::chrono::milliseconds(1500);
  services.script("/rest/v1/", {{503, "{}", {}, false}, {503, "{}", {}, false}, {401, "{}", {}, false}});
  settings.retry_pause = std::chrono::milliseconds(600);
  services.script("/", {{500, "{}", {}, false}});
  const auto start = std::chrono::steady_clock::now();
  auto late = await_now(wait_for_edge_services(settings));
  // The message gives whole seconds, so 1500 ms reads as 1s.
  EXPECT_EQ(testing::error_of(late), "ChirpStack did not become healthy within 1s");
  // With a full budget of its own, the last check would end at about 2.7 s and break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// With the real gateway (its auth routes) for the administrator and loopback answers for the
// other two services: the whole flow, twice.
TEST_F(LocalInstall, AnInstallWritesTheStackAndTheDaemonConfigurationAndASecondKeepsThem) {
  // The gateway takes the stack's own service key: the stack's .env exists before it starts.
  auto secrets = generate_edge_secrets();
  ASSERT_TRUE(secrets) << secrets.error();
  std::string env_text;
  for (const auto& [key, value] : secrets->fields()) env_text += fmt::format("{}={}\n", key, *value);
  // The install finds this .env and must take over its values instead of making new ones;
  // otherwise its key would not match the one the gateway was started with.
  write_text(edge_compose() / ".env", env_text);
  auto gateway = sitedb_gateway::LocalGateway::start("edge_install_flow", secrets->SERVICE_ROLE_KEY);
  ASSERT_TRUE(gateway) << gateway.error();
  settings.gateway_origin = (*gateway)->url();
  // A setting the install has no interest in; it must still be there afterwards.
  write_text(config(), "[ble]\nauto_sync = true\n");

  auto [error, printed] = install();
  ASSERT_EQ(error, "");
  EXPECT_EQ(printed, step_lines(9));
  struct stat info {};
  ASSERT_EQ(::stat((edge_compose() / ".env").c_str(), &info), 0);
  // The mask takes in the special bits as well, so the mode must be exactly 0600. The file already
  // existed, which means the mode has to hold for a kept file too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(edge_compose().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  const std::string first_text = read_text(edge_compose() / ".env");
  const auto first = parse_env_file(first_text);
  for (const auto& [key, value] : EdgeSecrets{}.fields()) {
    ASSERT_TRUE(first.count(std::string(key))) << key;
    // Only the compose profiles start out empty.
    EXPECT_EQ(first.at(std::string(key)).empty(), key == "COMPOSE_PROFILES") << key;
  }
  // These two come from the .env written above, which shows that existing secrets were kept.
  EXPECT_EQ(first.at("JWT_SECRET"), secrets->JWT_SECRET);
  EXPECT_EQ(first.at("MQTT_BACNET_PASSWORD"), secrets->MQTT_BACNET_PASSWORD);

  // The daemon's configuration must point at the services the install waited for and carry the
  // keys from the stack's .env.
  auto table = toml::parse_file(config().string());
  EXPECT_EQ(table["ble"]["auto_sync"].value<bool>(), true);
  EXPECT_EQ(table["storage"]["supabase_url"].value<std::string>(), settings.gateway_origin);
  EXPECT_EQ(table["storage"]["supabase_anon_key"].value<std::string>(), first.at("ANON_KEY"));
  EXPECT_EQ(table["storage"]["supabase_service_role_key"].value<std::string>(), first.at("SERVICE_ROLE_KEY"));
  EXPECT_EQ(table["storage"]["timescale_api_url"].value<std::string>(), settings.timescale_origin);
  EXPECT_EQ(table["storage"]["timescale_api_key"].value<std::string>(), first.at("REPORTING_API_KEY"));
  EXPECT_EQ(table["edge"]["compose_dir"].value<std::string>(), edge_compose().string());
  EXPECT_EQ(table["edge"]["deployment_mode"].value<std::string>(), "local");
  EXPECT_EQ(table["edge"]["remote_host"].value<std::string>(), "");
  EXPECT_EQ(table["chirpstack"]["api_url"].value<std::string>(), settings.network_server_origin);
  // No key from a network server that never answered its sign-in; the install still succeeds.
  EXPECT_EQ(table["chirpstack"]["api_token"].value<std::string>(), "");
  EXPECT_EQ(table["chirpstack"]["application_id"].value<std::string>(), std::string(chirpstack_application_id));
  // The password is stored under the compose folder's path, which is how it is found again after
  // the second install.
  auto password = keyring::Entry::open(std::string(kAdminPasswordService), edge_compose().string())->read_secret();
  ASSERT_TRUE(password);

  // The second run starts from everything the first one left: .env, configuration, keyring entry
  // and account.
  std::tie(error, printed) = install();
  ASSERT_EQ(error, "");
  const std::string second_text = read_text(edge_compose() / ".env");
  const auto second = parse_env_file(second_text);
  for (const auto& [key, value] : EdgeSecrets{}.fields()) EXPECT_EQ(second.at(std::string(key)), first.at(std::string(key))) << key;
  // One user means that the second install added no further administrator. A failed query gives an
  // empty string and fails here as well.
  EXPECT_EQ((*gateway)->sql("SELECT count(*) FROM auth.users").value_or(""), "1");
  auto again = keyring::Entry::open(std::string(kAdminPasswordService), edge_compose().string())->read_secret();
  ASSERT_TRUE(again);
  // With both ends given, equal also returns false when the lengths differ, so a longer password
  // with the same beginning does not pass.
  EXPECT_TRUE(std::equal(again->bytes().begin(), again->bytes().end(), password->bytes().begin(), password->bytes().end()));
}

}  // namespace local_install_test
}  // namespace vellmor::edge_install
