// The warning about failed inserts: once a second per cause, with the count of what it stands for.
#include "vellmor/timescale_api/readings/insert_failures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/manual_clock.hpp"

namespace vellmor::timescale_api {
namespace {

using namespace std::chrono_literals;

// The detail carries a reading's values, as a server's message can. The test later searches the
// log for 555 to show that only the message is written.
pg::Error server_error(std::string sqlstate, std::string message) {
  pg::Error error = pg::Error::make(pg::ErrorKind::Server, std::move(message));
  error.sqlstate = std::move(sqlstate);
  error.detail = "Failing row contains (1017, 2024-03-01 00:00:00+00, lab, -555.5)";
  return error;
}

// Time moves only through the manual clock, so the one-second limits are met exactly and without
// waiting.
TEST(InsertFailureLog, WarnsOnceASecondPerCauseAndCountsWhatItHeldBack) {
  fixtures::LogCapture logs;
  fixtures::ManualClock clock;
  InsertFailureLog failures(clock.function());
  const auto check = server_error("23514", "new row for relation \"vellmor_data\" violates check constraint \"t\"");
  const auto duplicate = server_error("23505", "duplicate key value violates unique constraint \"k\"");
  const auto warnings = [&] { return logs.events("readings insert failed"); };

  // The result tells the caller whether to arrange a flush. A failure that is warned about at once
  // needs none.
  EXPECT_FALSE(failures.failed(check));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(failures.failed(check)) << "the first one held back asks for a flush";
  // With the one before, five failures are now held back.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(failures.failed(check)) << "a flush is already due";
  EXPECT_FALSE(failures.failed(duplicate)) << "another cause has a second of its own";
  ASSERT_EQ(warnings().size(), 2u);

  clock.advance(999ms);
  // True means that something is still held back and a flush is needed again; nothing is logged at
  // 999 ms.
  EXPECT_TRUE(failures.flush()) << "the second has not passed";
  EXPECT_EQ(warnings().size(), 2u);
  clock.advance(1ms);
  // At exactly one second the five come out as one line, and false says nothing is left.
  EXPECT_FALSE(failures.flush());
  ASSERT_EQ(warnings().size(), 3u);

  // Right after the flush's warning the cause waits another second.
  EXPECT_TRUE(failures.failed(check));
  clock.advance(1s);
  EXPECT_FALSE(failures.failed(check)) << "its second has passed: warned at once, with the one held back";
  clock.advance(1s);
  // The failure just warned about took the held one along, so this flush finds nothing to log.
  EXPECT_FALSE(failures.flush());
  EXPECT_FALSE(failures.failed(pg::Error::make(pg::ErrorKind::Connection, "server closed the connection")));

  struct Line {
    std::string cause;
    std::uint64_t count;
  };
  // The check violation occurs 1 + 5 + 2 = 8 times, matching the calls above. An error without an
  // SQLSTATE uses its kind as the cause.
  const Line expected[] = {{"23514", 1}, {"23505", 1}, {"23514", 5}, {"23514", 2}, {"connection error", 1}};
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["level"], "WARN");
    EXPECT_EQ(lines[i]["target"], "vellmor_timescale_api::db");
    EXPECT_EQ(lines[i]["fields"]["cause"], expected[i].cause);
    EXPECT_EQ(lines[i]["fields"]["count"], expected[i].count);
  }
  EXPECT_EQ(lines[0]["fields"]["error"], check.message);
  EXPECT_EQ(lines[4]["fields"]["error"], "server closed the connection");
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("555"), std::string::npos) << "a reading in " << line;
}

}  // namespace
}  // namespace vellmor::timescale_api
