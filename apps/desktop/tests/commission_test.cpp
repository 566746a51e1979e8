// commission_device through the dispatcher, on the recording shell and the fake BlueZ's scripted
// sensor: against a scripted daemon for each kind of answer, and against the real daemon with
// the network-server stand-in and the site database behind its gateway.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "../src/commission/commission_device.hpp"
#include "../src/edge_sensor_link/confirmed_identity.hpp"
#include "desktop_test_support.hpp"
#include "edge_daemon_support.hpp"
#include "ns_standin.hpp"
#include "scoped_env.hpp"
#include "vellmor/core/join_eui.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/scripted_api.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/fixtures/silent_port.hpp"
#include "vellmor/sitedb_gateway/local_gateway.hpp"

namespace vellmor::desktop {
namespace commission_test {

using namespace testing;
using nlohmann::json;

constexpr std::uint32_t kSerial = 0x5E12AB3F;
constexpr const char* kAddress = "AA:00:00:00:00:61";
constexpr const char* kFactoryEui = "70b3d57ed05e12ab";
constexpr const char* kDaemonToken = "daemon-bearer-token-91f3";
constexpr const char* kRoute = "/api/v1/devices/commission";
constexpr const char* kMismatchEui = "70b3d57ed0000001";

std::string error_of(const CommandAnswer& answer) { return answer ? "answered " + *answer : answer.error(); }

// The fake sensor's state: what it received and what the LoRaWAN frames set.
json peripheral_of(bluez_testing::FakeBluez& fake, json command = json::object()) {
  command["op"] = "peripheral";
  command["address"] = kAddress;
  auto answer = fake.command(command);
  EXPECT_TRUE(answer) << answer.error();
  return answer ? *answer : json();
}

json sensor(std::uint32_t serial, json spec) {
  return {{"address", kAddress},
          {"name", "Vellmor Sensor"},
          {"manufacturer", {{ble::testing::company_key(ble::vellmor_company_id),
                             ble::testing::hex(ble::testing::sensor_payload(serial))}}},
          {"sensor", std::move(spec)}};
}

// The daemon's 202 body for the factory DevEUI, with `changes` applied.
json reply_body(json changes = json::object()) {
  json body = {{"serial_number", kSerial},        {"dev_eui", kFactoryEui},      {"device_profile_id", "dp-us"},
               {"chirpstack_provisioned", true}, {"keys_created", true},        {"keys_already_present", false},
               {"keys_rotated", false},          {"linked_user_id", nullptr},   {"application_id", "app-1"},
               {"join_eui", "70b3d57e00000000"}};
  body.update(changes);
  return body;
}

TEST(CommissionReply, ReadsTheTenKeysAndRefusesWhatIsNotTheReply) {
  const auto good = read_daemon_commission_body(reply_body({{"linked_user_id", "u-7"}, {"extra", json::array()}}).dump());
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->serial_number, kSerial);
  EXPECT_EQ(good->dev_eui, kFactoryEui);
  EXPECT_EQ(good->application_id, "app-1");
  EXPECT_EQ(good->device_profile_id, "dp-us");
  EXPECT_TRUE(good->chirpstack_provisioned);
  EXPECT_TRUE(good->keys_created);
  EXPECT_EQ(good->linked_user_id, std::optional<std::string>("u-7"));
  EXPECT_EQ(good->join_eui, "70b3d57e00000000");

  json minimal = reply_body();
  for (const char* key : {"keys_created", "keys_already_present", "keys_rotated", "linked_user_id"}) minimal.erase(key);
  const auto defaults = read_daemon_commission_body(minimal.dump());
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_FALSE(defaults->keys_created || defaults->keys_already_present || defaults->keys_rotated);
  EXPECT_EQ(defaults->linked_user_id, std::nullopt);

