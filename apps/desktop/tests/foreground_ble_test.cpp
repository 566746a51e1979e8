// The BLE side of the running application on the fake BlueZ: initialisation, the status, the
// scan on request, the relay, the tray line and a whole sync through the command table against
// the real time-series API.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop_test_support.hpp"
#include "edge_peers.hpp"
#include "vellmor/edge_trust/client_cache.hpp"
#include "vellmor/edge_trust/pin_store.hpp"
#include "vellmor/desktop/foreground_ble.hpp"
#include "vellmor/desktop/setup_hook.hpp"
#include "vellmor/fixtures/eventually.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/readings_api.hpp"

namespace vellmor::desktop {
namespace foreground_ble_test {

using namespace testing;
using nlohmann::json;
using desktop_testing::RecordedEvent;
// The JSON payloads carry a serial as a decimal number and its hex form as text: 0xA1000041 is
// 2701131841, the number in the expected payloads below. It is larger than a signed 32-bit integer
// can hold, hence the unsigned type.
constexpr std::uint32_t kFirst = 0xA1000041;
constexpr std::uint32_t kSecond = 0xA1000042;
// Compared as raw text, so the order of the keys and the explicit null are part of what the tests
// pin down.
const std::string idle = R"({"status":"idle","syncing_serial":null})";

// The order is start_bluez with the devices of the fake, then start_app, then commands through
// call(). The shell records window events, tray texts and dialogs from the beginning of the test,
// so the status published at start-up is the first entry of each event list.
class ForegroundBle : public DesktopTest {
 protected:
  // The set-up hook with a tray, then waits for the first published status.
  void start_app() {
    outcome = build_tray_menu(app, {{"/usr/bin/vellmor-desktop"}, {}, {}});
    ASSERT_TRUE(outcome.tray);
    // The status is published some time after the set-up hook returns. Waiting for it here gives
    // the tests a fixed first event, which they count on when they index the list or drop its
    // first entry.
    ASSERT_TRUE(shell.wait_for_window_events("ble-status-changed", 1, 10s));
  }
  // Dereferences the copy without a check, so it may be called only once start_app has brought the
  // service up. The copied handles still lead to the state the application uses, which is why
  // set_running can change the status.
  BleServiceHandles handles() { return *app.state.ble_service->copy(); }
  // Makes it look as if syncs were running by replacing the set of serials under its mutex. No
  // service event is sent, so only code that reads the set can notice the change.
  void set_running(std::set<std::uint32_t> serials) {
    const auto running = handles().running_syncs;
    std::lock_guard lock(running->mutex);
    running->serials = std::move(serials);
  }
  // Names in the order the shell recorded them, for checks on the sequence of events alone.
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : shell.window_events()) names.push_back(e.name);
    return names;
  }
  // A member and not a local of start_app, so that the tray and the rest of the outcome live as
  // long as the test.
  SetupOutcome outcome;
};

TEST_F(ForegroundBle, AfterInitialisationTheStatusIsIdle) {
  start_bluez({{"devices", json::array()}});
  start_app();
  // Compares the whole list, so a second status or any other event during start-up would fail
  // here.
  EXPECT_EQ(shell.window_events(), (std::vector<RecordedEvent>{{"ble-status-changed", idle}}));
  EXPECT_EQ(call("get_ble_status"), CommandAnswer(idle));
  EXPECT_TRUE(shell.wait_for_tray_text("status", "Status: Idle", 10s));
  // The recorded menu keeps the texts it was built with. Later changes of the status line are
  // found through the tray texts, so this still reads "Starting..." after the line has become
  // "Idle".
  EXPECT_EQ(shell.tray_menu()->items.front().text, "Status: Starting...");
  EXPECT_EQ(app.state.service_config->copy(), desktop_service_config());

  // A sync running for a sensor: the poller shows it without any event, and back.
  set_running({kFirst});
  // The doubled braces are fmt's escape for single ones; only the last pair is the placeholder
  // that takes the serial.
  EXPECT_EQ(call("get_ble_status"), CommandAnswer(fmt::format(R"({{"status":"syncing","syncing_serial":{}}})", kFirst)));
  EXPECT_TRUE(shell.wait_for_tray_text("status", "Status: Syncing...", 10s));
  set_running({});
  EXPECT_TRUE(shell.wait_for_tray_text("status", "Status: Idle", 10s));
  // The poller writes only changes: several periods of the same status change nothing.
  const auto written = shell.tray_texts("status").size();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(shell.tray_texts("status").size(), written);

  // A BLE operation holding the radio: busy.
  auto permit = app.state.foreground_lock->try_acquire();
  // Two layers are checked: that the attempt gave a result and that the result holds a permit. The
  // permit stays in scope to the end of the test, so both checks below see the radio as taken.
  ASSERT_TRUE(permit && *permit);
  // The set of running syncs is empty again at this point, so the held lock alone decides the
  // answer, and there is no serial to report.
  EXPECT_EQ(call("get_ble_status"), CommandAnswer(R"({"status":"busy","syncing_serial":null})"));
  EXPECT_TRUE(shell.wait_for_tray_text("status", "Status: Busy", 10s));
}

