#include "vellmor/log/logger.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace vellmor::log {
namespace {

using namespace std::chrono;

// 2026-12-15T01:02:03.456789Z
system_clock::time_point fixed_time() {
  return sys_days{year{2026} / 12 / 15} + hours{1} + minutes{2} + seconds{3} + microseconds{456789};
}

class LoggerTest : public testing::Test {
 protected:
  Options options(std::string_view filter = "trace") {
    Options o;
    o.filter = *parse_filter(filter);
    o.sink = [this](std::string_view line) { lines.emplace_back(line); };
    o.clock = [this] {
      ++clock_calls;
      return fixed_time();
    };
    return o;
  }

  std::vector<std::string> lines;
  int clock_calls = 0;
};

TEST_F(LoggerTest, TextLineHasTheExactLayout) {
  Logger logger(options());
  const Field fields[] = {{"key", 1}, {"name", "two words"}};
  logger.log(Level::Info, "vellmor_x::y", "message", fields);
  logger.log(Level::Warn, "vellmor_x", "no fields");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], R"(2026-12-15T01:02:03.456789Z  INFO vellmor_x::y: message key=1 name="two words")");
  EXPECT_EQ(lines[1], "2026-12-15T01:02:03.456789Z  WARN vellmor_x: no fields");
}

TEST_F(LoggerTest, TheObserverSeesWhatPassesTheFilterAndOutlivesAReconfiguration) {
  Logger logger(options("warn"));
  std::vector<std::string> seen;
  logger.set_observer([&](Level level, std::string_view target, std::string_view message) {
    seen.push_back(std::string(level_name(level)) + " " + std::string(target) + " " + std::string(message));
  });
  logger.log(Level::Info, "vellmor_x", "filtered out");
  logger.log(Level::Warn, "vellmor_x::y", "kept");
  logger.configure(options("error"));
  logger.log(Level::Warn, "vellmor_x", "filtered out now");
  logger.log(Level::Error, "vellmor_x", "after configure");
  logger.set_observer({});
  logger.log(Level::Error, "vellmor_x", "unobserved");
  EXPECT_EQ(seen, (std::vector<std::string>{"WARN vellmor_x::y kept", "ERROR vellmor_x after configure"}));
  EXPECT_EQ(lines.size(), 3U);
}

TEST_F(LoggerTest, LevelIsRightAlignedInFiveColumns) {
  Logger logger(options());
  const std::pair<Level, std::string_view> cases[] = {
      {Level::Trace, " TRACE t: m"}, {Level::Debug, " DEBUG t: m"}, {Level::Info, "  INFO t: m"},
      {Level::Warn, "  WARN t: m"},  {Level::Error, " ERROR t: m"},
  };
  for (const auto& [level, tail] : cases) {
    lines.clear();
    logger.log(level, "t", "m");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], "2026-12-15T01:02:03.456789Z" + std::string(tail));
  }
}

TEST_F(LoggerTest, FieldValuesAreWrittenBareOrQuoted) {
  struct Case {
    Value value;
    std::string_view text;
  };
  const std::string owned = "owned";
  const Case cases[] = {
      {"plain", "plain"},
      {"C:\\dir", "C:\\dir"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash tab\t", R"("back\\slash tab\t")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {owned, "owned"},
      {-5, "-5"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::uint8_t{200}, "200"},
      {1.5, "1.5"},
      {2.0, "2.0"},
      {0.1f, "0.10000000149011612"},
      {1e300, "1e+300"},
      {true, "true"},
      {false, "false"},
  };
  Logger logger(options());
  for (const Case& c : cases) {
    lines.clear();
    const Field field{"k", c.value};
    logger.log(Level::Info, "t", "m", std::span(&field, 1));
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], "2026-12-15T01:02:03.456789Z  INFO t: m k=" + std::string(c.text));
  }
}

TEST_F(LoggerTest, ControlCharactersInTheMessageCannotBreakTheLine) {
  Logger logger(options());
  logger.log(Level::Error, "t", "first\nsecond\r\x1b");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], R"(2026-12-15T01:02:03.456789Z ERROR t: first\nsecond\r\x1b)");
}

