#pragma once

// Runs the Node scripts that drive the server with @bacnet-js/client; each prints one JSON line
// ({"what", "value"}) per finding.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace vellmor::bacnet::testing {

inline std::string node_scripts_dir() {
  const char* source = std::getenv("VELLMOR_SOURCE_DIR");
  return source == nullptr ? std::string() : std::string(source) + "/packages/service/bacnet-stack/tests/node";
}

inline bool node_client_installed(const std::string& dir) {
  return !dir.empty() && std::filesystem::exists(dir + "/node_modules/@bacnet-js/client");
}

struct NodeRun {
  std::map<std::string, nlohmann::json> seen;  // the last value of each finding
  int status = -1;
};

// `command` runs in the scripts' folder.
inline NodeRun run_node_script(const std::string& dir, const std::string& command) {
  NodeRun run;
  FILE* pipe = ::popen(("cd " + dir + " && " + command).c_str(), "r");
  if (pipe == nullptr) return run;
  char line[8192];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const auto event = nlohmann::json::parse(line);
    run.seen[event["what"]] = event["value"];
  }
  run.status = ::pclose(pipe);
  return run;
}

}  // namespace vellmor::bacnet::testing
