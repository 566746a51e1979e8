#pragma once

// read_edge_config: the connection details of the Edge Server installed on this computer, from
// the .env file of its compose folder in the desktop data directory.

#include <filesystem>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::desktop {

// The file read_edge_config reads under a data directory.
std::filesystem::path edge_env_path(const std::filesystem::path& data_dir);

// {"supabaseUrl":…,"anonKey":…,"timescaleApiUrl":…} from the data directory's compose/.env, or
// the first failure's sentence.
expected<std::string, std::string> read_edge_config();
expected<std::string, std::string> read_edge_config_in(const std::filesystem::path& data_dir);

}  // namespace vellmor::desktop
