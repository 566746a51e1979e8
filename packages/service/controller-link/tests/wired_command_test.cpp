/*
 * Checks the path of a wired command from its JSON payload to register writes.
 * parse_command_payload turns the payload into a typed command or an error, and the table tests
 * compare either result as text. schedule_register_writes then turns one schedule entry into an
 * ordered list of register and value pairs. The expected strings fix the exact error wording and,
 * where a payload has several mistakes, which one is reported.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vellmor/controller_link/wired_command.hpp"

namespace vellmor::controller_link {
namespace wired_command_test {

using nlohmann::json;

// Gives a command and an error the same form, a string, so that one table can hold both. The text
// must be well-formed JSON, since json::parse throws before the parser under test is reached.
std::string parsed(const std::string& text) {
  auto command = parse_command_payload(json::parse(text));
  return command ? debug_string(*command) : command.error().to_string();
}

// Both arguments are pasted in as raw JSON, so `index` is a string here but a number in the
// payload.
std::string entry_command(const std::string& entry, const std::string& index = "3") {
  return R"({"type": "schedule_sync_entry", "payload": {"index": )" + index + R"(, "entry": )" + entry + "}}";
}

// A pulse_interval entry starting 06:00 with these fields changed.
std::string interval_entry(const std::string& fields) {
  json entry = json::parse(R"({"action": "pulse_interval", "ch": 1, "days_mask": 127, "hour": 6, "minute": 0,
                               "duration_s": 60, "level": 0, "interval_min": 10, "end_hour": 18, "end_minute": 0})");
  // update() replaces or adds keys but cannot remove one, so cases with a missing field go through
  // entry_command instead.
  entry.update(json::parse(fields));
  return entry_command(entry.dump());
}

// Numbers must be written as non-negative integers: 1.0, 1e0, -1 and "1" all count as missing, not
// as out of range. A type that is not a string, or a payload that is not an object, is likewise
// reported as something missing. For the unknown type "reboot" the channel is looked up first, so
// without one the error is the missing ch. A pulse closes only for the polarity "close"; "open"
// and the number 1 both give close: false. The longest pulse is 32767 ms, the largest 15-bit
// value.
TEST(WiredCommands, ParseOrNameWhatIsWrong) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type": "output_on", "payload": {"ch": 0}})", "On { channel: 0 }"},
      {R"({"type": "output_off", "payload": {"ch": 3}})", "Off { channel: 3 }"},
      {R"({"type": "output_on", "payload": {"ch": 4}})", "unsupported command: output_on: ch 4 out of range"},
      {R"({"type": "output_on", "payload": {"ch": 1.0}})", "unsupported command: output_on: missing ch"},
      {R"({"type": "output_on", "payload": {"ch": -1}})", "unsupported command: output_on: missing ch"},
      {R"({"type": "output_on", "payload": {"ch": 1e0}})", "unsupported command: output_on: missing ch"},
      {R"({"type": "output_on", "payload": {"ch": "1"}})", "unsupported command: output_on: missing ch"},
      {R"({"type": "reboot", "payload": {"ch": 1}})",
       "unsupported command: command type 'reboot' is not dispatchable over a wired link"},
      {R"({"type": "reboot"})", "unsupported command: reboot: missing ch"},
      {R"({"payload": {"ch": 1}})", "unsupported command: missing command type"},
      {R"({"type": 7})", "unsupported command: missing command type"},
      {R"([1, 2])", "unsupported command: missing command type"},
      {R"({"type": "output_level", "payload": {"ch": 2, "value": 100}})", "Level { channel: 2, value: 100 }"},
      {R"({"type": "output_level", "payload": {"ch": 2, "value": 101}})",
       "unsupported command: output_level: value 101 out of range"},
      {R"({"type": "output_level", "payload": {"ch": 2}})", "unsupported command: output_level: missing value"},
      {R"({"type": "output_pulse", "payload": {"ch": 1, "ms": 32767, "polarity": "close"}})",
       "Pulse { channel: 1, duration_ms: 32767, close: true }"},
      {R"({"type": "output_pulse", "payload": {"ch": 1, "ms": 5, "polarity": "open"}})",
       "Pulse { channel: 1, duration_ms: 5, close: false }"},
      {R"({"type": "output_pulse", "payload": {"ch": 1, "ms": 5, "polarity": 1}})",
       "Pulse { channel: 1, duration_ms: 5, close: false }"},
      {R"({"type": "output_pulse", "payload": {"ch": 1, "ms": 32768}})",
       "unsupported command: output_pulse: duration 32768 ms exceeds 15-bit register field"},
      {R"({"type": "output_pulse", "payload": {"ch": 1}})", "unsupported command: output_pulse: missing ms"},
      {R"({"type": "schedule_sync_begin", "payload": {"version": 65535, "count": 200}})",
       "ScheduleBegin { version: 65535, count: 200 }"},
      {R"({"type": "schedule_sync_begin", "payload": {"version": 1, "count": 201}})",
       "unsupported command: schedule_sync_begin: count 201 out of range (max 200)"},
      {R"({"type": "schedule_sync_begin", "payload": {"count": 2}})",
       "unsupported command: schedule_sync_begin: missing version"},
      {R"({"type": "schedule_sync_begin", "payload": {"version": 65536, "count": 2}})",
       "unsupported command: schedule_sync_begin: version 65536 exceeds u16"},
      {R"({"type": "schedule_sync_commit", "payload": {"version": 9}})", "ScheduleCommit { version: 9 }"},
      {R"({"type": "schedule_sync_commit", "payload": null})", "unsupported command: schedule_sync_commit: missing version"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parsed(text), want) << text;
}

// A pulse may last as long as its interval but no longer: with interval_min 1, 60 seconds pass and
// 61 fail. The window may end at the minute it starts, 06:00, but not at 05:59. An interval of
// 1440 minutes with 86400 seconds would satisfy the first rule, yet the error names the u16 limit
// of 65535, so field widths are checked before the window. An empty days_mask is refused for
// pulse_interval but accepted for "on", whose interval fields are filled with zeros.
TEST(WiredCommands, ScheduleEntriesAndTheirWindows) {
  const std::string ok_prefix = "ScheduleEntry { index: 3, entry: KyzScheduleWireEntry { ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {entry_command(R"({"action": "on", "ch": 2, "days_mask": 0, "hour": 7, "minute": 30, "duration_s": 600, "level": 100})"),
       ok_prefix +
           "ch: 2, days_mask: 0, hour: 7, minute: 30, action: 0, duration_s: 600, level: 100, interval_min: 0, "
           "end_hour: 0, end_minute: 0 } }"},
      {interval_entry(R"({"interval_min": 1, "duration_s": 60})"),
       ok_prefix +
           "ch: 1, days_mask: 127, hour: 6, minute: 0, action: 4, duration_s: 60, level: 0, interval_min: 1, "
           "end_hour: 18, end_minute: 0 } }"},
      {interval_entry(R"({"interval_min": 1, "duration_s": 61})"), "unsupported command: invalid pulse interval window"},
      {interval_entry(R"({"interval_min": 1440, "duration_s": 86400})"),
       "unsupported command: schedule_sync_entry: duration_s 86400 exceeds u16"},
      {interval_entry(R"({"interval_min": 1441})"), "unsupported command: invalid pulse interval window"},
      {interval_entry(R"({"interval_min": 0})"), "unsupported command: invalid pulse interval window"},
      {interval_entry(R"({"days_mask": 0})"), "unsupported command: invalid pulse interval window"},
      {interval_entry(R"({"duration_s": 0})"), "unsupported command: invalid pulse interval window"},
      {interval_entry(R"({"end_hour": 5, "end_minute": 59})"), "unsupported command: invalid pulse interval window"},
      {interval_entry(R"({"end_hour": 6, "end_minute": 0})"),
       ok_prefix +
           "ch: 1, days_mask: 127, hour: 6, minute: 0, action: 4, duration_s: 60, level: 0, interval_min: 10, "
           "end_hour: 6, end_minute: 0 } }"},
      // The interval fields are read before the others.
      {interval_entry(R"({"end_minute": 60, "ch": 9})"),
       "unsupported command: schedule_sync_entry: end_minute 60 out of range (max 59)"},
      {interval_entry(R"({"ch": 4})"), "unsupported command: schedule_sync_entry: ch 4 out of range (max 3)"},
      {entry_command(R"({"action": "dim", "ch": 1})"),
       "unsupported command: schedule_sync_entry: action 'dim' is not a schedule action"},
      {entry_command(R"({"ch": 1})"),
       "unsupported command: schedule_sync_entry: action '<missing>' is not a schedule action"},
      {entry_command(R"({"action": "off", "ch": 1, "days_mask": 1, "hour": 0, "minute": 0, "duration_s": 0})"),
       "unsupported command: schedule_sync_entry: missing level"},
      {entry_command(R"({"action": "off", "ch": 1, "days_mask": 1, "hour": 0, "minute": 0, "duration_s": 0, "level": 0})",
                     "200"),
       "unsupported command: schedule_sync_entry: index 200 out of range (max 199)"},
      {R"({"type": "schedule_sync_entry", "payload": {"index": 1}})",
       "unsupported command: schedule_sync_entry: missing entry"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parsed(text), want) << text;
}

// Register 80 takes the slot and 81 is 1 to program it or 0 to clear it. Registers 82 to 88 take
// channel, days, hour, minute, action, duration and level in that order. Register 90 is written
// last in all three lists, so the order of the pairs matters as much as their values.
TEST(ScheduleRegisterWrites, ProgramOrClearOneSlot) {
  using Writes = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
  KyzScheduleWireEntry on{2, 31, 7, 30, 0, 600, 100, 0, 0, 0};
  EXPECT_EQ(schedule_register_writes(5, on), (Writes{{80, 5}, {81, 1}, {82, 2}, {83, 31}, {84, 7}, {85, 30}, {86, 0},
                                                     {87, 600}, {88, 100}, {89, 0}, {90, 1}}));
  KyzScheduleWireEntry interval{1, 127, 6, 0, 4, 60, 0, 10, 18, 15};
  const Writes writes = schedule_register_writes(5, interval);
  // Eleven writes as for a plain entry plus three for the interval fields. A shorter list must
  // stop the test here, because the next line steps back four elements from the end.
  ASSERT_EQ(writes.size(), 14u);
  // The interval of 10 minutes and the end time 18:15 go to 91, 92 and 93 before the write to 90,
  // although 90 is the lower number.
  EXPECT_EQ((Writes(writes.end() - 4, writes.end())), (Writes{{91, 10}, {92, 18}, {93, 15}, {90, 1}}));
  // Clearing needs no entry fields, so registers 82 to 89 are left out.
  EXPECT_EQ(schedule_register_writes(5, std::nullopt), (Writes{{80, 5}, {81, 0}, {90, 1}}));
}

}  // namespace wired_command_test
}  // namespace vellmor::controller_link
