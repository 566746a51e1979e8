/*
 * Sends commands by name with JSON arguments through the registry to a handler and checks what
 * comes back through the answer callback, on an application whose shell records its dialogs. The
 * registry tests look at the table alone; the others go through dispatch_command, often by way of
 * the fixture's call, which blocks until the answer arrives. Handlers read shared state from
 * app.state, so a test puts the BLE service or the service config there before the command needs
 * it. Dialog replies come from shell.answer_dialog, which has to be set before the call that opens
 * the dialog.
 */
#include "vellmor/desktop/dispatcher.hpp"

#include <gtest/gtest.h>

#include "vellmor/edge_trust/storage_target.hpp"

#include <array>
#include <fstream>
#include <stdexcept>
#include <set>
#include <thread>

#include "desktop_test_support.hpp"
#include "vellmor/fixtures/log_capture.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace vellmor::desktop {
namespace dispatcher_test {

using namespace testing;
using nlohmann::json;

// Pins the whole table: adding, removing or renaming a command, or moving it between running in
// place and running as a task, fails here until the matching set is edited too.
TEST(CommandRegistry, EachHandledCommandHasOneEntryThatSaysHowItRuns) {
  std::set<std::string_view> names, in_place;
  for (const auto& entry : desktop_commands().entries()) {
    // insert reports false for a name that is already in the set, so a repeated entry fails at
    // once and is named.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    if (entry.runs == CommandRuns::InPlace) in_place.insert(entry.name);
    // Compares addresses, so find has to hand out the registry's own entry and not an equal copy.
    EXPECT_EQ(desktop_commands().find(entry.name), &entry);
  }
  // A handler that runs in place returns its answer from a plain function, so it cannot co_await.
  // A command that has to wait on a dialog or a task does not belong in this set.
  EXPECT_EQ(in_place, (std::set<std::string_view>{"read_edge_config", "updater:restart", "edge_ws_send", "edge_ws_close",
                                                  "edge_servers_read", "edge_servers_write", "edge_pinned_origins",
                                                  "edge_forget_certificate", "lan_ipv4_addresses",
                                                  "discover_edge_servers", "kyz_usb_rs485_list_ports"}));
  // Both sides are sets, so the order in which the registry lists its entries is free; only the
  // names count.
  EXPECT_EQ(names, (std::set<std::string_view>{"read_edge_config", "ble_sync_device", "get_ble_status",
                                               "get_discovered_devices", "ble_refresh_devices", "connect_to_edge",
                                               "trust_edge_certificate", "set_storage_target",
                                               "set_cloud_storage_target", "clear_storage_target",
                                               "ble_verify_device", "ble_erase_logs", "ble_reset_device",
                                               "ble_reset_adapter", "ble_calibrate_device", "ble_outlet_link",
                                               "ble_outlet_scan", "ble_set_lora_credentials", "ble_configure_lora",
                                               "ble_sensor_firmware_scan", "ble_sensor_firmware_update",
                                               "edge_sensor_read_identity", "edge_sensor_write_network",
                                               "commission_device", "ble_start_live_monitor",
                                               "ble_stop_live_monitor", "ble_kyz_config_read", "ble_kyz_read_status",
                                               "ble_kyz_output_command", "ble_kyz_config_push",
                                               "ble_kyz_push_schedule_sync", "provision_kyz_lora", "pair_device",
                                               "pair_kyz_controller", "updater:check", "updater:install",
                                               "updater:restart", "edge_stack_status", "start_edge_stack",
                                               "stop_edge_stack", "edge_default_admin_credentials", "install_edge_stack", "install_remote_edge_stack", "install_edge_daemon", "uninstall_edge_daemon",
                                               "edge_daemon_status", "open_login_items_settings",
                                               "cleanup_legacy_admin_install", "ble_kyz_ota", "edge_fetch", "edge_ws_open", "edge_ws_send",
                                               "edge_ws_close", "edge_servers_read", "edge_servers_write",
                                               "edge_pinned_origins", "edge_forget_certificate", "lan_ipv4_addresses",
                                               "discover_edge_servers", "edge_local_sign_in", "local_edge_status", "edge_update_run",
                                               "edge_update_check", "edge_reset_admin_password", "ensure_gateway_image", "pick_gateway_image",
                                               "list_removable_disks", "flash_gateway_sd", "kyz_usb_rs485_list_ports",
                                               "kyz_usb_rs485_execute_command", "kyz_usb_rs485_read_status",
                                               "kyz_usb_rs485_read_device_info", "kyz_usb_rs485_probe",
                                               "kyz_usb_rs485_disconnect", "kyz_usb_rs485_pick_ota_image",
                                               "kyz_usb_rs485_ota", "remove_cloud_edge_enrollment"}));
}

// The two handler shapes a registry entry can hold: a plain function that returns the answer, and
// a coroutine that gets the call by mutable reference.
CommandAnswer answers_in_place(const DesktopApp&, const CommandCall&) { return std::string("1"); }
boost::asio::awaitable<CommandAnswer> answers_as_task(const DesktopApp&, CommandCall&) { co_return std::string("2"); }

// The constructor does the checking, so a faulty table throws when it is built and not when a
// command is first looked up.
TEST(CommandRegistry, ANameTwiceOrAnEntryWithoutItsHandlerIsRefused) {
  const std::array first = {in_place_command("a", answers_in_place), task_command("b", answers_as_task)};
  const std::array again = {task_command("a", answers_as_task)};
  // Each group is fine by itself; "a" is repeated only across the two, so names have to be
  // compared over the joined groups.
  EXPECT_THROW(CommandRegistry({first, again}), std::invalid_argument);
  // The entry says InPlace but carries only a task handler. A handler of the other kind does not
  // make up for the missing one.
  const std::array no_handler = {CommandEntry{"c", CommandRuns::InPlace, nullptr, answers_as_task}};
  EXPECT_THROW(CommandRegistry({first, no_handler}), std::invalid_argument);
  // again has one element, so subspan(1) is empty. The join is then just "a" and "b", which gives
  // the size of 2 and shows that an empty group is accepted.
  const CommandRegistry joined({first, std::span<const CommandEntry>(again).subspan(1)});
  EXPECT_EQ(joined.entries().size(), 2u);
  // An unknown name gives a null pointer, not an exception, so whoever calls find has to check for
  // it.
  EXPECT_EQ(joined.find("c"), nullptr);
}

// XDG_DATA_HOME pointed at a folder for one test, restored after it.
class DataHome {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not stay valid once the variable is changed.
  explicit DataHome(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left as an empty string. The
  // environment belongs to the whole process, so a leftover value would reach later tests.
  ~DataHome() {
    if (saved_) ::setenv("XDG_DATA_HOME", saved_->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  }
  // A copy would restore the variable a second time, possibly while another DataHome still relies
  // on its own value.
  DataHome(const DataHome&) = delete;
  DataHome& operator=(const DataHome&) = delete;

 private:
  // Empty when the variable was not set at construction; this is how the destructor chooses
  // between setenv and unsetenv.
  std::optional<std::string> saved_;
};

class Dispatcher : public DesktopTest {};

// The names are near misses of real commands: another case, a prefix, a trailing space, and the
// empty string. They show that lookup neither trims nor folds case nor matches by prefix.
TEST_F(Dispatcher, NamesMatchExactlyAndCommandsWithoutAHandlerAreNotHandled) {
  for (const char* name : {"Get_ble_status", "get_ble", "get_ble_status ", "", "flash_gateway_sd ", "install_remote_edge_stack ",
                           "kyz_usb_rs485_list_port", "no_such_command"}) {
    bool answered = false;
    CommandCall c{name, json::object(), false, [&answered](CommandAnswer) { answered = true; }};
    EXPECT_FALSE(dispatch_command(app, std::move(c))) << name;
    // A call that is not handled returns false and leaves its callback unrun, so the caller has to
    // produce the answer itself, as the fixture's call does.
    EXPECT_FALSE(answered) << name;
  }
}

// Puts the arguments into the exception's text on purpose, so the test can tell whether that text
// reaches the log or the answer.
CommandAnswer throws_in_place(const DesktopApp&, const CommandCall& call) {
  throw std::runtime_error("bad key " + call.args.dump());
}
// The co_return is never reached, but it makes this function a coroutine. Without it the throw
// would leave the plain call, and the path where an awaited task fails would not be tested. The
// exception type also differs from the one above, so both runtime_error and logic_error families
// are covered.
boost::asio::awaitable<CommandAnswer> throws_in_task(const DesktopApp&, CommandCall& call) {
  throw std::out_of_range("bad key " + call.args.dump());
  co_return std::string("null");
}

// Runs one throwing handler of each kind through a registry of its own, passed to the
// dispatch_command overload that takes the registry as its first argument.
TEST_F(Dispatcher, AHandlersExceptionIsLoggedWithTheCommandsNameOnlyAndAnsweredAsAFailure) {
  const std::array throwing = {in_place_command("throws_here", throws_in_place),
                               task_command("throws_later", throws_in_task)};
  const CommandRegistry registry({throwing});
  const std::string secret = "pairing-key-0011223344";
  for (const char* name : {"throws_here", "throws_later"}) {
    SCOPED_TRACE(name);
    // Made anew for each name, so the single expected event below belongs to this command alone.
    fixtures::LogCapture logs;
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    auto future = answer->get_future();
    // The promise is shared with the callback, so it stays alive even if the wait below times out
    // and the test leaves this scope before the task answers.
    ASSERT_TRUE(dispatch_command(registry, app, CommandCall{name, {{"key", secret}}, false, [answer](CommandAnswer a) {
                                                              answer->set_value(std::move(a));
                                                            }}));
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    // The caller gets one fixed text for both exception types; what the exception said is dropped.
    EXPECT_EQ(future.get(), CommandAnswer(make_unexpected(std::string("command failed"))));
    const auto logged = logs.events("command handler threw");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["level"], "ERROR");
    EXPECT_EQ(logged[0]["fields"]["command"], name);
    // The value is part of the exception's text, so logging what() or the call's arguments would
    // be caught here.
    EXPECT_EQ(logs.count_containing(secret), 0u);
  }
}

// The fixture starts with no BLE service in the state. The two queries still succeed, with a
// disabled status and an empty list, while the refresh needs the service and fails.
TEST_F(Dispatcher, BeforeTheBleServiceExistsItIsDisabled) {
  EXPECT_EQ(call("get_ble_status"), CommandAnswer(R"({"status":"disabled","syncing_serial":null})"));
  EXPECT_EQ(call("get_discovered_devices"), CommandAnswer("[]"));
  EXPECT_EQ(call("ble_refresh_devices"), CommandAnswer(make_unexpected(std::string("Bluetooth service is disabled"))));
}

// The answer lands in a plain local with no promise or wait, which works only because this command
// runs in place.
TEST_F(Dispatcher, ReadEdgeConfigAnswersBeforeDispatchReturns) {
  std::filesystem::create_directories(tmp.path() / "app.vellmor.desktop" / "compose");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // command reads it. It holds only the key, so the ports 8000 and 3001 in the expected answer are
  // defaults.
  std::ofstream(tmp.path() / "app.vellmor.desktop" / "compose" / ".env") << "ANON_KEY=public-key\n";
  std::optional<CommandAnswer> answer;
  {
    // XDG_DATA_HOME points at the temporary folder only during the dispatch. The answer is checked
    // after it is restored, so the file has to be read before dispatch_command returns.
    DataHome home(tmp.path());
    CommandCall c{"read_edge_config", json::object(), false, [&answer](CommandAnswer a) { answer = std::move(a); }};
    EXPECT_TRUE(dispatch_command(app, std::move(c)));
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            CommandAnswer(R"({"supabaseUrl":"http://localhost:8000","anonKey":"public-key","timescaleApiUrl":"http://localhost:3001"})"));
}

// One log capture spans the refused calls, the declined call and the status query, so the final
// count covers all of them.
TEST_F(Dispatcher, BadArgumentsAreRefusedBeforeTheDialogAndNeverLogged) {
  fixtures::LogCapture logs;
  const std::string secret = "eyJ-secret-access-token";
  struct Case {
    json args;
    std::string answer;
  };
  // Each case spoils one argument: serialNumber missing, serialNumber of the wrong type, then
  // accessToken of the wrong type. The message names the offending key, and it quotes the rejected
  // value, such as 1.5 or 42.
  const Case cases[] = {
      {{{"accessToken", secret}},
       "invalid args `serialNumber` for command `ble_sync_device`: command ble_sync_device missing required key "
       "serialNumber"},
      {{{"serialNumber", 1.5}, {"accessToken", secret}},
       "invalid args `serialNumber` for command `ble_sync_device`: invalid type: floating point `1.5`, expected u32"},
      {{{"serialNumber", 7}, {"accessToken", 42}},
       "invalid args `accessToken` for command `ble_sync_device`: invalid type: integer `42`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("ble_sync_device", c.args), CommandAnswer(make_unexpected(c.answer))) << c.args.dump();
  }
  // The calls above failed while their arguments were parsed, so the user was never asked.
  EXPECT_TRUE(shell.dialogs().empty());
  // A call that runs: declined in the dialog, logged by the command, its token never.
  shell.answer_dialog = [](const DialogRequest&) { return DialogAnswer(false); };
  EXPECT_EQ(call("ble_sync_device", {{"serialNumber", 7}, {"accessToken", secret}}),
            CommandAnswer(make_unexpected(std::string("operation cancelled in the native confirmation dialog"))));
  // This command has no use for accessToken; the extra key is ignored and does not cause a
  // refusal.
  EXPECT_EQ(call("get_ble_status", {{"accessToken", secret}}),
            CommandAnswer(R"({"status":"disabled","syncing_serial":null})"));
  // Shows that the capture did receive lines; otherwise a count of zero below would prove nothing.
  EXPECT_GT(logs.lines().size(), 0u);
  EXPECT_EQ(logs.count_containing(secret), 0u);
}

// The serial 0xA1000031 is 2701131825, beyond a signed 32-bit integer but within u32, so it also
// shows that the upper half of the range is accepted.
TEST_F(Dispatcher, TheSyncGuardsSeeTheStateAsItIsWhenTheDialogCloses) {
  // The service comes up while the user reads the dialog: the guards see it, as its Part orders.
  shell.answer_dialog = [this](const DialogRequest& request) {
    EXPECT_EQ(request.title, "Sync Vellmor sensor history");
    EXPECT_EQ(request.buttons, (std::vector<std::string>{"Sync data", "Cancel"}));
    auto handles = BleServiceHandles::create(io.executor());
    // Marks the device as having a sync under way. This has to come before replace, which takes
    // over the handles.
    handles.running_syncs->serials.insert(0xA1000031);
    app.state.ble_service->replace(std::move(handles));
    app.state.service_config->replace(desktop_service_config());
    return DialogAnswer(true);
  };
  // No service existed when the command was dispatched, so this answer is possible only if the
  // guards run after the dialog closes. Checked earlier, they would have found no running sync to
  // refuse.
  EXPECT_EQ(call("ble_sync_device", {{"serialNumber", 0xA1000031}, {"accessToken", "t"}}),
            CommandAnswer(make_unexpected(std::string("device is already syncing"))));
  shell.answer_dialog = [](const DialogRequest&) { return DialogAnswer(make_unexpected(std::string("no display"))); };
  // The serial is still marked as syncing, yet the dialog's failure is what gets reported, since
  // the dialog comes before the guards.
  EXPECT_EQ(call("ble_sync_device", {{"serialNumber", 0xA1000031}, {"accessToken", "t"}}),
            CommandAnswer(make_unexpected(std::string("native confirmation dialog failed"))));
  // Neither refused sync sent the window an event.
  EXPECT_TRUE(shell.window_events().empty());
}

// Same rule as for the sync command, but these commands write a missing key in the message without
// quotes.
TEST_F(Dispatcher, EdgeCommandsRefuseBadArgumentsBeforeAnyDialog) {
  struct Case {
    const char* command;
    json args;
    std::string answer;
  };
  // A key that is present with null, like timescaleApiUrl here, is a type error and not a missing
  // key. An optional key may be left out, but a value of the wrong type is still refused, as
  // anonKey 5 and region true show.
  const Case cases[] = {
      {"connect_to_edge", json::object(),
       "invalid args `endpoint` for command `connect_to_edge`: command connect_to_edge missing required key endpoint"},
      {"connect_to_edge", {{"endpoint", "http://localhost:8000"}, {"anonKey", 5}},
       "invalid args `anonKey` for command `connect_to_edge`: invalid type: integer `5`, expected a string"},
      {"trust_edge_certificate", {{"endpoint", "https://192.168.1.20"}},
       "invalid args `fingerprint` for command `trust_edge_certificate`: command trust_edge_certificate missing "
       "required key fingerprint"},
      {"set_storage_target", {{"timescaleApiUrl", "http://localhost:3001"}, {"supabaseUrl", "http://localhost:3001"}},
       "invalid args `supabaseAnonKey` for command `set_storage_target`: command set_storage_target missing "
       "required key supabaseAnonKey"},
      {"set_storage_target", {{"timescaleApiUrl", nullptr}, {"supabaseUrl", "x"}, {"supabaseAnonKey", "k"}},
       "invalid args `timescaleApiUrl` for command `set_storage_target`: invalid type: null, expected a string"},
      {"set_cloud_storage_target", {{"projectId", "vellmor-cloud"}, {"region", true}},
       "invalid args `region` for command `set_cloud_storage_target`: invalid type: boolean `true`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), CommandAnswer(make_unexpected(c.answer))) << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(shell.dialogs().empty());
}

// Adds what the storage target commands need: a filled service config, and a data folder of its
// own where approvals can be kept without touching the user's.
class StorageTarget : public Dispatcher {
 protected:
  // Without a config in place these commands answer "service not initialized yet", as a later test
  // on the plain fixture shows.
  void SetUp() override { app.state.service_config->replace(desktop_service_config()); }
  // Returns a snapshot by value. It does not follow later commands, so tests call it again after
  // each change.
  edge::StorageConfig storage() const { return app.state.service_config->copy()->storage; }

  // The base fixture is built first, so tmp already exists when its path is used here.
  DataHome home{tmp.path()};
  // One URL ends in a slash and the other does not; both stand for the same origin, so the dialog
  // names it once and the stored URL has no slash.
  const json edge_target = {{"timescaleApiUrl", "http://localhost:3001"},
                            {"supabaseUrl", "http://localhost:3001/"},
                            {"supabaseAnonKey", "e2e-anon-key"}};
};

// Declining and failing to show the dialog give different answers but must leave the same state:
// the default target and no approvals file.
TEST_F(StorageTarget, ACancelledOrFailedDialogLeavesTheTargetAndTheApprovalsAlone) {
  shell.answer_dialog = [](const DialogRequest&) { return DialogAnswer(false); };
  EXPECT_EQ(call("set_storage_target", edge_target),
            CommandAnswer(make_unexpected(std::string("operation cancelled in the native confirmation dialog"))));
  const auto dialogs = shell.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Connect Edge Server");
  EXPECT_EQ(dialogs[0].text,
            "Allow this desktop app to send your signed-in Edge session and Bluetooth sensor data to "
            "http://localhost:3001?");
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Connect", "Cancel"}));

  shell.answer_dialog = [](const DialogRequest&) { return DialogAnswer(make_unexpected(std::string("no display"))); };
  EXPECT_EQ(call("set_storage_target", edge_target),
            CommandAnswer(make_unexpected(std::string("native confirmation dialog failed"))));
  EXPECT_EQ(storage(), edge_trust::default_storage_config());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "app.vellmor.desktop" / "trusted-edge-targets.json"));
}

// Follows one target through its life: approved, approved again without asking, replaced by the
// cloud target, then cleared. The steps build on each other, so their order matters.
TEST_F(StorageTarget, AnApprovedEdgeIsTheSyncsTargetAndIsNotAskedAgain) {
  // No answer_dialog is set, so this relies on the recording shell agreeing by default.
  EXPECT_EQ(call("set_storage_target", edge_target), CommandAnswer("null"));
  EXPECT_EQ(shell.dialogs().size(), 1u);
  auto target = storage();
  EXPECT_EQ(target.timescale_api_url, "http://localhost:3001");
  EXPECT_EQ(target.supabase_url, "http://localhost:3001");
  EXPECT_EQ(target.supabase_anon_key, "e2e-anon-key");

  // The count of shown dialogs stays at 1, so the second call was answered from the stored
  // approval.
  EXPECT_EQ(call("set_storage_target", edge_target), CommandAnswer("null"));
  EXPECT_EQ(shell.dialogs().size(), 1u) << "the approval is remembered";

  // The spaces around the project id are trimmed, and a null region counts as none given.
  EXPECT_EQ(call("set_cloud_storage_target", {{"projectId", " vellmor-cloud "}, {"region", nullptr}}),
            CommandAnswer("null"));
  target = storage();
  EXPECT_EQ(target.firebase_project_id, "vellmor-cloud");
  // Choosing the cloud clears the Edge address, so a sync never sees both kinds of target at once.
  EXPECT_EQ(target.supabase_url, std::nullopt);
  // The project is the accepted one, so it is the explicit region that gets this call refused.
  EXPECT_EQ(call("set_cloud_storage_target", {{"projectId", "vellmor-cloud"}, {"region", "europe-west1"}}),
            CommandAnswer(make_unexpected(std::string("unsupported Firebase project or region"))));

  EXPECT_EQ(call("clear_storage_target"), CommandAnswer("null"));
  EXPECT_EQ(storage(), edge_trust::default_storage_config());
}

// The fixture has 3 runtime threads and 2 blocking threads. Four open dialogs would use up either
// pool if each one held a thread while waiting.
TEST_F(StorageTarget, OpenDialogsHoldNoThreadOfTheRuntimeOrOfTheBlockingPool) {
  // More dialogs open than either the runtime or the blocking pool has threads, each left open.
  shell.hold_dialogs = true;
  std::vector<std::future<CommandAnswer>> answers;
  // Four different origins, so that each call needs its own approval and opens its own dialog.
  for (const char* origin : {"http://localhost:3001", "http://localhost:3002", "http://127.0.0.1:3003",
                             "http://127.0.0.1:3004"}) {
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    answers.push_back(answer->get_future());
    json target = {{"timescaleApiUrl", origin}, {"supabaseUrl", origin}, {"supabaseAnonKey", "k"}};
    ASSERT_TRUE(dispatch_command(app, CommandCall{"set_storage_target", std::move(target), false,
                                                  [answer](CommandAnswer a) { answer->set_value(std::move(a)); }}));
  }
  // Dialogs are opened from other threads after dispatch returns, so the test polls, with a limit
  // that turns a stuck dialog into a failure and not a hang.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (shell.dialogs().size() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(shell.dialogs().size(), 4u) << "every dialog is shown at once";
  // The short limit makes this fail quickly if the open dialogs have left no runtime thread for
  // another command.
  EXPECT_EQ(call("get_ble_status", json::object(), 5s), CommandAnswer(R"({"status":"disabled","syncing_serial":null})"));
  // Blocking steps (keyring and file reads) still find a pool thread.
  auto blocking_step = boost::asio::post(app.blocking, boost::asio::use_future([] { return 7; }));
  ASSERT_EQ(blocking_step.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocking_step.get(), 7);
  // A wait of zero only looks at the state: all four calls must still be pending, or the checks
  // above did not run with the dialogs open.
  for (auto& answer : answers) EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::size_t answered = 0;
  while (answered < 4 && std::chrono::steady_clock::now() < deadline) {
    // Adds up how many held dialogs each round released, so one that is not yet held in this round
    // is picked up by a later one.
    answered += shell.answer_held_dialogs(DialogAnswer(true));
    std::this_thread::sleep_for(5ms);
  }
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get(), CommandAnswer("null"));
  }
}

// The plain fixture never fills service_config, so the wait has to end in an error, and within the
// 60 seconds that call allows.
TEST_F(Dispatcher, StorageTargetCommandsWaitForTheServiceAndThenGiveUp) {
  EXPECT_EQ(call("clear_storage_target"), CommandAnswer(make_unexpected(std::string("service not initialized yet"))));
}

TEST_F(Dispatcher, ConnectToEdgeWithAGivenKeyAnswersTheEndpoints) {
  // The test starts no server on port 9, so with a key given the answer cannot depend on a
  // reachable Edge. The trailing slash is dropped, and both URLs become the same origin.
  EXPECT_EQ(call("connect_to_edge", {{"endpoint", "http://127.0.0.1:9/"}, {"anonKey", "typed-key"}}),
            CommandAnswer(R"({"supabaseUrl":"http://127.0.0.1:9","anonKey":"typed-key","timescaleApiUrl":"http://127.0.0.1:9"})"));
  // The fingerprint has 64 hexadecimal digits, so the refusal comes from the http scheme.
  EXPECT_EQ(call("trust_edge_certificate", {{"endpoint", "http://127.0.0.1:9"}, {"fingerprint", std::string(64, 'a')}}),
            CommandAnswer(make_unexpected(std::string("Only HTTPS Edges use a certificate"))));
}

}  // namespace dispatcher_test
}  // namespace vellmor::desktop
