// The local Edge stack's status, the Docker checks before it is touched, and starting and
// stopping it, against the docker stand-in.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "edge_stack_scene.hpp"
#include "vellmor/edge_install/edge_resources.hpp"
#include "vellmor/edge_install/stack_control.hpp"
#include "vellmor/edge_install/stack_lock.hpp"
#include "vellmor/fixtures/loopback_server.hpp"

namespace vellmor::edge_install {
namespace stack_test {

namespace fs = std::filesystem;
using testing::await_now;
using testing::error_of;
using testing::write_text;
using Argvs = std::vector<std::vector<std::string>>;

// Drives the local Edge stack's status, start and stop against a scene of temporary folders, with
// a Python script in place of docker. The script records each call and plays the answers a test
// gives it, so tests compare both the sentence returned and the commands run. Its start and stop
// change the scene's state, which the fixture's loopback health route reports back to the status
// code. Most refusals depend on order: installed files first, then a packaged install, then the
// docker program, Compose, the engine and the project list.
const fs::path standin = fs::path(VELLMOR_EDGE_INSTALL_TESTS) / "docker_standin.py";
constexpr const char* access_sentence =
    "Docker Engine is not available to this user. Start Docker, install the Compose plugin, and grant your account "
    "Docker access (commonly `sudo systemctl enable --now docker` followed by adding the user to the docker group), "
    "then sign out and back in before retrying.";
// Shared by two separate refusals: files found in the packaged folder, and a running compose
// project whose files lie there.
constexpr const char* bundle_sentence = "This computer already runs Edge Server. Use Update instead.";
// No fallback: this machine has a real docker under /usr/local/bin, which no test may run.
const std::vector<std::string_view> no_candidates;

// Points the status code at the scene and at a local health server. Member order matters: the
// health handler reads health_status and scene, so both are declared before the server and outlive
// it.
class StackControl : public ::testing::Test {
 protected:
  StackControl() {
    settings.health_url = health.url("/health");
    settings.update_program = scene.root() / "vellmor-edge-update";
  }
  EdgeStackStatus status() const { return await_now(compute_edge_stack_status(settings)); }
  void configure(const std::string& toml) const { write_text(scene.data_dir() / "config.toml", toml); }

