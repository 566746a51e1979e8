#include "vellmor/edge_daemon/state_paths.hpp"

#include <cstdlib>

#include "vellmor/edge_config/service_config.hpp"

namespace vellmor::edge {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path config_path_of(const Cli& cli) {
  return cli.config ? *cli.config : std::filesystem::path(default_config_path);
}

DaemonPaths resolve_daemon_paths(const Cli& cli, const EnvReader& env) {
  DaemonPaths paths;
  paths.config_path = config_path_of(cli);
  const auto non_empty = [&env](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
  };
  if (cli.sync_state_dir) {
    paths.sync_state_dir = *cli.sync_state_dir;
  } else if (const auto xdg = non_empty("XDG_STATE_HOME")) {
    paths.sync_state_dir = std::filesystem::path(*xdg) / "vellmor" / "ble-sync";
  } else if (const auto home = non_empty("HOME")) {
    paths.sync_state_dir = std::filesystem::path(*home) / ".local" / "state" / "vellmor" / "ble-sync";
  } else {
    // A bare file name has an empty folder, giving a relative path; the root or an empty path
    // has no parent at all and falls back to the working directory.
    const auto& config = paths.config_path;
    const bool has_parent = !config.empty() && config.has_filename();
    const auto folder = has_parent ? config.parent_path() : std::filesystem::path(".");
    paths.sync_state_dir = folder / "ble-sync-state";
  }
  paths.radio_lock_path = cli.radio_lock_path ? *cli.radio_lock_path : paths.sync_state_dir / "ble-radio.lock";
  return paths;
}

}  // namespace vellmor::edge
