/*
 * Drives two desktop commands, ble_kyz_config_push and ble_kyz_push_schedule_sync, against a
 * scripted controller and checks both ends of the exchange. A test starts the controller, uses
 * peer() to clear its records and arm faults or result codes, issues the command, then reads
 * peer() again to see which frames arrived and what was made of them. The answer text, window
 * progress events and captured log lines are compared with that record. Configuration bodies
 * travel as multi-frame transfers that can resume or restart, while short commands and schedules
 * go out on the command channel. The table-driven tests share one controller across their cases,
 * so each case clears the records first and compares running counters as differences.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "controller_test_support.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/protocol/command_catalogue.hpp"
#include "vellmor/protocol/config_body.hpp"
#include "vellmor/protocol/managed_command.hpp"

namespace controller_push_test {

using namespace vellmor;
using namespace vellmor::desktop;
using namespace vellmor::desktop::testing;
using nlohmann::json;

// Expected back in three places: the COMMIT's parameter, appliedVersion in the answer and
// applied_version in the log.
constexpr std::uint32_t kLinksVersion = 7;

// Sixteen links (the controller's limit): a 345-byte body, BEGIN, two DATA frames of 174 and 171
// bytes, COMMIT.
json sensor_links_command(std::uint32_t version = kLinksVersion) {
  // The body is deterministic: zone-00 to zone-15, sensor ids 1A2B3C01 to 1A2B3C10 (i + 1 in hex),
  // and ch cycling through 0 to 3. The frame counts and byte totals in the tests are written for
  // exactly this content, so a change here means working out 345, 174 and 171 again.
  json links = json::array();
  for (int i = 0; i < 16; ++i) {
    links.push_back({{"zone_id", fmt::format("zone-{:02}", i)},
                     {"sensor_device_id", fmt::format("1A2B3C{:02X}", i + 1)},
                     {"ch", i % 4}});
  }
  return {{"type", "sensor_links_set"},
          {"payload", {{"links", {{"version", version}, {"updated_at", 1700000000123LL}, {"links", links}}}}}};
}

// Two lowercase digits per byte, the form in which the controller's record gives bodies, so the
// two can be compared as strings.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The expected body comes from the protocol encoder itself, so the comparison proves that the
// bytes arrive unchanged, not that the encoding is right. A failed encoding records a test failure
// and returns an empty string, which the caller's length assertion then stops on.
std::string sensor_links_body_hex() {
  auto body = protocol::encode_config_body(sensor_links_command(), std::nullopt);
  EXPECT_TRUE(body) << body.error();
  return body ? hex(*body) : std::string();
}

class ControllerPush : public ControllerTest {
 protected:
  // These values are in place before a test body runs, and so before the first push. The back-off
  // stays between 50 ms and 200 ms, which keeps the tests that provoke several passes short.
  ControllerPush() {
    auto& t = app.settings.controller_push.transfer;
    t.frame_gap = 150ms;
    t.ack_timeout = 2s;
    t.initial_backoff = 50ms;
    t.max_backoff = 200ms;
    app.settings.controller_push.result_wait = 1s;
    app.settings.controller_push.burst_gap = 10ms;
  }

  // Leaves the remaining arguments to what args() fills in; tests that need a bad serial number,
  // device id or token call args() themselves and override it.
  CommandAnswer push(const json& command) { return call("ble_kyz_config_push", args({{"command", command}})); }

  // The list keeps growing over the cases of a test. Callers therefore note its size before a push
  // and hand that to progress() as the starting index.
  std::vector<desktop_testing::RecordedEvent> progress_events() const {
    return shell.window_events("kyz-config-push-progress");
  }
  // deliveredBytes and totalBytes of every progress event from the `from`th on, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress(std::size_t from) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    const auto events = progress_events();
    // If nothing was emitted since `from`, the loop does not run and the result is empty, which
    // then fails the comparison in the caller.
    for (std::size_t i = from; i < events.size(); ++i) {
      const auto payload = json::parse(events[i].payload);
      out.emplace_back(payload["deliveredBytes"], payload["totalBytes"]);
    }
    return out;
  }

  // The transfer id (byte 1) of every frame the controller took on the config-transfer
  // characteristic.
  std::vector<int> config_transfer_ids() {
    std::vector<int> ids;
    // Frames are hex strings, so byte 1 is the characters at positions 2 and 3: a frame starting
    // "0a1f" gives 0x1f, or 31. With no frame recorded on this characteristic the default empty
    // array yields an empty list.
    for (const auto& frame : peer()["frames"].value("config_transfer", json::array())) {
      ids.push_back(std::stoi(frame.get<std::string>().substr(2, 2), nullptr, 16));
    }
    return ids;
  }
};

// Builds the whole answer as text, so the order of its keys is part of what the tests pin. The
// doubled braces are literal braces to fmt.
std::string transfer_answer(std::uint64_t frames, std::uint32_t version) {
  return fmt::format(R"({{"serialNumber":{},"kind":"transfer","accepted":true,"framesWritten":{},"status":"applied",)"
                     R"("appliedVersion":{}}})",
                     controller_serial, frames, version);
}

// --- configuration bodies over the config-transfer characteristic

TEST_F(ControllerPush, SensorLinksReachTheControllerWholeAlsoWhenTheLinkDropsMidBody) {
  // One push per case, with the link optionally dropped after a given frame. BEGIN counts as frame
  // 1, so 2 is the first DATA frame and 3 the last one.
  struct Case {
    const char* what;
    std::optional<int> drop_after;  // the frame after which the link goes down
    std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  };
  // One progress pair per frame: 0 after BEGIN, 174 after the first DATA frame, 174 + 171 = 345
  // after the second, and 345 again after COMMIT, which adds no body bytes. The lists are the same
  // with and without a drop because a resumed pass does not report earlier frames again.
  const std::vector<Case> cases = {
      {"no fault", std::nullopt, {{0, 345}, {174, 345}, {345, 345}, {345, 345}}},
      // The partial body is still held: the next pass sends only what is missing, same id.
      {"dropped after the first DATA frame", 2, {{0, 345}, {174, 345}, {345, 345}, {345, 345}}},
      {"dropped after the last DATA frame", 3, {{0, 345}, {174, 345}, {345, 345}, {345, 345}}},
  };
  start_controller();
  const auto body = sensor_links_body_hex();
  // Two hex digits per byte. If the encoded size changes, the test stops here instead of failing
  // on every frame and progress number below.
  ASSERT_EQ(body.size(), 2u * 345);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json faults = json::object();
    // The braces make a one-element JSON array, such as [2], because the fault takes a list of
    // frame numbers.
    if (c.drop_after) faults["drop_after_frames"] = {*c.drop_after};
    // Clearing and arming happen in one call, and its reply supplies the baseline for the drop
    // count. That count and the Connect count are compared as differences, so connections made by
    // earlier cases do not matter.
    const int dropped_before = peer({{"clear", true}, {"fault", faults}})["links_dropped"];
    const auto connects_before = fake->count_calls("Connect");
    const auto events_before = progress_events().size();
    // Created anew for each case, so exactly one "transfer applied" line can be expected below.
    fixtures::LogCapture logs;

    auto answer = push(sensor_links_command());
    ASSERT_TRUE(answer) << answer.error();
    // Four frames also in the dropped cases: with a drop after frame 3, only COMMIT is left for
    // the second connection, and 3 + 1 is still 4.
    EXPECT_EQ(*answer, transfer_answer(4, kLinksVersion));

    const auto state = peer();
    // The body the controller put together from the frames, checked against our COMMIT's CRC-32.
    ASSERT_EQ(state["transfers"].size(), 1u) << state["transfers"].dump();
    const auto& transfer = state["transfers"][0];
    EXPECT_EQ(transfer["body"], body);
    EXPECT_EQ(transfer["crc_ok"], true);
    EXPECT_EQ(transfer["opcode"], 0x21);
    EXPECT_EQ(transfer["parameter"], kLinksVersion);
    EXPECT_EQ(transfer["status"], 0);
    // Resuming must not make the controller apply the same body twice.
    EXPECT_EQ(state["applied"].size(), 1u);
    // The controller counts our closing disconnection too; a drop adds one and a reconnection.
    EXPECT_EQ(state["links_dropped"].get<int>() - dropped_before, c.drop_after ? 2 : 1);
    EXPECT_EQ(fake->count_calls("Connect") - connects_before, c.drop_after ? 2u : 1u);
    // One BEGIN, every frame once and under one transfer id: a resume, not a restart.
    const auto ids = config_transfer_ids();
    EXPECT_EQ(ids, std::vector<int>(4, transfer["id"].get<int>()));

    EXPECT_EQ(progress(events_before), c.progress);
    const auto events = progress_events();
    // Guards events.back(), and makes sure the last event belongs to this push and not to an
    // earlier case.
    ASSERT_GT(events.size(), events_before);
    // ordered_json keeps the keys in the order they were sent, so the comparison also pins that
    // order; plain json would sort them by name.
    EXPECT_EQ(nlohmann::ordered_json::parse(events.back().payload).dump(),
              fmt::format(R"({{"serialNumber":{},"commandType":"sensor_links_set","deliveredBytes":345,)"
                          R"("totalBytes":345,"transport":"ble"}})",
                          controller_serial));

    const auto applied = logs.events("ble_kyz_config_push: transfer applied");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0]["level"], "INFO");
    EXPECT_EQ(applied[0]["target"], "vellmor_desktop_lib::ble_commands");
    EXPECT_EQ(applied[0]["fields"]["serial"], controller_serial);
    EXPECT_EQ(applied[0]["fields"]["command"], "sensor_links_set");
    EXPECT_EQ(applied[0]["fields"]["frames"], 4);
    EXPECT_EQ(applied[0]["fields"]["applied_version"], kLinksVersion);
    // The session token must not show up in any captured log line.
    EXPECT_EQ(logs.count_containing(controller_session_token), 0u);
    EXPECT_FALSE(app.state.foreground_lock->held());
  }
}

// Unlike a resume, a back-off or restart sends the whole body again. The report then covers both
// passes: 2 passes of 4 frames make framesWritten 8.
TEST_F(ControllerPush, TheReportCountsEveryFrameOfAPassAfterBackOffOrRestart) {
  struct Case {
    const char* what;
    json set;
    json faults;
    std::uint32_t version;
    std::vector<int> statuses;  // of the COMMITs the controller judged
  };
  // ack_script is an array whose entries are used up in turn, so its single entry spoils only the
  // first COMMIT and the second gets status 0. Status 9 is retried here because of its detail 13;
  // the same status without a detail ends the push in the refusal test below. In the last case
  // frame 4 is the COMMIT, and version 8 is above the 7 pushed before it, so the first pass is
  // accepted with version checks on.
  const std::vector<Case> cases = {
      {"busy once: back off, then a full pass", json::object(), {{"ack_script", {{{"status", 1}}}}}, 7, {1, 0}},
      {"applied but not saved: retried", json::object(), {{"ack_script", {{{"status", 9}, {"detail", 13}}}}}, 7, {9, 0}},
      // The first pass was applied and its ACK lost; the restart is told "not newer" for exactly
      // the version asked for.
      {"final ACK lost", {{"check_versions", true}}, {{"lose_ack_of_frames", {4}}}, 8, {0, 2}},
  };
  start_controller();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer({{"clear", true}, {"set", c.set}, {"fault", c.faults}});
    const auto events_before = progress_events().size();
    auto answer = push(sensor_links_command(c.version));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, transfer_answer(8, c.version));
    const auto state = peer();
    // Each case lists two statuses, so this also guarantees that transfers [0] and [1] exist for
    // the checks below.
    ASSERT_EQ(state["transfers"].size(), c.statuses.size());
    for (std::size_t i = 0; i < c.statuses.size(); ++i) EXPECT_EQ(state["transfers"][i]["status"], c.statuses[i]);
    // The second pass starts from BEGIN under the next transfer id.
    const int first = state["transfers"][0]["id"];
    // The id is a single byte on the wire, hence the modulo: 255 is followed by 0.
    EXPECT_EQ(state["transfers"][1]["id"], (first + 1) % 256);
    EXPECT_EQ(state["transfers"][1]["body"], state["transfers"][0]["body"]);
    EXPECT_EQ(state["transfers"][1]["crc_ok"], true);
    // Progress starts over with the second pass, giving one event for each of the 2 x 4 frames.
    EXPECT_EQ(progress(events_before).size(), 8u);
    EXPECT_FALSE(app.state.foreground_lock->held());
  }
}

// Shows which refusals end the push at once and which use up the passes, told apart by the number
// of COMMITs the controller judged: one for a final refusal, none when it objects before the
// COMMIT, three when it stays busy.
TEST_F(ControllerPush, RefusedTransfersAnswerTheControllersReasonInsideTheDeliverySentence) {
  const std::string prefix = "'sensor_links_set' over Bluetooth failed: BLE error: ";
  struct Case {
    const char* what;
    json faults;
    std::size_t commits;
    std::string sentence;  // after the prefix; {} is the last transfer id
  };
  // ack_status is a single object that answers every COMMIT, unlike the one-shot ack_script, so
  // the busy case runs through its 3 passes. The early refusal comes after frame 2, the first DATA
  // frame, and no COMMIT follows it.
  const std::vector<Case> cases = {
      {"apply refused", {{"ack_status", {{"status", 9}}}}, 1,
       "controller rejected the transfer: the body decoded but the apply module refused it. The body reached it "
       "intact, so retrying changes nothing \u2014 fix the payload."},
      {"bounds, before the COMMIT", {{"early_acks", {{{"after_frame", 2}, {"status", 5}}}}}, 0,
       "controller rejected the transfer mid-session: a frame or total_len broke the bounds"},
      {"busy on every pass", {{"ack_status", {{"status", 1}}}}, 3,
       "config transfer {} gave up after 3 passes: another transfer session is already open. 4/4 frames (345/345 "
       "body bytes) reached the controller. It discards a partial body after 30000 ms of silence, so a fresh attempt "
       "restarts from BEGIN and costs all 4 frames."},
  };
  start_controller();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer({{"clear", true}, {"fault", c.faults}});
    fixtures::LogCapture logs;
    auto answer = push(sensor_links_command());
    ASSERT_FALSE(answer);
    const auto state = peer();
    ASSERT_EQ(state["transfers"].size(), c.commits);
    // With no COMMIT judged the transfer list is empty and back() must not be called. The 0 is not
    // seen in that case, since its sentence has no placeholder.
    const int last_id = c.commits == 0 ? 0 : state["transfers"].back()["id"].get<int>();
    // The sentence comes from the table, so fmt cannot check it at compile time and needs
    // runtime(). Sentences without {} simply ignore the extra id.
    EXPECT_EQ(answer.error(), prefix + fmt::format(fmt::runtime(c.sentence), last_id));
    EXPECT_TRUE(logs.events("ble_kyz_config_push: transfer applied").empty());
    expect_everything_given_back();
  }
}

// --- short commands on the command channel

TEST_F(ControllerPush, ASingleTokenlessFrameAnswersWhatTheControllerMadeOfIt) {
  // A refusal by the controller is still a successful call: the answer carries accepted false and
  // the reason as its status, not an error.
  struct Case {
    const char* what;
    json set;
    std::string status;
    bool accepted;
  };
  // result_codes is keyed by opcode. An empty object leaves the result at success, null withholds
  // it, and a number is returned as the code. Silence counts as accepted but only "delivered", not
  // "confirmed". A code without a name, such as -1, becomes UNKNOWN. In the last case the foreign
  // results carry code 0, so matching on token or opcode alone would answer "confirmed" instead of
  // the reason for code 5.
  const std::vector<Case> cases = {
      {"success", {{"result_codes", json::object()}}, "confirmed", true},
      {"no result in time", {{"result_codes", {{"0x05", nullptr}}}}, "delivered", true},
      {"code 31", {{"result_codes", {{"0x05", 31}}}}, "DC_CONTINUOUS_ACK_REQUIRED", false},
      {"code -1", {{"result_codes", {{"0x05", -1}}}}, "UNKNOWN", false},
      // Results for another token and another opcode come first, both with code 0.
      {"after foreign results", {{"result_codes", {{"0x05", 5}}}, {"result_noise", true}}, "CHANNEL_UNCONFIGURED", false},
  };
  start_controller();
  const json config_get = {{"type", "config_get"}, {"payload", json::object()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json set = c.set;
    // Stated for each case, so that no case depends on what an earlier one set and the table can
    // be reordered.
    if (!set.contains("result_noise")) set["result_noise"] = false;
    peer({{"clear", true}, {"set", set}});
    fixtures::LogCapture logs;
    auto answer = push(config_get);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, fmt::format(R"({{"serialNumber":{},"kind":"execution","accepted":{},"framesWritten":1,)"
                                   R"("status":"{}","appliedVersion":0}})",
                                   controller_serial, c.accepted, c.status));
    const auto state = peer();
    ASSERT_EQ(state["commands"].size(), 1u);
    EXPECT_EQ(state["commands"][0]["opcode"], 0x05);
    EXPECT_FALSE(state["commands"][0].contains("token"));
    // The whole event list can be checked without a starting index, because nothing in this test
    // uses the transfer path that reports progress.
    EXPECT_TRUE(shell.window_events("kyz-config-push-progress").empty());
    // The two outcomes log different lines: delivery with a confirmed flag, or a warning that
    // carries the same reason as the answer.
    if (c.accepted) {
      const auto delivered = logs.events("ble_kyz_config_push: command delivered");
      ASSERT_EQ(delivered.size(), 1u);
      EXPECT_EQ(delivered[0]["fields"]["confirmed"], c.status == "confirmed");
      EXPECT_EQ(delivered[0]["fields"]["command"], "config_get");
    } else {
      const auto refused = logs.events("ble_kyz_config_push: controller refused the command");
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0]["level"], "WARN");
      EXPECT_EQ(refused[0]["fields"]["reason"], c.status);
      EXPECT_EQ(refused[0]["fields"]["serial"], controller_serial);
    }
    expect_everything_given_back();
  }
}

// A command that carries a token is reported as "delivered" once written. The controller is
// scripted to refuse opcode 0x00 with code 2, so an implementation that waited for the result
// would answer accepted false and fail here.
TEST_F(ControllerPush, ATokenCommandGoesOutAsABurstAndIsNotWaitedFor) {
  // The controller refuses it; a burst never reads that.
  start_controller({{"result_codes", {{"0x00", 2}}}});
  fixtures::LogCapture logs;
  auto answer = push({{"type", "output_on"}, {"payload", {{"ch", 2}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, fmt::format(R"({{"serialNumber":{},"kind":"execution","accepted":true,"framesWritten":1,)"
                                 R"("status":"delivered","appliedVersion":0}})",
                                 controller_serial));
  const auto state = peer();
  ASSERT_EQ(state["commands"].size(), 1u);
  // The token is not compared with a fixed number; the test only rules out three values it must
  // not take: 0 and the two highest 32-bit values.
  const auto token = state["commands"][0]["token"].get<std::uint32_t>();
  EXPECT_NE(token, 0u);
  EXPECT_NE(token, 0xFFFFFFFEu);
  EXPECT_NE(token, 0xFFFFFFFFu);
  EXPECT_EQ(state["commands"][0]["channel"], 2);
  const auto delivered = logs.events("ble_kyz_config_push: command delivered");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["fields"]["frames"], 1);
  expect_everything_given_back();
}

// Covers both ways onto the command channel, the burst with a token and the single frame without
// one, which must report a refused write in the same words.
TEST_F(ControllerPush, AFailedCommandChannelWriteAnswersTheWriteSentence) {
  start_controller({{"faults", {{"refuse_frames", {1}}}}});
  for (const json& command : {json{{"type", "output_on"}, {"payload", {{"ch", 1}}}},
                              json{{"type", "config_get"}, {"payload", json::object()}}}) {
    SCOPED_TRACE(command.dump());
    // The fault is armed again after each clear, so the second command also has its first frame
    // refused.
    peer({{"clear", true}, {"fault", {{"refuse_frames", {1}}}}});
    auto answer = push(command);
    ASSERT_FALSE(answer);
    const auto prefix = fmt::format("'{}' write failed: BLE error: ", command["type"].get<std::string>());
    // rfind with position 0 is a starts-with test. The text after the prefix is not pinned, only
    // printed if the check fails.
    EXPECT_EQ(answer.error().rfind(prefix, 0), 0u) << answer.error();
    // The refused frame is recorded too, so a count of 1 means the write was not tried again.
    EXPECT_EQ(peer()["frames"]["command"].size(), 1u);
    expect_everything_given_back();
  }
}

// --- the schedule

json on_entry() {
  // The shorter of the two entry forms, 8 bytes when encoded.
  return {{"ch", 1}, {"days_mask", 0x1F}, {"hour", 6}, {"minute", 30}, {"action", "on"}, {"duration_s", 900},
          {"level", 100}};
}
json pulse_interval_entry() {
  // The interval and end time make this the 12-byte form, so a schedule holding both entries
  // exercises mixed entry sizes in the count and CRC check.
  return {{"ch", 3},         {"days_mask", 0x7F},   {"hour", 8},        {"minute", 0},
          {"action", "pulse_interval"}, {"duration_s", 120}, {"level", 0},
          {"interval_min", 30}, {"end_hour", 18}, {"end_minute", 45}};
}

// The entries are compared as the controller decoded them, so the test covers the whole round
// trip. An empty schedule is valid and still needs its opening and closing frames.
TEST_F(ControllerPush, ASchedulePassesTheControllersOwnCountAndCrcCheck) {
  struct Case {
    const char* what;
    json entries;
    std::uint16_t version;
  };
  const std::vector<Case> cases = {
      {"empty", json::array(), 3},
      {"an 8-byte and a 12-byte entry", json::array({on_entry(), pulse_interval_entry()}), 0xBEEF},
  };
  start_controller();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer({{"clear", true}});
    fixtures::LogCapture logs;
    auto answer = call("ble_kyz_push_schedule_sync", args({{"version", c.version}, {"entries", c.entries}}));
    ASSERT_TRUE(answer) << answer.error();
    // One opening frame, one per entry and one commit: 2 frames for the empty schedule and 4 for
    // the two entries.
    const auto frames = c.entries.size() + 2;
    EXPECT_EQ(*answer, fmt::format(R"({{"serialNumber":{},"version":{},"framesWritten":{},"success":true}})",
                                   controller_serial, c.version, frames));
    const auto state = peer();
    ASSERT_EQ(state["schedule_commits"].size(), 1u);
    EXPECT_EQ(state["schedule_commits"][0], (json{{"version", c.version}, {"accepted", true}, {"reason", ""}}));
    EXPECT_EQ(state["schedule"]["version"], c.version);
    EXPECT_EQ(state["schedule"]["entries"], c.entries);
    EXPECT_EQ(state["frames"]["command"].size(), frames);
    // Schedule frames share the command channel but are not recorded as commands.
    EXPECT_TRUE(state["commands"].empty());
    const auto delivered = logs.events("ble_kyz_push_schedule_sync: burst delivered");
    ASSERT_EQ(delivered.size(), 1u);
    // Compares the complete field set, so an added log field fails as well. The parentheses around
    // json{...} keep the macro from splitting its argument at the commas.
    EXPECT_EQ(delivered[0]["fields"], (json{{"message", "ble_kyz_push_schedule_sync: burst delivered"},
                                            {"serial", controller_serial},
                                            {"version", c.version},
                                            {"frames", frames}}));
    expect_everything_given_back();
  }
  // Checked once after both cases: a schedule push emits no window event of any kind.
  EXPECT_TRUE(shell.window_events().empty());
}

// Frame 1 opens the sync, frame 2 is the first entry and frame 3, the second entry, is refused.
// The burst must stop there: three frames are recorded, counting the refused one, and without the
// commit the controller has no schedule to judge.
TEST_F(ControllerPush, AScheduleWriteThatFailsEndsTheBurstThere) {
  start_controller({{"faults", {{"refuse_frames", {3}}}}});
  auto answer = call("ble_kyz_push_schedule_sync",
                     args({{"version", 4}, {"entries", json::array({on_entry(), pulse_interval_entry()})}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Schedule sync over BLE failed: BLE error: write failed: ", 0), 0u) << answer.error();
  const auto state = peer();
  EXPECT_EQ(state["frames"]["command"].size(), 3u);
  EXPECT_TRUE(state["schedule_commits"].empty());
  expect_everything_given_back();
}

// --- refusals before the radio

TEST_F(ControllerPush, RefusalsBeforeTheRadioAnswerWhileTheLeaseIsHeldElsewhere) {
  start_controller();
  // Another operation holds the radio: a call that reached the lease would wait and say so.
  auto held = io.run(ble::acquire_radio_lease(1s, app.state.foreground_lock, app.settings.ble.lock_path));
  // The lease has to be held for the whole table, so `held` stays in scope to the end of the test.
  // Without it, a check that had slipped behind the lease could go unnoticed.
  ASSERT_TRUE(held) << held.error();

  const json config_get = {{"type", "config_get"}, {"payload", json::object()}};
  const json bad_config = {{"type", "config_set"}, {"payload", json::object()}};
  // The inner reason is taken from the encoder, and below from the transport lookup, so the table
  // pins the wording around it and the order of the checks, not the encoder's own text.
  auto encoder_sentence = protocol::encode_managed_command(bad_config, "ble", 1, std::nullopt);
  ASSERT_FALSE(encoder_sentence);
  const auto no_ble = protocol::resolve_command_transport("sensor_config_set", "ble");
  ASSERT_TRUE(no_ble);
  json blink = on_entry();
  blink["action"] = "blink";
  // 256 copies is the smallest count that does not fit in one byte. The parentheses select the
  // count-and-value constructor; braces would build a two-element array.
  const json too_many = json::array_t(256, on_entry());

  struct Case {
    const char* command;
    json args;
    std::string sentence;
  };
  const json schedule_ok = {{"version", 1}, {"entries", json::array()}};
  // Takes the base by value, so schedule_ok stays unchanged while the extra keys replace or extend
  // the copy.
  auto with = [](json base, const json& extra) {
    base.update(extra);
    return base;
  };
  // Numeric limits are tested just past the edge: 4294967296 is one above the largest 32-bit
  // serial and 65536 one above the largest u16 version. Rows with two faults fix the order of
  // checks: a bad action combined with a wrong device id must give the encoding sentence, while
  // the same id with a valid schedule gives the identity sentence.
  const std::vector<Case> cases = {
      {"ble_kyz_config_push", args({{"serialNumber", 4294967296LL}, {"command", config_get}}),
       "Controller serial number is invalid"},
      {"ble_kyz_config_push", args({{"serialNumber", 0xA1000001}, {"command", config_get}}),
       "Selected Bluetooth device is not a Controller"},
      {"ble_kyz_config_push", args({{"command", "config_get"}}), "Controller command has no type"},
      {"ble_kyz_config_push", args({{"command", {{"type", 5}, {"payload", json::object()}}}}),
       "Controller command has no type"},
      {"ble_kyz_config_push", args({{"command", {{"type", "bogus"}, {"payload", json::object()}}}}),
       "'bogus' is not a controller command"},
      {"ble_kyz_config_push", args({{"command", {{"type", "sensor_config_set"}, {"payload", json::object()}}}}),
       "'sensor_config_set' cannot ride Bluetooth: invalid packet: " + *no_ble},
      {"ble_kyz_config_push", args({{"command", bad_config}}),
       "Could not encode 'config_set': invalid packet: " + encoder_sentence.error()},
      // The command is judged before the device id and the session.
      {"ble_kyz_config_push", args({{"deviceId", "VELLMOR-KYZ-0000"}, {"accessToken", " padded"}, {"command", bad_config}}),
       "Could not encode 'config_set': invalid packet: " + encoder_sentence.error()},
      {"ble_kyz_config_push", args({{"deviceId", "VELLMOR-KYZ-0000"}, {"command", config_get}}),
       "Controller identity is invalid"},
      {"ble_kyz_config_push", args(),
       "invalid args `command` for command `ble_kyz_config_push`: command ble_kyz_config_push missing required key "
       "command"},
      {"ble_kyz_push_schedule_sync", args(with(schedule_ok, {{"entries", json::array({blink})}})),
       "Could not encode schedule sync: invalid packet: schedule sync CRC failed: schedule_sync_entry field 'action' "
       "has unsupported value 'blink'"},
      {"ble_kyz_push_schedule_sync", args(with(schedule_ok, {{"entries", too_many}})),
       "Could not encode schedule sync: invalid packet: schedule sync encode failed: command 'schedule_sync_begin' "
       "field 'count' exceeds one byte"},
      {"ble_kyz_push_schedule_sync", args(with(schedule_ok, {{"version", 65536}})),
       "invalid args `version` for command `ble_kyz_push_schedule_sync`: invalid value: integer `65536`, expected u16"},
      {"ble_kyz_push_schedule_sync", args(with(schedule_ok, {{"version", "1"}})),
       "invalid args `version` for command `ble_kyz_push_schedule_sync`: invalid type: string \"1\", expected u16"},
      {"ble_kyz_push_schedule_sync", args(with(schedule_ok, {{"entries", json::object()}})),
       "invalid args `entries` for command `ble_kyz_push_schedule_sync`: invalid type: map, expected a sequence"},
      {"ble_kyz_push_schedule_sync", args(with(schedule_ok, {{"serialNumber", -1}})),
       "Controller serial number is invalid"},
      {"ble_kyz_push_schedule_sync", args(with(schedule_ok, {{"serialNumber", 0xE1000001}})),
       "Selected Bluetooth device is not a Controller"},
      {"ble_kyz_push_schedule_sync",
       args(with(schedule_ok, {{"deviceId", "VELLMOR-KYZ-0000"}, {"entries", json::array({blink})}})),
       "Could not encode schedule sync: invalid packet: schedule sync CRC failed: schedule_sync_entry field 'action' "
       "has unsupported value 'blink'"},
      {"ble_kyz_push_schedule_sync", args(with(schedule_ok, {{"deviceId", "VELLMOR-KYZ-B2D5"}})),
       "Controller identity is invalid"},
  };
  for (const auto& c : cases) {
    // Cut to 300 characters because the row with 256 entries would flood the failure output.
    SCOPED_TRACE(c.args.dump().substr(0, 300));
    // Comparing the whole answer checks both that the call failed and that the sentence matches
    // exactly.
    EXPECT_EQ(call(c.command, c.args), CommandAnswer(make_unexpected(c.sentence)));
  }
  // Checked after the whole table: none of the refused calls connected or sent the controller
  // anything.
  EXPECT_EQ(fake->count_calls("Connect"), 0u);
  EXPECT_TRUE(peer()["received"].empty());
}

}  // namespace controller_push_test
