#pragma once

// The peers of the local Edge upkeep's tests: a loopback release site, and this test binary run
// again in a private mount namespace with stand-ins at the fixed paths of pkexec and the Edge
// Server's privileged programs (standin_namespace.sh, privileged_standin.py).

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::maintenance_peers {

using namespace std::chrono_literals;

// Serves <root>/path on 127.0.0.1:port (release_site.py).
inline std::unique_ptr<fixtures::ServiceProcess> start_release_site(const std::filesystem::path& root,
                                                                   std::uint16_t port) {
  fixtures::ServiceProcess::Options options;
  options.program = "/usr/bin/python3";
  options.args = {fmt::format("{}/release_site.py", VELLMOR_EDGE_TRUST_TESTS), root.string(), std::to_string(port)};
  auto process = fixtures::ServiceProcess::start(std::move(options));
  EXPECT_TRUE(process) << process.error();
  if (!process) return nullptr;
  EXPECT_TRUE((*process)->wait_for_output("LISTENING", 20s)) << (*process)->err();
  return std::move(*process);
}

struct NamespaceRun {
  int status = -1;
  std::string output;
};

// The DISABLED_ tests that `filter` names, run by this binary under `unshare -m` with the
// stand-ins mounted; VELLMOR_STANDIN_DIR names `folder` (their records and outcome) inside.
inline NamespaceRun run_in_standin_namespace(const std::filesystem::path& folder, const std::string& filter) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = fmt::format(
      "VELLMOR_STANDIN_DIR='{0}' unshare -m --propagation private /bin/sh '{1}/standin_namespace.sh' "
      "'{1}/privileged_standin.py' '{0}' '{2}' --gtest_also_run_disabled_tests --gtest_filter='{3}' 2>&1",
      folder.string(), VELLMOR_EDGE_TRUST_TESTS, self, filter);
  NamespaceRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  run.status = ::pclose(pipe);
  return run;
}

}  // namespace vellmor::maintenance_peers
