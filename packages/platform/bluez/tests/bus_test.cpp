/*
 * Exercises Bus against a fake BlueZ on a private message bus. Each test gets a fresh fake and
 * connection from the fixture and sends its requests mostly through wait, which blocks the test
 * thread until the reply is in. Signals have no reply to wait for, so those tests use a promise or
 * poll a counter up to a deadline. The last two tests cover how a connection ends: the daemon goes
 * away, or the bus is released from within a reply handler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "vellmor/bluez/bus.hpp"
#include "vellmor/bluez_testing/fake_bluez.hpp"

namespace vellmor::bluez {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Waits on the bus thread's reply.
template <class T>
expected<T, Error> wait(std::function<Abandon(Reply<T>)> start) {
  // Shared because a reply may still come after the timeout, when this function has returned and a
  // promise on its stack would be gone.
  auto promise = std::make_shared<std::promise<expected<T, Error>>>();
  auto future = promise->get_future();
  start([promise](expected<T, Error> r) { promise->set_value(std::move(r)); });
  // The name "test" marks a timeout; the lost-daemon test uses it to tell silence from a real
  // error.
  if (future.wait_for(5s) != std::future_status::ready) return make_unexpected(Error{"test", "no reply"});
  return future.get();
}

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json device = {{"address", "AA:00:00:00:00:01"},
                   {"known", true},
                   {"name", "Vellmor Sensor"},
                   {"manufacturer", {{"0x0E8A", "0102"}, {"0x004C", ""}}},
                   {"services", {{"d5557b28-c72a-4886-9189-03e1fbd030bd",
                                  {{"90adacf8-9a89-4629-acee-8db50da3544d", {{"flags", {"read", "notify"}}, {"value", "0a0b"}}}}}}}};
    // The null rssi leaves the property out, while the first device gives none and is reported
    // with -60.
    json nameless = {{"address", "AA:00:00:00:00:02"}, {"known", true}, {"rssi", nullptr}};
    auto started = bluez_testing::FakeBluez::start({{"devices", {device, nameless}}});
    ASSERT_TRUE(started) << started.error();
    fake = std::move(*started);
    auto connected = Bus::connect_system();
    ASSERT_TRUE(connected) << connected.error().to_string();
    // The local result goes away when SetUp returns, which leaves the fixture as sole owner; the
    // last test depends on that.
    bus = *connected;
  }

  // Members are destroyed in reverse order, so the bus closes its connection before the fake stops
  // the daemon.
  std::unique_ptr<bluez_testing::FakeBluez> fake;
  std::shared_ptr<Bus> bus;
};

TEST_F(BusTest, ObjectTreeAndDeviceProperties) {
  auto tree = wait<ObjectTree>([&](auto reply) { return bus->managed_objects(reply); });
  ASSERT_TRUE(tree) << tree.error().to_string();
  ASSERT_EQ(tree->adapters.size(), 1u);
  EXPECT_EQ(tree->adapters[0].path, "/org/bluez/hci0");
  ASSERT_EQ(tree->devices.size(), 2u);
  // Devices come in path order, so the one ending in 01 is first.
  const auto& d = tree->devices[0];
  EXPECT_EQ(d.path, "/org/bluez/hci0/dev_AA_00_00_00_00_01");
  EXPECT_EQ(d.adapter, "/org/bluez/hci0");
  EXPECT_EQ(d.address, "AA:00:00:00:00:01");
  EXPECT_EQ(d.name, "Vellmor Sensor");
  EXPECT_EQ(d.manufacturer_data.at(0x0E8A), (std::vector<std::uint8_t>{1, 2}));
  // The scenario gives this company an empty string, which must arrive as an entry without bytes
  // and not be missing.
  EXPECT_TRUE(d.manufacturer_data.at(0x004C).empty());
  EXPECT_EQ(d.rssi, std::optional<std::int16_t>(-60));
  EXPECT_EQ(d.service_uuids, (std::vector<std::string>{"d5557b28-c72a-4886-9189-03e1fbd030bd"}));
  EXPECT_FALSE(tree->devices[1].name);
  EXPECT_TRUE(tree->devices[1].manufacturer_data.empty());
  EXPECT_FALSE(tree->devices[1].rssi);
  EXPECT_TRUE(tree->devices[1].service_uuids.empty());

  auto props = wait<DeviceInfo>([&](auto reply) { return bus->device_properties(d.path, reply); });
  ASSERT_TRUE(props);
  EXPECT_EQ(props->address, "AA:00:00:00:00:01");
  EXPECT_FALSE(props->connected);
}

TEST_F(BusTest, CallsValuesAndErrors) {
  const std::string device = "/org/bluez/hci0/dev_AA_00_00_00_00_01";
  // No discovery is running, so BlueZ refuses, and both the error's name and its message have to
  // come through.
  auto refused = wait<void>([&](auto reply) { return bus->call("/org/bluez/hci0", "org.bluez.Adapter1", "StopDiscovery", reply); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "org.bluez.Error.Failed: No discovery started");

  ASSERT_TRUE(wait<void>([&](auto reply) { return bus->call(device, "org.bluez.Device1", "Connect", reply); }));
  auto connected = wait<bool>([&](auto reply) { return bus->bool_property(device, "org.bluez.Device1", "Connected", reply); });
  ASSERT_TRUE(connected);
  EXPECT_TRUE(*connected);

  // Read after Connect, so that the tree holds the service and characteristic of the linked
  // device.
  auto tree = wait<ObjectTree>([&](auto reply) { return bus->managed_objects(reply); });
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->characteristics.size(), 1u);
  const auto characteristic = tree->characteristics[0];
  EXPECT_EQ(characteristic.uuid, "90adacf8-9a89-4629-acee-8db50da3544d");
  EXPECT_EQ(characteristic.flags, (std::vector<std::string>{"read", "notify"}));
  ASSERT_EQ(tree->services.size(), 1u);
  EXPECT_EQ(characteristic.service, tree->services[0].path);
  EXPECT_EQ(tree->services[0].device, device);

  auto value = wait<std::vector<std::uint8_t>>([&](auto reply) { return bus->read_value(characteristic.path, reply); });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, (std::vector<std::uint8_t>{0x0a, 0x0b}));
  // {7} without a response must be recorded as "07 command", and {8} with one as "08 request".
  ASSERT_TRUE(wait<void>([&](auto reply) { return bus->write_value(characteristic.path, {7}, false, reply); }));
  ASSERT_TRUE(wait<void>([&](auto reply) { return bus->write_value(characteristic.path, {8}, true, reply); }));
  auto calls = fake->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "WriteValue AA:00:00:00:00:01 90adacf8-9a89-4629-acee-8db50da3544d 07 command"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "WriteValue AA:00:00:00:00:01 90adacf8-9a89-4629-acee-8db50da3544d 08 request"), calls.end());

  // Notifications of the device's characteristics reach the watch, with their path.
  auto seen = std::make_shared<std::promise<std::pair<std::string, std::vector<std::uint8_t>>>>();
  auto watch = bus->watch_values(device, [seen](const std::string& path, std::vector<std::uint8_t> v) {
    try {
      // A second notification would make set_value throw, and that exception must not leave the
      // handler, which runs on the bus thread.
      seen->set_value({path, std::move(v)});
    } catch (const std::future_error&) {
    }
  });
  ASSERT_TRUE(watch);
  // The watch is already in place, so the first notification cannot pass unseen.
  ASSERT_TRUE(wait<void>([&](auto reply) { return bus->call(characteristic.path, "org.bluez.GattCharacteristic1", "StartNotify", reply); }));
  ASSERT_TRUE(fake->command({{"op", "notify"}, {"address", "AA:00:00:00:00:01"}, {"uuid", characteristic.uuid}, {"value", "ff"}}));
  // A promise keeps its value, so the future may be taken after the notification was sent.
  auto future = seen->get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto [path, bytes] = future.get();
  EXPECT_EQ(path, characteristic.path);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xff}));
}

TEST_F(BusTest, TheDisconnectionWatchSeesOnlyItsDeviceGoDown) {
  const std::string device = "/org/bluez/hci0/dev_AA_00_00_00_00_01";
  // Atomic because the bus thread counts while the test thread reads, and shared so that the
  // handlers hold the counters too.
  auto downs = std::make_shared<std::atomic<int>>(0);
  auto other_downs = std::make_shared<std::atomic<int>>(0);
  auto watch = bus->watch_disconnection(device, [downs] { ++*downs; });
  auto other = bus->watch_disconnection("/org/bluez/hci0/dev_AA_00_00_00_00_02", [other_downs] { ++*other_downs; });
  ASSERT_TRUE(watch);
  ASSERT_TRUE(other);
  ASSERT_TRUE(wait<void>([&](auto reply) { return bus->call(device, "org.bluez.Device1", "Connect", reply); }));
  // The change of Connected to true also reaches the watch, so this leaves time for a wrong count
  // to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(downs->load(), 0) << "a connect is no disconnection";
  ASSERT_TRUE(fake->command({{"op", "drop"}, {"address", "AA:00:00:00:00:01"}}));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (downs->load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(downs->load(), 1);
  EXPECT_EQ(other_downs->load(), 0);
}

TEST_F(BusTest, ALostBusDaemonMarksTheBusLostAndCallsStillAnswer) {
  EXPECT_TRUE(bus->connected());
  fake.reset();  // the private dbus-daemon goes away under the open connection
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (bus->connected() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(bus->connected());
  // The event loop has ended and can deliver nothing more. The answer has to come from send, which
  // turns the failure to send into a reply on this thread.
  auto tree = wait<ObjectTree>([&](auto reply) { return bus->managed_objects(reply); });
  ASSERT_FALSE(tree);
  EXPECT_NE(tree.error().name, "test") << "the call neither failed nor answered";
}

TEST_F(BusTest, TheLastOwnerMayLetGoInsideAReply) {
  auto done = std::make_shared<std::promise<bool>>();
  auto future = done->get_future();
  // Taken beforehand because the call below moves bus into its own argument.
  auto* raw = bus.get();
  // The reply handler holds the only reference; the bus ends on its own event thread.
  raw->managed_objects([owner = std::move(bus), done](expected<ObjectTree, Error> tree) mutable {
    // When this is the last reference, ~Bus runs here on the event thread and has to detach, since
    // joining itself would fail.
    owner.reset();
    // done lives in the handler, and the handler in a proxy. It can still be used after the reset
    // only because ~Bus parks the proxies until the loop has returned.
    done->set_value(tree.has_value());
  });
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

}  // namespace
}  // namespace vellmor::bluez
