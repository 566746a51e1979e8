// Child programs: started by absolute path with their own environment, output collected whole,
// and ended at their time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "edge_stack_scene.hpp"
#include "vellmor/edge_install/child_process.hpp"

namespace vellmor::edge_install {
namespace child_test {

using namespace std::chrono_literals;
using testing::await_now;
using testing::error_of;

constexpr const char* python = "/usr/bin/python3";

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

TEST(ChildProcess, AProgramThatCannotStartGivesTheSystemsError) {
  EXPECT_EQ(error_of(await_now(run_child({"python3", {"-c", "pass"}, {}, {}}))), "Invalid argument");
  EXPECT_EQ(error_of(await_now(run_child({"/nonexistent/docker", {}, {}, {}}))), "No such file or directory");
  EXPECT_EQ(error_of(await_now(run_child({python, {"-c", "pass"}, "/nonexistent-folder", {}}))),
            "No such file or directory");
}

TEST(ChildProcess, ASignalAndTheTimeOutEndTheChildWithAFailingStatus) {
  auto killed = await_now(run_child({python, {"-c", "import os,signal; os.kill(os.getpid(), signal.SIGTERM)"}, {}, {}}));
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->exit_status, 128 + 15);

  const auto start = std::chrono::steady_clock::now();
  auto late = await_now(run_child({python, {"-c", "import time; time.sleep(30)"}, {}, {}, 300ms}));
  ASSERT_TRUE(late) << late.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(late->exit_status, -1);
  EXPECT_EQ(child_error_text(*late), "python3 did not finish within 0.3 s");
}

}  // namespace child_test
}  // namespace vellmor::edge_install
