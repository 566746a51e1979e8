#pragma once

// What the Edge installers and stack commands look up on this computer before they act: the
// docker program and the children's PATH, the Edge Server resources beside the application (or a
// development workspace), the local install's data folder, and a packaged Edge Server.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

// Tried after PATH when looking for docker.
std::span<const std::string_view> docker_candidates();

// The first PATH entry holding a regular file (links followed) named `program`, else the first
// such candidate, else none.
std::optional<std::filesystem::path> find_executable(std::string_view program,
                                                     std::span<const std::string_view> candidates);

// /usr/local/bin, /usr/bin and /snap/bin, then this process's PATH, each entry once.
std::string child_process_path();

// This program's path, when the system tells it.
std::optional<std::filesystem::path> running_program();

// The folder of Edge Server resources: $VELLMOR_EDGE_RESOURCES, ../share/vellmor-edge/resources
// beside `program`, /usr/share/vellmor-edge/resources; the first holding compose/docker-compose.yml.
std::optional<std::filesystem::path> find_edge_resources_dir(
    const std::optional<std::filesystem::path>& program = running_program());

// The resources' compose folder, else a workspace's compose templates found from `program` or the
// working directory upwards; else "Compose templates were not found in the Edge Server installation.".
expected<std::filesystem::path, std::string> find_compose_templates_dir(
    const std::optional<std::filesystem::path>& program = running_program());

// The user data directory ($XDG_DATA_HOME when absolute, ~/.local/share, else the temporary
// folder) joined with vellmor-edge.
std::filesystem::path edge_data_dir();

// $VELLMOR_EDGE_DIR when set and not empty, then /opt/vellmor-edge.
std::vector<std::filesystem::path> local_edge_install_candidates();

// A packaged release's VERSION, .env or docker-compose.yml is there (any kind of entry), or the
// folder cannot be looked into.
bool install_dir_has_markers(const std::filesystem::path& dir);
bool local_edge_install_present();

inline constexpr std::string_view bundle_installed_error = "This computer already runs Edge Server. Use Update instead.";
// bundle_installed_error when a packaged Edge Server is present.
expected<void, std::string> refuse_bundle_install();

}  // namespace vellmor::edge_install