TEST_F(LoggerTest, JsonLinesCarryMessageAndFieldsUnderFields) {
  Options o = options();
  o.format = Format::JsonLines;
  o.color = ColorMode::Always;  // never applies to JSON
  Logger logger(std::move(o));
  const Field fields[] = {
      {"port", 1883}, {"host", "a \"b\"\n"}, {"ok", true}, {"ratio", 0.25}, {"whole", 3.0}, {"bad", "\xff"},
      {"nan", std::numeric_limits<double>::quiet_NaN()}};
  logger.log(Level::Warn, "vellmor_lora::mqtt", "reconnecting", fields);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0],
            R"({"timestamp":"2026-12-15T01:02:03.456789Z","level":"WARN","fields":{"message":"reconnecting",)"
            R"("port":1883,"host":"a \"b\"\n","ok":true,"ratio":0.25,"whole":3.0,"bad":"\ufffd","nan":null},)"
            R"("target":"vellmor_lora::mqtt"})");
}

TEST_F(LoggerTest, FilteredEventsAreDroppedBeforeFormatting) {
  Logger logger(options("warn,vellmor_x::chatty=debug"));
  logger.log(Level::Info, "vellmor_y", "dropped");
  logger.log(Level::Trace, "vellmor_x::chatty", "dropped");
  logger.log(Level::Debug, "vellmor_x::chatty::deep", "kept");
  logger.log(Level::Warn, "vellmor_y", "kept");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(clock_calls, 2);  // the dropped events never read the clock
  EXPECT_FALSE(logger.enabled(Level::Info, "vellmor_y"));
  EXPECT_TRUE(logger.enabled(Level::Debug, "vellmor_x::chatty"));
}

TEST_F(LoggerTest, ColourWrapsOnlyTheLevel) {
  Options o = options();
  o.color = ColorMode::Always;
  Logger logger(std::move(o));
  logger.log(Level::Error, "t", "m");
  logger.log(Level::Info, "t", "m");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "2026-12-15T01:02:03.456789Z \x1b[31mERROR\x1b[0m t: m");
  EXPECT_EQ(lines[1], "2026-12-15T01:02:03.456789Z  \x1b[32mINFO\x1b[0m t: m");

  lines.clear();
  logger.configure(options());  // Auto with a sink: not a terminal
  logger.log(Level::Info, "t", "m");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
}

TEST(NoColor, OnlyANonEmptyValueCounts) {
  ::unsetenv("NO_COLOR");
  EXPECT_FALSE(no_color_requested());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_FALSE(no_color_requested());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_TRUE(no_color_requested());
  ::unsetenv("NO_COLOR");
}

TEST(LoggerThreads, LinesFromManyThreadsNeverInterleave) {
  std::string written;
  Options o;
  o.filter = Filter(LevelFilter::Trace);
  // A slow sink that writes byte by byte: overlapping calls would mix their bytes.
  o.sink = [&written](std::string_view line) {
    for (const char c : line) {
      written += c;
      if (c == ' ') std::this_thread::yield();
    }
    written += '\n';
  };
  Logger logger(std::move(o));
  constexpr int threads = 4;
  constexpr int per_thread = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&logger, t] {
      for (int i = 0; i < per_thread; ++i) {
        const Field fields[] = {{"thread", t}, {"i", i}, {"padding", "a b c d e f g h"}};
        logger.log(Level::Info, "vellmor_test", "from a worker", fields);
      }
    });
  }
  for (auto& worker : workers) worker.join();

  int count = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = written.substr(start, end - start);
    ASSERT_EQ(line.find("  INFO vellmor_test: from a worker thread="), 27U) << line;
    ASSERT_EQ(line.substr(line.size() - 26), R"( padding="a b c d e f g h")") << line;
    ++count;
  }
  EXPECT_EQ(count, threads * per_thread);
}

