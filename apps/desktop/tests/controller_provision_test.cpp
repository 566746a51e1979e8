// provision_kyz_lora through the dispatcher, against the scripted controller: with a scripted
// daemon for each kind of answer, and with the real daemon, the network-server stand-in and the
// site database behind its gateway.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../src/ble_commands/controller_provision.hpp"
#include "controller_test_support.hpp"
#include "edge_daemon_support.hpp"
#include "scoped_env.hpp"
#include "vellmor/ble/controller_config_push.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/config/env.hpp"
#include "vellmor/core/join_eui.hpp"
#include "vellmor/crash_report/capture.hpp"
#include "vellmor/crash_report_testing/recorder.hpp"
#include "vellmor/desktop/crash_reporting.hpp"
#include "vellmor/fixtures/eventually.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/scripted_api.hpp"

namespace controller_provision_test {

using namespace vellmor;
using namespace vellmor::desktop;
using namespace vellmor::desktop::testing;
using nlohmann::json;

constexpr const char* kDevEui = "70b3d57ed0a0b2d4";  // the fake's default for the serial
constexpr const char* kDaemonToken = "daemon-bearer-token-5c2e";
constexpr const char* kRoute = "/api/v1/devices/commission";
constexpr const char* kJoinRoute = "/api/v1/devices/lora-join-status/70b3d57ed0a0b2d4";

std::string error_of(const CommandAnswer& answer) { return answer ? "answered " + *answer : answer.error(); }

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// --- what needs no radio

TEST(ControllerDevEui, IsReadFromTheDeviceInfoUpToItsFirstZeroByte) {
  const ble::Eui eui{0x70, 0xb3, 0xd5, 0x7e, 0xd0, 0xa0, 0xb2, 0xd4};
  struct Case {
    std::string value;
    expected<ble::Eui, std::string> read;
  };
  const std::string no_field =
      "Controller Device Info has no dev_eui field — the controller firmware is too old for LoRa provisioning";
  const Case cases[] = {
      {R"({"dev_eui":"70b3d57ed0a0b2d4"})", eui},
      {R"({"dev_eui":"70-B3-D5-7E-D0-A0-B2-D4"})", eui},
      {R"({"dev_eui":"70:b3:d5:7e:d0:a0:b2:d4","x":1})", eui},
      // Whatever is not a hex digit is dropped before counting.
      {R"({"dev_eui":" 70b3 d57e zz d0a0 b2d4 "})", eui},
      {std::string(R"({"dev_eui":"70b3d57ed0a0b2d4"})") + std::string("\0\0garbage", 9), eui},
      {R"({"dev_eui":"70b3d57ed0a0b2d"})", make_unexpected(std::string("Controller Device Info dev_eui is not 16 hex chars (got 15)"))},
      {R"({"dev_eui":"70b3d57ed0a0b2d4a"})", make_unexpected(std::string("Controller Device Info dev_eui is not 16 hex chars (got 17)"))},
      {R"({"dev_eui":""})", make_unexpected(std::string("Controller Device Info dev_eui is not 16 hex chars (got 0)"))},
      {R"({"dev_eui":8121})", make_unexpected(no_field)},
      {R"({"dev_eui":null})", make_unexpected(no_field)},
      {R"({"serial":"F1A0B2D4"})", make_unexpected(no_field)},
      {R"(["dev_eui","70b3d57ed0a0b2d4"])", make_unexpected(no_field)},
      {"not json", make_unexpected(std::string("Controller Device Info returned invalid JSON"))},
      {"", make_unexpected(std::string("Controller Device Info returned invalid JSON"))},
      {std::string("\0{\"dev_eui\":\"70b3d57ed0a0b2d4\"}", 30), make_unexpected(std::string("Controller Device Info returned invalid JSON"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_controller_dev_eui(bytes_of(c.value)), c.read) << c.value;
  }
}

TEST(LoraKeysFrames, CarryTheJoinIdentityInOneSessionThePlanAcceptsAlsoUnderTransferIdZero) {
  const ble::Eui join{1, 2, 3, 4, 5, 6, 7, 8};
  const ble::AppKey key{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                        0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
  const std::vector<std::uint8_t> body = {1,    2,    3,    4,    5,    6,    7,    8,    0x10, 0x11, 0x12, 0x13,
                                          0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
  for (const std::uint8_t id : {std::uint8_t{0}, std::uint8_t{0xA7}}) {
    SCOPED_TRACE(static_cast<int>(id));
    const auto frames = lora_keys_frames(id, join, key);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], (std::vector<std::uint8_t>{0x14, id, 0x25, 0, 0, 0, 0, 0x18, 0x00}));
    std::vector<std::uint8_t> data = {0x15, id, 0x00, 0x00};
    data.insert(data.end(), body.begin(), body.end());
    EXPECT_EQ(frames[1], data);
    // CRC-32 (ISO-HDLC) of the body, little-endian.
    EXPECT_EQ(frames[2], (std::vector<std::uint8_t>{0x16, id, 0x18, 0x00, 0xd1, 0xfd, 0x87, 0x4d}));

    auto plan = ble::build_config_frame(frames);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(plan->transfer_id, id);
    EXPECT_EQ(plan->total_len, 24u);
    EXPECT_EQ(plan->version, 0u);
  }
}

// --- the command against a scripted daemon at VELLMOR_DAEMON_API_URL

json commission_reply(json changes = json::object()) {
  json body = {{"serial_number", controller_serial}, {"dev_eui", kDevEui},
               {"device_profile_id", "dp-class-c"},  {"chirpstack_provisioned", true},
               {"keys_created", false},              {"keys_already_present", false},
               {"keys_rotated", true},               {"linked_user_id", nullptr},
               {"application_id", "app-kyz"},        {"join_eui", "70b3d57e00000000"}};
  body.update(changes);
  return body;
}

class ControllerProvision : public ControllerTest {
 protected:
  ControllerProvision() {
    auto& s = app.settings.controller_provision;
    s.scan_window = 300ms;
    s.scan_attempts = 2;
    s.connect_attempts = 2;
    s.connect_timeout = 2s;
    s.request_timeout = 10s;
    s.transfer.frame_gap = 10ms;
    s.transfer.ack_timeout = 2s;
    s.transfer.initial_backoff = 50ms;
    s.transfer.max_backoff = 100ms;
    s.join_deadline = 600ms;
    s.join_poll_pause = 50ms;
  }

  void answer(unsigned status, std::string body) { daemon.answer(kRoute, status, std::move(body)); }
  void join_answers(std::vector<fixtures::StubAnswer> answers) { daemon.script(kJoinRoute, std::move(answers)); }
  static fixtures::StubAnswer ok(json body) { return fixtures::StubAnswer{200, body.dump(), {}, false}; }

  std::vector<json> bodies() const { return daemon.bodies(kRoute); }

  ScriptedDaemon daemon{kDaemonToken, tmp.path() / "no-config"};
};

TEST_F(ControllerProvision, RegistersTheKeyWritesItWithTheJoinEuiSwitchesTheRadioAndSeesTheJoin) {
  start_controller();
  answer(202, commission_reply().dump());
  join_answers({ok({{"dev_eui", kDevEui}, {"joined", false}, {"dev_addr", nullptr}}),
                ok({{"dev_eui", kDevEui}, {"joined", true}, {"dev_addr", "01ab23cd"}})});
  fixtures::LogCapture logs;
  const auto result = call("provision_kyz_lora", args());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, fmt::format(R"({{"serialNumber":{},"devEui":"70b3d57ed0a0b2d4","joinEui":"{}",)"
                                 R"("applicationId":"app-kyz","deviceProfileId":"dp-class-c","keysRotated":true,)"
                                 R"x("joined":true,"devAddr":"01ab23cd","joinMessage":"Joined (DevAddr 01ab23cd)",)x"
                                 R"("success":true}})",
                                 controller_serial, core::kSystemJoinEui));

  ASSERT_EQ(shell.dialogs().size(), 1u);
  EXPECT_EQ(shell.dialogs()[0].title, "Provision LoRa on the controller?");
  EXPECT_EQ(shell.dialogs()[0].text,
            "Desktop will generate a new LoRaWAN key for F1A0B2D4, register the controller in Edge ChirpStack, and "
            "write the key to the controller over Bluetooth. Re-provisioning rotates the key. Continue?");
  EXPECT_EQ(shell.dialogs()[0].buttons, (std::vector<std::string>{"Provision LoRa", "Cancel"}));

  const auto sent = daemon.only_post(
      kRoute, {"serial_number", "dev_eui", "app_key", "name", "force_rotate", "device_profile_name"});
  ASSERT_FALSE(sent.is_null());
  EXPECT_EQ(sent["serial_number"], controller_serial);
  EXPECT_EQ(sent["dev_eui"], kDevEui);
  EXPECT_EQ(sent["name"], "F1A0B2D4");
  EXPECT_EQ(sent["force_rotate"], true);
  EXPECT_EQ(sent["device_profile_name"], "Vellmor Kyz Controller (Class C)");
  const auto app_key = sent["app_key"].get<std::string>();
  EXPECT_TRUE(std::regex_match(app_key, std::regex("[0-9a-f]{32}"))) << app_key;

  // The key the daemon registered is the one the controller holds, beside the system JoinEUI,
  // delivered in one whole session; then the radio switch.
  const auto state = peer();
  EXPECT_EQ(state["lora"], (json{{"join_eui", core::kSystemJoinEui}, {"app_key", app_key}, {"radio_owner", 1},
                                 {"user_pinned", true}}));
  ASSERT_EQ(state["transfers"].size(), 1u);
  EXPECT_EQ(state["transfers"][0]["opcode"], 0x25);
  EXPECT_EQ(state["transfers"][0]["length"], 24);
  EXPECT_EQ(state["transfers"][0]["crc_ok"], true);
  EXPECT_EQ(state["transfers"][0]["status"], 0);
  EXPECT_EQ(received(), (std::vector<std::string>{"write security", "read device_info", "read device_info",
                                                  "write config_transfer", "write config_transfer",
                                                  "write config_transfer", "write command"}));
  const auto polls = daemon.requests(kJoinRoute);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[1].method, "GET");
  EXPECT_EQ(polls[1].headers.get("authorization"), std::string("Bearer ") + kDaemonToken);

  EXPECT_EQ(logs.count_containing(app_key), 0u);
  EXPECT_EQ(logs.count_containing(kDaemonToken), 0u);
  EXPECT_EQ(logs.count_containing(controller_session_token), 0u);
  const auto verified = logs.events("provision_kyz_lora: verified controller identity + DevEUI");
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0]["target"], "vellmor_desktop_lib::ble_commands");
  EXPECT_EQ(verified[0]["fields"]["serial"], controller_serial);
  EXPECT_EQ(verified[0]["fields"]["dev_eui"], kDevEui);
  const auto persisted = logs.events("controller persisted new LoRa join identity");
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0]["target"], "vellmor_core::ble::controller_provision");
  EXPECT_EQ(persisted[0]["fields"]["passes"], 1);
  EXPECT_EQ(persisted[0]["fields"]["transfer_id"], state["transfers"][0]["id"]);
  const auto progress = logs.events("lora_keys_set transfer");
  ASSERT_GE(progress.size(), 4u);  // the pass, three frames, the commit
  EXPECT_EQ(progress[0]["level"], "DEBUG");
  EXPECT_EQ(progress[0]["target"], "vellmor_core::ble::controller_provision");
  EXPECT_EQ(progress[0]["fields"]["event"].get<std::string>().rfind("PassStarted {", 0), 0u);
  const auto provisioned = logs.events("provision_kyz_lora: controller provisioned");
  ASSERT_EQ(provisioned.size(), 1u);
  EXPECT_EQ(provisioned[0]["fields"]["joined"], true);
  EXPECT_EQ(provisioned[0]["fields"]["dev_eui"], kDevEui);
  expect_everything_given_back();

  // Another run registers and writes a fresh key.
  ASSERT_TRUE(call("provision_kyz_lora", args()));
  const auto again = bodies();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[1]["app_key"], again[0]["app_key"]);
  EXPECT_EQ(peer()["lora"]["app_key"], again[1]["app_key"]);
}

