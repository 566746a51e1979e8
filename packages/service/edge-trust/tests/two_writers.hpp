#pragma once

// Writer programs (edge_trust_state_writer and its kin, started as writer_go.hpp says) saving
// into one data folder at the same moment.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::two_writers {

// Starts the program once per argument list, lets them all go together once they are ready, and
// expects each to finish with every save made.
inline void run(const std::filesystem::path& program, const std::filesystem::path& scratch,
                const std::vector<std::vector<std::string>>& writers, std::map<std::string, std::string> env = {}) {
  using namespace std::chrono_literals;
  const auto go = scratch / "writers-go";
  env["STATE_WRITER_GO"] = go.string();
  std::vector<std::unique_ptr<fixtures::ServiceProcess>> started;
  for (const auto& args : writers) {
    auto process = fixtures::ServiceProcess::start({program, args, env});
    ASSERT_TRUE(process) << process.error();
    started.push_back(std::move(*process));
  }
  for (auto& process : started) ASSERT_TRUE(process->wait_for_output("ready", 30s)) << process->err();
  std::ofstream(go) << "go";
  for (auto& process : started) EXPECT_EQ(process->wait_exit(120s), 0) << process->out() << process->err();
}

}  // namespace vellmor::two_writers
