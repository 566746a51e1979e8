// Child programs: started by absolute path with their own environment, output collected whole,
// and ended at their time-out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "edge_stack_scene.hpp"
#include "vellmor/edge_install/child_process.hpp"

namespace vellmor::edge_install {
namespace child_test {

using namespace std::chrono_literals;
using testing::await_now;
using testing::error_of;

constexpr const char* python = "/usr/bin/python3";

// The working directory and the variable are printed after the long run of letters, so the end of
// the output shows both that nothing was cut off and that the child had its own folder and
// environment.
TEST(ChildProcess, OutputOfBothStreamsIsCollectedWholeWithTheExitStatus) {
  // More than a pipe holds on both streams at once: neither may stall the other.
  auto ran = await_now(run_child({python,
                                  {"-c",
                                   "import os,sys; sys.stdout.write('o'*300000); sys.stderr.write('e'*300000);"
                                   "sys.stdout.write(os.getcwd()+' '+os.environ['CHILD_MARK']); sys.exit(7)"},
                                  "/usr",
                                  {{"CHILD_MARK", "set-for-child"}}}));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_status, 7);
  EXPECT_EQ(ran->out, std::string(300000, 'o') + "/usr set-for-child");
  EXPECT_EQ(ran->err, std::string(300000, 'e'));
}

TEST(HeldChild, RunsUntilItsHolderGoesAndTellsWhyItEndedBeforeThat) {
  pid_t held_pid = 0;
  {
    // The process id in the name keeps test runs at the same time apart.
    const std::string pid_file = fmt::format("/tmp/vellmor-held-child-{}", ::getpid());
    ::unlink(pid_file.c_str());
    // The id is written to a side file and then renamed, so the wait below cannot see a file that
    // is still empty. exec keeps the process id, so the number stays that of the held child once
    // sleep has replaced the shell.
    auto held = HeldChild::start({"/bin/sh", {"-c", fmt::format("echo $$ > {0}.part && mv {0}.part {0} && exec sleep 30", pid_file)}, {}, {}});
    ASSERT_TRUE(held) << held.error();
    // Waits at most about 5 s, 500 times 10 ms.
    for (int tries = 0; tries < 500 && ::access(pid_file.c_str(), F_OK) != 0; ++tries) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(held->ended(), std::nullopt);
    held_pid = static_cast<pid_t>(std::atol(testing::read_text(pid_file).c_str()));
    ::unlink(pid_file.c_str());
    // Text without a number gives 0, and kill(0, 0) would address this process's own group and
    // succeed, hiding the mistake.
    ASSERT_GT(held_pid, 0);
    // Signal 0 delivers nothing and only tells whether the process exists.
    ASSERT_EQ(::kill(held_pid, 0), 0);
  }
  // Gone and reaped with its holder: not even a zombie is left under this process.
  EXPECT_NE(::kill(held_pid, 0), 0);

  auto failed = HeldChild::start({python, {"-c", "import sys; sys.stderr.buffer.write(b'bind: Address in use\\xff'); sys.exit(255)"}, {}, {}});
  ASSERT_TRUE(failed) << failed.error();
  std::optional<std::string> why;
  for (int tries = 0; tries < 500 && !why; ++tries) {
    why = failed->ended();
    std::this_thread::sleep_for(10ms);
  }
  // The reason is the child's error output. Its byte 0xff is not valid UTF-8 and arrives as the
  // replacement character U+FFFD, the bytes ef bf bd.
  EXPECT_EQ(why, std::optional<std::string>("bind: Address in use\xef\xbf\xbd"));
  EXPECT_EQ(HeldChild::start({"sh", {}, {}, {}}).error(), std::strerror(EINVAL));
}

TEST(ChildProcess, AProgramThatCannotStartGivesTheSystemsError) {
  // A bare name is refused with EINVAL and not looked up in PATH.
  EXPECT_EQ(error_of(await_now(run_child({"python3", {"-c", "pass"}, {}, {}}))), "Invalid argument");
  EXPECT_EQ(error_of(await_now(run_child({"/nonexistent/docker", {}, {}, {}}))), "No such file or directory");
  // A missing working directory gives the same text as a missing program, so the message alone
  // does not tell them apart.
  EXPECT_EQ(error_of(await_now(run_child({python, {"-c", "pass"}, "/nonexistent-folder", {}}))),
            "No such file or directory");
}

TEST(ChildProcess, ASignalAndTheTimeOutEndTheChildWithAFailingStatus) {
  auto killed = await_now(run_child({python, {"-c", "import os,signal; os.kill(os.getpid(), signal.SIGTERM)"}, {}, {}}));
  ASSERT_TRUE(killed) << killed.error();
  // A death by signal is reported as shells do it, 128 plus the signal number: 143 for SIGTERM.
  EXPECT_EQ(killed->exit_status, 128 + 15);

  const auto start = std::chrono::steady_clock::now();
  auto late = await_now(run_child({python, {"-c", "import time; time.sleep(30)"}, {}, {}, 300ms}));
  ASSERT_TRUE(late) << late.error();
  // The child would sleep for 30 s, so coming back within 10 s shows that it was ended and not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The status -1 stands for the time-out. The text names the program without its folder and gives
  // the 300 ms as 0.3 s.
  EXPECT_EQ(late->exit_status, -1);
  EXPECT_EQ(child_error_text(*late), "python3 did not finish within 0.3 s");
}

TEST(ChildProcess, TheChildGetsTheNullDeviceAsInputAndNoneOfOurOtherDescriptors) {
  // Without O_CLOEXEC, as a library might open one.
  const int inherited = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the child's own standard streams, so only a higher one can show whether a
  // descriptor leaked.
  ASSERT_GE(inherited, 3);
  ::setenv("VELLMOR_CHILD_MARK", "parent", 1);
  const std::string script = fmt::format(
      "printf '%s|' \"$0\" \"$(readlink /proc/self/fd/0)\"; test -e /proc/self/fd/{} && printf 'open|' || printf "
      "'closed|'; env | grep -c '^VELLMOR_CHILD_MARK='; printf %s \"$VELLMOR_CHILD_MARK\"",
      inherited);
  auto ran = await_now(run_child({"/bin/sh", {"-c", script}, {}, {{"VELLMOR_CHILD_MARK", "child"}}}));
  ::unsetenv("VELLMOR_CHILD_MARK");
  ::close(inherited);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_status, 0) << ran->err;
  // argv[0] is the path; a replaced variable is there once, with the call's value.
  EXPECT_EQ(ran->out, "/bin/sh|/dev/null|closed|1\nchild");
}

TEST(ChildProcess, DiscardedOutputLeavesBothTextsEmptyButKeepsTheStatus) {
  ChildCall call{"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, {}};
  // Without this the texts would be "out" and "err", each with a line feed.
  call.discard_output = true;
  auto ran = await_now(run_child(std::move(call)));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_status, 3);
  EXPECT_EQ(ran->out, "");
  EXPECT_EQ(ran->err, "");
}

}  // namespace child_test
}  // namespace vellmor::edge_install