TEST_F(ControllerProvision, TheRadioStaysLeasedThroughTheJoinPollAfterTheControllerIsLetGo) {
  start_controller();
  json without_rotation = commission_reply();
  without_rotation.erase("keys_rotated");
  answer(202, without_rotation.dump());
  join_answers({ok({{"joined", false}})});
  app.settings.controller_provision.join_deadline = 1500ms;
  app.settings.controller_provision.join_poll_pause = 100ms;
  auto running = std::async(std::launch::async, [this] { return call("provision_kyz_lora", args()); });
  ASSERT_TRUE(fixtures::eventually([&] { return daemon.requests(kJoinRoute).size() >= 2; }, 20s, 20ms));
  // Polling: the controller is disconnected, the radio still ours.
  EXPECT_EQ(fake->connected(), std::vector<std::string>{});
  EXPECT_TRUE(app.state.foreground_lock->held());
  const auto result = running.get();
  ASSERT_TRUE(result) << result.error();
  const auto answer_json = json::parse(*result);
  EXPECT_EQ(answer_json["keysRotated"], false);
  EXPECT_EQ(answer_json["joined"], false);
  EXPECT_TRUE(answer_json["devAddr"].is_null());
  EXPECT_EQ(answer_json["joinMessage"], "Keys written, waiting for join — retry status");
  EXPECT_EQ(answer_json["success"], true);
  // The poll went on until its deadline, a pause apart.
  EXPECT_GE(daemon.requests(kJoinRoute).size(), 5u);
  expect_everything_given_back();
}

