/*
 * Hands commands the shell's service state and asks the person for a native confirmation, which
 * succeeds only on an explicit Confirm.
 */
#include "vellmor/edge_trust/command_shell.hpp"

#include <optional>

namespace vellmor::edge_trust {

ServiceState& service_state(CommandShell& shell) { return shell.managed_state(); }

boost::asio::awaitable<expected<void, std::string>> confirm_in_native_dialog(CommandShell& shell, std::string_view title,
                                                                            std::string_view message,
                                                                            std::string_view confirm_label) {
  // Owned copies: the caller's texts may go while the dialog is open.
  MessageDialog dialog{std::string(title), std::string(message), std::string(confirm_label)};
  std::optional<DialogChoice> choice;
  try {
    choice = co_await shell.ask_message_dialog(std::move(dialog));
  } catch (...) {
    // An exception from the shell must not escape to the command: it leaves the choice empty,
    // which becomes the dialog-failed error below.
    choice.reset();
  }
  if (!choice) co_return make_unexpected(std::string("native confirmation dialog failed"));
  // Tested against Confirm alone, so any other DialogChoice value refuses.
  if (*choice != DialogChoice::Confirm) {
    co_return make_unexpected(std::string("operation cancelled in the native confirmation dialog"));
  }
  co_return expected<void, std::string>();
}

}  // namespace vellmor::edge_trust
