#pragma once

// The instance numbers and output priority arrays that survive a restart, in one JSON file.

#include <filesystem>
#include <optional>
#include <string>

#include "vellmor/bacnet_stack/registry.hpp"

namespace vellmor::bacnet {

// The saved state, or nothing for a fresh start. A file that is there but cannot be read or
// parsed is kept under its name with ".corrupt" appended (logged), so the next save cannot
// overwrite what a person may want to look at. Damaged priority arrays are dropped alone.
std::optional<PersistedState> load_persisted_state(const std::filesystem::path& path);

// One line of compact JSON: next_id, assignments, then the priority-array maps that are not empty.
std::string persisted_state_json(const PersistedState& state);

// Writes the registry's persisted part when it changed (a new temporary file, synced, renamed
// over the file, folder synced). A failure is logged and keeps `dirty`, so the next flush tries
// again. Whether the file now holds the registry's state.
bool save_persisted_state(ObjectRegistry& registry);

}  // namespace vellmor::bacnet