TEST_F(ControllerProvision, TheJoinMessageSaysWhatTheLastPollSaw) {
  start_controller();
  const auto status = [](unsigned code, std::string body) { return fixtures::StubAnswer{code, std::move(body), {}, false}; };
  const std::string long_page = std::string(40, '\n') + std::string(100 * 1024, 'x');
  struct Case {
    std::string name;
    std::vector<fixtures::StubAnswer> answers;  // the last one repeats
    bool joined;
    json dev_addr;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"joined with an empty address", {ok({{"joined", true}, {"dev_addr", ""}})}, true, nullptr, "Joined"},
      {"joined without an address", {ok({{"joined", false}}), ok({{"joined", true}})}, true, nullptr, "Joined"},
      {"failures, then joined", {status(502, R"({"error":"down"})"), ok({{"joined", true}, {"dev_addr", "26011bda"}})},
       true, "26011bda", "Joined (DevAddr 26011bda)"},
      {"answers, then a failing last poll",
       {ok({{"joined", false}}), status(503, R"({"error":"ChirpStack is not configured"})")}, false, nullptr,
       R"(Keys written, join status unavailable: HTTP 503 Service Unavailable: {"error":"ChirpStack is not configured"} — retry status)"},
      {"a failure, then not yet joined", {status(502, "bad gateway"), ok({{"joined", false}})}, false, nullptr,
       "Keys written, waiting for join — retry status"},
      {"a body that is no join status", {ok({{"joined", "yes"}})}, false, nullptr,
       "Keys written, join status unavailable: invalid join-status body: invalid type: string \"yes\", expected a "
       "boolean — retry status"},
      {"a body without joined", {ok({{"dev_addr", "26011bda"}})}, false, nullptr,
       "Keys written, join status unavailable: invalid join-status body: missing field `joined` — retry status"},
      {"an address that is no text", {ok({{"joined", true}, {"dev_addr", 7}})}, false, nullptr,
       "Keys written, join status unavailable: invalid join-status body: invalid type: integer `7`, expected a string "
       "— retry status"},
      {"a sequence", {ok(json::array())}, false, nullptr,
       "Keys written, join status unavailable: invalid join-status body: invalid type: sequence, expected struct "
       "JoinStatusBody — retry status"},
      // A long error page is cut at 64 KiB and shown by its first 300 characters.
      {"a long error page", {status(500, long_page)}, false, nullptr,
       "Keys written, join status unavailable: HTTP 500 Internal Server Error: " + std::string(300, 'x') +
           " — retry status"},
  };
  fixtures::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(202, commission_reply().dump());
    join_answers(c.answers);
    const auto result = call("provision_kyz_lora", args());
    ASSERT_TRUE(result) << result.error();
    const auto answer_json = json::parse(*result);
    EXPECT_EQ(answer_json["joined"], c.joined);
    EXPECT_EQ(answer_json["devAddr"], c.dev_addr);
    EXPECT_EQ(answer_json["joinMessage"], c.message);
    expect_everything_given_back();
  }
  const auto without = logs.events("lora-join-status reported joined without a DevAddr");
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(without[0]["level"], "WARN");
  EXPECT_EQ(without[0]["fields"]["dev_eui"], kDevEui);
  const auto failed = logs.events("lora-join-status poll failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["fields"]["dev_eui"], kDevEui);
  EXPECT_EQ(failed[0]["fields"]["error"], "HTTP 502 Bad Gateway: {\"error\":\"down\"}");
}