TEST_F(ForegroundBle, AScanRequestRefreshesAndTellsThePage) {
  start_bluez({{"devices",
                {ble::testing::sensor_device("AA:00:00:00:00:41", kFirst),
                 ble::testing::sensor_device("AA:00:00:00:00:42", kSecond)}}});
  start_app();
  shell.click_tray_item("scan");
  // The third status is the last event of a scan: one came at start-up, one says scanning and one
  // closes the scan. Once it is there, the device events before it have been recorded too.
  ASSERT_TRUE(shell.wait_for_window_events("ble-status-changed", 3, 30s));
  // The checks below use these positions: 1 is scanning, 2 the refreshed list, 3 and 4 the single
  // devices and 5 the closing status.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"ble-status-changed", "ble-status-changed", "ble-devices-refreshed",
                                                     "ble-device-discovered", "ble-device-discovered",
                                                     "ble-status-changed"}));
  const auto events = shell.window_events();
  EXPECT_EQ(events[1].payload, R"({"status":"scanning","syncing_serial":null})");
  EXPECT_EQ(events[5].payload, idle);
  const auto refreshed = json::parse(events[2].payload);
  ASSERT_EQ(refreshed.size(), 2u);
  // A set, because the order in which the two sensors are found is not part of the check.
  std::set<std::uint32_t> serials;
  for (const auto& sensor : refreshed) serials.insert(sensor["serial_number"].get<std::uint32_t>());
  EXPECT_EQ(serials, (std::set<std::uint32_t>{kFirst, kSecond}));
  std::vector<std::string> keys;
  // Plain nlohmann::json sorts the keys of an object by name, so the order in which they were sent
  // can be read only through ordered_json.
  const auto in_order = nlohmann::ordered_json::parse(events[2].payload);
  for (const auto& [key, value] : in_order[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"serial_number", "hex_serial_number", "firmware_version", "battery_level",
                                            "air_temp", "humidity", "vpd", "point_count", "pair_status",
                                            "lora_network_name", "lora_region_name", "lora_interval", "co2"}));
  // The single-device events follow the order of the refreshed list: event 3 belongs to entry 0
  // and event 4 to entry 1. They carry five of its fields under camelCase names, while the list
  // uses snake_case.
  for (int i : {3, 4}) {
    const auto discovered = json::parse(events[i].payload);
    const auto& sensor = refreshed[i - 3];
    EXPECT_EQ(discovered, (json{{"serialNumber", sensor["serial_number"]},
                                {"hexSerialNumber", sensor["hex_serial_number"]},
                                {"firmwareVersion", sensor["firmware_version"]},
                                {"batteryLevel", sensor["battery_level"]},
                                {"pointCount", sensor["point_count"]}}));
  }
  // Looks through all texts written so far, since the scanning line may already have been replaced
  // by the time the last event is seen.
  const auto texts = shell.tray_texts("status");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Status: Scanning..."), texts.end());
  EXPECT_TRUE(shell.wait_for_tray_text("status", "Status: Idle", 10s));
  // The command gives the list that the event carried, so a page that missed the event can still
  // get the result of the scan.
  EXPECT_EQ(json::parse(call("get_discovered_devices").value()), refreshed);
  const auto again = call("ble_refresh_devices");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json::parse(*again).size(), 2u);
}

