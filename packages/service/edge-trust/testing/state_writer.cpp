// Saves entries of the desktop data directory's state files one by one from a process of its
// own, for the tests of two programs that share the folder:
//   edge_trust_state_writer pins <store file> <origin prefix> <count>
//   edge_trust_state_writer approvals <host prefix> <count>   (folder from XDG_DATA_HOME)
// Starts as tests/writer_go.hpp says, then saves; exits 0 when every save succeeded, else prints
// the first error and exits 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "shell_double.hpp"
#include "writer_go.hpp"
#include "vellmor/edge_trust/pin_store.hpp"
#include "vellmor/edge_trust/storage_target.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace {

using namespace vellmor;

// Distinct per entry, so that a lost one shows.
std::string fingerprint(int i) { return fmt::format("{:064x}", i + 1); }

expected<void, std::string> save_pins(const std::filesystem::path& store, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    auto saved = edge_trust::save_edge_pin(store, fmt::format("https://{}-{}.local", prefix, i), fingerprint(i));
    if (!saved) return saved;
  }
  return {};
}

expected<void, std::string> save_approvals(const std::string& prefix, int count) {
  shell_double::ShellDouble shell;
  shell.state.start(edge_trust::default_storage_config());
  fixtures::IoThreads io(1);
  for (int i = 0; i < count; ++i) {
    const std::string origin = fmt::format("https://{}.{}", prefix, i + 1);
    auto saved = io.run(edge_trust::set_storage_target(shell, origin, origin, "key", {20, std::chrono::milliseconds(5)}));
    if (!saved) return saved;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "pins" && argc == 5) || (mode == "approvals" && argc == 4))) {
    std::fprintf(stderr, "usage: edge_trust_state_writer pins <store> <prefix> <count> | approvals <prefix> <count>\n");
    return 2;
  }
  if (!two_writers::await_go()) return 3;
  const auto saved = mode == "pins" ? save_pins(argv[2], argv[3], std::atoi(argv[4]))
                                    : save_approvals(argv[2], std::atoi(argv[3]));
  if (!saved) {
    std::printf("%s\n", saved.error().c_str());
    return 1;
  }
  return 0;
}
