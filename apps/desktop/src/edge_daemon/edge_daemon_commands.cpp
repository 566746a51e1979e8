/*
 * Answers the daemon commands on Linux, where the application does not install or remove the
 * daemon itself. Status checks and refusals run as work on the blocking pool, and the commands
 * await them without holding up their own thread. The Login Items step goes through the GUI thread
 * instead and comes back through GuiAnswer, which answers even when the posted step is dropped.
 * Failures of the pool get a prefix naming the command's task, while a refusal is passed on in its
 * own words.
 */
#include "edge_daemon_commands.hpp"

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/edge_install/daemon_config.hpp"

#include "ask_dialog.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;

// Installing answers this sentence; uninstalling and restart_edge_daemon answer the next one.
constexpr std::string_view systemd_sentence = "Use the systemd unit to run the edge daemon on this platform";
constexpr std::string_view no_installer_sentence = "The edge daemon installer is not supported on this platform";

// One piece of blocking work on the pool, awaited; the text of its failure when it throws or the
// pool is missing.
template <class Result, class Work>
asio::awaitable<expected<Result, std::string>> on_blocking_pool(const DesktopApp& app, Work work) {
  if (!app.blocking) co_return make_unexpected(std::string("no pool for blocking work"));
  try {
    // `work` is moved into the spawned coroutine's lambda and runs on the pool. An exception it
    // throws is rethrown at this co_await and becomes the error text below. If Result is itself an
    // expected, the caller gets two layers: the outer for the task, the inner for the work's own
    // answer.
    co_return co_await asio::co_spawn(
        app.blocking, [work = std::move(work)]() -> asio::awaitable<Result> { co_return work(); }, asio::use_awaitable);
  } catch (const std::exception& failure) {
    co_return make_unexpected(std::string(failure.what()));
  }
}

// A one-shot answer from the GUI thread: none when the posted step was dropped without running.
template <class Handler>
class GuiAnswer {
 public:
  explicit GuiAnswer(Handler handler) : handler_(std::move(handler)) {}
  // Not copyable, because the handler may be completed only once; the posted step shares one
  // object through a shared_ptr instead.
  GuiAnswer(const GuiAnswer&) = delete;
  GuiAnswer& operator=(const GuiAnswer&) = delete;
  // Covers the dropped step: when the last owner goes without having answered, the waiting
  // coroutine is resumed with no value instead of waiting forever. After a normal answer handler_
  // is empty and this does nothing.
  ~GuiAnswer() { give(std::nullopt); }
  void give(std::optional<std::string> answer) {
    if (!handler_) return;
    // The handler is posted to its own executor, so the coroutine resumes there and not on the GUI
    // thread that called give.
    auto executor = asio::get_associated_executor(*handler_);
    asio::post(executor, [handler = std::move(*handler_), answer = std::move(answer)]() mutable {
      std::move(handler)(std::move(answer));
    });
    // Emptying the optional marks the answer as given, so a later call, including the one from the
    // destructor, returns at once.
    handler_.reset();
  }

 private:
  std::optional<Handler> handler_;
};

// The Login Items step, run on the GUI thread as on every platform; Linux has no such settings.
asio::awaitable<std::optional<std::string>> login_items_step(Shell& shell) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<std::string>)>(
      [&shell](auto handler) {
        // The handler can only be moved, while a shared_ptr can be copied along with the lambda
        // that captures it. The object lives as long as some copy of that lambda does.
        auto waiting = std::make_shared<GuiAnswer<decltype(handler)>>(std::move(handler));
        shell.post_to_gui([waiting] { waiting->give(std::string("Login Item settings are available only on macOS")); });
      },
      asio::use_awaitable);
}

CommandAnswer failed(std::string sentence) { return make_unexpected(std::move(sentence)); }

// Installing and removing the daemon belong to its systemd packaging on Linux: the blocking
// task answers the refusal, and a failure of the task itself has the command's own sentence.
asio::awaitable<CommandAnswer> refused_on_linux(const DesktopApp& app, std::string_view refusal,
                                                std::string_view task_failure) {
  auto done = co_await on_blocking_pool<expected<EdgeDaemonStatus, std::string>>(
      app, [refusal] { return expected<EdgeDaemonStatus, std::string>(make_unexpected(std::string(refusal))); });
  // The outer layer failed: the pool was missing or the work threw. The sentence then reads like
  // "Edge daemon install task failed: no pool for blocking work".
  if (!done) co_return failed(fmt::format("{}: {}", task_failure, done.error()));
  // The inner layer holds the refusal, which is shown without a prefix.
  if (!*done) co_return failed(std::move(done->error()));
  co_return edge_daemon_status_json(**done);
}

