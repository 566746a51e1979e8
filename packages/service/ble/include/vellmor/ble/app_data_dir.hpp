#pragma once

#include <filesystem>
#include <string>

#include "vellmor/expected.hpp"

namespace vellmor::ble {

inline constexpr const char* desktop_app_id = "app.vellmor.desktop";

// The desktop application's data directory: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share, joined with the application identifier. Creates nothing. Fails with
// "Cannot determine the desktop data directory".
expected<std::filesystem::path, std::string> app_data_dir();

}  // namespace vellmor::ble
