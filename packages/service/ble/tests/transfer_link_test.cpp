/*
 * Drives a BLE transfer link against a fake BlueZ and checks how connect_and_subscribe restores it
 * after a mid-transfer drop, a refused security write and a connect that never completes. Each
 * test shapes a JSON device first, then link_to starts the fake with it, scans and hands back a
 * link, normally connected and subscribed. The outcome is judged by error texts and by the calls
 * the fake has counted. Those counts include the ones link_to caused.
 */
#include <gtest/gtest.h>

#include "ble_test_support.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/ble/transfer_link.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::ble {
namespace {

using namespace testing;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr const char* controller_address = "F1:00:00:00:12:34";

class TransferLinkTest : public FakeBluezTest {
 protected:
  // The controller as the transfer engine holds it: connected, subscribed, with its stream.
  BleTransferLink link_to(const json& device, bool connect = true) {
    start({{"devices", {device}}});
    auto adapter = io.run(open_ble_adapter(fast_timings()));
    EXPECT_TRUE(adapter) << adapter.error().to_string();
    EXPECT_TRUE(io.run(run_scan_window(100ms, *adapter)));
    auto handle = io.run(peripheral_by_id(*adapter, controller_address));
    EXPECT_TRUE(handle) << handle.error().to_string();
    BleTransferLink link{*handle, 3, nullptr, {controller::config_transfer, controller::service, {}, {}}};
    // Without the connect, the link has no notification stream, so next_ack must not be called on
    // it until one is set.
    if (!connect) return link;
    EXPECT_TRUE(io.run(connect_peripheral(link.peripheral, 3)));
    // The stream is taken before subscribe turns notifications on, so an early one already has a
    // reader.
    auto stream = io.run(notification_stream(link.peripheral));
    EXPECT_TRUE(stream);
    link.notifications = std::move(*stream);
    auto characteristic = find_characteristic(link.peripheral, controller::service, controller::config_transfer);
    EXPECT_TRUE(characteristic);
    link.config_transfer = *characteristic;
    EXPECT_TRUE(io.run(subscribe(link.peripheral, link.config_transfer)));
    return link;
  }
  // Dereferences link.notifications, which must be set, and waits at most 2 s for the next
  // notification.
  std::optional<Notification> next_ack(BleTransferLink& link) {
    return io.run([](NotificationStream& s) { return s.next(2s); }(*link.notifications));
  }
};

TEST_F(TransferLinkTest, MidTransferDisconnectIsRecoveredByTheReconnect) {
  fixtures::LogCapture capture;
  auto device = controller_device(controller_address, 0xF1001234);
  // Two writes are answered before the drop, so frames 0x01 and 0x02 succeed and 0x03 meets the
  // broken link.
  device["services"][controller::service.to_string()][controller::config_transfer.to_string()]["drop_after_writes"] = 2;
  auto link = link_to(device);

  ASSERT_TRUE(io.run(write_transfer_chunk(link, Bytes{0x01, 0xAA})));
  auto ack = next_ack(link);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->characteristic, controller::config_transfer);
  // An acknowledgement is 0xA5 followed by the first byte of the frame: 01 AA gives A5 01, and 03
  // CC later gives A5 03.
  EXPECT_EQ(ack->value, (Bytes{0xA5, 0x01}));
  ASSERT_TRUE(io.run(write_transfer_chunk(link, Bytes{0x02, 0xBB})));
  ASSERT_TRUE(next_ack(link));
  std::this_thread::sleep_for(100ms);  // the controller drops the link after the second frame
  auto broken = io.run(write_transfer_chunk(link, Bytes{0x03, 0xCC}));
  ASSERT_FALSE(broken);
  // The characteristic went away with the connection, as BlueZ drops an unbonded device's GATT objects.
  EXPECT_EQ(broken.error().to_string().rfind("BLE error: write failed: org.freedesktop.DBus.Error.UnknownObject", 0), 0u)
      << broken.error().to_string();

  const auto begin = Clock::now();
  auto reconnected = io.run(connect_and_subscribe(link));
  const auto took = Clock::now() - begin;
  ASSERT_TRUE(reconnected) << reconnected.error().to_string();
  // The settle and acknowledgement waits (300 + 100 ms here) come after the connect.
  EXPECT_GE(took, 400ms);
  // Already disconnected: nothing to drop first.
  EXPECT_EQ(fake->count_calls("Disconnect"), 0u);
  // One connect comes from link_to and one from the reconnect; StartNotify below adds up the same
  // way.
  EXPECT_EQ(fake->count_calls("Connect"), 2u);
  // 53 is the hex code of 'S'. A count of one also shows that link_to never does the security
  // write, only connect_and_subscribe does.
  EXPECT_EQ(fake->count_calls("WriteValue " + std::string(controller_address) + " " + security::control.to_string() + " 53 request"), 1u);
  EXPECT_EQ(fake->count_calls("StartNotify"), 2u);
  EXPECT_EQ(capture.events("claim: writing 'S' to Controller security control").size(), 1u);
  EXPECT_EQ(capture.events("claim: the controller answered the security write with ATT success").size(), 1u);

  // The pass runs again on the new link and its acknowledgement arrives on the new stream.
  ASSERT_TRUE(io.run(write_transfer_chunk(link, Bytes{0x03, 0xCC})));
  ack = next_ack(link);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->value, (Bytes{0xA5, 0x03}));
  io.run(disconnect_peripheral(link.peripheral));
}

TEST_F(TransferLinkTest, ClosedPairingWindowFailsTheSecurityStep) {
  auto device = controller_device(controller_address, 0xF1001234);
  // The refused write comes back as ATT error 0x0e, which the reconnect must turn into a pairing
  // failure instead of a plain write error.
  device["services"][security::service.to_string()][security::control.to_string()]["write"] = "refuse";
  auto link = link_to(device);
  auto reconnected = io.run(connect_and_subscribe(link));
  ASSERT_FALSE(reconnected);
  EXPECT_EQ(reconnected.error().kind(), BleError::Kind::BlePairingFailed);
  EXPECT_EQ(reconnected.error().to_string(),
            "BLE pairing failed: BLE error: write failed: org.bluez.Error.Failed: Operation failed with ATT error: 0x0e. "
            "Open the controller's pairing window (button or `linkopen`) and try again");
  // The stale connection was dropped first.
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u);
  // The second connect shows that the link was up again when the security step failed.
  EXPECT_EQ(fake->count_calls("Connect"), 2u);
  io.run(disconnect_peripheral(link.peripheral));
}

TEST_F(TransferLinkTest, SilentControllerFailsAfterOneAttemptWithoutTheSecurityStep) {
  auto device = controller_device(controller_address, 0xF1001234);
  device["connect"] = "never";
  // link_to must not connect here, because its own expectation would fail on a device that never
  // answers.
  auto link = link_to(device, false);
  auto reconnected = io.run(connect_and_subscribe(link));
  ASSERT_FALSE(reconnected);
  EXPECT_EQ(reconnected.error().to_string(), "BLE connection failed after 1 attempts: connect timed out after 1s");
  // This single call belongs to connect_and_subscribe, as link_to made none.
  EXPECT_EQ(fake->count_calls("Connect"), 1u);
  EXPECT_EQ(fake->count_calls("WriteValue"), 0u);
}

}  // namespace
}  // namespace vellmor::ble