asio::awaitable<CommandAnswer> install_edge_daemon(const DesktopApp& app, CommandCall&) {
  co_return co_await refused_on_linux(app, systemd_sentence, "Edge daemon install task failed");
}

asio::awaitable<CommandAnswer> uninstall_edge_daemon(const DesktopApp& app, CommandCall&) {
  co_return co_await refused_on_linux(app, no_installer_sentence, "Edge daemon uninstall task failed");
}

asio::awaitable<CommandAnswer> edge_daemon_status(const DesktopApp& app, CommandCall&) {
  // The status is taken on the pool, so a slow check does not block the thread that runs the
  // commands.
  auto status = co_await on_blocking_pool<EdgeDaemonStatus>(app, [] { return linux_edge_daemon_status(); });
  if (!status) co_return failed("Edge daemon status task failed: " + status.error());
  co_return edge_daemon_status_json(*status);
}

asio::awaitable<CommandAnswer> open_login_items_settings(const DesktopApp& app, CommandCall&) {
  // post_to_gui cannot refuse work, so "Cannot schedule Login Items settings" never arises here.
  auto answer = co_await login_items_step(app.shell);
  // An empty answer means the GUI step was destroyed before it ran. A step that did run brings a
  // sentence, which is also returned as a failure, so this command has no successful outcome.
  if (!answer) co_return failed("Open Login Items task was cancelled");
  co_return failed(std::move(*answer));
}

asio::awaitable<CommandAnswer> cleanup_legacy_admin_install(const DesktopApp& app, CommandCall&) {
  // Asked before any other work, so cancelling leaves nothing to undo. The first button is the
  // confirming one.
  auto chosen = co_await ask_dialog(
      app.shell, {DialogRequest::Kind::Question, "Remove Legacy Edge Server",
                  "Remove the old Edge Server app, bootstrap, and shared binaries? Vellmor configuration, credentials, "
                  "Compose data, and logs will be preserved.",
                  {"Remove Legacy App", "Cancel"}});
  if (!chosen) co_return failed("Cannot schedule legacy cleanup confirmation: " + chosen.error());
  if (!*chosen) co_return failed("Legacy cleanup was cancelled");
  // Nothing is removed here: after the confirmation the pool only works out the blocker's text,
  // and that text becomes the command's error. As in open_login_items_settings, every path ends in
  // a failure.
  auto blocker = co_await on_blocking_pool<std::string>(app, [] { return edge_install::legacy_cleanup_blocker(); });
  if (!blocker) co_return failed("Legacy administrator cleanup task failed: " + blocker.error());
  co_return failed(std::move(*blocker));
}

constexpr std::array edge_daemon_entries = {
    task_command("install_edge_daemon", install_edge_daemon),
    task_command("uninstall_edge_daemon", uninstall_edge_daemon),
    task_command("edge_daemon_status", edge_daemon_status),
    task_command("open_login_items_settings", open_login_items_settings),
    task_command("cleanup_legacy_admin_install", cleanup_legacy_admin_install),
};

}  // namespace

std::span<const CommandEntry> edge_daemon_commands() { return edge_daemon_entries; }

std::string edge_daemon_status_json(const EdgeDaemonStatus& status) {
  // ordered_json keeps the fields in the order written; a plain json object would sort them by
  // name and put adminCleanupRequired first.
  const nlohmann::ordered_json out = {{"installed", status.installed},
                                      {"running", status.running},
                                      {"platform", status.platform},
                                      {"supported", status.supported},
                                      {"approvalRequired", status.approval_required},
                                      {"loginItemInstalled", status.login_item_installed},
                                      {"loginItemApprovalRequired", status.login_item_approval_required},
                                      {"adminCleanupRequired", status.admin_cleanup_required},
                                      {"detail", status.detail}};
  return out.dump();
}

// Succeeds without doing anything when the status says the daemon is not installed, so a caller
// can call it after each configuration change. A status that could not be taken is an error, not a
// "not installed".
asio::awaitable<expected<void, std::string>> restart_edge_daemon(const DesktopApp& app) {
  auto status = co_await on_blocking_pool<EdgeDaemonStatus>(app, [] { return linux_edge_daemon_status(); });
  if (!status) co_return make_unexpected("Edge daemon restart task failed: " + status.error());
  // Only a daemon the desktop installed is restarted here; on Linux systemd owns it.
  if (!status->installed) co_return expected<void, std::string>{};
  co_return make_unexpected(std::string(no_installer_sentence));
}

}  // namespace vellmor::desktop
