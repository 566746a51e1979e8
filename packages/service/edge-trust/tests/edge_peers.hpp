#pragma once

// The outside peers of the Edge trust tests: certificates made by python3-cryptography,
// openssl s_server and a Node stand-in of the Edge Server's gateway, on loopback ports.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vellmor/edge_trust/fingerprint.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::edge_peers {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// A fresh folder under the test temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vellmor-edge-trust-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// edge, expired, wronghost, other and edge-flipped (see make_certs.py), made once per process.
inline const fs::path& certificates() {
  static TempDir dir;
  static const bool made = [] {
    return std::system(fmt::format("/usr/bin/python3 '{}/make_certs.py' '{}'", VELLMOR_EDGE_TRUST_TESTS,
                                   dir.path().string())
                           .c_str()) == 0;
  }();
  EXPECT_TRUE(made);
  return dir.path();
}
inline fs::path cert_file(const std::string& name) { return certificates() / (name + ".pem"); }
inline fs::path key_file(const std::string& name) { return certificates() / (name + ".key"); }

// What openssl prints for the certificate: "sha256 Fingerprint=AB:CD:…" cut to the colon form.
inline std::string openssl_fingerprint(const std::string& name) {
  std::string line = run_command(
      fmt::format("openssl x509 -noout -fingerprint -sha256 -in '{}'", cert_file(name).string()));
  const auto equals = line.find('=');
  line = equals == std::string::npos ? std::string() : line.substr(equals + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// The same as 64 lower-case hexadecimal characters.
inline std::string fingerprint_of(const std::string& name) {
  return edge_trust::normalize_fingerprint(openssl_fingerprint(name)).value_or("");
}

// openssl s_server serving the files of `root` (-WWW) with the named certificate.
inline std::unique_ptr<fixtures::ServiceProcess> start_openssl_server(const std::string& cert, std::uint16_t port,
                                                                      const fs::path& root,
                                                                      const std::string& version = "-tls1_3") {
  fixtures::ServiceProcess::Options options;
  options.program = "/usr/bin/sh";
  options.args = {"-c", fmt::format("cd '{}' && exec openssl s_server -quiet -accept 127.0.0.1:{} -cert '{}' -key '{}' "
                                    "{} -WWW",
                                    root.string(), port, cert_file(cert).string(), key_file(cert).string(), version)};
  auto process = fixtures::ServiceProcess::start(std::move(options));
  EXPECT_TRUE(process) << process.error();
  if (!process) return nullptr;
  EXPECT_TRUE((*process)->wait_for_port(port, 10s));
  return std::move(*process);
}

struct Route {
  unsigned status = 200;
  std::string body;
};

// The Node stand-in of the gateway; `cert` empty: plain HTTP.
inline std::unique_ptr<fixtures::ServiceProcess> start_gateway(const fs::path& dir, const std::string& cert,
                                                               std::uint16_t port,
                                                               const std::map<std::string, Route>& routes,
                                                               const std::string& host = "127.0.0.1") {
  nlohmann::json config = {{"host", host}, {"port", port}, {"routes", nlohmann::json::object()}};
  if (!cert.empty()) {
    config["cert"] = cert_file(cert).string();
    config["key"] = key_file(cert).string();
  }
  for (const auto& [path, route] : routes) config["routes"][path] = {{"status", route.status}, {"body", route.body}};
  const auto config_path = dir / fmt::format("gateway-{}.json", port);
  std::ofstream(config_path) << config.dump();
  fixtures::ServiceProcess::Options options;
  options.program = "/usr/bin/node";
  options.args = {fmt::format("{}/gateway_standin.js", VELLMOR_EDGE_TRUST_TESTS), config_path.string()};
  auto process = fixtures::ServiceProcess::start(std::move(options));
  EXPECT_TRUE(process) << process.error();
  if (!process) return nullptr;
  EXPECT_TRUE((*process)->wait_for_output("LISTENING", 20s)) << (*process)->err();
  return std::move(*process);
}

// The websocket peer (ws_peer.js, Debian's node-ws) on the port, over https with the named
// certificate, or plain http when `cert` is empty.
inline std::unique_ptr<fixtures::ServiceProcess> start_ws_peer(const fs::path& dir, std::uint16_t port,
                                                               const std::string& cert) {
  nlohmann::json config = {{"port", port}};
  if (!cert.empty()) {
    config["cert"] = cert_file(cert).string();
    config["key"] = key_file(cert).string();
  }
  const auto config_path = dir / fmt::format("ws-{}.json", port);
  std::ofstream(config_path) << config.dump();
  fixtures::ServiceProcess::Options options;
  options.program = "/usr/bin/node";
  options.args = {fmt::format("{}/ws_peer.js", VELLMOR_EDGE_TRUST_TESTS), config_path.string()};
  auto process = fixtures::ServiceProcess::start(std::move(options));
  EXPECT_TRUE(process) << process.error();
  if (!process) return nullptr;
  EXPECT_TRUE((*process)->wait_for_output("LISTENING", 20s)) << (*process)->err();
  return std::move(*process);
}

// Points the desktop data directory at `dir` for the test's lifetime.
class DataHome {
 public:
  explicit DataHome(const fs::path& dir) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  ~DataHome() {
    if (saved_.empty()) {
      ::unsetenv("XDG_DATA_HOME");
    } else {
      ::setenv("XDG_DATA_HOME", saved_.c_str(), 1);
    }
  }

 private:
  std::string saved_;
};

}  // namespace vellmor::edge_peers
