#pragma once

// What a remote install meets around an SshHost: the release site beside this process over
// HTTPS with a CA of the test's (which the host's curl trusts), the docker stand-in first on the
// remote PATH, the release's bundle with its SHA256SUMS, and the installer's resources here.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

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

}  // namespace vellmor::edge_remote::testing