  testing::StackScene scene{standin};
  // The health route answers from what the stand-in's compose start and stop left.
  std::atomic<unsigned> health_status{0};
  // Zero means the route follows the scene: 200 while its state is "running", otherwise 503.
  // Another value is sent as it is, which lets a test pair a healthy answer with missing files.
  fixtures::LoopbackServer health{[this](http::Request) -> boost::asio::awaitable<http::Response> {
    const unsigned forced = health_status.load();
    co_return http::Response(forced != 0 ? forced : scene.state() == "running" ? 200 : 503);
  }};
  StackStatusSettings settings;
};

TEST_F(StackControl, TheStatusComesFromTheConfigurationTheComposeFolderAndTheHealthRoute) {
  const std::string compose = scene.compose_dir().string();
  struct Case {
    const char* name;
    std::string config;  // "" for no configuration file
    bool compose_files;
    unsigned health;
    nlohmann::json expected;  // the keys that differ from a fresh computer
  };
  // A 200 from the health route does not count as running without compose files, as "nothing"
  // shows. A remote host needs both the deployment mode and a non-empty address, and then it hides
  // local files: that case stays at installed false. The last case is valid TOML with a string
  // where a boolean belongs.
  const std::vector<Case> cases = {
      {"nothing", "", false, 200, {{"detail", "Install the local database, API, Modbus, and LoRa stack"}}},
      {"installed and healthy", "", true, 200,
       {{"installed", true}, {"running", true}, {"detail", "Local database, API, Modbus, and LoRa services are running"}}},
      {"installed, health 503", "", true, 503,
       {{"installed", true}, {"detail", "Local Edge services are installed but stopped"}}},
      {"remote without a host", "[edge]\ndeployment_mode = \"remote\"\nremote_host = \"\"\n", false, 200,
       {{"detail", "Install the local database, API, Modbus, and LoRa stack"}}},
      {"remote with a host beside local files", "[edge]\ndeployment_mode = \"remote\"\nremote_host = \"10.0.0.9\"\n",
       true, 200,
       {{"remoteInstalled", true}, {"remoteHost", "10.0.0.9"}, {"detail", "Remote Edge is configured on 10.0.0.9"}}},
      {"host without a deployment mode", "[edge]\nremote_host = \"10.0.0.9\"\n", false, 200,
       {{"detail", "Install the local database, API, Modbus, and LoRa stack"}}},
      {"mistyped cloud table", "[cloud]\nenabled = \"yes\"\n", true, 503,
       {{"installed", true}, {"cloudEnrollmentUnknown", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left: "installed, health 503" puts compose files in place, and
    // the case after it expects none.
    fs::remove_all(scene.data_dir());
    if (!c.config.empty()) configure(c.config);
    if (c.compose_files) scene.install_compose();
    health_status = c.health;
    // Values of a fresh computer, which each case then overrides. ordered_json compares key order
    // as well, so this list also fixes the order in which to_json writes its keys.
    nlohmann::ordered_json want = {{"installed", false},          {"running", false},
                                   {"supported", true},           {"composeDir", compose},
                                   {"remoteInstalled", false},    {"remoteHost", nullptr},
                                   {"cloudEnrollmentPresent", false}, {"cloudEnrollmentUnknown", false},
                                   {"bundleInstalled", false},    {"bundleUpdateSupported", false},
                                   {"detail", ""}};
    for (const auto& [key, value] : c.expected.items()) want[key] = value;
    auto got = nlohmann::ordered_json::parse(status().to_json());
    // The middle of this sentence is the parser's own wording, so just its start and end are
    // checked. The detail is then blanked, to match the empty one in want.
    if (c.expected.contains("cloudEnrollmentUnknown")) {
      EXPECT_TRUE(got["detail"].get<std::string>().starts_with(
          "Cannot read Cloud enrollment from " + (scene.data_dir() / "config.toml").string() + ": Could not parse"))
          << got["detail"];
      EXPECT_TRUE(got["detail"].get<std::string>().ends_with(". Repair or remove that file first"));
      got["detail"] = "";
    }
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(scene.calls().empty());  // the status never runs docker
}

TEST_F(StackControl, ADamagedConfigurationWinsOverAPackagedInstallAndTheCredentialCounts) {
  // This text is not TOML at all, unlike the mistyped table above, and gets a different sentence.
  // It is reported ahead of the packaged install, whose two flags are set all the same.
  configure("[edge\n");
  write_text(scene.packaged_dir() / "VERSION", "1.0.0\n");
  // An empty file is enough: the update counts as supported because the program exists.
  write_text(settings.update_program, "");
  auto got = status();
  EXPECT_TRUE(got.cloud_enrollment_unknown);
  EXPECT_TRUE(got.bundle_installed);
  EXPECT_TRUE(got.bundle_update_supported);
  EXPECT_TRUE(got.detail.starts_with("Cannot parse the Edge configuration at " +
                                     (scene.data_dir() / "config.toml").string() + ": TOML parse error"))
      << got.detail;
  EXPECT_TRUE(got.detail.ends_with(". Repair or remove that file first"));

  // With the file repaired, the packaged install takes over the detail.
  configure("[edge]\ndeployment_mode = \"local\"\n");
  EXPECT_EQ(status().detail, "This computer already runs Edge Server");
  EXPECT_FALSE(status().cloud_enrollment_present);
  // The credential file holds an empty object and still counts as an enrollment.
  write_text(scene.data_dir() / "edge-credentials.json", "{}");
  EXPECT_TRUE(status().cloud_enrollment_present);
  EXPECT_FALSE(status().cloud_enrollment_unknown);
}

TEST_F(StackControl, StartAndStopRunComposeInTheComposeFolderWithTheChildEnvironment) {
  scene.install_compose();
  scene.env.set("VELLMOR_STANDIN_MARK", "inherited");
  ASSERT_EQ(error_of(await_now(start_local_stack(no_candidates))), "");
  // The three checks come before the command that changes anything: Compose plugin, reachable
  // engine, then the project list.
  EXPECT_EQ(scene.argvs(), (Argvs{{"compose", "version"},
                                  {"info", "--format", "{{.ServerVersion}}"},
                                  {"compose", "ls", "--all", "--format", "json"},
                                  {"compose", "-p", "vellmor-edge", "start"}}));
  const auto calls = scene.calls();
  EXPECT_EQ(calls.back()["argv"][0], scene.docker().string());
  EXPECT_EQ(calls.back()["cwd"], scene.compose_dir().string());
  for (const auto& call : calls) {
    EXPECT_EQ(call["env"]["PATH"], "/usr/local/bin:/usr/bin:/snap/bin:" + scene.bin().string() + ":/bin");
    EXPECT_EQ(call["env"]["VELLMOR_STANDIN_MARK"], "inherited");
  }
  EXPECT_TRUE(status().running);

  ASSERT_EQ(error_of(await_now(stop_local_stack(no_candidates))), "");
  EXPECT_EQ(scene.argvs().back(), (std::vector<std::string>{"compose", "-p", "vellmor-edge", "stop"}));
  EXPECT_EQ(scene.calls().back()["cwd"], scene.compose_dir().string());
  EXPECT_EQ(status().detail, "Local Edge services are installed but stopped");
}

TEST_F(StackControl, StartAndStopRefuseBeforeDockerOrAnswerItsSentences) {
  const auto start = [&] { return error_of(await_now(start_local_stack(no_candidates))); };
  const auto stop = [&] { return error_of(await_now(stop_local_stack(no_candidates))); };
  EXPECT_EQ(start(), "The local Edge stack is not installed");
  // The compose file alone does not make an installation; .env has to be there too.
  write_text(scene.compose_dir() / "docker-compose.yml", "");
  EXPECT_EQ(stop(), "The local Edge stack is not installed");  // no .env
  scene.install_compose();
  // A .env in the packaged folder marks a packaged install, as VERSION does in the test above. It
  // outranks a complete local stack and is noticed before docker is called.
  write_text(scene.packaged_dir() / ".env", "");
  EXPECT_EQ(start(), bundle_sentence);
  EXPECT_EQ(stop(), bundle_sentence);
  EXPECT_TRUE(scene.calls().empty());
  fs::remove(scene.packaged_dir() / ".env");

  fs::remove(scene.docker());
  EXPECT_EQ(start(),
            "Docker CLI not found. Install Docker Engine and the Docker Compose plugin, then restart Edge Server: "
            "https://docs.docker.com/engine/install/");
  fs::copy_file(standin, scene.docker());
  // Sets the mode explicitly, so the copy can be executed whatever mode the source file has.
  fs::permissions(scene.docker(), fs::perms(0755));
  scene.answer({{"compose version", {{"exit", 1}, {"stderr", "docker: 'compose' is not a docker command."}}}});
  EXPECT_EQ(stop(),
            "Docker Compose v2 is unavailable. Install the Docker Compose plugin and verify `docker compose version` "
            "in a terminal.");

  // With the engine unreachable start fails and stop answers without running compose.
  scene.answer({{"info", {{"exit", 1}, {"stderr", "Cannot connect to the Docker daemon"}}}});
  EXPECT_EQ(start(), access_sentence);
  // Counts the calls so far, so that the two expected from stop can be told apart: the Compose
  // check and the failed engine check. No "compose stop" follows, and stop still reports success.
  const auto before = scene.calls().size();
  EXPECT_EQ(stop(), "");
  const auto argvs = scene.argvs();
  EXPECT_EQ(argvs.size(), before + 2);
  EXPECT_EQ(argvs.back(), (std::vector<std::string>{"info", "--format", "{{.ServerVersion}}"}));

  // The bytes end in 80, which is not valid UTF-8 on its own. It comes back as the replacement
  // character U+FFFD, the bytes EF BF BD in the sentence below.
  scene.answer({{"compose start", {{"exit", 1}, {"stderr_hex", "6e6f2073756368207365727669636580"}}},
                {"compose stop", {{"exit", 3}, {"stderr", "timeout"}}}});
  EXPECT_EQ(start(), "docker compose start failed: no such service\xEF\xBF\xBD");
  EXPECT_EQ(stop(), "docker compose stop failed: timeout");
  fs::remove_all(scene.compose_dir());
  fs::create_directories(scene.compose_dir() / "docker-compose.yml");  // a folder is not the file
  write_text(scene.compose_dir() / ".env", "");
  EXPECT_EQ(start(), "The local Edge stack is not installed");
}

TEST_F(StackControl, AComposeProjectOfAPackagedInstallIsRefusedByWholePathComponents) {
  scene.install_compose();
  struct Case {
    nlohmann::json listed;  // standard output of compose ls, as JSON or as raw text
    bool refused;
  };
  const std::string packaged = scene.packaged_dir().string();
  // ConfigFiles is a comma-separated list, and spaces around its entries are ignored.
  // "/opt/vellmor-edge-old" begins with the same letters as the packaged folder but is another
  // path component, so it is accepted. A different project name, a number in place of the paths,
  // an object in place of the array, and text that is not JSON all count as no conflict.
  const std::vector<Case> cases = {
      {nlohmann::json::array({{{"Name", "vellmor-edge"}, {"ConfigFiles", "/opt/vellmor-edge/docker-compose.yml"}}}),
       true},
      {nlohmann::json::array({{{"Name", "vellmor-edge"},
                               {"ConfigFiles", "/home/u/a.yml , " + packaged + "/compose/docker-compose.yml"}}}),
       true},
      {nlohmann::json::array({{{"Name", "vellmor-edge"}, {"ConfigFiles", "/opt/vellmor-edge-old/docker-compose.yml"}}}),
       false},
      {nlohmann::json::array({{{"Name", "other"}, {"ConfigFiles", "/opt/vellmor-edge/docker-compose.yml"}}}), false},
      {nlohmann::json::array({{{"Name", "vellmor-edge"}, {"ConfigFiles", 3}}, "text"}), false},
      {nlohmann::json::object({{"Name", "vellmor-edge"}, {"ConfigFiles", "/opt/vellmor-edge/x.yml"}}), false},
      {"not json [", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed.dump());
    // A string case is sent as raw text, because dump() would put quotes around it and make it
    // valid JSON.
    const std::string out = c.listed.is_string() ? c.listed.get<std::string>() : c.listed.dump();
    scene.answer({{"compose ls", {{"stdout", out}}}});
    EXPECT_EQ(error_of(await_now(check_bundle_compose_project(scene.docker()))), c.refused ? bundle_sentence : "");
    // Repeats the case through start, to show that the refusal stops the whole operation and that
    // an unreadable list does not.
    EXPECT_EQ(error_of(await_now(start_local_stack(no_candidates))), c.refused ? bundle_sentence : "");
  }
  // The output names a packaged path, but a failed listing is not read, so nothing is refused.
  scene.answer({{"compose ls", {{"exit", 1}, {"stdout", "[{\"Name\":\"vellmor-edge\",\"ConfigFiles\":\"/opt/vellmor-edge/a\"}]"}}}});
  EXPECT_EQ(error_of(await_now(check_bundle_compose_project(scene.docker()))), "");
}

TEST(EdgeStackOperationLock, ASecondOperationIsRefusedAtOnceUntilTheFirstEnds) {
  auto first = EdgeStackOperation::begin();
  ASSERT_TRUE(first);
  EXPECT_EQ(error_of(EdgeStackOperation::begin()), "An Edge Server operation is already running.");
  {
    // The move hands the lock to the inner variable, so a new operation is still refused. The lock
    // is released when that variable goes out of scope.
    auto moved = std::move(*first);
    EXPECT_FALSE(EdgeStackOperation::begin());
  }
  // Succeeds while first still exists, which shows that a moved-from operation no longer holds the
  // lock.
  auto again = EdgeStackOperation::begin();
  EXPECT_TRUE(again);
}

}  // namespace stack_test
}  // namespace vellmor::edge_install