  struct Case {
    std::string text;
    std::string error;
  };
  const auto without = [](const char* key) {
    json body = reply_body();
    body.erase(key);
    return body.dump();
  };
  const Case cases[] = {
      {without("join_eui"), "missing field `join_eui`"},
      {without("serial_number"), "missing field `serial_number`"},
      {without("chirpstack_provisioned"), "missing field `chirpstack_provisioned`"},
      {reply_body({{"serial_number", 4294967296}}).dump(), "invalid value: integer `4294967296`, expected u32"},
      {reply_body({{"serial_number", -1}}).dump(), "invalid value: integer `-1`, expected u32"},
      {reply_body({{"serial_number", "1"}}).dump(), "invalid type: string \"1\", expected u32"},
      {reply_body({{"keys_rotated", "yes"}}).dump(), "invalid type: string \"yes\", expected a boolean"},
      {reply_body({{"keys_created", nullptr}}).dump(), "invalid type: null, expected a boolean"},
      {reply_body({{"dev_eui", 5}}).dump(), "invalid type: integer `5`, expected a string"},
      {reply_body({{"linked_user_id", 5}}).dump(), "invalid type: integer `5`, expected a string"},
      {"[1]", "invalid type: sequence, expected struct DaemonCommissionBody"},
  };
  for (const auto& c : cases) {
    const auto read = read_daemon_commission_body(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
  // A key given twice, and a text that is no JSON, are the reader's own faults.
  const std::string twice = R"({"dev_eui":"a","dev_eui":"b"})";
  const auto repeated = read_daemon_commission_body(twice);
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().find("dev_eui"), std::string::npos) << repeated.error();
  EXPECT_FALSE(read_daemon_commission_body(""));
  EXPECT_FALSE(read_daemon_commission_body(reply_body().dump() + "x"));
}

TEST(CommissionReply, EachRefusalHasItsSentence) {
  const std::string token_sentence =
      "Edge daemon rejected the API token. Restart Edge Server so it can rotate an insecure api.token, or set "
      "VELLMOR_DAEMON_API_TOKEN.";
  struct Case {
    unsigned status;
    std::string body;
    bool link_token;
    std::string sentence;
  };
  const Case cases[] = {
      {401, R"({"error":"bad token"})", false, token_sentence},
      {401, "", false, token_sentence},
      {401, "", true, "Edge Server did not accept your session: Edge commission failed with HTTP 401 Unauthorized"},
      {401, R"({"error":"Edge session rejected: expired"})", true,
       "Edge Server did not accept your session: Edge session rejected: expired"},
      {409, "linked to bob", false, "Sensor is linked to another account: linked to bob"},
      {503, R"({"error":"not configured"})", false,
       "Edge ChirpStack is not ready for commissioning: not configured. Open Edge Server setup → ChirpStack, create an "
       "API key, then try again."},
      {500, "", false, "Edge commission failed: Edge commission failed with HTTP 500 Internal Server Error"},
      {599, "", false, "Edge commission failed: Edge commission failed with HTTP 599"},
      // Not a usable `error` member: the whole text.
      {502, R"({"error":""})", false, R"(Edge commission failed: {"error":""})"},
      {502, R"({"error":7,"detail":"x"})", false, R"(Edge commission failed: {"error":7,"detail":"x"})"},
      {400, R"(["error"])", false, R"(Edge commission failed: ["error"])"},
      {200, reply_body().dump(), false, "Edge commission failed: " + reply_body().dump()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commission_failure_sentence(c.status, c.body, c.link_token), c.sentence) << c.status << " " << c.body;
  }
}

TEST(CommissionReply, ADetailShownDropsControlCharactersAndKeepsThreeHundredCharacters) {
  EXPECT_EQ(shown_detail("line one\r\n\tline\x1b[31m two\x7f"), "line oneline[31m two");
  EXPECT_EQ(shown_detail("C1 \xC2\x85 gone, \xC2\xA0 kept"), "C1  gone, \xC2\xA0 kept");
  EXPECT_EQ(shown_detail("bad \xff byte"), "bad \xEF\xBF\xBD byte");
  const std::string long_text = std::string(299, 'a') + "é" + "bbb";
  EXPECT_EQ(shown_detail(long_text), std::string(299, 'a') + "é");
  EXPECT_EQ(shown_detail(std::string(100, '\n') + std::string(400, 'z')), std::string(300, 'z'));
}

// The command against a scripted daemon at VELLMOR_DAEMON_API_URL.
class Commission : public DesktopTest {
 protected:
  Commission() {
    app.settings.commission.live_wait = 50ms;
    app.settings.commission.identity_read.settle = 20ms;
    app.settings.commission.identity_read.reply = 2s;
    app.settings.commission.scan_window = 400ms;
    app.settings.commission.connect_timeout = 2s;
    app.settings.commission.request_timeout = 10s;
    take_confirmed_identity(0);
  }
  void TearDown() override {
    take_confirmed_identity(0);
    DesktopTest::TearDown();
  }

