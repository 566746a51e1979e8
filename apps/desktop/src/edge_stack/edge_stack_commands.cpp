/*
 * Serves the page's commands for the local Edge stack and holds the final stage shared by the
 * local and remote installs. Starting, stopping and installing each take the EdgeStackOperation
 * first, and the commands that change the stack finish by computing its status anew. The install
 * gathers its refusals, the person's consent and its checks before revoke_install_and_restart does
 * what cannot be undone. A step that fails ends its command with that step's sentence, and no
 * earlier step is rolled back.
 */
#include "edge_stack_commands.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/edge_install/admin_account.hpp"
#include "vellmor/edge_install/cloud_revocation.hpp"
#include "vellmor/edge_install/compose_dir.hpp"
#include "vellmor/edge_install/daemon_config.hpp"
#include "vellmor/edge_install/local_install.hpp"
#include "vellmor/edge_install/stack_control.hpp"
#include "vellmor/edge_install/stack_lock.hpp"

#include "ask_dialog.hpp"
#include "edge_daemon/edge_daemon_commands.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;

asio::awaitable<CommandAnswer> status_answer(const DesktopApp& app) {
  co_return (co_await edge_install::compute_edge_stack_status(app.settings.edge_stack)).to_json();
}

asio::awaitable<CommandAnswer> edge_stack_status(const DesktopApp& app, CommandCall&) {
  co_return co_await status_answer(app);
}

asio::awaitable<CommandAnswer> start_edge_stack(const DesktopApp& app, CommandCall&) {
  // Kept as a named local so that it is held to the end of the coroutine, across each co_await and
  // the final status.
  auto operation = edge_install::EdgeStackOperation::begin();
  if (!operation) co_return make_unexpected(std::move(operation.error()));
  if (auto started = co_await edge_install::start_local_stack(); !started) {
    co_return make_unexpected(std::move(started.error()));
  }
  // An error here leaves the containers running: the command reports the failed restart but does
  // not stop them again.
  if (auto restarted = co_await restart_edge_daemon(app); !restarted) {
    co_return make_unexpected(std::move(restarted.error()));
  }
  co_return co_await status_answer(app);
}

asio::awaitable<CommandAnswer> stop_edge_stack(const DesktopApp& app, CommandCall&) {
  auto operation = edge_install::EdgeStackOperation::begin();
  if (!operation) co_return make_unexpected(std::move(operation.error()));
  if (auto stopped = co_await edge_install::stop_local_stack(); !stopped) {
    co_return make_unexpected(std::move(stopped.error()));
  }
  co_return co_await status_answer(app);
}

asio::awaitable<CommandAnswer> edge_default_admin_credentials(const DesktopApp& app, CommandCall&) {
  auto dir = edge_install::local_compose_dir();
  if (!dir) co_return make_unexpected(std::move(dir.error()));
  // The keyring blocks: without the pool nothing may call it.
  if (!app.blocking) co_return make_unexpected(std::string("Edge administrator task failed: no blocking pool"));
  // The pool is passed along so that the blocking keyring work runs there and not on the
  // coroutine's thread.
  auto answer = co_await edge_install::default_admin_credentials(*dir, app.blocking);
  if (!answer) co_return make_unexpected(std::move(answer.error()));
  co_return answer->dump();
}

CommandAnswer failed(std::string sentence) { return make_unexpected(std::move(sentence)); }

