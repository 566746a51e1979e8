#include "local_edge_commands.hpp"

#include <array>

#include "vellmor/edge_trust/local_sign_in.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;

asio::awaitable<CommandAnswer> edge_local_sign_in(const DesktopApp&, CommandCall&) {
  auto token = co_await edge_trust::edge_local_sign_in();
  if (!token) co_return make_unexpected(std::move(token.error()));
  co_return token->to_json();
}

asio::awaitable<CommandAnswer> local_edge_status(const DesktopApp&, CommandCall&) {
  co_return (co_await edge_trust::local_edge_status()).to_json();
}

constexpr std::array local_edge_entries = {
    task_command("edge_local_sign_in", edge_local_sign_in),
    task_command("local_edge_status", local_edge_status),
};

}  // namespace

std::span<const CommandEntry> local_edge_commands() { return local_edge_entries; }

}  // namespace vellmor::desktop
