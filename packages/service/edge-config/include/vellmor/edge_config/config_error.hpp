#pragma once

#include <string>
#include <vector>

namespace vellmor::edge {

// A configuration that cannot be used: one error with its causes, outermost first, e.g.
// {"failed to read config: /etc/vellmor/config.toml", "No such file or directory"}.
struct ConfigError {
  std::vector<std::string> chain;

  // The chain joined by ": ", as the invalid-configuration line shows it.
  std::string to_string() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

}  // namespace vellmor::edge
