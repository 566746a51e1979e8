// The dialogs that name a remote Edge host: the host, user and key boxes in order with their
// defaults, every way of backing out, and the confirmation with the first contact's host key.

#include <gtest/gtest.h>

#include "../src/edge_stack/remote_target_prompt.hpp"
#include "scoped_env.hpp"
#include "vellmor/desktop_testing/recording_shell.hpp"
#include "vellmor/fixtures/await_now.hpp"

namespace vellmor::desktop::testing {
namespace remote_target_prompt_test {

using fixtures::await_now;

// Answers the boxes in turn; a missing answer drops the box.
void type_answers(desktop_testing::RecordingShell& shell, std::vector<TextPromptAnswer> answers) {
  // The captures are const inside the lambda, so the position sits behind a shared pointer; copies
  // of the callback then advance one count instead of one each.
  auto next = std::make_shared<std::size_t>(0);
  shell.answer_prompt = [answers = std::move(answers), next](const TextPromptRequest&) -> std::optional<TextPromptAnswer> {
    // Running out returns no answer at all, which differs from a listed std::nullopt: that one is
    // returned as an answer that holds no text.
    if (*next >= answers.size()) return std::nullopt;
    return answers[(*next)++];
  };
}

TEST(RemoteTargetPrompt, HostUserAndKeyAreAskedInTurnWithTheirDefaults) {
  // HOME is fixed because the chooser's starting path is built from it: /home/installer gives
  // /home/installer/.ssh/id_rsa below.
  ScopedEnv env({{"HOME", "/home/installer"}});
  desktop_testing::RecordingShell shell;
  // Both answers carry blanks that must be gone from the target, while the brackets round the IPv6
  // address must stay.
  type_answers(shell, {"  [fd00::5] ", " pi "});
  shell.answer_chooser = [](const FileChooserRequest&) { return FileChooserAnswer("/keys/site"); };
  auto target = await_now(prompt_remote_edge_target(shell));
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->host, "[fd00::5]");
  EXPECT_EQ(target->user, "pi");
  EXPECT_EQ(target->private_key, "/keys/site");

  const auto prompts = shell.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].title, "Install Remote Edge Server");
  EXPECT_EQ(prompts[0].text, "Linux SSH Host:");
  EXPECT_EQ(prompts[0].initial, "");
  EXPECT_EQ(prompts[1].title, "Install Remote Edge Server");
  EXPECT_EQ(prompts[1].text, "SSH User:");
  EXPECT_EQ(prompts[1].initial, "root");
  const auto choosers = shell.choosers();
  ASSERT_EQ(choosers.size(), 1u);
  EXPECT_EQ(choosers[0].title, "Choose SSH Private Key");
  EXPECT_TRUE(choosers[0].filters.empty());
  EXPECT_EQ(choosers[0].initial, "/home/installer/.ssh/id_rsa");
}

TEST(RemoteTargetPrompt, EveryWayOfBackingOutIsCancelled) {
  // The boxes field counts text boxes only, so the row where the key chooser is dismissed still
  // expects 2.
  struct Case {
    std::vector<TextPromptAnswer> typed;
    bool key_chosen;
    std::size_t boxes;
    std::string error;
  };
  // A blank host counts as cancelling, and so does an emptied user box, which must not fall back
  // to the offered root. Only the last row, whose second box gets no answer, has an error of its
  // own.
  const Case cases[] = {
      {{std::nullopt}, true, 1, "cancelled"},
      {{"   "}, true, 1, "cancelled"},
      {{"edge.local", std::nullopt}, true, 2, "cancelled"},
      {{"edge.local", ""}, true, 2, "cancelled"},
      {{"edge.local", "root"}, false, 2, "cancelled"},
      // A box that goes away without answering.
      {{"edge.local"}, true, 2, "closed without an answer"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"HOME", std::nullopt}});
    desktop_testing::RecordingShell shell;
    type_answers(shell, c.typed);
    const bool chosen = c.key_chosen;
    shell.answer_chooser = [chosen](const FileChooserRequest&) {
      return FileChooserAnswer(chosen ? std::optional<std::filesystem::path>("/k") : std::nullopt);
    };
    auto target = await_now(prompt_remote_edge_target(shell));
    ASSERT_FALSE(target) << c.boxes;
    EXPECT_EQ(target.error(), c.error) << c.boxes;
    EXPECT_EQ(shell.prompts().size(), c.boxes);
    // Rows that end before the key is asked for leave this loop with nothing to check.
    for (const auto& chooser : shell.choosers()) EXPECT_EQ(chooser.initial, "");  // no HOME, no default
  }
}

TEST(RemoteTargetPrompt, TheConfirmationNamesTheTargetAndAFirstSeenHostKey) {
  desktop_testing::RecordingShell shell;
  // One answer per dialog, agreeing first and declining second. The callback takes them off the
  // front by reference, so the vector has to outlive both calls.
  std::vector<bool> answers{true, false};
  shell.answer_dialog = [&answers](const DialogRequest&) {
    const bool yes = answers.front();
    answers.erase(answers.begin());
    return DialogAnswer(yes);
  };
  const edge_remote::RemoteEdgeTarget target{" 10.0.0.5 ", " pi ", "/k"};
  EXPECT_TRUE(await_now(confirm_remote_edge_target(shell, target, std::string("Host key: SHA256:abc"))));
  // Without a host key the text goes from the target line straight to the blank line, and
  // declining gives the same error as backing out of the boxes.
  EXPECT_EQ(await_now(confirm_remote_edge_target(shell, target, std::nullopt)),
            make_unexpected(std::string("cancelled")));
  const auto dialogs = shell.dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].kind, DialogRequest::Kind::Question);
  EXPECT_EQ(dialogs[0].title, "Deploy Remote Edge Server");
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"OK", "Cancel"}));
  EXPECT_TRUE(dialogs[0].text.starts_with("Target: pi@10.0.0.5\nHost key: SHA256:abc\n\nEdge Server will connect over SSH,"))
      << dialogs[0].text;
  EXPECT_TRUE(dialogs[1].text.starts_with("Target: pi@10.0.0.5\n\nEdge Server will connect over SSH, detect the Linux "
                                          "CPU architecture,"))
      << dialogs[1].text;
  // The start and the end of the text are checked apart, so wording between the two pieces can
  // change without failing this test.
  EXPECT_TRUE(dialogs[1].text.ends_with("This computer must be able to reach remote TCP ports 8000, 3001, and 8080 on "
                                        "a trusted network. The Edge daemon on this computer then reaches the remote "
                                        "stack over the site network in plain HTTP; the installer's own "
                                        "secret-carrying calls go through SSH.\n\nContinue?"))
      << dialogs[1].text;
}

}  // namespace remote_target_prompt_test
}  // namespace vellmor::desktop::testing
