#include "remote_install_command.hpp"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/edge_install/daemon_config.hpp"
#include "vellmor/edge_install/stack_control.hpp"
#include "vellmor/edge_install/stack_lock.hpp"
#include "vellmor/edge_remote/remote_install.hpp"
#include "vellmor/edge_remote/ssh_access.hpp"

#include "cloud_removal.hpp"
#include "edge_stack_commands.hpp"
#include "remote_target_prompt.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;

constexpr std::string_view install_cancelled = "Remote Edge installation was cancelled";

CommandAnswer failed(std::string sentence) { return make_unexpected(std::move(sentence)); }

// The dialogs' answer turned into the command's sentences.
std::string dialog_failure(std::string error) {
  if (error == remote_install_cancelled) return std::string(install_cancelled);
  return "Cannot schedule remote Edge setup: " + error;
}

// Host, user and key, then the confirmation naming them; a host key seen for the first time is
// shown there and remembered only once the person has said OK.
asio::awaitable<expected<edge_remote::RemoteEdgeTarget, std::string>> ask_remote_target(
    const DesktopApp& app, const std::filesystem::path& known_hosts) {
  auto target = co_await prompt_remote_edge_target(app.shell);
  if (!target) co_return make_unexpected(dialog_failure(std::move(target.error())));
  auto valid = edge_remote::validate_remote_target(*target);
  if (!valid) co_return make_unexpected(std::move(valid.error()));
  auto known = co_await edge_remote::host_key_known(*valid, known_hosts);
  if (!known) co_return make_unexpected(std::move(known.error()));
  std::optional<edge_remote::OfferedHostKey> offered;
  if (!*known) {
    auto scanned = co_await edge_remote::scan_host_key(*valid);
    if (!scanned) co_return make_unexpected(std::move(scanned.error()));
    offered = std::move(*scanned);
  }
  const auto key_line = offered ? std::optional<std::string>(edge_remote::host_key_line(*offered)) : std::nullopt;
  if (auto confirmed = co_await confirm_remote_edge_target(app.shell, *target, key_line); !confirmed) {
    co_return make_unexpected(dialog_failure(std::move(confirmed.error())));
  }
  if (offered) {
    if (auto remembered = edge_remote::remember_host_key(known_hosts, *offered); !remembered) {
      co_return make_unexpected(std::move(remembered.error()));
    }
  }
  co_return std::move(*target);
}

asio::awaitable<CommandAnswer> install_remote_edge_stack(const DesktopApp& app, CommandCall&) {
  // The same lock as the local install: both write the daemon's tables and may revoke.
  auto operation = edge_install::EdgeStackOperation::begin();
  if (!operation) co_return failed(std::move(operation.error()));
  auto settings = app.settings.edge_remote;
  // The page shows the steps as they come, beside the lines on standard error.
  settings.on_step = [&app](int step, std::string_view label) {
    app.shell.emit_window_event(
        "edge-remote-install-step",
        nlohmann::json{{"step", step}, {"count", edge_remote::remote_install_steps}, {"label", label}}.dump());
  };
  if (settings.known_hosts.empty()) {
    auto known_hosts = edge_remote::default_known_hosts();
    if (!known_hosts) co_return failed(std::move(known_hosts.error()));
    settings.known_hosts = std::move(*known_hosts);
  }
  auto target = co_await ask_remote_target(app, settings.known_hosts);
  if (!target) co_return failed(std::move(target.error()));

  const auto status = co_await edge_install::compute_edge_stack_status(app.settings.edge_stack);
  if (status.cloud_enrollment_unknown) {
    co_return failed(status.detail +
                     ". Vellmor cannot tell whether this computer is enrolled with the Cloud, so it will not install over it");
  }
  if (status.cloud_enrollment_present) {
    auto removal = co_await confirm_cloud_removal(app);
    if (!removal) co_return failed(std::move(removal.error()));
    if (!*removal) co_return failed(std::string(install_cancelled));
  }
  // The keyring and the network server's gRPC block: without the pool nothing may call them.
  if (!app.blocking) co_return failed("Edge install task failed: no blocking pool");

  auto config = edge_install::ensure_daemon_config_file();
  if (!config) co_return failed(std::move(config.error()));
  auto enrollment = edge_install::read_cloud_enrollment_state(*config);
  if (!enrollment) co_return failed(std::move(enrollment.error()));
  // Whatever would stop the install is found before the enrollment is given up.
  if (auto checked = co_await edge_remote::check_remote_install(*target, settings); !checked) {
    co_return failed(std::move(checked.error()));
  }
  co_return co_await revoke_install_and_restart(app, *config, *enrollment, [&]() {
    return edge_remote::run_remote_edge_install(*target, *config, app.blocking, settings);
  });
}

constexpr std::array remote_install_entries = {
    task_command("install_remote_edge_stack", install_remote_edge_stack),
};

}  // namespace

std::span<const CommandEntry> remote_install_commands() { return remote_install_entries; }

}  // namespace vellmor::desktop
