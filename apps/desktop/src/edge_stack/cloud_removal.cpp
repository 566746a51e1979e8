/*
 * Runs the removal of the Cloud enrollment: ask, revoke the credential, restart the daemon, then
 * answer the fresh status. The shell answers its dialog through a callback, which show_once turns
 * into something a coroutine can await. DialogReply carries the waiting handler and completes it
 * once, with the answer or with nothing. confirm_cloud_removal is shared with the remote install,
 * so it only asks and changes nothing itself.
 */
#include "cloud_removal.hpp"

#include <array>
#include <memory>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/edge_install/cloud_revocation.hpp"
#include "vellmor/edge_install/daemon_config.hpp"
#include "vellmor/edge_install/stack_control.hpp"

#include "edge_daemon/edge_daemon_commands.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;

// The dialog's answer, or none when the shell dropped the callback without calling it.
using DialogOutcome = std::optional<DialogAnswer>;

// A one-shot reply: whoever ends up holding it last without answering closes it empty, so the
// waiting task never hangs on a dialog that went away.
template <class Handler>
class DialogReply {
 public:
  explicit DialogReply(Handler handler) : handler_(std::move(handler)) {}
  DialogReply(const DialogReply&) = delete;
  DialogReply& operator=(const DialogReply&) = delete;
  // After a real answer handler_ is already empty and this does nothing; otherwise it resumes the
  // waiting coroutine with no answer.
  ~DialogReply() { finish(std::nullopt); }

  void finish(DialogOutcome outcome) {
    if (!handler_) return;
    // Moved out and reset before posting, so a second finish finds no handler and the coroutine is
    // resumed only once.
    auto handler = std::move(*handler_);
    handler_.reset();
    // Taken before the handler is moved into the lambda below. Posting to it resumes the coroutine
    // on its own executor, not inside the shell's callback.
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
      std::move(handler)(std::move(outcome));
    });
  }

 private:
  std::optional<Handler> handler_;
};

asio::awaitable<DialogOutcome> show_once(Shell& shell, DialogRequest request) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(DialogOutcome)>(
      [&shell](auto handler, DialogRequest request) {
        // Shared because the callback may be copied while the handler can only be moved; the reply
        // closes when the last copy of the callback goes.
        auto reply = std::make_shared<DialogReply<decltype(handler)>>(std::move(handler));
        shell.show_dialog(std::move(request), [reply](DialogAnswer answer) { reply->finish(std::move(answer)); });
      },
      asio::use_awaitable, std::move(request));
}

asio::awaitable<CommandAnswer> remove_cloud_edge_enrollment(const DesktopApp& app, CommandCall&) {
  auto confirmed = co_await confirm_cloud_removal(app);
  if (!confirmed) co_return make_unexpected(std::move(confirmed.error()));
  if (!*confirmed) co_return make_unexpected(std::string("Cloud enrollment removal was cancelled"));
  auto config = edge_install::ensure_daemon_config_file();
  if (!config) co_return make_unexpected(std::move(config.error()));
  auto revoked = co_await edge_install::revoke_cloud_credential(*config);
  if (!revoked) co_return make_unexpected(std::move(revoked.error()));
  // The daemon reads the new configuration only when restarted; on Linux systemd owns it.
  if (auto restarted = co_await restart_edge_daemon(app); !restarted) {
    co_return make_unexpected(std::move(restarted.error()));
  }
  auto status = co_await edge_install::compute_edge_stack_status(app.settings.edge_stack);
  // Replaces the status detail with the revocation's note, or with this sentence when there is
  // none; revoke_install_and_restart appends its note instead.
  status.detail = revoked->value_or("Cloud installation credential was revoked");
  co_return status.to_json();
}

constexpr std::array cloud_removal_entries = {
    task_command("remove_cloud_edge_enrollment", remove_cloud_edge_enrollment),
};

}  // namespace

std::span<const CommandEntry> cloud_removal_commands() { return cloud_removal_entries; }

asio::awaitable<expected<bool, std::string>> confirm_cloud_removal(const DesktopApp& app) {
  DialogRequest request{DialogRequest::Kind::Question,
                        "Revoke Cloud Enrollment",
                        "Revoke this computer's Cloud installation credential? Cloud forwarding will stop, and the "
                        "credential cannot be restored. Local configuration and Edge data are preserved.",
                        {"Revoke Enrollment", "Cancel"}};
  auto outcome = co_await show_once(app.shell, std::move(request));
  if (!outcome) co_return make_unexpected(std::string("Cloud removal confirmation was cancelled"));
  if (!*outcome) co_return make_unexpected("Cannot schedule Cloud removal confirmation: " + outcome->error());
  // The first dereference passes the optional (the callback was called), the second the shell's
  // result (the dialog was shown), leaving the choice itself.
  co_return **outcome;
}

}  // namespace vellmor::desktop
