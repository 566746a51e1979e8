/*
 * Joins the modules' command tables into one list with an index by name, and throws at
 * construction on a missing handler or a repeated name.
 */
#include "vellmor/desktop/command_registry.hpp"

#include <stdexcept>
#include <string>

namespace vellmor::desktop {

CommandRegistry::CommandRegistry(std::initializer_list<std::span<const CommandEntry>> modules) {
  for (const auto& module : modules) {
    for (const auto& entry : module) {
      const bool has_handler = entry.runs == CommandRuns::InPlace ? entry.in_place != nullptr : entry.task != nullptr;
      if (!has_handler) throw std::invalid_argument("command " + std::string(entry.name) + " has no handler");
      // Stores the position the entry is about to take, so the push_back below must follow: with
      // two entries present, the third gets 2.
      if (!index_.emplace(entry.name, entries_.size()).second) {
        throw std::invalid_argument("command " + std::string(entry.name) + " is registered twice");
      }
      entries_.push_back(entry);
    }
  }
}

// Null for an unknown name; otherwise a pointer into the registry's own list, which must not
// outlive it.
const CommandEntry* CommandRegistry::find(std::string_view name) const {
  const auto found = index_.find(name);
  return found == index_.end() ? nullptr : &entries_[found->second];
}

}  // namespace vellmor::desktop
