#include "edge_stack_commands.hpp"

#include <array>

#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/edge_install/admin_account.hpp"
#include "vellmor/edge_install/compose_dir.hpp"
#include "vellmor/edge_install/stack_control.hpp"
#include "vellmor/edge_install/stack_lock.hpp"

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
  auto operation = edge_install::EdgeStackOperation::begin();
  if (!operation) co_return make_unexpected(std::move(operation.error()));
  if (auto started = co_await edge_install::start_local_stack(); !started) {
    co_return make_unexpected(std::move(started.error()));
  }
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
  auto answer = co_await edge_install::default_admin_credentials(*dir, app.blocking);
  if (!answer) co_return make_unexpected(std::move(answer.error()));
  co_return answer->dump();
}

constexpr std::array edge_stack_entries = {
    task_command("edge_stack_status", edge_stack_status),
    task_command("start_edge_stack", start_edge_stack),
    task_command("stop_edge_stack", stop_edge_stack),
    task_command("edge_default_admin_credentials", edge_default_admin_credentials),
};

}  // namespace

std::span<const CommandEntry> edge_stack_commands() { return edge_stack_entries; }

}  // namespace vellmor::desktop
