#pragma once

// The writers' side of two_writers.hpp: "ready" on standard output, then the wait for the file
// named by STATE_WRITER_GO (at most a minute).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace vellmor::two_writers {

inline bool await_go() {
  const char* go = std::getenv("STATE_WRITER_GO");
  if (go == nullptr) return false;
  std::printf("ready\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!std::filesystem::exists(go)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vellmor::two_writers
