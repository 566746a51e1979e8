// install_remote_edge_stack through the dispatcher: what it refuses before it reaches a host or
// changes anything on this computer. The install itself runs against a real sshd in
// edge-remote's tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_test_support.hpp"
#include "edge_stack_scene.hpp"
#include "vellmor/edge_install/stack_lock.hpp"
#include "vellmor/edge_remote/remote_target.hpp"

namespace vellmor::desktop {
namespace remote_install_command_test {

namespace fs = std::filesystem;
using nlohmann::json;
using edge_install::testing::write_text;

class RemoteInstallCommand : public testing::DesktopTest {
 protected:
  RemoteInstallCommand() { write_text(key(), "not a key, never read here\n"); }

  // The host and user boxes answered in turn (none: the box went away), the key chooser with `key`.
  void answer(std::vector<std::optional<TextPromptAnswer>> typed, std::optional<FileChooserAnswer> chosen) {
    auto next = std::make_shared<std::size_t>(0);
    shell.answer_prompt = [typed = std::move(typed), next](const TextPromptRequest&) -> std::optional<TextPromptAnswer> {
      if (*next >= typed.size()) return std::nullopt;
      return typed[(*next)++];
    };
    shell.answer_chooser = [chosen](const FileChooserRequest&) { return chosen; };
  }

  std::string error_of() {
    auto answer = call("install_remote_edge_stack", json::object(), std::chrono::seconds(60));
    return answer ? "answered " + *answer : answer.error();
  }

  fs::path key() const { return scene.root() / "id_ed25519"; }

  edge_install::testing::StackScene scene{fs::path(VELLMOR_EDGE_INSTALL_TESTS) / "docker_standin.py"};
};

TEST_F(RemoteInstallCommand, ItIsRefusedOrCancelledBeforeAnyHostIsContacted) {
  const struct {
    std::vector<std::optional<TextPromptAnswer>> typed;
    std::optional<FileChooserAnswer> chosen;
    std::string error;  // a prefix for the shell's own reasons
  } cases[] = {
      {{TextPromptAnswer()}, FileChooserAnswer(), "Remote Edge installation was cancelled"},
      {{TextPromptAnswer("10.0.0.5"), TextPromptAnswer("   ")}, FileChooserAnswer(), "Remote Edge installation was cancelled"},
      {{TextPromptAnswer("10.0.0.5"), TextPromptAnswer("pi")}, FileChooserAnswer(), "Remote Edge installation was cancelled"},
      {{std::nullopt}, FileChooserAnswer(), "Cannot schedule remote Edge setup: "},
      {{TextPromptAnswer("10.0.0.5"), TextPromptAnswer("pi")}, std::nullopt, "Cannot schedule remote Edge setup: "},
      // Refused by the target's checks, before ssh-keyscan or any dialog.
      {{TextPromptAnswer("8.8.8.8"), TextPromptAnswer("pi")}, FileChooserAnswer(key()),
       std::string(edge_remote::public_address_error)},
      {{TextPromptAnswer("10.0.0.5 -oProxyCommand=x"), TextPromptAnswer("pi")}, FileChooserAnswer(key()),
       std::string(edge_remote::invalid_host_error)},
      {{TextPromptAnswer("10.0.0.5"), TextPromptAnswer("-pi")}, FileChooserAnswer(key()),
       std::string(edge_remote::invalid_user_error)},
  };
  for (const auto& c : cases) {
    answer(c.typed, c.chosen);
    const std::string error = error_of();
    EXPECT_TRUE(error.starts_with(c.error)) << error << " / " << c.error;
  }
  EXPECT_TRUE(shell.dialogs().empty());
  // Nothing on this computer either: no daemon configuration, no known host.
  EXPECT_FALSE(fs::exists(scene.data_dir()));

  // The local install's lock: a second operation is refused before anything is asked.
  const auto asked = shell.prompts().size();
  {
    auto running = edge_install::EdgeStackOperation::begin();
    ASSERT_TRUE(running);
    EXPECT_EQ(error_of(), "An Edge Server operation is already running.");
  }
  EXPECT_EQ(shell.prompts().size(), asked);
}

}  // namespace remote_install_command_test
}  // namespace vellmor::desktop
