/*
 * Drives the outlet scan and link commands as the page would, against a fake BlueZ service whose
 * devices and failures each test describes in JSON. A test starts the fake, issues a command
 * through the fixture, then compares the answer and, where it matters, the log records, the radio
 * lease and the calls or writes the fake saw. Links that are meant to reach a device need a scan
 * first, because the adapter must already know the outlet. Two tests skip the fixture and call the
 * error and window helpers directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "../src/ble_commands/outlet_commands.hpp"
#include "desktop_test_support.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::desktop {
namespace outlet_commands_test {

using namespace testing;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* outlet_address = "C4:00:00:00:00:01";
// Exactly 8 characters, the length a link demands before it connects; a test that needs a
// malformed one drops the last letter.
constexpr const char* password = "Pl4gPass";

// The default password is added only when the caller gave none, which lets a test build an outlet
// that rejects the usual one. Without a name the key is left out entirely, and the signal strength
// is JSON so that it can be null.
json plug(const std::string& address, std::optional<std::string> name, json rssi, json outlet = json::object()) {
  if (!outlet.contains("password")) outlet["password"] = password;
  json device = {{"address", address}, {"rssi", rssi}, {"outlet", outlet}};
  if (name) device["name"] = *name;
  return device;
}

// The structured rejection of ble_outlet_link, as the page receives it.
json outlet_error(const CommandAnswer& answer) {
  // A successful answer also ends up as no value here, so an unexpected success is reported just
  // like an unstructured error.
  auto value = answer ? std::nullopt : structured_error_value(answer.error());
  if (!value) {
    // This records the failure without stopping the test. The null value returned next then
    // differs from the expected object, so the caller's comparison fails too.
    ADD_FAILURE() << "not a structured error: " << (answer ? *answer : answer.error());
    return json{};
  }
  return *value;
}

// Compared as a JSON value, so the order of the two keys does not matter.
json error_of(const char* kind, const std::string& message) { return {{"kind", kind}, {"message", message}}; }

class OutletCommands : public DesktopTest {
 protected:
  // The defaults form a valid link without writes, so each test changes just the argument it is
  // about.
  json link_args(json writes = json::array(), std::string pass = password, std::string id = outlet_address) {
    return {{"peripheralId", id}, {"password", pass}, {"writes", writes}};
  }
  // The outlet made known to the adapter by a scan, as the page does before a link.
  void scan_first() {
    auto listed = call("ble_outlet_scan", {{"windowMs", 0}});
    // A fatal assertion returns only from this helper, not from the test that called it; the test
    // would go on and fail again at its link.
    ASSERT_TRUE(listed) << listed.error();
  }
};

TEST(StructuredErrors, OnlyAMarkedValidJsonTextIsAValue) {
  EXPECT_EQ(structured_error_value(structured_error(R"({"kind":"timeout","message":"m"})")),
            std::optional<json>(json{{"kind", "timeout"}, {"message", "m"}}));
  // Both the mark and valid JSON are required: unmarked JSON stays an ordinary sentence, and
  // marked text that does not parse is no value either.
  for (const std::string& sentence : {std::string(), std::string("BLE error: x"), std::string("{\"kind\":1}"),
                                     structured_error("{not json")}) {
    EXPECT_FALSE(structured_error_value(sentence)) << sentence;
  }
}

TEST_F(OutletCommands, TheScanListsOutletsByDataOrNameStrongestFirst) {
  // It has no name, so only its manufacturer entry can identify it. The hex "0a0b" becomes the
  // bytes 10 and 11 in the answer, and the null signal strength puts it last.
  json by_data = {{"address", "C4:00:00:00:00:03"}, {"rssi", nullptr}, {"manufacturer", {{"0xAA04", "0a0b"}}}};
  // The name lacks the "-MP" part that the listed names share in varying letter case. At -10 it
  // would head the list if it were accepted by mistake.
  json too_short = {{"address", "C4:00:00:00:00:05"}, {"name", "LW005"}, {"rssi", -10}};
  // The manufacturer number is one above the accepted 0xAA04, and the name does not match either.
  json other_data = {{"address", "C4:00:00:00:00:06"}, {"name", "plug"}, {"manufacturer", {{"0xAA05", "01"}}}};
  // Of seven devices four are outlets, given out of order so that the result has to be sorted:
  // -50, -60, -70, then null.
  start_bluez({{"devices",
                {plug("C4:00:00:00:00:01", "LW005-MP 0001", -70), plug("C4:00:00:00:00:02", "lw005-mp b", -50),
                 by_data, plug("C4:00:00:00:00:04", "Lw005-Mp", -60), too_short, other_data,
                 ble::testing::sensor_device("AA:00:00:00:00:01", 0x1234)}}});
  fixtures::LogCapture logs;
  const auto begin = Clock::now();
  auto listed = call("ble_outlet_scan", {{"windowMs", 0}});
  const auto took = Clock::now() - begin;
  ASSERT_TRUE(listed) << listed.error();
  // Comparing parsed values ignores key order, which is why the start of the raw text is checked
  // separately afterwards.
  EXPECT_EQ(json::parse(*listed), json::parse(R"([
    {"peripheral_id": "C4:00:00:00:00:02", "name": "lw005-mp b", "rssi": -50, "manufacturer_data": []},
    {"peripheral_id": "C4:00:00:00:00:04", "name": "Lw005-Mp", "rssi": -60, "manufacturer_data": []},
    {"peripheral_id": "C4:00:00:00:00:01", "name": "LW005-MP 0001", "rssi": -70, "manufacturer_data": []},
    {"peripheral_id": "C4:00:00:00:00:03", "name": null, "rssi": null, "manufacturer_data": [10, 11]}])"));
  // The keys in their order.
  EXPECT_EQ(listed->substr(0, 40), R"([{"peripheral_id":"C4:00:00:00:00:02","n)");
  // A window of 0 ms scans for the shortest window, one second.
  EXPECT_GE(took, 1s);
  // The upper bound leaves room for a slow machine and still catches a scan that ignores the
  // requested window.
  EXPECT_LT(took, 5s);
  const auto complete = logs.events("outlet scan complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["fields"]["outlets"], 4);
  EXPECT_EQ(complete[0]["target"], "vellmor_desktop_lib::ble_commands");
  EXPECT_FALSE(app.state.foreground_lock->held()) << "the lease is released";
}

TEST_F(OutletCommands, NoOutletAnswersAnEmptyListEvenWhenTheScanCannotBeStopped) {
  // The fake accepts the start of discovery and refuses only the stop. By then the results are in
  // hand, so the command still succeeds and the refusal appears only as a warning in the log.
  start_bluez({{"devices", json::array()}, {"stop_discovery", "refuse"}});
  fixtures::LogCapture logs;
  EXPECT_EQ(call("ble_outlet_scan", {{"windowMs", 1000}}), CommandAnswer(std::string("[]")));
  const auto stop = logs.events("outlet scan stop failed");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0]["level"], "WARN");
  EXPECT_EQ(stop[0]["fields"]["error"], "BLE error: scan stop failed: org.bluez.Error.Failed: Stop refused");
  ASSERT_EQ(logs.events("outlet scan complete").size(), 1u);
  EXPECT_EQ(logs.events("outlet scan complete")[0]["fields"]["outlets"], 0);
}

TEST_F(OutletCommands, TheWindowIsNeverShorterThanASecond) {
  start_bluez({{"devices", json::array()}});
  for (const auto& [window_ms, shown] : std::vector<std::pair<int, std::string>>{{0, "1s"}, {999, "1s"}, {1001, "1.001s"}}) {
    // A new capture for each window keeps earlier scans out of the count, which matters because 0
    // and 999 both log "1s".
    fixtures::LogCapture logs;
    EXPECT_EQ(call("ble_outlet_scan", {{"windowMs", window_ms}}), CommandAnswer(std::string("[]")));
    EXPECT_EQ(logs.events("BLE scan started, window = " + shown).size(), 1u) << window_ms;
  }
}

// Any unsigned integer is a window: held to 1 to 15 seconds, however large.
TEST(OutletScanWindow, HeldToOneToFifteenSeconds) {
  // The values sit on both sides of each limit: 1'001 and 14'999 pass unchanged, 60'000 drops to
  // 15'000. The last three cross the 32-bit boundary and reach the largest 64-bit value, which
  // would turn negative if it were made signed before being limited.
  const std::vector<std::pair<json, std::int64_t>> cases = {
      {0, 1'000},          {1'000, 1'000},           {1'001, 1'001},
      {14'999, 14'999},    {15'000, 15'000},         {60'000, 15'000},
      {4'294'967'295u, 15'000}, {4'294'967'296u, 15'000}, {std::numeric_limits<std::uint64_t>::max(), 15'000},
  };
  for (const auto& [window_ms, held] : cases) {
    // The call is built by hand and only its window is computed, so the 15 second cases take no
    // real time.
    CommandCall call;
    call.command = "ble_outlet_scan";
    call.args = {{"windowMs", window_ms}};
    const auto window = outlet_scan_window(call);
    ASSERT_TRUE(window) << window_ms << ": " << window.error();
    EXPECT_EQ(window->count(), held) << window_ms;
  }
}

TEST_F(OutletCommands, ScanFailuresAndArguments) {
  start_bluez({{"devices", json::array()}, {"start_discovery", "refuse"}});
  EXPECT_EQ(call("ble_outlet_scan", {{"windowMs", 1000}}),
            CommandAnswer(make_unexpected(
                std::string("Outlet scan failed: BLE error: scan start failed: org.bluez.Error.NotReady: Resource Not Ready"))));
  // Discovery is still set to fail here, so getting the argument's message instead of the scan's
  // shows that arguments are checked before the radio is used.
  const std::vector<std::pair<json, std::string>> refused = {
      {json::object(), "command ble_outlet_scan missing required key windowMs"},
      {{{"windowMs", -1}}, "invalid value: integer `-1`, expected u64"},
      {{{"windowMs", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& [args, detail] : refused) {
    EXPECT_EQ(call("ble_outlet_scan", args),
              CommandAnswer(make_unexpected("invalid args `windowMs` for command `ble_outlet_scan`: " + detail)));
  }
}

TEST_F(OutletCommands, ALinkAnswersTheIdentityAndAppliesWritesGivenInEitherForm) {
  start_bluez({{"devices", {plug(outlet_address, "LW005-MP 0001", -60)}}});
  scan_first();
  fixtures::LogCapture logs;
  // Three forms of a write: an object, whose unknown "note" is ignored, a list of key, bytes,
  // verify and label with a null label, and a list with just key and bytes. The keys 16, 0x61 and
  // 18 are read back below as 0x10, 0x61 and 0x12.
  json writes = json::array({json{{"key", 16}, {"bytes", {1, 2}}, {"verify", true}, {"label", "ssid"}, {"note", 1}},
                             json::array({0x61, {3}, false, nullptr}), json::array({18, {4}})});
  auto linked = call("ble_outlet_link", link_args(writes));
  ASSERT_TRUE(linked) << linked.error();
  // Compared as text, so the key order and the plain number arrays are part of what the page
  // relies on: 8, 8 and 16 bytes.
  EXPECT_EQ(*linked, R"({"dev_eui":[112,179,213,0,0,0,18,52],"app_eui":[112,179,213,0,0,0,0,1],)"
                     R"("app_key":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})");
  // The stored values are read from the fake outlet itself, since the link's answer says nothing
  // about the writes.
  auto keys = fake->command({{"op", "peripheral"}, {"address", outlet_address}, {"action", "keys"}});
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)["0x10"], "0102");
  EXPECT_EQ((*keys)["0x61"], "03");
  EXPECT_EQ((*keys)["0x12"], "04");
  EXPECT_EQ(logs.events("ble_outlet_link: outlet linked").size(), 1u);
  EXPECT_EQ(logs.count_containing(password), 0u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

TEST_F(OutletCommands, EveryFailureOfALinkIsAStructuredError) {
  // This outlet expects another password of the right length, so the default one passes the length
  // check and is refused only after connecting.
  start_bluez({{"devices", {plug(outlet_address, "LW005-MP 0001", -60, {{"password", "Other123"}})}}});
  scan_first();
  fixtures::LogCapture logs;
  struct Case {
    json args;
    json error;
    bool connects;
  };
  // The first four cases must fail without touching the device: a key that may not be written, a
  // payload of 256 bytes, a password of 7 characters and an address no scan has seen. Only the
  // last one costs a connection.
  const std::vector<Case> cases = {
      {link_args(json::array({json{{"key", 4}, {"bytes", {1}}}})), error_of("protocol", "key 0x04 is not a network setting"), false},
      {link_args(json::array({json{{"key", 10}, {"bytes", json(std::vector<int>(256, 0))}}})),
       error_of("protocol", "key 0x0a payload is too long"), false},
      {link_args(json::array(), "Pl4gPas"), error_of("password", "the outlet password is 8 characters"), false},
      {link_args(json::array(), password, "C4:00:00:00:00:99"),
       error_of("not_found", "BLE error: peripheral C4:00:00:00:00:99 no longer available"), false},
      {link_args(), error_of("password", "the outlet refused the password"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The fake's counter runs on across cases, so each case is judged by the difference.
    const auto connects = fake->count_calls("Connect");
    EXPECT_EQ(outlet_error(call("ble_outlet_link", c.args)), c.error);
    EXPECT_EQ(fake->count_calls("Connect") - connects, c.connects ? 1u : 0u);
    EXPECT_FALSE(app.state.foreground_lock->held());
  }
  // Only the link's own failures are logged, by their variant names.
  const auto failed = logs.events("ble_outlet_link failed: Password: the outlet refused the password");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(logs.events("ble_outlet_link failed: Password: the outlet password is 8 characters").size(), 1u);
  // A rejected write and an unknown address reach the page as structured errors but leave no such
  // log line, unlike the short password, which is logged although no connection was made.
  EXPECT_EQ(logs.count_containing("ble_outlet_link failed: Protocol"), 0u);
  EXPECT_EQ(logs.count_containing("ble_outlet_link failed: NotFound"), 0u);
}

TEST_F(OutletCommands, ABusyRadioIsAConnectErrorForTheLinkAndTheLeasesTextForTheScan) {
  start_bluez({{"devices", json::array()}});
  // The test takes the lease through the same lock object and lock path as the application. It has
  // to stay in scope until both commands have answered, or they would find the radio free.
  auto held = ble::acquire_radio_lease(0s, app.state.foreground_lock, app.settings.ble.lock_path);
  auto lease = io.run(std::move(held));
  ASSERT_TRUE(lease) << lease.error();
  const std::string busy = "Bluetooth is busy with another operation; try again shortly";
  // The text is the same for both commands, but the link wraps it in an object of kind "connect"
  // while the scan returns it bare.
  EXPECT_EQ(outlet_error(call("ble_outlet_link", link_args())), error_of("connect", busy));
  EXPECT_EQ(call("ble_outlet_scan", {{"windowMs", 0}}), CommandAnswer(make_unexpected(busy)));
}

TEST_F(OutletCommands, WithoutBluetoothBothCommandsSaySo) {
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // The value is copied because the pointer from getenv may no longer be valid once the variable
  // is changed.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (tmp.path() / "no-bus").string()).c_str(), 1);
  // Both commands run while the variable points at a socket that does not exist. The checks wait
  // until it is restored, so a fatal one cannot leave later tests with the wrong bus.
  auto linked = outlet_error(call("ble_outlet_link", link_args()));
  auto scanned = call("ble_outlet_scan", {{"windowMs", 0}});
  if (saved) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1); else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(linked["kind"], "not_found");
  const std::string prefix = "Bluetooth is unavailable: BLE error: failed to create BLE manager: ";
  // Only the beginning is compared, because the rest comes from the failed bus connection and can
  // vary.
  EXPECT_EQ(linked["message"].get<std::string>().rfind(prefix, 0), 0u) << linked.dump();
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().rfind(prefix, 0), 0u) << scanned.error();
}

TEST_F(OutletCommands, BadLinkArgumentsAreSentencesAndNeverShowThePassword) {
  const std::string head = "invalid args `writes` for command `ble_outlet_link`: ";
  // Malformed arguments give plain sentences, not structured errors. Other messages quote the
  // offending value, such as `300`, but a password of the wrong type is described without its
  // digits. An empty object is reported for peripheralId alone, the first missing argument.
  const std::vector<std::pair<json, std::string>> refused = {
      {json::object(), "invalid args `peripheralId` for command `ble_outlet_link`: command ble_outlet_link missing required key peripheralId"},
      {{{"peripheralId", outlet_address}, {"password", 87654321}, {"writes", json::array()}},
       "invalid args `password` for command `ble_outlet_link`: invalid type, expected a string"},
      {{{"peripheralId", outlet_address}, {"password", password}},
       head + "command ble_outlet_link missing required key writes"},
      {link_args(json::object()), head + "invalid type: map, expected a sequence"},
      {link_args(json::array({json{{"key", 300}, {"bytes", json::array()}}})), head + "invalid value: integer `300`, expected u8"},
      {link_args(json::array({json{{"key", 16}}})), head + "missing field `bytes`"},
      {link_args(json::array({json{{"key", 16}, {"bytes", {1, -1}}}})), head + "invalid value: integer `-1`, expected u8"},
      {link_args(json::array({json{{"key", "16"}, {"bytes", {1}}}})), head + "invalid type: string \"16\", expected u8"},
      {link_args(json::array({json::array({16, {1}, "yes"})})), head + "invalid type: string \"yes\", expected a boolean"},
      {link_args(json::array({json::array({16, {1}, true, 5})})), head + "invalid type: integer `5`, expected a string"},
      {link_args(json::array({json::array({16})})), head + "invalid length 1, expected an outlet write of 2 to 4 elements"},
      {link_args(json::array({7})), head + "invalid type: integer `7`, expected an outlet write"},
  };
  for (const auto& [args, sentence] : refused) {
    auto answer = call("ble_outlet_link", args);
    EXPECT_EQ(answer, CommandAnswer(make_unexpected(sentence))) << args.dump();
  }
  // None of the refused calls may leave the radio lease taken.
  EXPECT_FALSE(app.state.foreground_lock->held());
}

}  // namespace outlet_commands_test
}  // namespace vellmor::desktop