TEST_F(ForegroundBle, AFailedRefreshIsLoggedAndTheStatusStillRepublished) {
  fixtures::LogCapture logs(log::LevelFilter::Warn);
  // Runs the scan directly, with neither the fake BlueZ nor start_app, so there is no BLE service
  // to refresh from. The tray line is a default-constructed one.
  io.run(foreground_scan(app, TrayStatusLine{}));
  // Scanning is announced before the refresh is tried, so the page would stay on it if the failure
  // path did not publish the real status afterwards.
  EXPECT_EQ(shell.window_events(), (std::vector<RecordedEvent>{
                                       {"ble-status-changed", R"({"status":"scanning","syncing_serial":null})"},
                                       {"ble-status-changed", R"({"status":"disabled","syncing_serial":null})"}}));
  EXPECT_EQ(logs.events("ble-scan-requested: foreground refresh failed: Bluetooth service is disabled").size(), 1u);
}

TEST_F(ForegroundBle, TheRelayTurnsServiceEventsIntoWindowEvents) {
  start_bluez({{"devices", json::array()}});
  start_app();
  ble::DiscoveredDevice device;
  device.advertising.serial_number = kFirst;
  device.advertising.hex_serial_number = "A1000041";
  device.advertising.derived_fw_version = "4.1";
  device.advertising.battery_level = 90;
  device.advertising.point_count = 120;
  // The test sends on the service's own event channel, so the relay started by the set-up hook
  // handles these events like those of a real scan or sync.
  const auto sender = handles().events;
  sender.send(edge::event::ScanStarted{});
  sender.send(edge::event::DeviceDiscovered{device});
  sender.send(edge::event::SyncStarted{kFirst});
  sender.send(edge::event::SyncProgress{kFirst, 5, 10});
  sender.send(edge::event::ScanCompleted{1});
  sender.send(edge::event::SyncFailed{kFirst, "BLE sync stalled after 8s"});
  sender.send(edge::event::StatusChanged{{edge::ServiceStatus::State::Stopped, 0}});
  // Four statuses: the one from start-up and one each for SyncStarted, SyncFailed and
  // StatusChanged. The last of them answers the last event sent, so the list is complete after
  // this wait.
  ASSERT_TRUE(shell.wait_for_window_events("ble-status-changed", 4, 10s));
  const auto events = shell.window_events();
  const std::vector<RecordedEvent> relayed(events.begin() + 1, events.end());
  // ScanStarted and ScanCompleted have no window event of their own. The statuses come from the
  // application's state and not from the event: the set of running syncs is empty, so SyncStarted
  // is followed by idle, and so is a StatusChanged that says Stopped.
  EXPECT_EQ(relayed,
            (std::vector<RecordedEvent>{
                {"ble-device-discovered",
                 R"({"serialNumber":2701131841,"hexSerialNumber":"A1000041","firmwareVersion":"4.1","batteryLevel":90,"pointCount":120})"},
                {"sync-started", R"({"serialNumber":2701131841})"},
                {"ble-status-changed", idle},
                {"sync-progress", R"({"serialNumber":2701131841,"received":5,"total":10})"},
                {"sync-failed", R"({"serialNumber":2701131841,"error":"BLE sync stalled after 8s"})"},
                {"ble-status-changed", idle},
                {"ble-status-changed", idle},
            }));
}

TEST_F(ForegroundBle, ARelayThatFallsBehindSaysHowManyItLost) {
  start_bluez({{"devices", json::array()}});
  start_app();
  fixtures::LogCapture logs(log::LevelFilter::Warn);
  // Taken before the slot is locked below, because handles() reads that same slot.
  const auto sender = handles().events;
  {
    // The relay's status publication waits on the service slot while 300 more events come.
    std::unique_lock hold(app.state.ble_service->mutex);
    sender.send(edge::event::SyncStarted{kFirst});
    // Relayed: the relay now waits on the slot to publish the status.
    ASSERT_TRUE(shell.wait_for_window_events("sync-started", 1, 10s));
    // Nothing takes these events while the relay is stuck, so they pile up beyond what the channel
    // holds and the oldest are dropped.
    for (std::uint32_t i = 0; i < 300; ++i) sender.send(edge::event::SyncProgress{kFirst, i, 300});
  }
  // Of the 300 events 256 are still held when the slot is released, so 300 - 256 = 44 are lost.
  ASSERT_TRUE(shell.wait_for_window_events("sync-progress", 256, 10s));
  EXPECT_TRUE(fixtures::eventually([&] { return logs.events("event listener lagged, skipped 44 events").size() == 1; },
                                   5s));
  // The events are numbered from 0, so with 0 to 43 lost the first one relayed is number 44.
  EXPECT_EQ(shell.window_events("sync-progress").front().payload,
            R"({"serialNumber":2701131841,"received":44,"total":300})")
      << "the relay goes on with the oldest event still held";
}

