#include "vellmor/edge_trust/command_shell.hpp"

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellmor::edge_trust {
namespace {

// A plain coroutine with its own copy of the texts, run on the blocking pool.
boost::asio::awaitable<std::optional<DialogChoice>> show_on_pool(CommandShell& shell,
                                                                 std::shared_ptr<const MessageDialog> dialog) {
  std::optional<DialogChoice> choice;
  try {
    choice = shell.show_message_dialog(*dialog);
  } catch (...) {
    choice.reset();
  }
  co_return choice;
}

}  // namespace

ServiceState& service_state(CommandShell& shell) { return shell.managed_state(); }

boost::asio::awaitable<expected<void, std::string>> confirm_in_native_dialog(CommandShell& shell, std::string_view title,
                                                                            std::string_view message,
                                                                            std::string_view confirm_label) {
  // Owned copies: the dialog's task may outlive the caller's texts.
  auto dialog = std::make_shared<const MessageDialog>(
      MessageDialog{std::string(title), std::string(message), std::string(confirm_label)});
  std::optional<DialogChoice> choice;
  try {
    choice = co_await boost::asio::co_spawn(shell.blocking_executor(), show_on_pool(shell, std::move(dialog)),
                                            boost::asio::use_awaitable);
  } catch (const std::exception&) {
    choice.reset();
  }
  if (!choice) co_return make_unexpected(std::string("native confirmation dialog failed"));
  if (*choice != DialogChoice::Confirm) {
    co_return make_unexpected(std::string("operation cancelled in the native confirmation dialog"));
  }
  co_return expected<void, std::string>();
}

}  // namespace vellmor::edge_trust
