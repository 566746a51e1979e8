/*
 * Connects the window's commands for the local Edge Server to the edge_trust calls and turns each
 * outcome into a command answer. Calls that return data answer with its to_json text, while those
 * that only succeed or fail go through null_or_error. No command here uses the app, and only
 * edge_update_run reads an argument.
 */
#include "local_edge_commands.hpp"

#include <array>

#include "vellmor/edge_trust/local_maintenance.hpp"
#include "vellmor/edge_trust/local_sign_in.hpp"

#ifndef VELLMOR_EDGE_RELEASE_BASE
#define VELLMOR_EDGE_RELEASE_BASE ""
#endif

namespace vellmor::desktop {

std::string edge_release_base() { return VELLMOR_EDGE_RELEASE_BASE; }

namespace {

namespace asio = boost::asio;

// Success without data is still JSON text, so it is the word null and not an empty string.
CommandAnswer null_or_error(const expected<void, std::string>& done) {
  if (!done) return make_unexpected(done.error());
  return std::string("null");
}

asio::awaitable<CommandAnswer> edge_local_sign_in(const DesktopApp&, CommandCall&) {
  auto token = co_await edge_trust::edge_local_sign_in();
  if (!token) co_return make_unexpected(std::move(token.error()));
  co_return token->to_json();
}

asio::awaitable<CommandAnswer> local_edge_status(const DesktopApp&, CommandCall&) {
  // There is no error branch here: whatever the call finds out is part of the status it returns.
  co_return (co_await edge_trust::local_edge_status()).to_json();
}

asio::awaitable<CommandAnswer> edge_update_run(const DesktopApp&, CommandCall& call) {
  std::optional<std::string> version;
  // A missing version and a null one both leave the optional empty. A string is passed on as it
  // is, and any other type, such as the number 5, is refused before the update starts.
  if (const auto found = call.args.find("version"); found != call.args.end() && !found->is_null()) {
    if (!found->is_string()) co_return make_unexpected(std::string("Invalid version"));
    version = found->get<std::string>();
  }
  co_return null_or_error(co_await edge_trust::run_edge_update(std::move(version)));
}

asio::awaitable<CommandAnswer> edge_update_check(const DesktopApp&, CommandCall&) {
  co_return (co_await edge_trust::check_edge_update(edge_release_base())).to_json();
}

asio::awaitable<CommandAnswer> edge_reset_admin_password(const DesktopApp&, CommandCall&) {
  co_return null_or_error(co_await edge_trust::reset_edge_admin_password());
}

constexpr std::array local_edge_entries = {
    task_command("edge_local_sign_in", edge_local_sign_in),
    task_command("local_edge_status", local_edge_status),
    task_command("edge_update_run", edge_update_run),
    task_command("edge_update_check", edge_update_check),
    task_command("edge_reset_admin_password", edge_reset_admin_password),
};

}  // namespace

std::span<const CommandEntry> local_edge_commands() { return local_edge_entries; }

}  // namespace vellmor::desktop
