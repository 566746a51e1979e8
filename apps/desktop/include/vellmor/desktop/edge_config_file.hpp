#pragma once

// read_edge_config: the connection details of the Edge Server installed on this computer, from
// the .env file of its compose folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::desktop {

// The file read_edge_config reads under a data directory.
std::filesystem::path edge_env_path(const std::filesystem::path& data_dir);

// {"supabaseUrl":…,"anonKey":…,"timescaleApiUrl":…} from the .env of the local compose folder
// (edge_install::local_compose_dir), or the first failure's sentence.
expected<std::string, std::string> read_edge_config();
// The same from compose/.env under a data directory, or from one .env file.
expected<std::string, std::string> read_edge_config_in(const std::filesystem::path& data_dir);
expected<std::string, std::string> read_edge_env_file(const std::filesystem::path& env_path);

}  // namespace vellmor::desktop
