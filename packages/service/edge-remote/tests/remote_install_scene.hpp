#pragma once

// What a remote install meets around an SshHost: the release site beside this process over
// HTTPS with a CA of the test's (which the host's curl trusts), the docker stand-in first on the
// remote PATH, the release's bundle with its SHA256SUMS, and the installer's resources here.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/config/env.hpp"
#include "vellmor/edge_install/secrets.hpp"
#include "vellmor/edge_remote/remote_install.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "ssh_host.hpp"

namespace vellmor::edge_remote::testing {

inline constexpr const char* release = "1.4.2";

inline std::string env_template() {
  std::string text = "# rendered by the installer\n";
  for (const auto& [key, value] : edge_install::EdgeSecrets{}.fields()) text += fmt::format("{}={{{{{}}}}}\n", key, key);
  return text + "CHIRPSTACK_ADMIN_HASH_B64={{CHIRPSTACK_ADMIN_HASH_B64}}\n";
}

// KEY=value lines of an .env, comments left out.
inline std::map<std::string, std::string> env_values(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// The test's CA and the release site signed by it. The site runs beside this process, across the
// veth from the host; the caller checks HasFatalFailure.
inline void start_release_site(const SshHost& host, std::unique_ptr<fixtures::ServiceProcess>& site,
                               std::string& site_port) {
  const auto site_dir = host.folder() / "site";
  std::filesystem::create_directories(site_dir / (std::string("v") + release));
  ASSERT_EQ(shell(fmt::format(
                "cd '{0}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                "-subj /CN=test-ca -addext basicConstraints=critical,CA:TRUE -keyout ca.key -out ca.pem 2>/dev/null && "
                "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=release -keyout key.pem "
                "-out req.pem 2>/dev/null && printf 'subjectAltName=IP:{1}' > ext.cnf && "
                "openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
                "-out cert.pem 2>/dev/null && chmod 644 ca.pem",
                host.folder().string(), SshHost::client_address)),
            0);
  auto started = fixtures::ServiceProcess::start(
      {"/usr/bin/python3",
       {std::string(VELLMOR_EDGE_REMOTE_TESTS) + "/release_site.py", site_dir.string(),
        (host.folder() / "cert.pem").string(), (host.folder() / "key.pem").string(), SshHost::client_address},
       {}});
  ASSERT_TRUE(started) << started.error();
  site = std::move(*started);
  ASSERT_TRUE(site->wait_for_output("release site on", std::chrono::seconds(20)));
  std::istringstream said(site->out());
  std::string word;
  said >> word >> word >> word >> site_port;
}

inline std::filesystem::path bundle_path(const SshHost& host) {
  return host.folder() / "site" / (std::string("v") + release) / bundle_file_name(release, "amd64");
}

// A bundle as the release is built, and its line in SHA256SUMS.
inline void publish_bundle(const SshHost& host) {
  const auto content = host.folder() / "bundle";
  std::filesystem::create_directories(content / "images");
  write_text(content / "release-version.txt", std::string(release) + "\n", std::filesystem::perms(0644));
  write_text(content / "images" / "edge-images.tar.gz", "images", std::filesystem::perms(0644));
  ASSERT_EQ(shell(fmt::format("tar -czf '{0}' -C '{1}' . && cd '{2}' && sha256sum '{3}' > SHA256SUMS",
                              bundle_path(host).string(), content.string(), bundle_path(host).parent_path().string(),
                              bundle_path(host).filename().string())),
            0);
}

// Before each install: nothing left on the host by the last one, the docker stand-in and the
// CA on the remote session's PATH and environment (given back for tests that add to them), the
// bundle published, and the release's resources under folder()/resources.
inline void prepare_remote_install(SshHost& host, std::vector<std::filesystem::path>& remote_path,
                                   std::map<std::string, std::string>& remote_env) {
  namespace fs = std::filesystem;
  shell(fmt::format("rm -rf '{0}/.local' '{0}/docker-calls' '{1}/resources' '{1}/known_hosts'", host.home().string(),
                    host.folder().string()));
  fs::create_directories(host.home() / "docker-calls");
  write_text(host.home() / "docker-calls" / "scenario.json", R"({"image inspect": {"stdout": "amd64\n"}})",
             fs::perms(0644));
  shell(fmt::format("chown -R '{}' '{}/docker-calls'", host.user(), host.home().string()));
  const auto standin = read_text(fs::path(VELLMOR_EDGE_REMOTE_TESTS) / ".." / ".." / "edge-install" / "tests" /
                                 "docker_standin.py");
  remote_path = {host.remote_bin("docker-bin", {{"docker", standin}})};
  remote_env = {{"DOCKER_STANDIN_DIR", (host.home() / "docker-calls").string()},
                {"CURL_CA_BUNDLE", (host.folder() / "ca.pem").string()}};
  host.set_remote_path(remote_path, remote_env);
  publish_bundle(host);
  if (::testing::Test::HasFatalFailure()) return;

  const auto resources = host.folder() / "resources";
  fs::create_directories(resources / "compose");
  write_text(resources / "compose" / "docker-compose.yml", "services: {}\n", fs::perms(0644));
  write_text(resources / "compose" / ".env.template", env_template(), fs::perms(0644));
  write_text(resources / "release-version.txt", std::string(release) + "\n", fs::perms(0644));
}

inline std::filesystem::path docker_calls(const SshHost& host) { return host.home() / "docker-calls"; }

// The docker stand-in's answers on the host; with `start`, compose up starts the network
// server there as the stack would: the gRPC stand-in with the administrator password of the
// stack's .env, behind the one port the stack publishes on every address.
inline void answer_compose_up(const SshHost& host, bool start) {
  namespace fs = std::filesystem;
  nlohmann::json scenario = {{"image inspect", {{"stdout", "amd64\n"}}}};
  const fs::path node(VELLMOR_EDGE_LORAWAN_NODE_DIR);
  const fs::path install_tests = fs::path(VELLMOR_EDGE_REMOTE_TESTS) / ".." / ".." / "edge-install" / "tests";
  if (start) {
    scenario["compose up"] = {
        {"spawn",
         {{{"argv", {"/usr/bin/node", (node / "ns_standin.js").string(), "unused-api-token", "--admin-password",
                     "${CHIRPSTACK_ADMIN_PASSWORD}", "--grpc-port", "8081"}}},
          {{"argv", {"/usr/bin/python3", (install_tests / "network_server_front.py").string(), "8080", "8081", "0.0.0.0"}}}}}};
  }
  write_text(docker_calls(host) / "scenario.json", scenario.dump(), fs::perms(0644));
}

// The stand-in's control port on the host's loopback: "calls" or "state". `calls` is the
// docker stand-in's folder, `ns` the host's network namespace.
inline nlohmann::json network_server(const std::filesystem::path& calls, const std::string& ns, const std::string& what) {
  std::istringstream log(read_text(calls / "service-0.log"));
  std::string ports;
  std::getline(log, ports);
  const auto parsed = nlohmann::json::parse(ports, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("control")) return nullptr;
  return nlohmann::json::parse(
      shell_output(fmt::format("ip netns exec '{}' curl -sf http://127.0.0.1:{}/{}", ns, parsed["control"].get<int>(), what)),
      nullptr, false);
}

inline nlohmann::json network_server(const SshHost& host, const std::string& what) {
  return network_server(docker_calls(host), host.server_namespace(), what);
}

// What compose up started ends before the next test binds the same ports.
inline void stop_stack(const SshHost& host) {
  std::ifstream listed(docker_calls(host) / "pids");
  std::vector<pid_t> pids;
  for (pid_t pid = 0; listed >> pid;) {
    ::kill(-pid, SIGTERM);
    pids.push_back(pid);
  }
  for (const pid_t pid : pids) {
    // Gone, or a zombie nobody reaps here: its ports are free either way.
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) {
      const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
      const auto end = stat.rfind(')');
      if (end != std::string::npos && stat.compare(end + 1, 3, " Z ") == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::filesystem::remove(docker_calls(host) / "pids");
}

// The test's release site and the CA in the host's `folder`, and quick retries: the stand-ins
// answer at once.
inline void quick_settings(RemoteInstallSettings& settings, const std::string& site, const std::filesystem::path& folder) {
  settings.release_base_url = site;
  settings.release_ca_file = (folder / "ca.pem").string();
  settings.program = std::nullopt;
  settings.retry_pause = std::chrono::milliseconds(200);
  settings.wait_budget = std::chrono::seconds(30);
  // The network server answers gRPC once its port answers the health check: no long waits.
  settings.chirpstack.max_attempts = 3;
  settings.chirpstack.retry_wait = std::chrono::milliseconds(500);
  settings.chirpstack.connect_timeout = std::chrono::seconds(5);
  settings.chirpstack.call_timeout = std::chrono::seconds(5);
  settings.chirpstack.env = config::fixed_env({});
}

}  // namespace vellmor::edge_remote::testing
