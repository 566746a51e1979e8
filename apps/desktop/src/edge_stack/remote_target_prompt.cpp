/*
 * Asks for the target of a remote install and then for consent to deploy there.
 * prompt_remote_edge_target puts three questions in turn, host, user and key file, and stops at
 * the first one cancelled. confirm_remote_edge_target then shows the target, with the host key
 * line if the caller passes one. Both report a cancellation as remote_install_cancelled, and pass
 * on a dialog's own failure unchanged.
 */
#include "remote_target_prompt.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "../ask_dialog.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;

constexpr std::string_view install_title = "Install Remote Edge Server";

std::string trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  // Text of white space alone must leave here: substr throws when its start is npos.
  if (first == std::string_view::npos) return {};
  // For "  host " first is 2 and the last match is 5, so 5 - 2 + 1 takes four characters.
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// The caller recognises a cancellation by comparing the whole text, so it must be passed on
// without any prefix.
expected<std::string, std::string> cancelled() { return make_unexpected(std::string(remote_install_cancelled)); }

// The trimmed answer; "cancelled" for Cancel or an empty answer.
asio::awaitable<expected<std::string, std::string>> ask_word(Shell& shell, std::string message, std::string initial) {
  auto typed = co_await ask_text(shell, {std::string(install_title), std::move(message), std::move(initial)});
  // The outer result fails when the dialog could not be asked; the inner optional is empty when
  // the person cancelled.
  if (!typed) co_return make_unexpected(std::move(typed.error()));
  if (!*typed) co_return cancelled();
  std::string word = trimmed(**typed);
  if (word.empty()) co_return cancelled();
  co_return word;
}

}  // namespace

asio::awaitable<expected<edge_remote::RemoteEdgeTarget, std::string>> prompt_remote_edge_target(Shell& shell) {
  auto host = co_await ask_word(shell, "Linux SSH Host:", "");
  if (!host) co_return make_unexpected(std::move(host.error()));
  // "root" is only the prefilled answer; clearing the field counts as cancelling and does not fall
  // back to it.
  auto user = co_await ask_word(shell, "SSH User:", "root");
  if (!user) co_return make_unexpected(std::move(user.error()));
  FileChooserRequest chooser{"Choose SSH Private Key", {}, {}};
  // Building a path from a null pointer is undefined, so HOME is tested first; without it the
  // chooser simply gets no starting place.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    // A suggestion for the chooser; nothing here checks that the file exists.
    chooser.initial = std::filesystem::path(home) / ".ssh" / "id_rsa";
  }
  auto key = co_await ask_file(shell, std::move(chooser));
  if (!key) co_return make_unexpected(std::move(key.error()));
  if (!*key) co_return make_unexpected(std::string(remote_install_cancelled));
  co_return edge_remote::RemoteEdgeTarget{std::move(*host), std::move(*user), std::move(**key)};
}

std::string remote_target_confirmation(std::string_view user, std::string_view host,
                                       const std::optional<std::string>& host_key_line) {
  // The line break belongs to the key line, so without a key the target is followed directly by
  // the blank line.
  const std::string key = host_key_line ? "\n" + *host_key_line : std::string();
  return fmt::format(
      "Target: {}@{}{}\n\nEdge Server will connect over SSH, detect the Linux CPU architecture, checksum-verify the "
      "matching versioned release bundle, install Docker Engine from Docker's official installer when it is "
      "missing, and deploy the complete database, API, Modbus, and LoRa stack.\n\nExisting remote database volumes, "
      "accounts, security keys, enabled Compose profiles, and BACnet vendor ID are preserved. Version-managed "
      "service templates are refreshed. Configuration is stored under ~/.local/share/vellmor-edge on the remote "
      "host.\n\nThis computer must be able to reach remote TCP ports 8000, 3001, and 8080 on a trusted "
      "network. The Edge daemon on this computer then reaches the remote stack over the site network in plain "
      "HTTP; the installer's own secret-carrying calls go through SSH.\n\nContinue?",
      user, host, key);
}

asio::awaitable<expected<void, std::string>> confirm_remote_edge_target(Shell& shell,
                                                                      const edge_remote::RemoteEdgeTarget& target,
                                                                      const std::optional<std::string>& host_key_line) {
  DialogRequest question{DialogRequest::Kind::Question, "Deploy Remote Edge Server",
                         remote_target_confirmation(trimmed(target.user), trimmed(target.host), host_key_line),
                         {"OK", "Cancel"}};
  auto chosen = co_await ask_dialog(shell, std::move(question));
  if (!chosen) co_return make_unexpected(std::move(chosen.error()));
  // Declining gives the same sentence as cancelling a question, so the caller handles both alike.
  if (!*chosen) co_return make_unexpected(std::string(remote_install_cancelled));
  co_return expected<void, std::string>{};
}

}  // namespace vellmor::desktop
