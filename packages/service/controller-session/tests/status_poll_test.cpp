// The status read: the Modbus block from pymodbus, the BACnet point table, and points read from
// an @bacnet-js/client controller.

#include <gtest/gtest.h>

#include "simulated_controllers.hpp"
#include "vellmor/controller_session/status_poll.hpp"

namespace vellmor::controller_session {
namespace {

namespace asio = boost::asio;
using controller_link::ChannelStatus;
using nlohmann::json;

// A fixed clock keeps the snapshot's time independent of when the test runs.
const controller_link::WallClock kClock = [] { return controller_link::UtcTime(std::chrono::seconds(1765000000)); };

// Reads the status once over a new connection, with the simulator chosen by the link's transport.
// `rtu` matters only for Modbus.
expected<TelemetrySnapshot, LinkError> poll(fixtures::IoThreads& io, std::uint16_t port, const KyzLinkConfig& link,
                                            bool rtu = false) {
  // Starts as an error, so a connection that fails before the body runs cannot look like a
  // successful read.
  expected<TelemetrySnapshot, LinkError> out = make_unexpected(LinkError::config("not run"));
  // The body writes to `out` and reads `link` by reference, so it has to finish before poll
  // returns.
  auto body = [&](LinkConnection& c) -> asio::awaitable<void> { out = co_await read_status(link, c, kClock); };
  if (link.transport == edge::KyzLinkTransport::BacnetIp) {
    testing::on_bacnet(io, port, body);
  } else {
    testing::on_modbus(io, port, body, rtu);
  }
  return out;
}

TEST(StatusPoll, FillsTheSnapshotFromTheModbusBlockInBothFramings) {
  fixtures::IoThreads io{2};
  for (const bool rtu : {false, true}) {
    SCOPED_TRACE(rtu ? "rtu" : "tcp");
    testing::SimulatedModbus sim(rtu);
    // 0xFF38 is a negative number in two's complement: 65336 - 65536 = -200 tenths, hence the
    // -20.0 degrees expected below.
    sim.ir(0, {0x0203, 1, 3, 5, 12000, 24000, 0xFF38, 2});
    // Each channel has its own group of 16 registers, starting at 16, 32, 48 and 64. For k = 3 the
    // registers from 64 hold 4, 6, 75 and 103, which must come back as channel 3 with those four
    // values.
    for (std::uint16_t k = 0; k < 4; ++k) {
      sim.ir(static_cast<std::uint16_t>(16 + 16 * k), {static_cast<std::uint16_t>(k + 1), static_cast<std::uint16_t>(k * 2),
                                                       static_cast<std::uint16_t>(25 * k), static_cast<std::uint16_t>(100 + k)});
    }
    sim.ir(8, {0xAAAA});  // not used
    KyzLinkConfig link;
    link.device_id = "kyz-status";
    const auto snapshot = poll(io, sim.port(), link, rtu);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
    // One request for registers 0 to 79 covers the header and all four channel groups, the last of
    // which ends at 64 + 15. Splitting the read would add entries here.
    EXPECT_EQ(sim.log(), json::parse(R"([["r",0,80]])"));
    EXPECT_EQ(snapshot->device_id, "kyz-status");
    EXPECT_EQ(snapshot->transport, rtu ? "rtu-over-tcp" : "modbus-tcp");
    EXPECT_EQ(snapshot->fw_version, 0x0203);
    EXPECT_EQ(snapshot->mode, 1);
    EXPECT_EQ(snapshot->mode_detected, 3);
    EXPECT_EQ(snapshot->fault, 5);
    EXPECT_EQ(snapshot->vboost, 12000);
    EXPECT_EQ(snapshot->vbus, 24000);
    EXPECT_EQ(snapshot->board_temp_c, -20.0);
    EXPECT_EQ(snapshot->schedule_active, true);
    const std::vector<ChannelStatus> channels = {{0, 1, 0, 0, 100}, {1, 2, 2, 25, 101}, {2, 3, 4, 50, 102}, {3, 4, 6, 75, 103}};
    EXPECT_EQ(snapshot->channels, channels);
    EXPECT_TRUE(snapshot->points.empty());
  }
}

// Needs no controller: the values are applied directly. The inputs include fractions, numbers out
// of range, null, NaN and keys that only resemble a channel's.
TEST(StatusPoll, BacnetPointsFillFieldsByTheirKeys) {
  auto snapshot = controller_link::new_telemetry_snapshot("kyz-b", "bacnet-ip", kClock);
  const std::vector<std::pair<std::string, BacnetValue>> points = {
      {"ch1_level", BacnetValue::of_real(42.7F)},
      {"vbus_mv", BacnetValue::of_real(70000.5F)},
      {"vboost_mv", BacnetValue::of_unsigned(11999)},
      {"board_temp_c_x10", BacnetValue::of_unsigned(215)},
      {"ch4_state", BacnetValue::of_enumerated(1)},
      {"ch0_other", BacnetValue::of_bool(true)},
      {"ch1_current_ma", BacnetValue::of_real(-5)},
      {"ch1_fault", BacnetValue::null()},
      {"ch0_state", BacnetValue::of_bool(true)},
      {"ch3xcurrent", BacnetValue::of_unsigned(77)},
      {"nan_point", BacnetValue::of_real(std::nanf(""))},
  };
  for (const auto& [key, value] : points) apply_status_point(snapshot, key, value);
  // 70000.5 does not fit 16 bits and is held at 65535 instead of wrapping round.
  EXPECT_EQ(snapshot.vbus, 65535);
  EXPECT_EQ(snapshot.vboost, 11999);
  // The key ends in x10, so 215 is divided by ten.
  EXPECT_EQ(snapshot.board_temp_c, 21.5);
  // Channels stand in the order their first usable key arrived: 1, 0, 3. The level 42.7 is cut to
  // 42, the current -5 is raised to 0, and true counts as state 1. ch4_state and ch0_other add no
  // channel, while ch3xcurrent does despite its odd separator.
  const std::vector<ChannelStatus> channels = {{1, 0, 0, 42, 0}, {0, 1, 0, 0, 0}, {3, 0, 0, 0, 77}};
  EXPECT_EQ(snapshot.channels, channels);
  // 42.7F widened to double would be about 42.7000008, so this equality holds only if the point is
  // stored as the short decimal.
  EXPECT_EQ(snapshot.points.at("ch1_level"), 42.7);
  EXPECT_EQ(snapshot.points.at("ch4_state"), 1);
  EXPECT_EQ(snapshot.points.at("ch0_other"), true);
  EXPECT_EQ(snapshot.points.at("ch1_fault"), nullptr);
  EXPECT_EQ(snapshot.points.at("nan_point"), nullptr);
  // Every point is kept under its key, including those that fill no field and those stored as
  // null.
  EXPECT_EQ(snapshot.points.size(), points.size());
  EXPECT_FALSE(snapshot.fw_version || snapshot.mode || snapshot.mode_detected || snapshot.fault ||
               snapshot.schedule_active);

  // Null takes a rail or the temperature away again.
  apply_status_point(snapshot, "vbus_mv", BacnetValue::null());
  // This key differs from the one that set the temperature, yet it clears the same field.
  apply_status_point(snapshot, "board_temp", BacnetValue::null());
  EXPECT_FALSE(snapshot.vbus.has_value());
  EXPECT_FALSE(snapshot.board_temp_c.has_value());
  EXPECT_EQ(snapshot.vboost, 11999);
}

TEST(StatusPoll, ReadsEveryConfiguredBacnetPoint) {
  if (!testing::bacnet_peer_installed()) GTEST_SKIP() << "@bacnet-js/client is not installed";
  fixtures::IoThreads io{2};
  testing::SimulatedBacnet sim;
  sim.set(0, 1, "real", "24.5");
  sim.set(4, 2, "enumerated", "1");
  KyzLinkConfig link;
  link.device_id = "kyz-b";
  link.transport = edge::KyzLinkTransport::BacnetIp;
  // The hyphens in these keys are accepted like the underscores used in the test above.
  link.bacnet_points = {{"analog-input", 1, "board-temp-c", std::nullopt}, {"binary-output", 2, "ch2-state", 2}};
  auto snapshot = poll(io, sim.port(), link);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
  EXPECT_EQ(snapshot->transport, "bacnet-ip");
  EXPECT_EQ(snapshot->board_temp_c, 24.5);
  EXPECT_EQ(snapshot->channels, (std::vector<ChannelStatus>{{2, 1, 0, 0, 0}}));
  // One read per point, in the configured order, as object type and instance: analog-input is type
  // 0 and binary-output is type 4.
  EXPECT_EQ(sim.log(), json::parse(R"([["r",0,1],["r",4,2]])"));

  // A single missing object fails the whole poll, although the two points before it can be read.
  // Class 1 code 31 is BACnet's "unknown object".
  link.bacnet_points.push_back({"analog-value", 9, "vbus_mv", std::nullopt});  // not on the controller
  snapshot = poll(io, sim.port(), link);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().to_string(), "BACnet error class 1 code 31");

  link.bacnet_points.back().object_type = "multi-state-value";
  snapshot = poll(io, sim.port(), link);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().to_string(), "configuration error: unknown BACnet object type 'multi-state-value'");

  // Having no points configured is not an error: the poll succeeds with an empty snapshot.
  link.bacnet_points.clear();
  snapshot = poll(io, sim.port(), link);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->points.empty() && snapshot->channels.empty());
}

}  // namespace
}  // namespace vellmor::controller_session
