#pragma once
// For the tests of the shell's GLib-only parts.

#include <glib.h>

#include <chrono>
#include <thread>

namespace vellmor::shell_test {

// Runs the default main context, as the GUI thread does, until the condition holds (bounded).
template <class F>
bool run_until(F condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vellmor::shell_test
