/*
 * Folds queued commands into one batch: repeated scans become one flag, repeated serials one
 * entry.
 */
#include "vellmor/edge_device/service_commands.hpp"

#include <algorithm>
#include <variant>

namespace vellmor::edge {

namespace {

void add_to_batch(CommandBatch& batch, const ServiceCommand& command) {
  if (std::holds_alternative<command::ScanNow>(command)) {
    batch.scan_requested = true;
    return;
  }
  const auto serial = std::get<command::SyncDevice>(command).serial_number;
  // Keeps the order of first arrival: 7, 9, 7 gives 7, 9.
  if (std::find(batch.serials.begin(), batch.serials.end(), serial) == batch.serials.end()) batch.serials.push_back(serial);
}

}  // namespace

// Never waits for a command; `first` was already taken by the caller.
CommandBatch drain_commands(std::optional<ServiceCommand> first, CommandReceiver& commands) {
  CommandBatch batch;
  if (first) add_to_batch(batch, *first);
  while (auto next = commands.try_receive()) add_to_batch(batch, *next);
  return batch;
}

}  // namespace vellmor::edge
