#pragma once

#include <filesystem>
#include <string>

#include "vellmor/expected.hpp"

namespace vellmor::ble {

inline constexpr const char* desktop_app_id = "app.vellmor.desktop";

// The desktop application's data directory: $XDG_DATA_HOME when it is an absolute path, else
// the home folder's .local/share, joined with the application identifier. The home folder is
// $HOME when it is an absolute path, else the account's entry in the user database, so the
// folder never lands under the working directory. Creates nothing. Fails with "Cannot determine
// the desktop data directory".
expected<std::filesystem::path, std::string> app_data_dir();

// The home folder as app_data_dir finds it; empty when there is none.
std::string home_directory();

// The Edge daemon configuration the desktop keeps: app_data_dir() joined with "config.toml".
expected<std::filesystem::path, std::string> daemon_config_path();

// Creates every missing folder of `path` with mode 0700 (whatever the umask); folders that exist
// are left as they are. The error is the system's reason.
expected<void, std::string> create_private_folders(const std::filesystem::path& path);

}  // namespace vellmor::ble