TEST_F(ControllerProvision, AJoinPollThatNeverAnswersEndsInTheClientsSentence) {
  start_controller();
  app.settings.controller_provision.request_timeout = 1500ms;
  answer(202, commission_reply().dump());
  join_answers({fixtures::StubAnswer{200, "", {}, true}});
  const auto result = call("provision_kyz_lora", args());
  ASSERT_TRUE(result) << result.error();
  const auto message = json::parse(*result)["joinMessage"].get<std::string>();
  const std::string prefix = "Keys written, join status unavailable: request failed: ";
  EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
  EXPECT_GT(message.size(), prefix.size() + std::string(" — retry status").size()) << message;
  EXPECT_TRUE(message.ends_with(" — retry status")) << message;
  expect_everything_given_back();
}

TEST_F(ControllerProvision, ARegistrationTheDaemonRefusesLeavesTheControllerUnwritten) {
  start_controller();
  const std::string long_page = std::string(40, '\n') + std::string(100 * 1024, 'x');
  json without_profile = commission_reply();
  without_profile.erase("device_profile_id");
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"503 with a reason", 503, R"({"error":"ChirpStack is not configured"})",
       "Edge ChirpStack registration failed: ChirpStack is not configured"},
      {"500 not JSON", 500, "<html>oops</html>",
       "Edge ChirpStack registration failed: Edge commission failed with HTTP 500 Internal Server Error"},
      {"500 empty error", 500, R"({"error":""})",
       "Edge ChirpStack registration failed: Edge commission failed with HTTP 500 Internal Server Error"},
      {"400 error not text", 400, R"({"error":5})",
       "Edge ChirpStack registration failed: Edge commission failed with HTTP 400 Bad Request"},
      {"409 reason with control characters", 409, R"({"error":"serial F1A0B2D4\r\nowned elsewhere"})",
       "Edge ChirpStack registration failed: serial F1A0B2D4owned elsewhere"},
      {"a long reason", 502, json({{"error", std::string(400, 'r')}}).dump(),
       "Edge ChirpStack registration failed: " + std::string(300, 'r')},
      {"a long error page", 500, long_page,
       "Edge ChirpStack registration failed: Edge commission failed with HTTP 500 Internal Server Error"},
      {"201 is no registration", 201, commission_reply().dump(),
       "Edge ChirpStack registration failed: Edge commission failed with HTTP 201 Created"},
      {"202 without a profile", 202, without_profile.dump(),
       "Edge daemon returned an invalid response: missing field `device_profile_id`"},
      {"202 with an application number", 202, commission_reply({{"application_id", 5}}).dump(),
       "Edge daemon returned an invalid response: invalid type: integer `5`, expected a string"},
      {"202 with a rotation text", 202, commission_reply({{"keys_rotated", "yes"}}).dump(),
       "Edge daemon returned an invalid response: invalid type: string \"yes\", expected a boolean"},
      {"202 sequence", 202, "[1]", "Edge daemon returned an invalid response: invalid type: sequence, expected struct DaemonBody"},
      {"202 past 64 KiB", 202, commission_reply({{"padding", long_page}}).dump(),
       "Edge daemon returned an invalid response: response body larger than 65536 bytes"},
  };
  fixtures::LogCapture logs;
  for (const auto& c : cases) {
    answer(c.status, c.body);
    EXPECT_EQ(error_of(call("provision_kyz_lora", args())), c.answer) << c.name;
    expect_everything_given_back();
  }
  EXPECT_EQ(daemon.requests(kRoute).size(), cases.size());
  EXPECT_TRUE(daemon.requests(kJoinRoute).empty());
  const auto state = peer();
  EXPECT_TRUE(state["transfers"].empty());
  EXPECT_TRUE(state["lora"]["app_key"].is_null());
  EXPECT_TRUE(state["lora"]["radio_owner"].is_null());
  const auto failed = logs.events(fmt::format("provision_kyz_lora failed for {}: {}", controller_serial, cases[0].answer));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["target"], "vellmor_desktop_lib::ble_commands");
}

