#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::updater {

// The running program's file, read at start-up: once an install has replaced it, the process's
// own link names a deleted file.
expected<std::filesystem::path, std::string> running_program();

// Replaces this process with `program`, passing `args` (program name first). Returns only when
// exec failed, with the reason. The caller makes sure that nothing of the old instance is still
// needed, such as its single-instance claim: the new program starts as the same process.
expected<void, std::string> relaunch(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace vellmor::updater