// Adds the real readings API to the fake BlueZ, so a sync runs from the sensor's log to rows in
// the database.
class SyncThroughCommands : public ForegroundBle {
 protected:
  void SetUp() override {
    auto started = fixtures::ReadingsApi::start(VELLMOR_TIMESCALE_API_BIN, "desktop_sync", "desktop-test-key");
    ASSERT_TRUE(started) << started.error();
    api = std::move(*started);
    // The Edge Server's gateway adds the API key in front of the readings API; the desktop
    // itself sends only the user's bearer token.
    auto make = app.settings.sync_environment;
    // Wraps the function that was set before. It is captured by value, because the setting it came
    // from is overwritten by this very assignment.
    app.settings.sync_environment = [make](const ServiceState& state) {
      auto env = make(state);
      // The wrapped function may give no environment; that result is passed on unchanged.
      if (env) env->edge_api_key = "desktop-test-key";
      return env;
    };
  }
  std::unique_ptr<fixtures::ReadingsApi> api;
};

TEST_F(SyncThroughCommands, BleSyncDeviceSyncsTheSensorAndTheEventsComeInOrder) {
  start_bluez({{"devices",
                {sensor_sync::testing::log_sensor("AA:00:00:00:00:41", kFirst, {{"points", 6}, {"multi", 3}}),
                 ble::testing::sensor_device("AA:00:00:00:00:42", kSecond)}}});
  start_app();
  // The address of the API is known only at run time, so the configuration is copied, changed and
  // put back as a whole after start-up and before the sync command reads it.
  auto config = *app.state.service_config->copy();
  config.storage.timescale_api_url = api->url();
  config.storage.supabase_url = api->url() + "/";
  app.state.service_config->replace(config);

  // Goes through the same command table as the page, confirmation included: the shell accepts a
  // dialog when the test sets no answer of its own.
  const auto answer = call("ble_sync_device", {{"serialNumber", kFirst}, {"accessToken", "user-token"}}, 120s);
  ASSERT_TRUE(answer) << answer.error();
  // The three counts agree because every point was downloaded and stored, which is also the
  // condition for logsCleared.
  EXPECT_EQ(*answer,
            R"({"pointsSynced":6,"pointsPersisted":6,"totalPoints":6,"firmwareVersion":"4.1.2","downloadComplete":true,"logsCleared":true})");
  const auto dialogs = shell.dialogs();
  // The user is asked exactly once for the whole sync, and the text names the sensor by its hex
  // serial.
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].text,
            "Save the readings stored on sensor A1000041 to your account? The sensor log is cleared only after every "
            "reading is saved.");

  auto names = event_names();
  names.erase(names.begin());  // the first status
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "sync-started");
  EXPECT_EQ(names.back(), "sync-complete");
  std::vector<std::uint32_t> received;
  for (const auto& e : shell.window_events("sync-progress")) {
    const auto p = json::parse(e.payload);
    EXPECT_EQ(p["serialNumber"], kFirst);
    EXPECT_EQ(p["total"], 6);
    received.push_back(p["received"].get<std::uint32_t>());
  }
  ASSERT_FALSE(received.empty());
  // Progress begins with a report of 0 before any point has arrived and ends on the total. Reports
  // in between may repeat a number but never go back.
  EXPECT_EQ(received.front(), 0u);
  EXPECT_EQ(received.back(), 6u);
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
  // The two extra names are sync-started and sync-complete: three progress reports would make five
  // names. A status or device event in between would break the sum.
  EXPECT_EQ(names.size(), received.size() + 2) << "only the sync's events in between";
  EXPECT_EQ(shell.window_events("sync-complete").front().payload,
            fmt::format(R"({{"pointsSynced":6,"serialNumber":{}}})", kFirst));
  // Counts the rows in the database itself, so the check does not rest on the numbers the sync
  // reports about its own work.
  auto rows = api->sql(fmt::format("SELECT count(*) FROM vellmor_data WHERE serial_number = {}", kFirst));
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(*rows, "6");
  {
    // The serial has to leave the set when the sync ends, or the status asked for below would
    // still be syncing.
    const auto running = handles().running_syncs;
    std::lock_guard lock(running->mutex);
    EXPECT_TRUE(running->serials.empty());
  }
  EXPECT_EQ(call("get_ble_status"), CommandAnswer(idle));
}

