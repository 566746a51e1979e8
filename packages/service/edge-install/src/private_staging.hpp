#pragma once

// Private files written beside the daemon configuration before they take its name.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

struct StagingError {
  enum class Step : std::uint8_t { Create, Write };
  Step step = Step::Create;
  std::string reason;  // the system's
};

// Creates `path` anew (an existing name or link there fails the create), exactly 0600 whatever
// the umask, with `bytes` written and synced; after a failure nothing is left at `path`.
expected<void, StagingError> write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

// So that a name just made or renamed in `folder` survives a crash; a failure is not reported.
void sync_folder(const std::filesystem::path& folder);

}  // namespace vellmor::edge_install