TEST_F(ControllerProvision, ADaemonThatCannotBeReachedIsNamedWithoutItsUserInfo) {
  start_controller();
  ScopedEnv closed({{"VELLMOR_DAEMON_API_URL", std::string("http://edge:pa55word@127.0.0.1:1/daemon")}});
  const auto refused = error_of(call("provision_kyz_lora", args()));
  const std::string prefix = "Cannot reach Edge daemon at http://127.0.0.1:1/daemon. Is Edge Server running? (";
  EXPECT_EQ(refused.substr(0, prefix.size()), prefix) << refused;
  EXPECT_EQ(refused.back(), ')');
  EXPECT_EQ(refused.find("pa55word"), std::string::npos);
  EXPECT_TRUE(peer()["transfers"].empty());
  expect_everything_given_back();
}

TEST_F(ControllerProvision, OnlyTheSelectedControllersOwnIdentityIsRegistered) {
  start_controller();
  // The daemon refuses every registration: a run that reaches it passed every identity check.
  answer(503, R"({"error":"stop here"})");
  const std::string reached = "Edge ChirpStack registration failed: stop here";
  const std::string read_failed = "Controller DevEUI read failed: BLE error: ";
  struct Case {
    std::string name;
    json set;
    std::string answer;
    std::string sent;  // the DevEUI the daemon got, when reached
  };
  const std::vector<Case> cases = {
      {"separated upper case", {{"dev_eui", "70:B3:D5:7E:D0:A0:B2:D4"}}, reached, kDevEui},
      {"dashes and zero padding", {{"dev_eui", "70-b3-d5-7e-d0-a0-b2-d4"}, {"device_info_pad", 6}}, reached, kDevEui},
      {"no dev_eui", {{"device_info", {{"dev_eui", nullptr}}}},
       read_failed + "Controller Device Info has no dev_eui field — the controller firmware is too old for LoRa "
                     "provisioning",
       ""},
      {"fifteen digits", {{"dev_eui", "70b3d57ed0a0b2d"}},
       read_failed + "Controller Device Info dev_eui is not 16 hex chars (got 15)", ""},
      {"all zero", {{"dev_eui", "0000000000000000"}},
       "Controller reports an all-zero DevEUI; its factory identity is missing. Re-run factory provisioning before "
       "LoRa provisioning.",
       ""},
      {"foreign block", {{"dev_eui", "0011223344a0b2d4"}},
       "Controller DevEUI 0011223344a0b2d4 is outside the Vellmor OUI-36 block (70B3D57ED); refusing to provision a "
       "foreign identity",
       ""},
      {"another controller's DevEUI", {{"dev_eui", "70b3d57ed0a0b2d5"}},
       "invalid Controller inventory identity: Controller serial F1A0B2D4 does not match DevEUI 70b3d57ed0a0b2d5 "
       "(expected F1A0B2D5)",
       ""},
      {"dev_eui a number", {{"device_info", {{"dev_eui", 5}}}}, "Controller Device Info returned invalid JSON", ""},
      {"another device id", {{"device_info", {{"device_id", "VELLMOR-KYZ-0001"}}}},
       "Controller authenticated identity mismatch: selected F1A0B2D4, controller reported VELLMOR-KYZ-0001/F1A0B2D4",
       ""},
  };
  std::size_t registrations = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json set = c.set;
    if (!set.contains("dev_eui")) set["dev_eui"] = kDevEui;
    if (!set.contains("device_info")) set["device_info"] = json::object();
    if (!set.contains("device_info_pad")) set["device_info_pad"] = 0;
    peer({{"set", set}});
    EXPECT_EQ(error_of(call("provision_kyz_lora", args())), c.answer);
    if (!c.sent.empty()) {
      ++registrations;
      ASSERT_EQ(daemon.requests(kRoute).size(), registrations);
      EXPECT_EQ(bodies().back()["dev_eui"], c.sent);
    }
    EXPECT_EQ(daemon.requests(kRoute).size(), registrations);
    expect_everything_given_back();
  }
  EXPECT_TRUE(peer()["transfers"].empty());
}

