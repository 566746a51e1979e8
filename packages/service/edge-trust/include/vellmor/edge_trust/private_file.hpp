#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::edge_trust {

// Replaces `target` through a 0600 staged file beside it (flushed, then renamed), creating its
// missing folders with 0700. The texts are the pin store's whichever file is written:
// "Cannot determine the desktop data directory", "Cannot create the desktop data directory: {}",
// "Cannot stage the Edge certificate pins: {}", "Cannot save the Edge certificate pins: {}".
expected<void, std::string> write_private_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The system's text for an errno value.
std::string system_error_text(int code);

// "Cannot save the Edge certificate pins: {}" with the system's text for `code`.
std::string cannot_save_text(int code);

// Held across the read, change and rewrite of a state file of the desktop data directory, so
// that two commands of this process never lose each other's entry.
std::mutex& state_file_mutex();

}  // namespace vellmor::edge_trust
