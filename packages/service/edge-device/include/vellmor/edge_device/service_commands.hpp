#pragma once

// The commands the HTTP API queued for the service loop, taken as one batch.

#include <cstdint>
#include <optional>
#include <vector>

#include "vellmor/edge_daemon/channels.hpp"

namespace vellmor::edge {

struct CommandBatch {
  bool scan_requested = false;
  std::vector<std::int64_t> serials;  // in arrival order, each once

  friend bool operator==(const CommandBatch&, const CommandBatch&) = default;
};

// `first` (the command just received, if any) and every command already queued behind it,
// without waiting.
CommandBatch drain_commands(std::optional<ServiceCommand> first, CommandReceiver& commands);

}  // namespace vellmor::edge