// A capture that installs its own sink and then goes away (as a test's log capture does) must
// never be written to after the replacement has been installed.
TEST(LoggerThreads, ConfigureWaitsForASinkCallInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Options first;
  first.filter = Filter(LevelFilter::Trace);
  first.sink = [&entered, released](std::string_view) {
    entered.set_value();
    released.wait();
  };
  Logger logger(std::move(first));
  std::thread writer([&logger] { logger.log(Level::Info, "vellmor_test", "slow"); });
  entered.get_future().wait();

  std::vector<std::string> second_lines;
  std::atomic<bool> replaced{false};
  std::thread configurer([&] {
    Options second;
    second.filter = Filter(LevelFilter::Trace);
    second.sink = [&second_lines](std::string_view line) { second_lines.emplace_back(line); };
    logger.configure(std::move(second));
    replaced = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(replaced.load()) << "configure() returned while the old sink was still writing";
  release.set_value();
  writer.join();
  configurer.join();
  EXPECT_TRUE(replaced.load());
  logger.log(Level::Info, "vellmor_test", "after");
  ASSERT_EQ(second_lines.size(), 1U);
  EXPECT_NE(second_lines[0].find("after"), std::string::npos);
}

TEST(LoggerThreads, AReplacedSinkIsNeverCalledAgain) {
  Options initial;
  initial.filter = Filter(LevelFilter::Trace);
  initial.sink = [](std::string_view) {};
  Logger logger(std::move(initial));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      while (!stop.load()) logger.log(Level::Info, "vellmor_test", "busy");
    });
  }
  std::atomic<int> late_calls{0};
  for (int round = 0; round < 300; ++round) {
    auto retired = std::make_shared<std::atomic<bool>>(false);
    Options next;
    next.filter = Filter(LevelFilter::Trace);
    next.sink = [retired, &late_calls](std::string_view) {
      if (retired->load()) ++late_calls;
    };
    logger.configure(std::move(next));
    // The sink before this one is retired from here on.
    Options quiet;
    quiet.filter = Filter(LevelFilter::Trace);
    quiet.sink = [](std::string_view) {};
    logger.configure(std::move(quiet));
    retired->store(true);
  }
  stop = true;
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(late_calls.load(), 0);
}

TEST(LoggerStream, WritesWholeLinesToStderr) {
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(::fileno(capture), STDERR_FILENO), 0);
  {
    Options o;
    o.clock = fixed_time;
    o.color = ColorMode::Never;
    Logger logger(std::move(o));
    logger.log(Level::Info, "t", "to stderr");
    logger.log(Level::Debug, "t", "filtered by the default info");
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::rewind(capture);
  char buffer[256] = {};
  const std::size_t size = std::fread(buffer, 1, sizeof buffer - 1, capture);
  std::fclose(capture);
  EXPECT_EQ(std::string(buffer, size), "2026-12-15T01:02:03.456789Z  INFO t: to stderr\n");
}

TEST(GlobalLogger, ConvenientCallForm) {
  std::vector<std::string> lines;
  Options o;
  o.filter = *parse_filter("info");
  o.sink = [&lines](std::string_view line) { lines.emplace_back(line); };
  o.clock = fixed_time;
  install(std::move(o));
  info("vellmor_x::y", "message", {{"key", 1}, {"name", "two words"}});
  warn("vellmor_x::y", "careful");
  error("vellmor_x::y", "failed", {{"code", 7U}});
  debug("vellmor_x::y", "hidden");
  trace("vellmor_x::y", "hidden");
  install(Options{});

  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], R"(2026-12-15T01:02:03.456789Z  INFO vellmor_x::y: message key=1 name="two words")");
  EXPECT_EQ(lines[1], "2026-12-15T01:02:03.456789Z  WARN vellmor_x::y: careful");
  EXPECT_EQ(lines[2], "2026-12-15T01:02:03.456789Z ERROR vellmor_x::y: failed code=7");
}

TEST(Timestamp, IsUtcWithMicroseconds) {
  std::vector<std::string> lines;
  Options o;
  o.filter = Filter(LevelFilter::Info);
  o.sink = [&lines](std::string_view line) { lines.emplace_back(line); };
  const system_clock::time_point times[] = {
      system_clock::time_point{},
      sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59} + microseconds{999999} + nanoseconds{999},
  };
  for (const auto time : times) {
    o.clock = [time] { return time; };
    Logger logger(o);
    logger.log(Level::Info, "t", "m");
  }
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "1970-01-01T00:00:00.000000Z  INFO t: m");
  EXPECT_EQ(lines[1], "2024-02-29T23:59:59.999999Z  INFO t: m");
}

}  // namespace
}  // namespace vellmor::log