TEST_F(ControllerProvision, AFailedKeyTransferOrRadioSwitchNamesWhatWasLeftBehind) {
  start_controller({{"opcodes", json::array({0x20})}});
  answer(202, commission_reply().dump());
  fixtures::LogCapture logs;
  // A controller without the key opcode refuses the session.
  const auto refused = error_of(call("provision_kyz_lora", args()));
  EXPECT_EQ(refused.rfind("ChirpStack now holds a new key but the controller write failed: BLE error: ", 0), 0u)
      << refused;
  EXPECT_TRUE(refused.ends_with(". Run Provision LoRa again to converge.")) << refused;
  EXPECT_TRUE(peer()["lora"]["app_key"].is_null());
  EXPECT_TRUE(peer()["lora"]["radio_owner"].is_null());
  expect_everything_given_back();

  // Frames 1 to 3 carry the keys, frame 4 is the radio switch.
  peer({{"clear", true}, {"set", {{"opcodes", json::array({0x20, 0x25})}}}, {"fault", {{"refuse_frames", {4}}}}});
  const auto unswitched = error_of(call("provision_kyz_lora", args()));
  EXPECT_EQ(unswitched.rfind("Keys are registered and persisted, but the LORAWAN radio-mode switch failed: BLE error: ",
                             0),
            0u)
      << unswitched;
  EXPECT_TRUE(unswitched.ends_with(". Switch the radio manually (radio lorawan) or re-run provisioning.")) << unswitched;
  const auto state = peer();
  EXPECT_EQ(state["lora"]["app_key"], bodies().back()["app_key"]);
  EXPECT_EQ(state["lora"]["join_eui"], core::kSystemJoinEui);
  EXPECT_TRUE(state["lora"]["radio_owner"].is_null());
  EXPECT_TRUE(daemon.requests(kJoinRoute).empty());
  expect_everything_given_back();

  const auto failed = logs.events(fmt::format("provision_kyz_lora failed for {}: {}", controller_serial, unswitched));
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_EQ(logs.events(fmt::format("provision_kyz_lora failed for {}: {}", controller_serial, refused)).size(), 1u);
  EXPECT_EQ(logs.count_containing(state["lora"]["app_key"].get<std::string>()), 0u);
}