// An Edge Server on https with a self-signed certificate (the gateway stand-in): the sync's
// upload goes through the origin's pin, or nowhere.
class SyncToAnHttpsEdge : public ForegroundBle {
 protected:
  // The application is started before the gateway, so the configuration is replaced afterwards,
  // once the port and with it the origin are known.
  void SetUp() override {
    start_bluez({{"devices", {sensor_sync::testing::log_sensor("AA:00:00:00:00:43", kFirst, {{"points", 3}})}}});
    start_app();
    port = fixtures::pick_free_port();
    // The origin, port included, is the key for both the stored pin and the cached client, so the
    // same string is used for all of them.
    origin = fmt::format("https://127.0.0.1:{}", port);
    // The gateway answers the upload with a fixed reply. Its count of 3 matches the three points
    // on the sensor.
    gateway = edge_peers::start_gateway(tmp.path(), "edge", port,
                                        {{"/api/v1/data/bulk", {201, R"({"success":true,"count":3})"}}});
    ASSERT_TRUE(gateway);
    auto config = *app.state.service_config->copy();
    config.storage.timescale_api_url = origin;
    config.storage.supabase_url = origin + "/";
    app.state.service_config->replace(config);
  }
  void TearDown() override {
    // The cache is reached by origin alone and is not part of the fixture, so a client left in it
    // would outlive the test and could be met by a later one that gets the same port.
    edge_trust::evict_cached_edge_client(origin);
    ForegroundBle::TearDown();
  }
  CommandAnswer sync() {
    return call("ble_sync_device", {{"serialNumber", kFirst}, {"accessToken", "user-token"}}, 120s);
  }
  // Asks the fake BlueZ how many points the sensor's log still holds, which shows from the
  // device's side whether the log was cleared.
  std::uint32_t points_on_the_sensor() {
    return (*fake->command({{"op", "log"}, {"address", "AA:00:00:00:00:43"}}))["points"];
  }
  // Counts a mark in everything the gateway has printed so far. The count covers the whole test,
  // so a later check includes earlier syncs.
  std::size_t seen(std::string_view mark) {
    std::size_t n = 0;
    const auto out = gateway->out();
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) ++n;
    return n;
  }
  // Takes a certificate by name: "edge" is the one the gateway was started with. A second call for
  // the same origin puts the new fingerprint in place of the old one.
  void pin(const std::string& certificate) {
    ASSERT_TRUE(edge_trust::save_edge_pin(edge_trust::edge_pin_store_path().value(), origin,
                                          edge_peers::fingerprint_of(certificate)));
  }

  edge_peers::DataHome home{tmp.path()};
  std::uint16_t port = 0;
  std::string origin;
  std::unique_ptr<fixtures::ServiceProcess> gateway;
};

TEST_F(SyncToAnHttpsEdge, WithoutItsPinNothingIsSentAndTheLogStays) {
  // The download from the sensor has already succeeded when the upload is refused, so the error
  // names both halves.
  EXPECT_EQ(sync(), CommandAnswer(make_unexpected(std::string(
                        "sensor data downloaded but storage write failed: This Edge has no trusted certificate"))));
  EXPECT_EQ(seen("REQUEST"), 0u);
  EXPECT_EQ(seen("TLS-ERROR"), 0u) << "not even a handshake";
  // The log is cleared only after the points are stored, so a refused upload costs no readings.
  EXPECT_EQ(points_on_the_sensor(), 3u);
}

TEST_F(SyncToAnHttpsEdge, ThePinnedCertificateCarriesTheSyncAndAnotherIsRefused) {
  pin("other");
  const auto refused = sync();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("does not match the pin"), std::string::npos) << refused.error();
  // The fingerprint is compared before any request is sent, so neither the readings nor the user's
  // token reach a server with another certificate.
  EXPECT_EQ(seen("REQUEST"), 0u);
  EXPECT_EQ(points_on_the_sensor(), 3u);

  // The pin is changed without clearing the cached client, so the next sync has to follow the new
  // pin by itself.
  pin("edge");
  const auto synced = sync();
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_EQ(json::parse(*synced)["pointsPersisted"], 3);
  // One upload in the whole test: the refused sync before it left no request behind.
  EXPECT_EQ(seen("REQUEST POST /api/v1/data/bulk"), 1u);
  EXPECT_EQ(points_on_the_sensor(), 0u);
}

}  // namespace foreground_ble_test
}  // namespace vellmor::desktop
