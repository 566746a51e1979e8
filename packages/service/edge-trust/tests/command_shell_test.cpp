// The native confirmation through the shell's dialog, which holds no thread while it is open.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "shell_double.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::edge_trust {
namespace {

using shell_double::ShellDouble;
using namespace std::chrono_literals;

// An empty error marks the one answer that must approve. Cancelling and closing share a message,
// while a dialog that throws has its own and must come back as an error, not as an exception.
TEST(NativeConfirmation, OnlyTheConfirmButtonApproves) {
  const std::vector<std::pair<ShellDouble::Answer, std::string>> cases = {
      {ShellDouble::Answer::Confirm, ""},
      {ShellDouble::Answer::Cancel, "operation cancelled in the native confirmation dialog"},
      {ShellDouble::Answer::Close, "operation cancelled in the native confirmation dialog"},
      {ShellDouble::Answer::Throw, "native confirmation dialog failed"},
  };
  for (const auto& [answer, error] : cases) {
    SCOPED_TRACE(error);
    // A fresh shell per case, so the count of shown dialogs below covers this case alone.
    ShellDouble shell;
    shell.answer(answer);
    fixtures::IoThreads io(1);
    const auto outcome = io.run(confirm_in_native_dialog(shell, "", "Go on?", "Go"));
    if (error.empty()) {
      EXPECT_TRUE(outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), error);
    }
    // Checked after refusals too: one dialog was shown, its empty title was passed on, and the
    // label "Cancel" appeared although the call does not supply it.
    ASSERT_EQ(shell.shown().size(), 1U);
    EXPECT_EQ(shell.shown()[0].title, "");
    EXPECT_EQ(shell.shown()[0].message, "Go on?");
    EXPECT_EQ(shell.shown()[0].confirm_label, "Go");
    EXPECT_EQ(shell.shown()[0].cancel_label, "Cancel");
  }
}

TEST(NativeConfirmation, AWaitingDialogHoldsNoWorkerOfTheRuntime) {
  ShellDouble shell;
  shell.answer(ShellDouble::Answer::WaitForRelease);
  shell.answer(ShellDouble::Answer::Cancel);
  // One worker thread: the second command is served while the first waits for its person.
  fixtures::IoThreads io(1);
  auto first = boost::asio::co_spawn(io.context(), confirm_in_native_dialog(shell, "First", "m", "OK"),
                                     boost::asio::use_future);
  // Gives the first dialog time to open and take the waiting answer, which leaves Cancel for the
  // second.
  std::this_thread::sleep_for(50ms);
  const auto second = io.run(confirm_in_native_dialog(shell, "Second", "m", "OK"));
  ASSERT_FALSE(second);
  // The second command has already returned, yet the first is still pending: a wait of zero just
  // polls the future.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  shell.release();
  // Bounded, so a release that goes unnoticed fails here instead of blocking in get().
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_EQ(shell.shown()[0].title, "First");
}

}  // namespace
}  // namespace vellmor::edge_trust
