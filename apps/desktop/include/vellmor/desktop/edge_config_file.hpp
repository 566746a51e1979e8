#pragma once

// read_edge_config: the connection details of the Edge Server installed on this computer, from
// the .env file of its compose folder in the desktop data directory.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::desktop {

// The entries of an environment file: one per line, trimmed; empty lines, lines starting with
// "#" and lines without "=" are skipped; the key is the trimmed text before the first "=", the
// value the trimmed text after it. Quotes and comments have no meaning. A later key replaces an
// earlier one.
std::map<std::string, std::string> parse_env_file(std::string_view text);

// The value for `key`, else `fallback`.
std::string env_value_or(const std::map<std::string, std::string>& env, const std::string& key,
                         std::string_view fallback);

// An Edge endpoint that is a bare http(s) origin (plain http only towards this computer); its
// origin text, or the refusal sentence.
expected<std::string, std::string> validate_edge_endpoint(std::string_view text);
// 1 to 4096 bytes of A-Z, a-z, 0-9, "-", ".", "_", "~"; else "Edge returned an invalid public
// authentication key".
expected<void, std::string> validate_anon_key(std::string_view key);

// The file read_edge_config reads under a data directory.
std::filesystem::path edge_env_path(const std::filesystem::path& data_dir);

// {"supabaseUrl":…,"anonKey":…,"timescaleApiUrl":…} from the data directory's compose/.env, or
// the first failure's sentence.
expected<std::string, std::string> read_edge_config();
expected<std::string, std::string> read_edge_config_in(const std::filesystem::path& data_dir);

}  // namespace vellmor::desktop
