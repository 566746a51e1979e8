#pragma once

// The back ends of the maintenance authorization as the tests serve them on loopback
// (authorize_standin.py over TLS with the Edge trust tests' "edge" certificate).

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "edge_peers.hpp"

namespace vellmor::device_authorization::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Route {
  unsigned status = 204;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// authorize_standin.py with these routes over TLS (the Edge trust tests' "edge" certificate).
class Standin {
 public:
  Standin(const fs::path& dir, const std::map<std::string, Route>& routes) : port_(fixtures::pick_free_port()) {
    json config = {{"port", port_},
                   {"cert", edge_peers::cert_file("edge").string()},
                   {"key", edge_peers::key_file("edge").string()},
                   {"routes", json::object()}};
    for (const auto& [path, route] : routes) {
      config["routes"][path] = {{"status", route.status}, {"headers", route.headers}, {"body", route.body}};
    }
    const auto file = dir / fmt::format("standin-{}.json", port_);
    std::ofstream(file) << config.dump();
    fixtures::ServiceProcess::Options options;
    options.program = "/usr/bin/python3";
    options.args = {std::string(VELLMOR_DEVICE_AUTHORIZATION_TESTS) + "/authorize_standin.py", file.string()};
    auto started = fixtures::ServiceProcess::start(std::move(options));
    EXPECT_TRUE(started) << started.error();
    if (!started) return;
    process_ = std::move(*started);
    EXPECT_TRUE(process_->wait_for_port(port_, 10s)) << process_->err();
  }

  std::uint16_t port() const { return port_; }
  std::string origin(const std::string& host = "127.0.0.1") const { return fmt::format("https://{}:{}", host, port_); }
  // The requests received, oldest first.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream lines(process_ ? process_->out() : std::string());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("REQUEST ", 0) == 0) out.push_back(json::parse(line.substr(8)));
    }
    return out;
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<fixtures::ServiceProcess> process_;
};


}  // namespace vellmor::device_authorization::testing