asio::awaitable<CommandAnswer> install_edge_stack(const DesktopApp& app, CommandCall&) {
  // From the first look at the stack to the last: two installs would make two sets of secrets.
  auto operation = edge_install::EdgeStackOperation::begin();
  if (!operation) co_return failed(std::move(operation.error()));
  const auto status = co_await edge_install::compute_edge_stack_status(app.settings.edge_stack);
  if (status.bundle_installed) co_return failed(std::string(edge_install::bundle_installed_error));
  // Refused before the question, because the dialog could not say truthfully whether a credential
  // is about to be revoked.
  if (status.cloud_enrollment_unknown) {
    co_return failed(status.detail +
                     ". Vellmor cannot tell whether this computer is enrolled with the Cloud, so it will not install over it");
  }
  // Used in both the title and the button: an installed stack gives "Upgrade Local Edge Server"
  // and "Upgrade Edge Server".
  const std::string verb = status.installed ? "Upgrade" : "Install";
  auto chosen = co_await ask_dialog(
      app.shell,
      {DialogRequest::Kind::Question, verb + " Local Edge Server",
       fmt::format("Vellmor will install or start Docker/Colima, load the signed release's local service images, and "
                   "preserve existing databases, accounts, and security keys.{} Continue?",
                   status.cloud_enrollment_present
                       ? " The active Cloud installation credential will be revoked first and cannot be restored."
                       : ""),
       {verb + " Edge Server", "Cancel"}});
  // Two different outcomes: an error means the dialog could not be asked, while false means the
  // person did not choose the first button.
  if (!chosen) co_return failed("Cannot schedule Edge installation confirmation: " + chosen.error());
  if (!*chosen) co_return failed("Local Edge installation was cancelled");
  // The keyring blocks: without the pool nothing may call it.
  if (!app.blocking) co_return failed("Edge install task failed: no blocking pool");

  auto config = edge_install::ensure_daemon_config_file();
  if (!config) co_return failed(std::move(config.error()));
  // The status above only shaped the question; this reading of the configuration decides whether a
  // credential is revoked.
  auto enrollment = edge_install::read_cloud_enrollment_state(*config);
  if (!enrollment) co_return failed(std::move(enrollment.error()));
  // A copy, so the step callback is set for this install alone and the application's settings stay
  // as they were. The check and the install are both given this copy.
  auto settings = app.settings.edge_install;
  settings.on_step = [&app](int step, std::string_view label) {
    app.shell.emit_window_event(
        "edge-install-step",
        nlohmann::json{{"step", step}, {"count", edge_install::local_install_steps}, {"label", label}}.dump());
  };
  // Whatever would stop the install is found before the enrollment is given up.
  if (auto checked = co_await edge_install::check_local_install(app.blocking, settings); !checked) {
    co_return failed(std::move(checked.error()));
  }
  // The lambda borrows config and settings from this coroutine's frame. That holds because the
  // call is awaited here; run detached, it would be left with dangling references.
  co_return co_await revoke_install_and_restart(app, *config, *enrollment, [&]() {
    return edge_install::run_local_edge_install(*config, app.blocking, settings);
  });
}

}  // namespace

// Outside the unnamed namespace because the remote install calls it too. Callers must already hold
// the stack operation and have passed their own checks, as neither is done here.
asio::awaitable<CommandAnswer> revoke_install_and_restart(const DesktopApp& app, const std::filesystem::path& config,
                                                          const edge_install::CloudEnrollmentState& enrollment,
                                                          StackInstall install) {
  std::optional<std::string> revocation_note;
  // Either sign is enough: a credential still present is revoked even when forwarding is switched
  // off.
  if (enrollment.cloud_enabled || enrollment.credential_present) {
    auto revoked = co_await edge_install::revoke_cloud_credential(config);
    // Stops before the install, so a stack is never installed after a revocation that failed.
    if (!revoked) co_return failed(std::move(revoked.error()));
    revocation_note = std::move(*revoked);
  }
  // A failure from here on does not bring a revoked enrollment back, which is why the callers
  // check everything they can beforehand.
  if (auto installed = co_await install(); !installed) co_return failed(std::move(installed.error()));
  if (auto restarted = co_await restart_edge_daemon(app); !restarted) co_return failed(std::move(restarted.error()));
  auto installed = co_await edge_install::compute_edge_stack_status(app.settings.edge_stack);
  // With a detail of "Running" and a note of "Revoked" the page gets "Running. Revoked"; without a
  // note the detail stays unchanged.
  if (revocation_note) installed.detail += ". " + *revocation_note;
  co_return installed.to_json();
}

namespace {

constexpr std::array edge_stack_entries = {
    task_command("edge_stack_status", edge_stack_status),
    task_command("start_edge_stack", start_edge_stack),
    task_command("stop_edge_stack", stop_edge_stack),
    task_command("edge_default_admin_credentials", edge_default_admin_credentials),
    task_command("install_edge_stack", install_edge_stack),
};

}  // namespace

// The span points into a constexpr array with static storage, so it stays valid for the whole run.
std::span<const CommandEntry> edge_stack_commands() { return edge_stack_entries; }

}  // namespace vellmor::desktop
