#include "vellmor/edge_config/config_error.hpp"

namespace vellmor::edge {

std::string ConfigError::to_string() const {
  std::string out;
  for (const auto& cause : chain) {
    if (!out.empty()) out += ": ";
    out += cause;
  }
  return out;
}

}  // namespace vellmor::edge
