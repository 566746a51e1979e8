#pragma once

#include <filesystem>
#include <string>

#include "vellmor/edge_install/secrets.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

// The compose folder of the desktop's own local install: the `compose_dir` of the daemon
// configuration's [edge] table when set and absolute, else `compose` in the desktop data
// directory; or that directory's error text.
expected<std::filesystem::path, std::string> local_compose_dir();

// Writes `compose` in `data_dir` (0700): first its .env (0600, staged and renamed), so that a
// copy that fails part-way leaves a folder whose secrets the next install keeps, then the
// templates, rendered where their name ends in ".template". Answers the folder.
expected<std::filesystem::path, std::string> write_compose_directory(const std::filesystem::path& templates_dir,
                                                                     const std::filesystem::path& data_dir,
                                                                     const EdgeSecrets& secrets);

// Copies `source` into `target` recursively, rendering and renaming "*.template" files; the
// first failure stops it. The top folder's .env.template is left to write_compose_directory.
expected<void, std::string> copy_compose_templates(const std::filesystem::path& source,
                                                   const std::filesystem::path& target, const EdgeSecrets& secrets);

}  // namespace vellmor::edge_install
