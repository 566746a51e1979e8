/*
 * Checks how command rows, command lists and completion replies are read from JSON, and how rows
 * become leased commands. The parser tests walk through tables of input and expected text, with
 * results and errors folded into strings, so the exact wording of the errors is part of what they
 * hold fixed. The leasing tests pass parsed rows to lease_parsed_commands with a backend that
 * records completions, which lets them see both the commands handed out and the refusals sent
 * back.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "vellmor/controller_link/backend.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::controller_link {
namespace backend_test {

namespace asio = boost::asio;
using nlohmann::json;

// Joins id, device, command and token with bars, or gives the error text. The lease count is not
// in it; it has a test of its own.
std::string row_text(const expected<CommandRow, std::string>& row) {
  return row ? row->id + "|" + row->device_id + "|" + row->command.dump() + "|" + row->lease_token : row.error();
}

// Object keys may come in any order and unknown ones are ignored; the array form goes by position:
// id, device, command, token. A command of null is present and therefore accepted. A repeated key
// of the row itself is an error, although a plain JSON parse would quietly keep the last.
TEST(CommandRows, AreReadFromObjectsOrArrays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"lease_token": "t1", "command": {"type": "output_on"}, "device_id": "ctl-1", "id": "c1"})",
       R"(c1|ctl-1|{"type":"output_on"}|t1)"},
      {R"({"id": "c1", "device_id": "ctl-1", "command": null, "lease_token": "t1", "queued_at": "2026-12-16"})",
       "c1|ctl-1|null|t1"},
      {R"(["c1", "ctl-1", {"type": "output_off"}, "t1"])", R"(c1|ctl-1|{"type":"output_off"}|t1)"},
      {R"(["c1", "ctl-1", {}])", "invalid length 3, expected struct CommandRow with 4 elements"},
      {R"({"id": "c1", "device_id": "ctl-1", "command": {}})", "missing field `lease_token`"},
      {R"({"id": "c1", "id": "c2", "device_id": "ctl-1", "command": {}, "lease_token": "t"})", "duplicate field `id`"},
      {R"({"id": 5, "device_id": "ctl-1", "command": {}, "lease_token": "t"})",
       "invalid type: expected a string for field `id`"},
      {R"("c1")", "invalid type: expected struct CommandRow"},
      // Inside the command payload a repeated key is not the row's business: the last one holds.
      {R"({"id": "c1", "device_id": "d", "command": {"type": "a", "type": "b"}, "lease_token": "t"})",
       R"(c1|d|{"type":"b"}|t)"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(row_text(parse_command_row(text)), want) << text;
  // For text that is not JSON only the failure is checked, not its wording.
  EXPECT_FALSE(parse_command_row("{").has_value());
}

// An unusable count does not fail the row but is treated as absent. Zero is a real count and
// differs from none, and 4294967296 is one more than 32 bits can hold. The array form with its
// four elements has no place for a count.
TEST(CommandRows, CarryTheLeaseCountWhenTheyHaveOne) {
  const std::string head = R"({"id": "c1", "device_id": "d", "command": {}, "lease_token": "t")";
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {head + R"(, "attempts": 5})", 5},       {head + R"(, "attempts": 0})", 0},
      {head + "}", std::nullopt},              {head + R"(, "attempts": "5"})", std::nullopt},
      {head + R"(, "attempts": -1})", std::nullopt}, {head + R"(, "attempts": 2.5})", std::nullopt},
      {head + R"(, "attempts": 4294967296})", std::nullopt},
      {R"(["c1", "d", {}, "t"])", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto row = parse_command_row(text);
    // Stops the test here on a failed parse, since the next line reads through row.
    ASSERT_TRUE(row) << text << ": " << row.error();
    EXPECT_EQ(row->attempts, want) << text;
  }
}

// The list comes either under "commands" or as the single element of an outer array, and an object
// without the key means no rows. One malformed row fails the whole response, unlike a well-formed
// row with an unsupported command, which is refused on its own when leasing.
TEST(CommandsResponses, CarryRowsOrNone) {
  const std::string row = R"({"id": "c1", "device_id": "ctl-1", "command": {}, "lease_token": "t1"})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "0 rows"},
      {R"({"commands": []})", "0 rows"},
      {R"({"commands": [)" + row + "," + row + R"(], "more": true})", "2 rows"},
      {"[[" + row + "]]", "1 rows"},
      {"[[], []]", "invalid length 2, expected struct CommandsResponse with 1 element"},
      {R"({"commands": [{"id": "c1", "device_id": "ctl-1", "command": {}}]})", "missing field `lease_token`"},
      {R"({"commands": [["c1", "ctl-1", {}]]})", "invalid length 3, expected struct CommandRow with 4 elements"},
      {R"({"commands": [{"id": "c", "device_id": "d", "device_id": "e", "command": 1, "lease_token": "t"}]})",
       "duplicate field `device_id`"},
      {R"({"commands": 3})", "invalid type: expected a sequence for field `commands`"},
  };
  for (const auto& [text, want] : cases) {
    auto rows = parse_commands_response(text);
    EXPECT_EQ(rows ? std::to_string(rows->size()) + " rows" : rows.error(), want) << text;
  }
}

// Here too the object form ignores further keys, while the array form must have exactly one
// element.
TEST(CompletionRows, CarryTheStatus) {
  EXPECT_EQ(parse_completion_row(R"({"status": "acked", "id": "c1"})"), "acked");
  EXPECT_EQ(parse_completion_row(R"(["acked"])"), "acked");
  EXPECT_EQ(parse_completion_row(R"(["a", "b"])").error(), "invalid length 2, expected struct CompletionRow with 1 element");
  EXPECT_EQ(parse_completion_row(R"({})").error(), "missing field `status`");
}

TEST(CommandOutcomes, HaveTheirStatusWords) {
  EXPECT_EQ(status_word(CommandAck{json::object()}), "ack");
  EXPECT_EQ(status_word(CommandNack{"no"}), "nack");
  EXPECT_EQ(status_word(CommandPending{"later"}), "pending");
}

// Records completions; fails them when told to.
class RecordingBackend : public ControllerLinkBackend {
 public:
  struct Completion {
    std::string device_id, command_id;
    std::optional<std::string> lease_token;
    CommandOutcome outcome;
  };
  // Set before the call under test. A completion is recorded even when it is then reported as
  // failed.
  bool fail_completions = false;
  // The interface's methods are const, so the record they write to has to be mutable. They run on
  // the IO thread, hence the lock; the tests read the list only after run() has returned.
  mutable std::mutex mutex;
  mutable std::vector<Completion> completions;

  std::string_view name() const override { return "recording"; }
  Task<void> publish_telemetry(const TelemetrySnapshot&) const override { co_return expected<void, LinkError>{}; }
  Task<void> publish_sensor_readings(const std::string&, const std::vector<ble::SensorReading>&) const override {
    co_return expected<void, LinkError>{};
  }
  // Leases nothing, because the tests hand their rows straight to lease_parsed_commands.
  Task<std::vector<LeasedCommand>> fetch_commands(const std::string&) const override {
    co_return std::vector<LeasedCommand>{};
  }
  Task<void> complete_command(const std::string& device_id, const std::string& command_id,
                              const std::optional<std::string>& lease_token, CommandOutcome outcome) const override {
    {
      // Held only while recording; the inner block releases it before the coroutine returns its
      // result.
      std::lock_guard lock(mutex);
      completions.push_back({device_id, command_id, lease_token, std::move(outcome)});
    }
    if (fail_completions) co_return make_unexpected(LinkError{LinkError::Kind::Backend, "completion refused"});
    co_return expected<void, LinkError>{};
  }
};

// value() throws when the text does not parse, so a mistake in a test's own input shows up at
// once.
std::vector<CommandRow> rows_of(const std::string& text) { return parse_commands_response(text).value(); }

// The middle row has a valid channel, so it is its type that gets refused. The rows around it are
// still leased, in their original order, and only the refused one is completed.
TEST(LeasingCommands, RefusesRowsThatDoNotParseOneByOne) {
  const auto rows = rows_of(R"({"commands": [
    {"id": "c1", "device_id": "ctl-1", "command": {"type": "output_on", "payload": {"ch": 1}}, "lease_token": "t1", "attempts": 2},
    {"id": "c2", "device_id": "ctl-1", "command": {"type": "reboot", "payload": {"ch": 1}}, "lease_token": "t2"},
    {"id": "c3", "device_id": "ctl-1", "command": {"type": "output_level", "payload": {"ch": 0, "value": 40}}, "lease_token": "t3"}]})");
  RecordingBackend backend;
  fixtures::IoThreads io(1);
  auto leased = io.run(lease_parsed_commands(backend, "ctl-1", rows));
  ASSERT_TRUE(leased.has_value()) << leased.error().to_string();
  ASSERT_EQ(leased->size(), 2u);
  // The last member is the lease count, 2 in the first row. The third row carries none, so the
  // expected command below leaves it at its default.
  EXPECT_EQ((*leased)[0], (LeasedCommand{"c1", "ctl-1", "t1", OnCommand{1}, 2}));
  EXPECT_EQ((*leased)[1], (LeasedCommand{"c3", "ctl-1", "t3", LevelCommand{0, 40}}));
  ASSERT_EQ(backend.completions.size(), 1u);
  const auto& nack = backend.completions[0];
  EXPECT_EQ(nack.command_id, "c2");
  EXPECT_EQ(nack.lease_token, "t2");
  // The refusal carries the error's full text, with the prefix for its kind in front of the
  // parser's message.
  EXPECT_EQ(nack.outcome,
            CommandOutcome(CommandNack{"unsupported command: command type 'reboot' is not dispatchable over a wired link"}));
}

// The first command has no payload and so no channel, which calls for a refusal, and the backend
// rejects that completion. The whole call then fails with the backend's error, and the valid
// second command is not handed out either.
TEST(LeasingCommands, AFailedRefusalFailsTheFetch) {
  const auto rows = rows_of(R"([[
    {"id": "c1", "device_id": "ctl-1", "command": {"type": "output_on"}, "lease_token": "t1"},
    {"id": "c2", "device_id": "ctl-1", "command": {"type": "output_on", "payload": {"ch": 1}}, "lease_token": "t2"}]])");
  RecordingBackend backend;
  backend.fail_completions = true;
  fixtures::IoThreads io(1);
  auto leased = io.run(lease_parsed_commands(backend, "ctl-1", rows));
  ASSERT_FALSE(leased.has_value());
  EXPECT_EQ(leased.error().to_string(), "backend error: completion refused");
}

}  // namespace backend_test
}  // namespace vellmor::controller_link