  void start_sensor(json spec = json::object(), std::uint32_t serial = kSerial) {
    if (!spec.contains("dev_eui")) spec["dev_eui"] = kFactoryEui;
    start_bluez({{"devices", json::array({sensor(serial, std::move(spec))})}});
  }
  json peripheral(json command = json::object()) { return peripheral_of(*fake, std::move(command)); }
  void answer(unsigned status, std::string body) { daemon.answer(kRoute, status, std::move(body)); }
  std::vector<json> bodies() const { return daemon.bodies(kRoute); }
  void expect_radio_given_back() {
    EXPECT_FALSE(app.state.foreground_lock->held());
    EXPECT_EQ(fake->connected(), std::vector<std::string>{});
  }

  ScriptedDaemon daemon{kDaemonToken, tmp.path() / "no-config"};
};

TEST_F(Commission, RegistersTheFactoryIdentityThenWritesTheSameKeyToTheSensor) {
  start_sensor();
  answer(202, reply_body().dump());
  fixtures::LogCapture logs;
  const auto result = call("commission_device", {{"serialNumber", kSerial}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, R"({"serialNumber":1578281791,"devEui":"70b3d57ed05e12ab","applicationId":"app-1",)"
                     R"("deviceProfileId":"dp-us","chirpstackProvisioned":true,"deviceKeysWritten":true,)"
                     R"("keysAlreadyPresent":false,"joinEui":"70b3d57e00000000","linkedUserId":null})");

  ASSERT_EQ(shell.dialogs().size(), 1u);
  const auto dialog = shell.dialogs()[0];
  EXPECT_EQ(dialog.title, "Commission sensor on Edge LoRaWAN?");
  EXPECT_EQ(dialog.text,
            "Desktop will read the factory DevEUI from Vellmor-5E12AB3F, register it on the Edge Server's LoRaWAN "
            "network, and write new network keys to the sensor over Bluetooth. The sensor leaves any other network it "
            "was on. Continue?");
  EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Commission sensor", "Cancel"}));

  const auto body = daemon.only_post(
      kRoute, {"serial_number", "dev_eui", "app_key", "name", "force_rotate", "link_access_token"});
  ASSERT_FALSE(body.is_null());
  EXPECT_EQ(body["serial_number"], kSerial);
  EXPECT_EQ(body["dev_eui"], kFactoryEui);
  EXPECT_EQ(body["name"], "vm-5E12AB3F");
  EXPECT_EQ(body["force_rotate"], false);
  EXPECT_TRUE(body["link_access_token"].is_null());
  const auto app_key = body["app_key"].get<std::string>();
  EXPECT_TRUE(std::regex_match(app_key, std::regex("[0-9a-f]{32}"))) << app_key;

  // The key the daemon registered is the one the sensor got, with the system JoinEUI; then the
  // sub-band, after which it reboots.
  const auto lora = peripheral()["lora"];
  EXPECT_EQ(lora["identity_reads"], 1);
  EXPECT_EQ(lora["profiles"], json::array({{{"kind", 5}, {"join_eui", core::kSystemJoinEui}, {"app_key", app_key}}}));
  EXPECT_EQ(lora["sub_bands"], json::array({1}));

  EXPECT_EQ(logs.count_containing(app_key), 0u);
  EXPECT_EQ(logs.count_containing(kDaemonToken), 0u);
  const auto read = logs.events("commission_device: read factory DevEUI");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]["fields"]["serial"], kSerial);
  EXPECT_EQ(read[0]["fields"]["factory_dev_eui"], kFactoryEui);
  EXPECT_EQ(read[0]["target"], "vellmor_desktop_lib::ble_commands");
  EXPECT_EQ(logs.events("commission_device: sensor profile written").size(), 1u);
  expect_radio_given_back();

