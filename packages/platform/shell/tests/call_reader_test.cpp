#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "call_reader.hpp"
#include "run_loop.hpp"

namespace call_reader_test {

using vellmor::shell::CallReader;
using vellmor::shell::GuiQueue;
using vellmor::shell::ReadArgs;
using vellmor::shell_test::run_until;

// A flat array of this many bytes and more.
std::string large_array(std::size_t bytes) {
  std::string text = "[0";
  while (text.size() < bytes) text += ",123456789";
  return text + "]";
}

TEST(CallReader, ReadsStrictlyWithTheLimitsAppliedWhileReading) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {R"({"n": 1, "f": 1.0})", ""},
      {std::string(64, '[') + std::string(64, ']'), ""},
      {std::string(65, '[') + std::string(65, ']'), "nesting deeper than 64 levels at line 1, column 65"},
      {std::string(100'000, '[') + std::string(100'000, ']'), "nesting deeper than 64 levels at line 1, column 65"},
      {R"({"a": 1, "a": 2})", "duplicate key 'a' at line 1, column 10"},
      {"[1,", "unexpected end of input at line 1, column 4"},
      {large_array(vellmor::shell::call_args_max_bytes + 1),
       "text longer than 16777216 bytes at line 1, column 16777217"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    const auto read = vellmor::shell::read_call_args(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      EXPECT_EQ(read, ReadArgs(vellmor::make_unexpected(c.error)));
    }
  }
  const auto numbers = vellmor::shell::read_call_args(R"({"n": 1, "f": 1.0})");
  EXPECT_TRUE((*numbers)["n"].is_number_integer());
  EXPECT_TRUE((*numbers)["f"].is_number_float());
}

TEST(CallReader, LargeTextsAreReadOffTheGuiThreadAndCallsKeepTheirOrder) {
  auto queue = std::make_shared<GuiQueue>();
  CallReader reader(queue);
  const auto gui = std::this_thread::get_id();
  std::vector<std::string> order;
  int off_gui = 0;
  const auto done = [&](std::string name) {
    return [&, name](ReadArgs args) {
      if (std::this_thread::get_id() != gui) ++off_gui;
      order.push_back(name + (args ? "" : ": " + args.error()));
    };
  };
  // Small and alone: answered at once, in the caller's turn.
  reader.read("[1]", done("small"));
  EXPECT_EQ(order, std::vector<std::string>{"small"});

  // A large one, then small ones: none overtakes it, and none runs before the loop does.
  const std::string large = large_array(2 * CallReader::inline_limit);
  reader.read(large, done("large"));
  reader.read("{}", done("after"));
  reader.read("[", done("broken"));
  EXPECT_EQ(order.size(), 1u);
  ASSERT_TRUE(run_until([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<std::string>{"small", "large", "after",
                                             "broken: unexpected end of input at line 1, column 2"}));
  EXPECT_EQ(off_gui, 0);

  // Once all were delivered, a small one is read at once again.
  reader.read("2", done("alone again"));
  EXPECT_EQ(order.back(), "alone again");
}

TEST(CallReader, ACallLeftWhenTheQueueClosesIsDroppedUnanswered) {
  auto queue = std::make_shared<GuiQueue>();
  auto dropped = std::make_shared<int>(0);
  int answered = 0;
  {
    CallReader reader(queue);
    queue->close();
    // The call's reply is held by its `done`: it must be destroyed, not kept.
    reader.read(large_array(2 * CallReader::inline_limit),
                [&answered, held = dropped](ReadArgs) { ++answered; });
  }
  // Dropped with the reader, or by its thread once the post was refused.
  EXPECT_EQ(dropped.use_count(), 1);
  EXPECT_EQ(answered, 0);
}

}  // namespace call_reader_test