TEST_F(ControllerProvision, RefusalsBeforeTheRadioTouchNeitherTheDaemonNorTheController) {
  start_controller();
  // Another operation holds the radio: a call that reached the lease would wait and say so.
  auto held = io.run(ble::acquire_radio_lease(1s, app.state.foreground_lock, app.settings.ble.lock_path));
  ASSERT_TRUE(held) << held.error();
  const std::string config_path = (tmp.path() / "no-config" / "vellmor" / "config.toml").string();
  struct Case {
    std::string name;
    json args;
    bool decline;
    std::map<std::string, std::optional<std::string>> env;
    std::string answer;
    std::size_t dialogs;
  };
  const std::vector<Case> cases = {
      {"serial 2^32", args({{"serialNumber", 4294967296LL}}), false, {}, "Controller serial number is invalid", 0},
      {"serial -1", args({{"serialNumber", -1}}), false, {}, "Controller serial number is invalid", 0},
      {"a sensor's serial", args({{"serialNumber", 0xA1000001}}), false, {},
       "Selected Bluetooth device is not a Controller", 0},
      {"another device id", args({{"deviceId", "VELLMOR-KYZ-B2D5"}}), false, {}, "Controller identity is invalid", 0},
      {"a padded token", args({{"accessToken", "padded "}}), false, {},
       "a valid signed-in session is required for controller maintenance", 0},
      {"no device id", json{{"serialNumber", controller_serial}, {"accessToken", controller_session_token}}, false, {},
       "invalid args `deviceId` for command `provision_kyz_lora`: command provision_kyz_lora missing required key "
       "deviceId",
       0},
      {"declined", args(), true, {}, "operation cancelled in the native confirmation dialog", 1},
      {"plain http on the LAN", args(), false, {{"VELLMOR_DAEMON_API_URL", std::string("http://192.168.1.10:9090")}},
       "Non-loopback daemon API URL must use HTTPS (or use 127.0.0.1 for local Edge)", 1},
      {"no target", args(), false, {{"VELLMOR_DAEMON_API_TOKEN", std::nullopt}},
       "Cannot read Edge daemon config at " + config_path +
           ". Start Edge Server, or set VELLMOR_DAEMON_API_URL and VELLMOR_DAEMON_API_TOKEN.",
       1},
  };
  for (const auto& c : cases) {
    ScopedEnv scoped(c.env);
    shell.answer_dialog = [&c](const DialogRequest&) { return DialogAnswer(!c.decline); };
    const auto dialogs = shell.dialogs().size();
    EXPECT_EQ(error_of(call("provision_kyz_lora", c.args)), c.answer) << c.name;
    EXPECT_EQ(shell.dialogs().size() - dialogs, c.dialogs) << c.name;
  }
  EXPECT_TRUE(daemon.requests().empty());
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
  EXPECT_TRUE(peer()["received"].empty());
}

TEST_F(ControllerProvision, ALinkRefusalStopsBeforeTheDaemon) {
  // Pairing window closed and no bond: the controller refuses "S".
  start_controller({{"pairing_window", false}});
  fixtures::LogCapture logs;
  const auto refused = error_of(call("provision_kyz_lora", args()));
  EXPECT_EQ(refused.rfind("kyz-link-error:window-closed: ", 0), 0u) << refused;
  EXPECT_EQ(received(), (std::vector<std::string>{"write security"}));
  EXPECT_TRUE(daemon.requests().empty());
  // A failure after the connection: logged with the serial, as the later ones are.
  const auto warned = logs.events(fmt::format("provision_kyz_lora failed for {}: {}", controller_serial, refused));
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  expect_everything_given_back();
}

TEST_F(ControllerProvision, AFailedConnectionIsAlsoReportedToTheCrashReportService) {
  auto recorder = crash_report_testing::Recorder::start();
  ASSERT_TRUE(recorder);
  start_controller(json::object(), {{"connect", "refuse"}});
  fixtures::LogCapture logs;
  std::string failed;
  {
    const auto guard = start_crash_reporting(
        config::fixed_env({{"VELLMOR_SENTRY_DSN", "http://desktop-key@127.0.0.1:" + std::to_string(recorder->port()) + "/5"}}),
        "5.5.2", "");
    ASSERT_TRUE(crash_report::active());
    failed = error_of(call("provision_kyz_lora", args()));
    EXPECT_TRUE(crash_report::flush(10s));
  }
  const std::string prefix = "connection failed: BLE connection failed after 2 attempts: ";
  ASSERT_EQ(failed.rfind(prefix, 0), 0u) << failed;
  // Before the connection: not this command's failure line.
  EXPECT_TRUE(logs.events(fmt::format("provision_kyz_lora failed for {}: {}", controller_serial, failed)).empty());
  const auto requests = recorder->wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  const auto event = crash_report_testing::parse_envelope(requests[0]["body"]).event;
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["message"]["formatted"], "BLE connection failed: " + failed.substr(std::string("connection failed: ").size()));
  EXPECT_FALSE(app.state.foreground_lock->held());
  EXPECT_TRUE(daemon.requests().empty());
}

