#pragma once

// The Edge stack on this computer: what is installed where and whether it runs, the Docker
// checks made before the stack is touched, and starting and stopping its containers.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_install/edge_resources.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

struct EdgeStackStatus {
  bool installed = false;
  bool running = false;
  bool supported = true;
  std::string compose_dir;
  bool remote_installed = false;
  std::optional<std::string> remote_host;
  bool cloud_enrollment_present = false;
  bool cloud_enrollment_unknown = false;
  bool bundle_installed = false;
  bool bundle_update_supported = false;
  std::string detail;

  // {"installed", "running", "supported", "composeDir", "remoteInstalled", "remoteHost",
  //  "cloudEnrollmentPresent", "cloudEnrollmentUnknown", "bundleInstalled",
  //  "bundleUpdateSupported", "detail"} in this order.
  std::string to_json() const;
  friend bool operator==(const EdgeStackStatus&, const EdgeStackStatus&) = default;
};

// Where the status looks beyond the files; tests point them elsewhere.
struct StackStatusSettings {
  std::string health_url = "http://127.0.0.1:3001/health";
  std::chrono::milliseconds health_timeout{2'000};
  std::filesystem::path update_program = "/usr/local/sbin/vellmor-edge-update";
};

// Never fails: read problems become flags and the detail sentence.
boost::asio::awaitable<EdgeStackStatus> compute_edge_stack_status(const StackStatusSettings& settings = {});

// The docker program (PATH first, then `docker_paths`) once `docker compose version` has worked,
// or the sentence to show.
boost::asio::awaitable<expected<std::filesystem::path, std::string>> find_docker_cli(
    std::span<const std::string_view> docker_paths = docker_candidates());
boost::asio::awaitable<bool> docker_engine_available(const std::filesystem::path& docker);
inline constexpr std::string_view docker_access_sentence =
    "Docker Engine is not available to this user. Start Docker, install the Compose plugin, and grant your account "
    "Docker access (commonly `sudo systemctl enable --now docker` followed by adding the user to the docker group), "
    "then sign out and back in before retrying.";
// Refuses when a packaged Edge Server is present or runs the vellmor-edge compose project.
boost::asio::awaitable<expected<void, std::string>> check_bundle_compose_project(const std::filesystem::path& docker);

// `docker compose -p vellmor-edge start` (stop) in the local compose folder after the checks; the
// caller then restarts the daemon where that applies and answers the status. Stop with the engine
// unreachable does nothing and succeeds.
boost::asio::awaitable<expected<void, std::string>> start_local_stack(
    std::span<const std::string_view> docker_paths = docker_candidates());
boost::asio::awaitable<expected<void, std::string>> stop_local_stack(
    std::span<const std::string_view> docker_paths = docker_candidates());

}  // namespace vellmor::edge_install
