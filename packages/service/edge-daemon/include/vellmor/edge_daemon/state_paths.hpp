#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vellmor/edge_daemon/cli.hpp"

namespace vellmor::edge {

// Reads one environment variable; none when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// The paths the daemon owns, fixed once at start-up; nothing is created here.
struct DaemonPaths {
  std::filesystem::path config_path;
  std::filesystem::path sync_state_dir;
  std::filesystem::path radio_lock_path;

  friend bool operator==(const DaemonPaths&, const DaemonPaths&) = default;
};

// --config, else /etc/vellmor/config.toml; no variable is consulted.
std::filesystem::path config_path_of(const Cli& cli);

// Sync state directory: --sync-state-dir, XDG_STATE_HOME/vellmor/ble-sync,
// HOME/.local/state/vellmor/ble-sync, or the configuration's folder joined with ble-sync-state;
// a variable set to an empty text counts as unset. Radio lock: --radio-lock-path, else
// ble-radio.lock in the sync state directory.
DaemonPaths resolve_daemon_paths(const Cli& cli, const EnvReader& env);

}  // namespace vellmor::edge