// --- the real daemon, the network-server stand-in and the site database

class ControllerProvisionThroughTheDaemon : public ControllerTest {
 protected:
  static void SetUpTestSuite() { DaemonNeighbours::start("desktop_provision"); }
  static void TearDownTestSuite() { DaemonNeighbours::stop(); }
  void SetUp() override {
    DaemonNeighbours::reset({{"tenants", {{{"id", "t-1"}}}}, {"applications", {{{"id", "app-1"}, {"tenant_id", "t-1"}}}}});
    auto& s = app.settings.controller_provision;
    s.scan_window = 300ms;
    s.scan_attempts = 2;
    s.connect_attempts = 2;
    s.transfer.frame_gap = 10ms;
    s.transfer.ack_timeout = 2s;
    s.join_deadline = 30s;
    s.join_poll_pause = 200ms;
  }

  // Marks the controller joined in the stand-in once the daemon asked for its activation.
  void join_after_first_poll(const std::string& dev_addr) {
    const auto polled = [] {
      for (const auto& method : DaemonNeighbours::standin->methods()) {
        if (method == "/api.DeviceService/GetActivation") return true;
      }
      return false;
    };
    if (!fixtures::eventually(polled, 30s, 50ms)) return;
    auto state = DaemonNeighbours::standin->state();
    state["activations"][kDevEui] = {{"dev_addr", dev_addr}};
    DaemonNeighbours::standin->set_state(state);
  }

  std::filesystem::path config_home = tmp.path() / "config";
  ScopedEnv env{{{"VELLMOR_DAEMON_API_URL", std::nullopt},
                 {"VELLMOR_DAEMON_API_TOKEN", std::nullopt},
                 {"XDG_CONFIG_HOME", config_home.string()}}};
};

TEST_F(ControllerProvisionThroughTheDaemon, TheControllerHoldsTheKeyTheNetworkServerHoldsAndIsSeenJoining) {
  start_controller();
  auto daemon = DaemonNeighbours::start_daemon(config_home, tmp.path(), kDaemonToken);
  ASSERT_NE(daemon, nullptr);

  std::thread joiner([this] { this->join_after_first_poll("01ab23cd"); });
  const auto result = call("provision_kyz_lora", args());
  joiner.join();
  ASSERT_TRUE(result) << result.error() << "\n" << daemon->err();
  const auto answer = json::parse(*result);
  EXPECT_EQ(answer["serialNumber"], controller_serial);
  EXPECT_EQ(answer["devEui"], kDevEui);
  EXPECT_EQ(answer["joinEui"], core::kSystemJoinEui);
  EXPECT_EQ(answer["applicationId"], "app-1");
  EXPECT_EQ(answer["joined"], true);
  EXPECT_EQ(answer["devAddr"], "01ab23cd");
  EXPECT_EQ(answer["joinMessage"], "Joined (DevAddr 01ab23cd)");

  const auto state = DaemonNeighbours::standin->state();
  const auto stored = state["keys"][kDevEui]["nwkKey"];
  ASSERT_TRUE(stored.is_string()) << state.dump();
  EXPECT_EQ(state["devices"][kDevEui]["name"], "F1A0B2D4");
  const auto profile = state["devices"][kDevEui]["deviceProfileId"];
  EXPECT_EQ(answer["deviceProfileId"], profile);
  bool class_c = false;
  for (const auto& p : state["device_profiles"]) class_c = class_c || (p["id"] == profile && p["name"] == "Vellmor Kyz Controller (Class C)");
  EXPECT_TRUE(class_c) << state["device_profiles"].dump();

  const auto lora = peer()["lora"];
  EXPECT_EQ(lora["app_key"], stored);
  EXPECT_EQ(lora["join_eui"], core::kSystemJoinEui);
  EXPECT_EQ(lora["radio_owner"], 1);
  EXPECT_EQ(lora["user_pinned"], true);
  expect_everything_given_back();

  // Again: the daemon rotates the key, and the controller gets the new one.
  app.settings.controller_provision.join_deadline = 1s;
  const auto again = call("provision_kyz_lora", args());
  ASSERT_TRUE(again) << again.error() << "\n" << daemon->err();
  EXPECT_EQ(json::parse(*again)["keysRotated"], true);
  const auto rotated = DaemonNeighbours::standin->state()["keys"][kDevEui]["nwkKey"];
  EXPECT_NE(rotated, stored);
  EXPECT_EQ(peer()["lora"]["app_key"], rotated);
  expect_everything_given_back();
}

}  // namespace controller_provision_test
