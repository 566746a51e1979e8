/*
 * Checks telemetry snapshots from their creation to their JSON text. The sequence tests drive
 * new_telemetry_snapshot with an injected clock and show that its numbers come from one counter
 * shared by devices, transports and threads. The document tests fill snapshots by hand, so that
 * build_telemetry_document can be compared with exact JSON, and telemetry_document_text is then
 * held to the dump of that document.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "vellmor/controller_link/telemetry.hpp"

namespace vellmor::controller_link {
namespace telemetry_test {

using namespace std::chrono;
using nlohmann::json;

UtcTime at(sys_days day, nanoseconds since_midnight) { return UtcTime(day.time_since_epoch() + since_midnight); }

// The clock holds a reference, not a copy, so `time` must outlive its use. A temporary such as now
// + seconds(1) lasts to the end of the full expression, which covers the call it is passed to.
WallClock fixed(const UtcTime& time) {
  return [&time] { return time; };
}

// The expected number is the larger of the clock's microseconds and the last number plus one. The
// counter lives as long as the process, so the first check needs a clock later than any number
// already given out.
TEST(TelemetrySequence, FollowsTheClockAndKeepsRisingWhenItStepsBack) {
  UtcTime now = at(sys_days(2026y / 12 / 16), hours(12));
  const auto first = new_telemetry_snapshot("kyz-1", "modbus-tcp", fixed(now));
  EXPECT_EQ(first.seq, duration_cast<microseconds>(now.time_since_epoch()).count());
  EXPECT_EQ(first.ts, now);

  // The same microsecond twice: consecutive numbers.
  now += nanoseconds(300);
  const auto same = new_telemetry_snapshot("kyz-1", "modbus-tcp", fixed(now));
  EXPECT_EQ(same.seq, first.seq + 1);

  // The clock set back by an hour: still larger than every number before, one apart.
  now -= hours(1);
  const auto back1 = new_telemetry_snapshot("kyz-2", "bacnet-ip", fixed(now));
  const auto back2 = new_telemetry_snapshot("kyz-1", "modbus-tcp", fixed(now + seconds(1)));
  EXPECT_EQ(back1.seq, same.seq + 1);
  EXPECT_EQ(back2.seq, back1.seq + 1);

  // Once the clock passes the counter again it leads once more.
  now += hours(2);
  const auto ahead = new_telemetry_snapshot("kyz-1", "modbus-tcp", fixed(now));
  EXPECT_EQ(ahead.seq, duration_cast<microseconds>(now.time_since_epoch()).count());
}

// With a clock that never moves, rising numbers can only come from the counter, so four threads
// compete for it on 2000 draws each.
TEST(TelemetrySequence, IsUniqueAcrossThreads) {
  const UtcTime stuck = at(sys_days(2026y / 1 / 1), hours(0));
  std::vector<std::vector<std::int64_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& out : seen) {
    threads.emplace_back([&out, &stuck] {
      for (int i = 0; i < 2000; ++i) out.push_back(new_telemetry_snapshot("kyz", "modbus-tcp", fixed(stuck)).seq);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::int64_t> all;
  for (const auto& out : seen) {
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    all.insert(all.end(), out.begin(), out.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // No duplicates and no gaps: 8000 numbers in a row span 7999. This holds only while nothing else
  // in the process draws numbers.
  EXPECT_EQ(all.back() - all.front(), static_cast<std::int64_t>(all.size()) - 1);
}

// The fraction is left out when zero and otherwise has 3, 6 or 9 digits, the shortest that loses
// nothing: 250001 microseconds need six.
TEST(TelemetryTimestamps, CarryOnlyTheDigitsTheyNeed) {
  const auto day = sys_days(2026y / 3 / 9);
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {hours(12), "2026-03-09T12:00:00Z"},
      {hours(12) + milliseconds(250), "2026-03-09T12:00:00.250Z"},
      {hours(12) + microseconds(250001), "2026-03-09T12:00:00.250001Z"},
      {hours(23) + minutes(59) + seconds(59) + nanoseconds(1), "2026-03-09T23:59:59.000000001Z"},
  };
  for (const auto& [offset, want] : cases) EXPECT_EQ(format_utc_timestamp(at(day, offset)), want);
  // The end of the clock's range, and a day before 1970.
  EXPECT_EQ(format_utc_timestamp(UtcTime::max()), "2262-04-11T23:47:16.854775807Z");
  // This time is 3599.999999 seconds before 1970. The seconds must round down to -3600, leaving a
  // fraction of one microsecond; rounding towards zero would print 23:00:01.
  EXPECT_EQ(format_utc_timestamp(at(sys_days(1969y / 12 / 31), hours(23) + microseconds(1))),
            "1969-12-31T23:00:00.000001Z");
}

// The top-level transport is the protocol family, so "rtu-over-tcp" becomes "modbus", while
// raw_payload.source keeps the exact string. Unset optionals appear as null instead of being
// dropped.
TEST(TelemetryDocument, AnEmptySnapshotHasEveryKeyWithItsDefault) {
  TelemetrySnapshot s;
  s.device_id = "kyz-7";
  s.transport = "rtu-over-tcp";
  s.ts = at(sys_days(2026y / 12 / 16), hours(1));
  s.seq = 42;
  const json want = json::parse(R"({
    "board_temp_c": null, "channels": [], "device_id": "kyz-7", "faults": [], "harness_ids": [],
    "mode": "unknown",
    "rail": {"ac_present": false, "dc_present": false, "vboost": null, "vbus": null},
    "raw_payload": {"fw_version": null, "mode_detected": null, "points": {}, "source": "rtu-over-tcp"},
    "schedule_active": false, "seq": 42, "transport": "modbus", "ts": "2026-12-16T01:00:00Z"})");
  EXPECT_EQ(build_telemetry_document(s), want);
  // Keys in ascending byte order, as written.
  EXPECT_EQ(build_telemetry_document(s).dump().substr(0, 40), R"({"board_temp_c":null,"channels":[],"devi)");
}

// Codes without a name must not fail the document: in the second channel, state 9 becomes
// "unknown" and fault 16 becomes "none".
TEST(TelemetryDocument, NamesCodesAndFlags) {
  TelemetrySnapshot s;
  s.device_id = "kyz-8";
  s.transport = "bacnet-ip";
  s.channels = {{0, 4, 2, 50, 120}, {1, 9, 16, 0, 0}};
  s.mode = 2;
  s.fault = 5;
  s.vboost = 12000;
  s.vbus = 24000;
  s.board_temp_c = -5.5;
  s.schedule_active = true;
  s.fw_version = 258;
  s.points = {{"vbus_mv", 24000.5}, {"ch0_state", 4}, {"flag", true}};
  const json doc = build_telemetry_document(s);
  EXPECT_EQ(doc["channels"], json::parse(R"([
    {"device_type": "unconfigured", "fault": "stuck_valve", "i_ma": 120, "id": 0, "level_pct": 50, "state": "closed"},
    {"device_type": "unconfigured", "fault": "none", "i_ma": 0, "id": 1, "level_pct": 0, "state": "unknown"}])"));
  EXPECT_EQ(doc["faults"], json::parse(R"(["harness_mismatch"])"));
  EXPECT_EQ(doc["mode"], "dc");
  EXPECT_EQ(doc["board_temp_c"], -5.5);
  EXPECT_EQ(doc["schedule_active"], true);
  EXPECT_EQ(doc["transport"], "bacnet");
  EXPECT_EQ(doc["raw_payload"], json::parse(R"({"fw_version": 258, "mode_detected": null,
    "points": {"ch0_state": 4, "flag": true, "vbus_mv": 24000.5}, "source": "bacnet-ip"})"));
  EXPECT_EQ(doc["rail"]["vboost"], 12000);

  struct Bits {
    std::optional<std::uint16_t> detected;
    bool ac, dc;
  };
  // The rail flags follow mode_detected, not the mode set above: with mode still 2 ("dc") and
  // nothing detected, both are false. Code 3 means both supplies, 4 neither.
  for (const Bits& b : {Bits{3, true, true}, Bits{4, false, false}, Bits{1, true, false}, Bits{2, false, true},
                        Bits{std::nullopt, false, false}}) {
    s.mode_detected = b.detected;
    const json rail = build_telemetry_document(s)["rail"];
    EXPECT_EQ(rail["ac_present"], b.ac) << b.detected.value_or(999);
    EXPECT_EQ(rail["dc_present"], b.dc) << b.detected.value_or(999);
  }
  for (const std::uint16_t none : {0, 16, 300}) {
    s.fault = none;
    EXPECT_EQ(build_telemetry_document(s)["faults"], json::array()) << none;
  }
  // JSON has no NaN or infinity, so the document itself must hold null, not a number that only
  // prints as null.
  for (const double odd : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    s.board_temp_c = odd;
    EXPECT_TRUE(build_telemetry_document(s)["board_temp_c"].is_null());
  }
  s.mode = 7;
  EXPECT_EQ(build_telemetry_document(s)["mode"], "unknown");
}

// Two ways of producing the same text must agree, so a change to a key, number format or escape in
// one has to be made in the other too.
TEST(TelemetryDocument, ItsTextIsTheDocumentsDumpByteForByte) {
  TelemetrySnapshot empty;
  empty.ts = at(sys_days(2026y / 12 / 16), hours(1) + nanoseconds(5));

  TelemetrySnapshot full;
  full.device_id = "kyz-9";
  full.transport = "modbus-tcp";
  full.ts = at(sys_days(1999y / 1 / 31), hours(23) + milliseconds(999));
  full.seq = std::numeric_limits<std::int64_t>::max();
  full.channels = {{0, 1, 0, 100, 65535}, {3, 17, 15, 0, 1}};
  full.mode = 1;
  full.mode_detected = 3;
  full.fault = 14;
  full.vboost = 0;
  full.vbus = 65535;
  full.board_temp_c = -3276.8;
  full.schedule_active = false;
  full.fw_version = 1;

  TelemetrySnapshot odd = full;
  odd.device_id = "serre \"nord\"\\\t\x01\x7f é";
  odd.transport = "bacnet-ip";
  // Picked for the number format: 1e21 prints with an exponent, and further down -0.0 keeps its
  // sign and 20.0 its ".0". The points are listed out of key order on purpose.
  odd.board_temp_c = 1e21;
  odd.mode_detected = 9;
  odd.points = {{"vbus_mv", 24000.25}, {"ch1_state", nullptr}, {"quote\"key", true}, {"é", 3U}, {"", -0.0}};

  TelemetrySnapshot whole = full;
  whole.board_temp_c = 20.0;
  whole.fault = 0;
  whole.schedule_active = true;

  for (const auto* s : {&empty, &full, &odd, &whole}) {
    EXPECT_EQ(telemetry_document_text(*s), build_telemetry_document(*s).dump()) << s->device_id;
  }

  // Text that is not UTF-8 is refused as the document's dump refuses it.
  TelemetrySnapshot broken = full;
  broken.device_id = "kyz-\xff";
  EXPECT_THROW(build_telemetry_document(broken).dump(), json::type_error);
  EXPECT_THROW(telemetry_document_text(broken), json::type_error);
}

}  // namespace telemetry_test
}  // namespace vellmor::controller_link
