#pragma once

// Starts the Node network-server stand-in (tests/node/ns_standin.js, on the server's published
// API package) and drives its control port.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::edge::testing {

// The administrator Login accepts (admin/admin when not given) and a fixed gRPC port (a free
// one when not given).
struct StandinOptions {
  std::optional<std::string> admin_email;
  std::optional<std::string> admin_password;
  std::optional<std::uint16_t> grpc_port;
};

class NsStandin {
 public:
  // Fails the current test when Node or the npm packages are missing (scripts/install-deps).
  static std::unique_ptr<NsStandin> start(const std::string& token, const StandinOptions& with = {}) {
    const std::filesystem::path dir = VELLMOR_EDGE_LORAWAN_NODE_DIR;
    if (!std::filesystem::exists(dir / "node_modules/@chirpstack/chirpstack-api")) {
      ADD_FAILURE() << "the stand-in's npm packages are missing in " << dir << "; run scripts/install-deps";
      return nullptr;
    }
    fixtures::ServiceProcess::Options options;
    options.program = "/usr/bin/node";
    options.args = {(dir / "ns_standin.js").string(), token};
    if (with.admin_email) options.args.insert(options.args.end(), {"--admin-email", *with.admin_email});
    if (with.admin_password) options.args.insert(options.args.end(), {"--admin-password", *with.admin_password});
    if (with.grpc_port) options.args.insert(options.args.end(), {"--grpc-port", std::to_string(*with.grpc_port)});
    auto process = fixtures::ServiceProcess::start(options);
    if (!process) {
      ADD_FAILURE() << "cannot start node: " << process.error();
      return nullptr;
    }
    if (!(*process)->wait_for_output("\"control\"", std::chrono::seconds(20))) {
      ADD_FAILURE() << "the stand-in did not start: " << (*process)->err();
      return nullptr;
    }
    const auto ports = nlohmann::json::parse((*process)->out().substr(0, (*process)->out().find('\n')));
    auto standin = std::unique_ptr<NsStandin>(new NsStandin);
    standin->process_ = std::move(*process);
    standin->grpc_port_ = ports["grpc"].get<int>();
    standin->control_port_ = ports["control"].get<int>();
    return standin;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(grpc_port_); }
  int grpc_port() const { return grpc_port_; }

  nlohmann::json state() const { return get("/state"); }
  void set_state(const nlohmann::json& value) const { post("/state", value); }
  nlohmann::json calls() const { return get("/calls"); }
  // The next call of `method` fails with the status, or is never answered when hang is set.
  void fail_next(const std::string& method, int code, const std::string& message) const {
    post("/fault", {{"method", method}, {"code", code}, {"message", message}});
  }
  void hang_next(const std::string& method) const { post("/fault", {{"method", method}, {"hang", true}}); }
  // The next CreateApiKey creates a key with an empty token.
  void empty_token_next() const {
    post("/fault", {{"method", "/api.InternalService/CreateApiKey"}, {"empty_token", true}});
  }
  void reset() const { post("/reset", nlohmann::json::object()); }

  // The methods called, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const auto& call : calls()) names.push_back(call["method"].get<std::string>());
    return names;
  }

 private:
  NsStandin() = default;

  nlohmann::json get(const std::string& path) const { return call("GET", path, std::nullopt); }
  void post(const std::string& path, const nlohmann::json& body) const { call("POST", path, body.dump()); }
  nlohmann::json call(const std::string& method, const std::string& path,
                      const std::optional<std::string>& body) const {
    fixtures::HttpCall request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
    request.body = body;
    if (body) request.headers.push_back("Content-Type: application/json");
    auto reply = fixtures::http_call(request);
    if (!reply || reply->status != 200) {
      ADD_FAILURE() << "stand-in control " << method << " " << path << " failed";
      return nullptr;
    }
    return nlohmann::json::parse(reply->body);
  }

  std::unique_ptr<fixtures::ServiceProcess> process_;
  int grpc_port_ = 0;
  int control_port_ = 0;
};

// A test suite sharing one stand-in, emptied before every test; it accepts kStandinToken.
inline constexpr const char* kStandinToken = "ns-token-4f1c";

class StandinSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = NsStandin::start(kStandinToken); }
  static void TearDownTestSuite() { standin_.reset(); }
  void SetUp() override {
    ASSERT_NE(standin_, nullptr);
    standin_->reset();
  }

  static inline std::unique_ptr<NsStandin> standin_;
};

}  // namespace vellmor::edge::testing
