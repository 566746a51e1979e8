/*
 * Checks ble_sync_device, the command that wraps a whole sync with a confirmation dialog, guards,
 * events for the user interface and a JSON answer. The dialog comes first, then the guards; only a
 * run that passes both emits sync-started, followed by either sync-failed or sync-complete. The
 * serial sits in the shared RunningSyncs set while a sync is under way and has to leave it on
 * success and on failure. RecordingShell plays the native side and records the dialogs and events.
 */
#include "vellmor/sensor_sync/sync_command.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "sync_test_support.hpp"
#include "temp_dir.hpp"
#include "vellmor/ble/scanner.hpp"

namespace vellmor::sensor_sync {
namespace sync_command_test {

using namespace testing;
using namespace std::chrono_literals;
constexpr std::uint32_t kSerial = 0xA1000031;

// Answers the dialog with a preset result and keeps what it was asked and told. The mutex is there
// because the command runs on the I/O threads while the test reads from its own.
class RecordingShell : public SyncCommandShell {
 public:
  // The default value is success, which means that the user agreed.
  expected<void, std::string> answer{};
  std::vector<std::string> dialogs;

  boost::asio::awaitable<expected<void, std::string>> confirm(std::string title, std::string message,
                                                              std::string label) override {
    std::lock_guard lock(mutex_);
    dialogs.push_back(title + " | " + message + " | " + label);
    co_return answer;
  }
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + payload);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The shell is a fixture member that SetUp() does not replace, so a test that loops over cases
  // must clear it here.
  void reset() {
    std::lock_guard lock(mutex_);
    answer = {};
    dialogs.clear();
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class SyncCommandTest : public ble::testing::FakeBluezTest {
 protected:
  void SetUp() override {
    SyncServiceConfig config;
    // Both addresses share one origin, which the choice of upload target requires. No test here
    // gets as far as an upload, so nothing needs to listen there.
    config.storage.timescale_api_url = "http://127.0.0.1:9";
    config.storage.supabase_url = "http://127.0.0.1:9/";
    state.service_config = config;
    state.ble_service = std::make_shared<RunningSyncs>();
    env.foreground_lock = std::make_shared<ble::ForegroundLock>();
    const auto lock = tmp.path() / "ble-radio.lock";
    env.lock_path = [lock]() -> expected<std::filesystem::path, std::string> { return lock; };
    env.ble_timings = ble::testing::fast_timings();
    env.store = ManifestStore(tmp.path() / "pending-ble-sync");
    env.pauses = quick_pauses();
    env.timings.scan_window = 300ms;
  }
  void TearDown() override {
    ble::clear_scanner_adapter();
    FakeBluezTest::TearDown();
  }
  expected<std::string, std::string> call(std::string token = "user-token") {
    return io.run(ble_sync_device(shell, state, kSerial, std::move(token), env));
  }
  // Reads the same set that the command uses to refuse a second sync of a sensor, under the same
  // mutex.
  bool running() {
    std::lock_guard lock(state.ble_service->mutex);
    return state.ble_service->serials.count(kSerial) > 0;
  }
  ble::testing::TempDir tmp;
  RecordingShell shell;
  SyncCommandState state;
  SyncEnvironment env;
};

TEST_F(SyncCommandTest, GuardsAnswerAfterTheDialogWithoutEvents) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"declined", [&] { shell.answer = tl::unexpected(std::string("operation cancelled in the native confirmation dialog")); },
       "operation cancelled in the native confirmation dialog"},
      {"dialog failed", [&] { shell.answer = tl::unexpected(std::string("native confirmation dialog failed")); },
       "native confirmation dialog failed"},
      {"no configuration", [&] { state.service_config.reset(); }, "service not configured"},
      {"no BLE service", [&] { state.ble_service.reset(); }, "service not running"},
      {"already syncing", [&] { state.ble_service->serials.insert(kSerial); }, "device is already syncing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases drop the configuration or the service, or insert the serial. SetUp() builds the state
    // again, with a new empty RunningSyncs, so that none of this reaches the next case.
    SetUp();
    shell.reset();
    c.arrange();
    auto answer = call();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.answer);
    EXPECT_TRUE(shell.events().empty());
    // The dialog appears once even where a guard refuses afterwards, for example with no
    // configuration.
    ASSERT_EQ(shell.dialogs.size(), 1u) << "the user is asked first";
    EXPECT_EQ(shell.dialogs[0],
              "Sync Vellmor sensor history | Save the readings stored on sensor A1000031 to your account? The sensor "
              "log is cleared only after every reading is saved. | Sync data");
    // running() dereferences ble_service, so it is skipped where the case removed it. In the
    // "already syncing" case the serial is in the set on purpose.
    if (state.ble_service && c.name != "already syncing") {
      EXPECT_FALSE(running());
    }
  }
}

TEST_F(SyncCommandTest, AFailedRunEmitsStartedThenFailedAndFreesTheSensor) {
  // A blank token passes the guards and fails inside the run, which is why sync-started has
  // already gone out. The events carry the serial in decimal: 0xA1000031 is 2701131825.
  auto answer = call("   ");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "authentication is required for BLE data ingestion");
  EXPECT_EQ(shell.events(), (std::vector<std::string>{
                                R"(sync-started {"serialNumber":2701131825})",
                                R"(sync-failed {"error":"authentication is required for BLE data ingestion","serialNumber":2701131825})"}));
  // If the serial stayed in the set after a failure, every later attempt would end with "device is
  // already syncing".
  EXPECT_FALSE(running());
}

TEST_F(SyncCommandTest, AnEmptyLogAnswersTheSummary) {
  start({{"devices", {log_sensor("AA:00:00:00:00:31", kSerial, {{"points", 0}})}}});
  auto answer = call();
  ASSERT_TRUE(answer) << answer.error();
  // The comparison is on the exact text, so the order of the keys counts as well. An empty log is
  // a complete download, but logsCleared is false because there was nothing to erase.
  EXPECT_EQ(*answer,
            R"({"pointsSynced":0,"pointsPersisted":0,"totalPoints":0,"firmwareVersion":"4.1.2","downloadComplete":true,"logsCleared":false})");
  EXPECT_EQ(shell.events(), (std::vector<std::string>{R"(sync-started {"serialNumber":2701131825})",
                                                      R"(sync-progress {"received":0,"serialNumber":2701131825,"total":0})",
                                                      R"(sync-complete {"pointsSynced":0,"serialNumber":2701131825})"}));
  EXPECT_FALSE(running());
}

}  // namespace sync_command_test
}  // namespace vellmor::sensor_sync