  // A second run sends a fresh key.
  answer(202, reply_body().dump());
  ASSERT_TRUE(call("commission_device", {{"serialNumber", kSerial}}));
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1]["app_key"], sent[0]["app_key"]);
  EXPECT_EQ(peripheral()["lora"]["profiles"][1]["app_key"], sent[1]["app_key"]);
}

TEST_F(Commission, TheSensorIsWrittenOnlyWhenKeysWereCreatedOrRotatedOrARotationForced) {
  start_sensor();
  struct Case {
    bool created, rotated, present;
    json force;  // the forceRotate argument; null is absent
    bool written;
  };
  const Case cases[] = {
      {true, false, false, nullptr, true},  {false, true, true, false, true},   {false, false, true, nullptr, false},
      {false, false, true, true, true},     {false, false, false, false, false},
  };
  std::size_t profiles = 0;
  for (const auto& c : cases) {
    const std::string what = fmt::format("created {} rotated {} present {} force {}", c.created, c.rotated, c.present,
                                         c.force.dump());
    answer(202, reply_body({{"keys_created", c.created}, {"keys_rotated", c.rotated}, {"keys_already_present", c.present}})
                    .dump());
    json args = {{"serialNumber", kSerial}};
    if (!c.force.is_null()) args["forceRotate"] = c.force;
    const auto result = call("commission_device", args);
    ASSERT_TRUE(result) << what << ": " << result.error();
    const auto answer_json = json::parse(*result);
    EXPECT_EQ(answer_json["deviceKeysWritten"], c.written) << what;
    EXPECT_EQ(answer_json["keysAlreadyPresent"], c.present) << what;
    EXPECT_EQ(bodies().back()["force_rotate"], c.force.is_boolean() && c.force.get<bool>()) << what;
    profiles += c.written ? 1 : 0;
    const auto lora = peripheral()["lora"];
    EXPECT_EQ(lora["profiles"].size(), profiles) << what;
    EXPECT_EQ(lora["sub_bands"].size(), profiles) << what;
  }
  expect_radio_given_back();
}

TEST_F(Commission, AnswersOtherThanAValid202LeaveTheSensorUnwritten) {
  start_sensor();
  const std::string long_text = std::string(40, '\n') + std::string(100 * 1024, 'x');
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    std::string token;  // accessToken
    std::string answer;
  };
  const Case cases[] = {
      {"201", 201, reply_body().dump(), "", "Edge commission failed: " + reply_body().dump()},
      {"401 without a link token", 401, R"({"error":"unauthorized"})", "",
       "Edge daemon rejected the API token. Restart Edge Server so it can rotate an insecure api.token, or set "
       "VELLMOR_DAEMON_API_TOKEN."},
      {"401 with a link token", 401, "", "user-session", "Edge Server did not accept your session: Edge commission failed with HTTP 401 Unauthorized"},
      {"409 plain text", 409, "sensor 5E12AB3F belongs to\r\nsomeone else", "",
       "Sensor is linked to another account: sensor 5E12AB3F belongs tosomeone else"},
      {"503 JSON", 503, R"({"error":"not configured"})", "",
       "Edge ChirpStack is not ready for commissioning: not configured. Open Edge Server setup → ChirpStack, create an "
       "API key, then try again."},
      // An error page past 64 KiB is cut there, and only its first 300 characters are shown.
      {"long error page", 500, long_text, "", "Edge commission failed: " + std::string(300, 'x')},
      {"invalid 202", 202, R"({"serial_number":1})", "",
       "Edge daemon returned an invalid commission response: missing field `dev_eui`"},
      {"202 past 64 KiB", 202, reply_body({{"padding", long_text}}).dump(), "",
       "Edge daemon returned an invalid commission response: response body larger than 65536 bytes"},
      {"other DevEUI", 202, reply_body({{"dev_eui", kMismatchEui}}).dump(), "",
       std::string("ChirpStack registered DevEUI ") + kMismatchEui + " which does not match factory DevEUI " + kFactoryEui},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    json args = {{"serialNumber", kSerial}};
    if (!c.token.empty()) args["accessToken"] = c.token;
    EXPECT_EQ(error_of(call("commission_device", args)), c.answer) << c.name;
    EXPECT_EQ(bodies().back()["link_access_token"], c.token.empty() ? json(nullptr) : json(c.token)) << c.name;
    expect_radio_given_back();
  }
  EXPECT_EQ(daemon.requests(kRoute).size(), std::size(cases));
  const auto lora = peripheral()["lora"];
  EXPECT_EQ(lora["identity_reads"], std::size(cases));
  EXPECT_TRUE(lora["profiles"].empty());
  EXPECT_TRUE(lora["sub_bands"].empty());
}

