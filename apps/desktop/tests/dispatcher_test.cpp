#include "vellmor/desktop/dispatcher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "desktop_test_support.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::desktop {
namespace dispatcher_test {

using namespace testing;
using nlohmann::json;

TEST(CommandTable, SeventyFourNamesTenInPlace) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 74u);
  std::set<std::string_view> names, in_place, landed;
  for (const auto& entry : table) {
    names.insert(entry.name);
    if (entry.runs == CommandRuns::InPlace) in_place.insert(entry.name);
    if (entry.landed) landed.insert(entry.name);
  }
  EXPECT_EQ(names.size(), 74u) << "names are unique";
  EXPECT_EQ(in_place, (std::set<std::string_view>{"read_edge_config", "kyz_usb_rs485_list_ports",
                                                  "edge_forget_certificate", "edge_pinned_origins", "edge_ws_send",
                                                  "edge_ws_close", "edge_servers_read", "edge_servers_write",
                                                  "discover_edge_servers", "lan_ipv4_addresses"}));
  EXPECT_EQ(landed, (std::set<std::string_view>{"read_edge_config", "ble_sync_device", "get_ble_status",
                                                "get_discovered_devices", "ble_refresh_devices"}));
}

class Dispatcher : public DesktopTest {};

TEST_F(Dispatcher, NamesMatchExactlyAndCommandsWithoutAHandlerAreNotHandled) {
  for (const char* name : {"Get_ble_status", "get_ble", "get_ble_status ", "", "ble_verify_device",
                           "kyz_usb_rs485_list_ports", "no_such_command"}) {
    bool answered = false;
    CommandCall c{name, json::object(), false, [&answered](CommandAnswer) { answered = true; }};
    EXPECT_FALSE(dispatch_command(app, std::move(c))) << name;
    EXPECT_FALSE(answered) << name;
  }
}

TEST_F(Dispatcher, BeforeTheBleServiceExistsItIsDisabled) {
  EXPECT_EQ(call("get_ble_status"), CommandAnswer(R"({"status":"disabled","syncing_serial":null})"));
  EXPECT_EQ(call("get_discovered_devices"), CommandAnswer("[]"));
  EXPECT_EQ(call("ble_refresh_devices"), CommandAnswer(make_unexpected(std::string("Bluetooth service is disabled"))));
}

TEST_F(Dispatcher, ReadEdgeConfigAnswersBeforeDispatchReturns) {
  std::filesystem::create_directories(tmp.path() / "app.vellmor.desktop" / "compose");
  std::ofstream(tmp.path() / "app.vellmor.desktop" / "compose" / ".env") << "ANON_KEY=public-key\n";
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
  std::optional<CommandAnswer> answer;
  CommandCall c{"read_edge_config", json::object(), false, [&answer](CommandAnswer a) { answer = std::move(a); }};
  EXPECT_TRUE(dispatch_command(app, std::move(c)));
  if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            CommandAnswer(R"({"supabaseUrl":"http://localhost:8000","anonKey":"public-key","timescaleApiUrl":"http://localhost:3001"})"));
}

TEST_F(Dispatcher, BadArgumentsAreRefusedBeforeTheDialogAndNeverLogged) {
  fixtures::LogCapture logs;
  const std::string secret = "eyJ-secret-access-token";
  struct Case {
    json args;
    std::string answer;
  };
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
  EXPECT_TRUE(shell.dialogs().empty());
  // A call that runs: declined in the dialog, logged by the command, its token never.
  shell.answer_dialog = [](const DialogRequest&) { return DialogAnswer(false); };
  EXPECT_EQ(call("ble_sync_device", {{"serialNumber", 7}, {"accessToken", secret}}),
            CommandAnswer(make_unexpected(std::string("operation cancelled in the native confirmation dialog"))));
  EXPECT_EQ(call("get_ble_status", {{"accessToken", secret}}),
            CommandAnswer(R"({"status":"disabled","syncing_serial":null})"));
  EXPECT_GT(logs.lines().size(), 0u);
  EXPECT_EQ(logs.count_containing(secret), 0u);
}

TEST_F(Dispatcher, TheSyncGuardsSeeTheStateAsItIsWhenTheDialogCloses) {
  // The service comes up while the user reads the dialog: the guards see it, as its Part orders.
  shell.answer_dialog = [this](const DialogRequest& request) {
    EXPECT_EQ(request.title, "Sync Vellmor sensor history");
    EXPECT_EQ(request.buttons, (std::vector<std::string>{"Sync data", "Cancel"}));
    auto handles = BleServiceHandles::create(io.executor());
    handles.running_syncs->serials.insert(0xA1000031);
    app.state.ble_service->replace(std::move(handles));
    app.state.service_config->replace(desktop_service_config());
    return DialogAnswer(true);
  };
  EXPECT_EQ(call("ble_sync_device", {{"serialNumber", 0xA1000031}, {"accessToken", "t"}}),
            CommandAnswer(make_unexpected(std::string("device is already syncing"))));
  shell.answer_dialog = [](const DialogRequest&) { return DialogAnswer(make_unexpected(std::string("no display"))); };
  EXPECT_EQ(call("ble_sync_device", {{"serialNumber", 0xA1000031}, {"accessToken", "t"}}),
            CommandAnswer(make_unexpected(std::string("native confirmation dialog failed"))));
  EXPECT_TRUE(shell.window_events().empty());
}

}  // namespace dispatcher_test
}  // namespace vellmor::desktop
