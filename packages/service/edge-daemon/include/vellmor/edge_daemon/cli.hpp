#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellmor::edge {

inline constexpr const char* daemon_name = "vellmor-edge-daemon";
inline constexpr const char* daemon_version = "5.5.2";

// The daemon's command line. Paths are kept as written; defaults are chosen at start-up.
struct Cli {
  std::optional<std::filesystem::path> config;
  bool check_config = false;
  std::optional<std::filesystem::path> sync_state_dir;
  std::optional<std::filesystem::path> radio_lock_path;
  bool foreground = false;  // accepted; the daemon never detaches anyway

  friend bool operator==(const Cli&, const Cli&) = default;
};

// The parse: either the options, or the process ends here with `status` after writing `out` to
// standard output and `err` to standard error (help and version: 0; a malformed line: 2).
struct CliParse {
  std::optional<Cli> cli;
  int status = 0;
  std::string out;
  std::string err;
};

// `args` includes the program's own path first.
CliParse parse_cli(const std::vector<std::string>& args);

}  // namespace vellmor::edge
