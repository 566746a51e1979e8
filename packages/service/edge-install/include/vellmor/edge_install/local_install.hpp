#pragma once

// The Edge stack installed on this computer in nine announced steps: Docker, the secrets and the
// compose folder, the images, the services started and waited for, the administrator, and the
// daemon configuration pointed at the new stack. Nothing done is undone when a step fails; the
// next run starts again and keeps the secrets and the administrator's password.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_install/admin_account.hpp"
#include "vellmor/edge_install/chirpstack_bootstrap.hpp"
#include "vellmor/edge_install/edge_resources.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

inline constexpr int local_install_steps = 9;
inline constexpr std::string_view chirpstack_application_id = "9750b9a0-0000-4000-a000-000000000002";

struct ServiceCheck {
  std::string name;  // as the failure names it
  std::string url;
};

struct LocalInstallSettings {
  std::string gateway_origin = "http://localhost:8000";
  std::string timescale_origin = "http://localhost:3001";
  std::string network_server_origin = "http://localhost:8080";
  // All checks together, from the start of the wait.
  std::chrono::milliseconds wait_budget = std::chrono::seconds(120);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds retry_pause = std::chrono::seconds(3);
  std::span<const std::string_view> docker_paths = docker_candidates();
  // Where resources and images are looked up from; tests place a program in a tree of their own.
  std::optional<std::filesystem::path> program = running_program();
  AdminAccountSettings admin;
  ChirpStackBootstrapSettings chirpstack;
  // Told each step as it is announced on standard error (the window shows them as they come).
  std::function<void(int step, std::string_view label)> on_step;

  // The REST gateway, the time-series API and the network server, in the order they are awaited.
  std::vector<ServiceCheck> service_checks() const;
};

// "Edge Server install step {n}/{count}: {label}" and a newline on standard error.
void print_install_step(int step, int count, std::string_view label);

// Each check passes on 200-299 or 401; others, time-outs and transport errors are tried again
// after the pause until the budget is spent: "{name} did not become healthy within {s}s".
boost::asio::awaitable<expected<void, std::string>> wait_for_edge_services(const LocalInstallSettings& settings);

// The same wait over `checks`, with the settings' budget, time-out and pause: none when every
// check passed, else the check still failing when the budget ran out; the error is the client's.
boost::asio::awaitable<expected<std::optional<ServiceCheck>, std::string>> await_service_checks(
    const std::vector<ServiceCheck>& checks, const LocalInstallSettings& settings);

// Everything the install would refuse for that can be found out without changing anything:
// a packaged Edge Server, docker and Compose, the engine, the compose project, the templates,
// the images, the kept secrets and a keyring that answers. Run before anything that cannot be
// taken back (the cloud revocation).
boost::asio::awaitable<expected<void, std::string>> check_local_install(boost::asio::any_io_executor blocking,
                                                                       const LocalInstallSettings& settings = {});

// The nine steps, ending with the daemon configuration at `config_path` pointing at the stack.
// The keyring calls run on `blocking`.
boost::asio::awaitable<expected<void, std::string>> run_local_edge_install(const std::filesystem::path& config_path,
                                                                          boost::asio::any_io_executor blocking,
                                                                          const LocalInstallSettings& settings = {});

}  // namespace vellmor::edge_install
