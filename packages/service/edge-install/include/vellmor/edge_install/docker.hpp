#pragma once

// The docker invocations of the Edge stack, each an argument vector after the program's name,
// and the one way they run: the docker program by its absolute path, PATH set for the child.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_install/child_process.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge_install::docker {

inline constexpr std::string_view compose_project = "vellmor-edge";

std::vector<std::string> compose_version();
std::vector<std::string> engine_version();   // docker info --format {{.ServerVersion}}
std::vector<std::string> compose_projects();  // docker compose ls --all --format json
std::vector<std::string> load_archive(const std::filesystem::path& archive);
std::vector<std::string> build_image(std::string_view tag, const std::filesystem::path& dockerfile);
std::vector<std::string> inspect_image(std::string_view image);
std::vector<std::string> exec_in_redis(std::string_view script);
std::vector<std::string> compose_up();     // in the compose folder
std::vector<std::string> compose_start();  // in the compose folder
std::vector<std::string> compose_stop();   // in the compose folder

// Runs `docker` with `args` in `cwd` (the caller's folder when unset), with PATH from
// child_process_path and the rest of this process's environment.
boost::asio::awaitable<expected<ChildOutput, std::string>> run(const std::filesystem::path& docker,
                                                               std::vector<std::string> args,
                                                               std::optional<std::filesystem::path> cwd = {});

}  // namespace vellmor::edge_install::docker
