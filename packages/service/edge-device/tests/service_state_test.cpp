/*
 * Drives the service's in-memory state from the outside: the device table with its expiry, status
 * and counters, the marks that keep a serial from being synced twice, the command queue, and the
 * file lock that guards the radio. The first fixture builds a state without a lock path; the
 * second derives from it and adds a state whose lease locks a file in a temporary directory. Table
 * tests pass made-up time points into the refresh, so expiry is checked without sleeping. Lease
 * tests use real time and a separate flock process, because the lock has to work between
 * processes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "temp_dir.hpp"
#include "vellmor/edge_device/service_commands.hpp"
#include "vellmor/edge_device/service_state.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::edge {
namespace service_state_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds a scan result with just the fields these tests read; the rest keep their defaults.
DiscoveredDevice device(std::uint32_t serial, std::string peripheral, std::uint16_t points = 0) {
  DiscoveredDevice d;
  d.advertising.serial_number = serial;
  d.advertising.point_count = points;
  d.peripheral_id = std::move(peripheral);
  return d;
}

// serial -> peripheral id, whatever the table's order.
std::map<std::uint32_t, std::string> table_of(const ServiceState& state) {
  // The map sorts by serial, so a whole table can be compared in one step. A serial listed twice
  // would collapse into its last entry here.
  std::map<std::uint32_t, std::string> out;
  for (const auto& d : state.devices()) out[d.advertising.serial_number] = d.peripheral_id;
  return out;
}

class ServiceStateTest : public ::testing::Test {
 protected:
  fixtures::IoThreads io{3};
  std::shared_ptr<ServiceShared> shared = std::make_shared<ServiceShared>();
  ServiceEventSender events{16};
  // Built from shared and events, so it has to stay declared after both: members are initialised
  // in declaration order. The nullopt means no lock path, which is why the plain fixture can lease
  // the radio without touching a file.
  ServiceState state{shared, events, std::nullopt};
  Clock::time_point t0 = Clock::now();
};

TEST_F(ServiceStateTest, TheTableKeepsADeviceUntilAScanFindsItOlderThanItsTimeToLive) {
  const BleConfig ble{10, 30, 3, 8, "ble-desktop", true};
  const auto ttl = device_time_to_live(ble);
  EXPECT_EQ(ttl, 100s);
  SightingRecord sightings;
  // The sighting record belongs to the caller and must be the same object on each refresh, since
  // ages are worked out from the times kept in it. The time point is the scan's own, not the
  // current clock.
  state.refresh_device_table({device(1, "A"), device(2, "B")}, t0, sightings, ttl);
  EXPECT_EQ(table_of(state), (std::map<std::uint32_t, std::string>{{1, "A"}, {2, "B"}}));

  // Seen again: a new peripheral id replaces the entry and the time-to-live starts over.
  state.refresh_device_table({device(2, "B2")}, t0 + 60s, sightings, ttl);
  // Device 1 was missing from this scan but is only 60 s old, so it stays. Device 2 now counts
  // from t0 + 60 s.
  EXPECT_EQ(table_of(state), (std::map<std::uint32_t, std::string>{{1, "A"}, {2, "B2"}}));
  // 99 s after its sighting device 1 stays; a scan at exactly 100 s drops it.
  state.refresh_device_table({}, t0 + 99s, sightings, ttl);
  EXPECT_EQ(table_of(state).size(), 2u);
  state.refresh_device_table({}, t0 + 100s, sightings, ttl);
  // Device 1 is exactly 100 s old and goes, so the limit itself already counts as expired. Device
  // 2 is 40 s old and stays.
  EXPECT_EQ(table_of(state), (std::map<std::uint32_t, std::string>{{2, "B2"}}));
  // The sighting goes together with the table entry; otherwise the record would keep growing with
  // devices long gone.
  EXPECT_EQ(sightings.count(1), 0u);
  // A scan taken before a sighting (clock order) counts as age zero.
  state.refresh_device_table({}, t0 + 30s, sightings, ttl);
  // Device 2 was sighted at t0 + 60 s, 30 s after this scan's time. A negative age must not wrap
  // into a huge one and drop it.
  EXPECT_EQ(table_of(state).size(), 1u);
  // Failed scans never call the refresh, so nothing expires until the next successful one.
  state.refresh_device_table({device(3, "C")}, t0 + 500s, sightings, ttl);
  // Device 2 is 440 s old by now and leaves in the same refresh that adds device 3.
  EXPECT_EQ(table_of(state), (std::map<std::uint32_t, std::string>{{3, "C"}}));
}

TEST_F(ServiceStateTest, TimeToLiveSaturatesForHugeSettings) {
  const BleConfig ble{UINT64_MAX, UINT64_MAX, 3, 8, "ble-desktop", true};
  // Arithmetic on these settings would overflow 64 bits. A wrapped result could be tiny and empty
  // the table at the next scan, so the value sticks at the maximum.
  EXPECT_EQ(device_time_to_live(ble), std::chrono::seconds::max());
  EXPECT_EQ(device_time_to_live(BleConfig{0, 0, 3, 8, "", true}), 0s);
}

TEST_F(ServiceStateTest, StatusIsStoredBeforeItsEventIsSent) {
  // Subscribing comes before the status change, so the receiver already exists when the event goes
  // out.
  auto receiver = events.subscribe(io.executor());
  state.set_status({ServiceStatus::State::Syncing, 7});
  EXPECT_EQ(state.status(), (ServiceStatus{ServiceStatus::State::Syncing, 7}));
  auto got = receiver.try_receive();
  ASSERT_TRUE(got);
  // What arrives is a variant in which the service event is one alternative, hence the two steps:
  // first the event, then its kind.
  const auto* sent = std::get_if<ServiceEvent>(&*got);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(std::holds_alternative<event::StatusChanged>(*sent));
  EXPECT_EQ(std::get<event::StatusChanged>(*sent).status, (ServiceStatus{ServiceStatus::State::Syncing, 7}));
}

TEST_F(ServiceStateTest, CountersMoveAsTheirEventsSay) {
  state.count_scan(3);
  state.count_scan(3);  // the same devices again count again
  state.count_sync_completed(120);
  state.count_sync_failed();
  const auto stats = state.stats();
  EXPECT_EQ(stats.total_scans, 2u);
  // Two scans of 3 devices give 6: the counter adds up what scans found, not distinct devices.
  EXPECT_EQ(stats.total_devices_discovered, 6u);
  EXPECT_EQ(stats.total_syncs_completed, 1u);
  EXPECT_EQ(stats.total_points_synced, 120u);
  EXPECT_EQ(stats.total_syncs_failed, 1u);
}

TEST_F(ServiceStateTest, ASerialIsMarkedSyncingOnceUntilItsMarkIsDropped) {
  auto first = state.begin_syncing(5);
  ASSERT_TRUE(first);
  // A refused second mark must leave the first one in place, which the list of 5 and 6 below
  // confirms.
  EXPECT_FALSE(state.begin_syncing(5));
  auto other = state.begin_syncing(6);
  EXPECT_EQ(state.syncing(), (std::vector<std::uint32_t>{5, 6}));
  {
    auto moved = std::move(*first);
    first.reset();  // a moved-from mark releases nothing
    EXPECT_EQ(state.syncing(), (std::vector<std::uint32_t>{5, 6}));
  }
  // The mark for 5 ended with the scope of its new owner, so release follows the object that holds
  // it.
  EXPECT_EQ(state.syncing(), (std::vector<std::uint32_t>{6}));
  // The returned mark is a temporary that dies within this statement, so 5 is free again and only
  // 6 is left for the reset below.
  EXPECT_TRUE(state.begin_syncing(5));  // dropped at once again
  other.reset();
  EXPECT_TRUE(state.syncing().empty());
}

TEST_F(ServiceStateTest, FindDeviceCopiesTheEntry) {
  SightingRecord sightings;
  state.refresh_device_table({device(9, "P9", 4)}, t0, sightings, 100s);
  auto found = state.find_device(9);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->peripheral_id, "P9");
  EXPECT_EQ(found->advertising.point_count, 4);
  EXPECT_FALSE(state.find_device(10));
}

// The drained batch for commands queued in this order.
struct DrainCase {
  std::string name;
  std::optional<ServiceCommand> first;
  std::vector<ServiceCommand> queued;
  CommandBatch batch;
};

TEST_F(ServiceStateTest, DrainingTakesEveryQueuedCommandOnce) {
  const command::ScanNow scan;
  const auto sync = [](std::uint32_t s) { return ServiceCommand(command::SyncDevice{s}); };
  // In the longest case 3 comes first, then 1; the second 3 and second 1 are skipped, the scan
  // only sets the flag, and 2 ends the list: {true, {3, 1, 2}}.
  const std::vector<DrainCase> cases = {
      {"nothing", std::nullopt, {}, {false, {}}},
      {"first only", ServiceCommand(scan), {}, {true, {}}},
      {"scans fold into one", ServiceCommand(scan), {scan, scan}, {true, {}}},
      {"serials keep their order, each once", sync(3), {sync(1), sync(3), scan, sync(1), sync(2)}, {true, {3, 1, 2}}},
      {"queued without a first", std::nullopt, {sync(4)}, {false, {4}}},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = CommandChannel::make(io.executor(), 32);
    for (const auto& q : c.queued) ASSERT_TRUE(sender.try_send(q)) << c.name;
    EXPECT_EQ(drain_commands(c.first, receiver), c.batch) << c.name;
    EXPECT_FALSE(receiver.try_receive()) << c.name;
    // A command after the drain is the next batch's.
    ASSERT_TRUE(sender.try_send(sync(8)));
    EXPECT_EQ(drain_commands(std::nullopt, receiver), (CommandBatch{false, {8}})) << c.name;
  }
}

TEST_F(ServiceStateTest, TheCommandChannelRefusesWhenFullOrWithoutItsReceiver) {
  auto [sender, receiver] = CommandChannel::make(io.executor(), 2);
  EXPECT_TRUE(sender.try_send(command::ScanNow{}));
  EXPECT_TRUE(sender.try_send(command::ScanNow{}));
  EXPECT_FALSE(sender.try_send(command::ScanNow{}));
  // Taking one command out frees one of the two slots, so the next send is accepted.
  EXPECT_TRUE(receiver.try_receive());
  EXPECT_TRUE(sender.try_send(command::ScanNow{}));
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.try_send(command::ScanNow{}));
}

TEST_F(ServiceStateTest, AWaitForACommandThatLosesARaceLosesNoCommand) {
  auto [sender, receiver] = CommandChannel::make(io.executor(), 32);
  // Many short races of "a command is queued" against a timer, with sends in between: every
  // command sent must still be there to drain, however the races ended.
  std::size_t sent = 0;
  for (int round = 0; round < 200; ++round) {
    // Only accepted sends are counted. Nothing is drained in the loop, so the 32 slots fill up and
    // later sends are refused. Serials are the round numbers and thus distinct, so folding
    // duplicates cannot lower the drained total.
    if (round % 3 == 0 && sender.try_send(command::SyncDevice{static_cast<std::uint32_t>(round)})) ++sent;
    // The limits run through 0, 50, 100, 150 and 200 microseconds, so the timer gets a chance to
    // win at different moments.
    auto waiting = receiver.wait_ready();
    (void)io.run(runtime::with_timeout(std::move(waiting), std::chrono::microseconds(round % 5 * 50)));
  }
  std::size_t drained = drain_commands(std::nullopt, receiver).serials.size();
  EXPECT_EQ(drained, sent);
  // And a wait with something queued completes at once.
  ASSERT_TRUE(sender.try_send(command::ScanNow{}));
  auto waiting = receiver.wait_ready();
  EXPECT_TRUE(io.run(runtime::with_timeout(std::move(waiting), 2s)));
}

class RadioLeaseTest : public ServiceStateTest {
 protected:
  // flock(1) holds the file until it is killed (-o: the command it runs does not inherit the lock).
  std::unique_ptr<fixtures::ServiceProcess> hold_elsewhere() {
    // The lock sits in a subdirectory that the temporary directory does not have yet, and flock
    // creates a missing file but not its parents.
    std::filesystem::create_directories(lock_path.parent_path());
    auto holder = fixtures::ServiceProcess::start(
        {"/usr/bin/flock", {"-o", lock_path.string(), "-c", "echo locked; exec sleep 60"}, {}});
    EXPECT_TRUE(holder) << holder.error();
    // The word is printed by the command flock runs, so it appears only once the lock is held.
    // Without this wait a test could take the lease first.
    EXPECT_TRUE((*holder)->wait_for_output("locked", 5s));
    return std::move(*holder);
  }
  bool free_for_another_process() const {
    // With -n flock fails at once when the file is locked, so exit code 0 means it was free. A
    // probe that cannot start or finish also reads as not free.
    auto probe = fixtures::ServiceProcess::start({"/usr/bin/flock", {"-n", lock_path.string(), "true"}, {}});
    return probe && (*probe)->wait_exit(5s) == 0;
  }

  ble::testing::TempDir dir;
  std::filesystem::path lock_path = dir.path() / "state" / "ble-radio.lock";
  // Takes its path from lock_path, which takes its own from dir, so these three must keep their
  // order.
  ServiceState locked{shared, events, lock_path};
};

TEST_F(RadioLeaseTest, WithoutALockPathTheLeaseIsGrantedAtOnce) {
  auto lease = io.run(state.acquire_radio_lease());
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->lock_path().empty());
}

TEST_F(RadioLeaseTest, TheLeaseWaitsForAnotherProcessAsLongAsItHoldsTheFile) {
  auto holder = hold_elsewhere();
  // The lease runs on the io threads while this thread watches the future, which allows looking at
  // it while it is still pending.
  auto leasing = asio::co_spawn(io.executor(), locked.acquire_radio_lease(), asio::use_future);
  // Longer than any deadline a caller might have meant: still waiting.
  EXPECT_EQ(leasing.wait_for(1500ms), std::future_status::timeout);
  // Killing flock closes its descriptor and the kernel frees the lock, even though the sleep it
  // started may live on.
  holder->signal(SIGKILL);
  ASSERT_EQ(leasing.wait_for(5s), std::future_status::ready);
  auto lease = leasing.get();
  ASSERT_TRUE(lease) << lease.error().to_string();
  EXPECT_EQ(lease->lock_path(), lock_path);
  EXPECT_FALSE(free_for_another_process());
  { auto dropped = std::move(*lease); }
  EXPECT_TRUE(free_for_another_process());
}

TEST_F(RadioLeaseTest, AWaitWithALimitGivesUpWithTheBusyError) {
  auto holder = hold_elsewhere();
  const auto start = Clock::now();
  auto lease = io.run(locked.acquire_radio_lease(300ms));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(lease);
  EXPECT_TRUE(radio_busy(lease.error()));
  EXPECT_EQ(lease.error().to_string(), "BLE error: Bluetooth is busy with another Vellmor operation");
  EXPECT_GE(took, 300ms);
  // The holder would keep the file for about 60 s, so ending this early shows that the limit ended
  // the wait.
  EXPECT_LT(took, 2s);
  // Another BLE error about the same lease must not pass for a busy radio.
  EXPECT_FALSE(radio_busy(ble::BleError::ble("cannot acquire process-shared BLE lease: x")));
}

TEST_F(RadioLeaseTest, ACancelledWaitEndsAtOnceAndLeavesTheFileFree) {
  auto holder = hold_elsewhere();
  auto waiting = locked.acquire_radio_lease();
  const auto start = Clock::now();
  auto lease = io.run(runtime::with_timeout(std::move(waiting), 200ms));
  EXPECT_FALSE(lease);
  EXPECT_LT(Clock::now() - start, 1s);
  holder->signal(SIGKILL);
  // The holder has to be gone before the probe, or the probe would see the holder's lock instead
  // of one left by the cancelled wait.
  ASSERT_TRUE(holder->wait_exit(5s));
  EXPECT_TRUE(free_for_another_process());
  // The service can lease it now.
  auto again = io.run(locked.acquire_radio_lease(2s));
  EXPECT_TRUE(again);
}

TEST_F(RadioLeaseTest, AnUnopenableLockFileIsReportedWithItsPath) {
  ble::testing::TempDir other;
  const auto blocker = other.path() / "file";
  { std::FILE* f = std::fopen(blocker.c_str(), "w"); std::fclose(f); }
  // The parent of this path is a regular file, so opening fails whatever rights the test runs
  // with.
  ServiceState broken{shared, events, blocker / "ble-radio.lock"};
  auto lease = io.run(broken.acquire_radio_lease());
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().kind(), ble::BleError::Kind::Ble);
  // Finding the text at position 0 is a prefix check; what follows the colon is the system's
  // reason and is left open.
  EXPECT_EQ(lease.error().text().rfind("cannot open process-shared BLE lease " + (blocker / "ble-radio.lock").string() + ": ", 0), 0u)
      << lease.error().text();
}

}  // namespace service_state_test
}  // namespace vellmor::edge