TEST_F(Commission, AnUpperCaseDevEuiOfTheSameSensorIsAccepted) {
  start_sensor();
  answer(202, reply_body({{"dev_eui", "70B3D57ED05E12AB"}}).dump());
  const auto result = call("commission_device", {{"serialNumber", kSerial}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(json::parse(*result)["devEui"], "70B3D57ED05E12AB");
  EXPECT_EQ(peripheral()["lora"]["profiles"].size(), 1u);
}

TEST_F(Commission, TheDaemonIsCalledWithoutTheEnvironmentsProxy) {
  fixtures::SilentPort proxy;
  ScopedEnv proxied({{"http_proxy", proxy.url()}, {"HTTP_PROXY", proxy.url()}, {"all_proxy", proxy.url()},
                     {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});
  start_sensor();
  answer(202, reply_body({{"dev_eui", "70B3D57ED05E12AB"}}).dump());
  const auto result = call("commission_device", {{"serialNumber", kSerial}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(proxy.reached()) << "the daemon's token stays off the proxy";
}

TEST_F(Commission, ADaemonThatCannotBeReachedOrNeverAnswersIsNamed) {
  start_sensor();
  app.settings.commission.request_timeout = 1s;
  daemon.script(kRoute, {fixtures::StubAnswer{202, "", {}, true}});
  const auto hung = error_of(call("commission_device", {{"serialNumber", kSerial}}));
  const std::string at = "Cannot reach Edge daemon at " + daemon.url("") + ". Is Edge Server running? (";
  EXPECT_EQ(hung.substr(0, at.size()), at) << hung;
  expect_radio_given_back();

  ScopedEnv closed({{"VELLMOR_DAEMON_API_URL", std::string("http://127.0.0.1:1")}});
  const auto refused = error_of(call("commission_device", {{"serialNumber", kSerial}}));
  const std::string prefix = "Cannot reach Edge daemon at http://127.0.0.1:1. Is Edge Server running? (";
  EXPECT_EQ(refused.substr(0, prefix.size()), prefix) << refused;
  EXPECT_EQ(refused.back(), ')');

  // User-info in the address is a secret like the token.
  ScopedEnv with_user({{"VELLMOR_DAEMON_API_URL", std::string("http://edge:pa55word@127.0.0.1:1/daemon")}});
  const auto hidden = error_of(call("commission_device", {{"serialNumber", kSerial}}));
  const std::string named = "Cannot reach Edge daemon at http://127.0.0.1:1/daemon. Is Edge Server running? (";
  EXPECT_EQ(hidden.substr(0, named.size()), named) << hidden;
  EXPECT_EQ(hidden.find("pa55word"), std::string::npos) << hidden;
  EXPECT_TRUE(peripheral()["lora"]["profiles"].empty());
  expect_radio_given_back();
}

TEST_F(Commission, ALinkTokenChangesTheDialogAndIsSentTrimmed) {
  start_sensor();
  struct Case {
    json name;
    json token;
    std::string title, button, named, sent_token;  // sent_token empty: null
  };
  const Case cases[] = {
      {" Bench 4 ", " user-session-token ", "Link sensor to this Edge Server?", "Link sensor", "Bench 4",
       "user-session-token"},
      {nullptr, "   ", "Commission sensor on Edge LoRaWAN?", "Commission sensor", "Vellmor-5E12AB3F", ""},
      {"  ", nullptr, "Commission sensor on Edge LoRaWAN?", "Commission sensor", "Vellmor-5E12AB3F", ""},
  };
  fixtures::LogCapture logs;
  for (const auto& c : cases) {
    answer(202, reply_body({{"keys_created", false}, {"keys_already_present", true}}).dump());
    json args = {{"serialNumber", kSerial}, {"name", c.name}, {"accessToken", c.token}};
    ASSERT_TRUE(call("commission_device", args)) << c.named;
    const auto dialog = shell.dialogs().back();
    EXPECT_EQ(dialog.title, c.title);
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{c.button, "Cancel"}));
    EXPECT_NE(dialog.text.find("from " + c.named + ", register"), std::string::npos) << dialog.text;
    const auto body = bodies().back();
    EXPECT_EQ(body["link_access_token"], c.sent_token.empty() ? json(nullptr) : json(c.sent_token));
    EXPECT_EQ(body["name"], "vm-5E12AB3F") << "the display name is not sent";
  }
  EXPECT_EQ(logs.count_containing("user-session-token"), 0u);
}

TEST_F(Commission, ARecentConfirmedLinkOfTheSameSerialStandsForTheDialogOnce) {
  start_sensor();
  const ble::Eui eui{0x70, 0xb3, 0xd5, 0x7e, 0xd0, 0x5e, 0x12, 0xab};
  answer(202, reply_body().dump());
  record_confirmed_identity(kSerial, eui);
  ASSERT_TRUE(call("commission_device", {{"serialNumber", kSerial}}));
  EXPECT_TRUE(shell.dialogs().empty());
  // The take emptied it: the next run asks.
  ASSERT_TRUE(call("commission_device", {{"serialNumber", kSerial}}));
  EXPECT_EQ(shell.dialogs().size(), 1u);
  // One of another serial does not count, and is gone too.
  record_confirmed_identity(kSerial + 1, eui);
  ASSERT_TRUE(call("commission_device", {{"serialNumber", kSerial}}));
  EXPECT_EQ(shell.dialogs().size(), 2u);
  EXPECT_FALSE(take_confirmed_identity(kSerial + 1));
  // Either way the identity is read from the sensor itself.
  EXPECT_EQ(peripheral()["lora"]["identity_reads"], 3);
}

TEST_F(Commission, RefusalsBeforeTheRadioTouchNothing) {
  start_sensor();
  struct Case {
    std::string name;
    json args;
    bool decline;
    std::map<std::string, std::optional<std::string>> env;
    std::string answer;
    std::size_t dialogs;
  };
  const std::string config_path = (tmp.path() / "no-config" / "vellmor" / "config.toml").string();
  const Case cases[] = {
      {"serial 0", {{"serialNumber", 0}}, false, {}, "serial_number must be greater than 0", 0},
      {"negative serial", {{"serialNumber", -5}}, false, {}, "serial_number must be greater than 0", 0},
      {"no serial", json::object(), false, {},
       "invalid args `serialNumber` for command `commission_device`: command commission_device missing required key "
       "serialNumber",
       0},
      {"forceRotate text", {{"serialNumber", kSerial}, {"forceRotate", "yes"}}, false, {},
       "invalid args `forceRotate` for command `commission_device`: invalid type: string \"yes\", expected a boolean", 0},
      {"name number", {{"serialNumber", kSerial}, {"name", 5}}, false, {},
       "invalid args `name` for command `commission_device`: invalid type: integer `5`, expected a string", 0},
      {"declined", {{"serialNumber", kSerial}}, true, {}, "operation cancelled in the native confirmation dialog", 1},
      {"plain http on the LAN", {{"serialNumber", kSerial}}, false,
       {{"VELLMOR_DAEMON_API_URL", std::string("http://192.168.1.10:9090")}},
       "Non-loopback daemon API URL must use HTTPS (or use 127.0.0.1 for local Edge)", 1},
      {"no target", {{"serialNumber", kSerial}}, false, {{"VELLMOR_DAEMON_API_TOKEN", std::nullopt}},
       "Cannot read Edge daemon config at " + config_path +
           ". Start Edge Server, or set VELLMOR_DAEMON_API_URL and VELLMOR_DAEMON_API_TOKEN.",
       1},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    shell.answer_dialog = [&c](const DialogRequest&) { return DialogAnswer(!c.decline); };
    const auto dialogs = shell.dialogs().size();
    EXPECT_EQ(error_of(call("commission_device", c.args)), c.answer) << c.name;
    EXPECT_EQ(shell.dialogs().size() - dialogs, c.dialogs) << c.name;
  }
  EXPECT_TRUE(daemon.requests().empty());
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

TEST_F(Commission, ASerialBeyondThirtyTwoBitsIsShownByItsLowBitsAndSentWhole) {
  start_sensor();
  const std::int64_t wide = (std::int64_t{1} << 32) | kSerial;
  answer(202, reply_body().dump());
  ASSERT_TRUE(call("commission_device", {{"serialNumber", wide}}));
  EXPECT_NE(shell.dialogs().at(0).text.find("from Vellmor-5E12AB3F,"), std::string::npos);
  const auto body = bodies().at(0);
  EXPECT_EQ(body["serial_number"], wide);
  EXPECT_EQ(body["name"], "vm-5E12AB3F");
}

TEST_F(Commission, ASensorWithoutItsIdentityIsNeverRegistered) {
  start_sensor();
  struct Case {
    json set;
    std::string answer;
  };
  const Case cases[] = {
      {{{"dev_eui", "0000000000000000"}}, "Could not read factory DevEUI from the sensor: it reported a blank identity"},
      {{{"dev_eui", "ffffffffffffffff"}}, "Could not read factory DevEUI from the sensor: it reported a blank identity"},
      {{{"identity_replies", false}},
       "Could not read factory DevEUI from the sensor: BLE error: timed out waiting for DevEUI reply. Commission "
       "requires the physical factory EUI — it will not invent one."},
  };
  for (const auto& c : cases) {
    peripheral({{"set", c.set}});
    EXPECT_EQ(error_of(call("commission_device", {{"serialNumber", kSerial}})), c.answer) << c.set.dump();
    expect_radio_given_back();
  }
  EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(Commission, AFailedProfileWriteIsReportedAndStopsBeforeTheSubBand) {
  start_sensor();
  answer(202, reply_body().dump());
  // The identity read is the first write; the profile the second.
  peripheral({{"fault", {{"refuse_write", 2}}}});
  const auto failed = error_of(call("commission_device", {{"serialNumber", kSerial}}));
  EXPECT_EQ(failed.rfind("BLE LoRa profile write failed: BLE error: write failed: ", 0), 0u) << failed;
  const auto lora = peripheral()["lora"];
  EXPECT_TRUE(lora["profiles"].empty());
  EXPECT_TRUE(lora["sub_bands"].empty());
  expect_radio_given_back();
}

TEST_F(Commission, ASensorOutOfRangeIsNamedForCommission) {
  start_sensor(json::object(), 0x7700AA01);
  EXPECT_EQ(error_of(call("commission_device", {{"serialNumber", kSerial}})),
            "5E12AB3F not found for commission: BLE device not found: serial 5E12AB3F");
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 3u);
  EXPECT_TRUE(daemon.requests().empty());
  EXPECT_FALSE(app.state.foreground_lock->held());
}

// The real daemon, configured through the same config.toml the desktop reads, with the
// network-server stand-in and the site database behind its gateway.
class CommissionThroughTheDaemon : public DesktopTest {
 protected:
  static void SetUpTestSuite() { DaemonNeighbours::start("desktop_commission"); }
  static void TearDownTestSuite() { DaemonNeighbours::stop(); }
  void SetUp() override {
    DaemonNeighbours::reset({{"tenants", {{{"id", "t-1"}}}},
                             {"applications", {{{"id", "app-1"}, {"tenant_id", "t-1"}}}},
                             {"device_profiles", {{{"id", "dp-us"}, {"tenant_id", "t-1"}, {"name", "Soil US915"}, {"region", 2}}}}});
    app.settings.commission.live_wait = 50ms;
    app.settings.commission.identity_read.settle = 20ms;
    app.settings.commission.scan_window = 400ms;
    take_confirmed_identity(0);
  }

  static std::string sql(std::string_view statement) { return DaemonNeighbours::sql(statement); }
  // The daemon on the config.toml under XDG_CONFIG_HOME; false when it does not serve.
  bool start_daemon() {
    daemon_ = DaemonNeighbours::start_daemon(config_home, tmp.path(), kDaemonToken);
    return daemon_ != nullptr;
  }

  std::filesystem::path config_home = tmp.path() / "config";
  ScopedEnv env{{{"VELLMOR_DAEMON_API_URL", std::nullopt},
                 {"VELLMOR_DAEMON_API_TOKEN", std::nullopt},
                 {"XDG_CONFIG_HOME", config_home.string()}}};
  std::unique_ptr<fixtures::ServiceProcess> daemon_;
};

TEST_F(CommissionThroughTheDaemon, TheKeyTheNetworkServerHoldsIsTheKeyTheSensorGot) {
  start_bluez({{"devices", json::array({sensor(kSerial, {{"dev_eui", kFactoryEui}})})}});
  ASSERT_TRUE(start_daemon());
  const std::string user = sql("INSERT INTO auth.users (email) VALUES ('installer@example.org') RETURNING id");
  sql("SELECT auth.issue_session('" + user + "', 'installer-session', interval '1 hour')");
  sql("INSERT INTO edge_profiles (user_id, organization_id) VALUES ('" + user + "', NULL)");

  const auto result = call("commission_device", {{"serialNumber", kSerial}, {"accessToken", "installer-session"}});
  ASSERT_TRUE(result) << result.error() << "\n" << daemon_->err();
  const auto answer = json::parse(*result);
  EXPECT_EQ(answer["serialNumber"], kSerial);
  EXPECT_EQ(answer["devEui"], kFactoryEui);
  EXPECT_EQ(answer["applicationId"], "app-1");
  EXPECT_EQ(answer["deviceProfileId"], "dp-us");
  EXPECT_EQ(answer["chirpstackProvisioned"], true);
  EXPECT_EQ(answer["deviceKeysWritten"], true);
  EXPECT_EQ(answer["joinEui"], core::kSystemJoinEui);
  EXPECT_EQ(answer["linkedUserId"], user);
  EXPECT_EQ(shell.dialogs().at(0).title, "Link sensor to this Edge Server?");

  const auto state = DaemonNeighbours::standin->state();
  const auto stored = state["keys"][kFactoryEui]["nwkKey"];
  ASSERT_TRUE(stored.is_string()) << state.dump();
  EXPECT_EQ(state["devices"][kFactoryEui]["name"], "vm-5E12AB3F");
  const auto lora = peripheral_of(*fake)["lora"];
  ASSERT_EQ(lora["profiles"].size(), 1u);
  EXPECT_EQ(lora["profiles"][0]["app_key"], stored);
  EXPECT_EQ(lora["profiles"][0]["kind"], 5);
  EXPECT_EQ(lora["profiles"][0]["join_eui"], core::kSystemJoinEui);
  EXPECT_EQ(lora["sub_bands"], json::array({1}));
  EXPECT_EQ(sql(fmt::format("SELECT owner_user_id::text FROM edge_sensor_links WHERE serial_number = {}", kSerial)), user);

  // Again, now that the network server holds keys: nothing is written unless a rotation is asked.
  const auto again = call("commission_device", {{"serialNumber", kSerial}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json::parse(*again)["deviceKeysWritten"], false);
  EXPECT_EQ(json::parse(*again)["keysAlreadyPresent"], true);
  EXPECT_EQ(DaemonNeighbours::standin->state()["keys"][kFactoryEui]["nwkKey"], stored);
  EXPECT_EQ(peripheral_of(*fake)["lora"]["profiles"].size(), 1u);

  const auto rotated = call("commission_device", {{"serialNumber", kSerial}, {"forceRotate", true}});
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ(json::parse(*rotated)["deviceKeysWritten"], true);
  const auto new_key = DaemonNeighbours::standin->state()["keys"][kFactoryEui]["nwkKey"];
  EXPECT_NE(new_key, stored);
  EXPECT_EQ(peripheral_of(*fake)["lora"]["profiles"][1]["app_key"], new_key);
  EXPECT_EQ(peripheral_of(*fake)["lora"]["sub_bands"], json::array({1, 1}));
  EXPECT_FALSE(app.state.foreground_lock->held());
}

}  // namespace commission_test
}  // namespace vellmor::desktop
