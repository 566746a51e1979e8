/*
 * Covers the LoRa configuration exchange at two levels: the frame builders and the reply parser as
 * plain functions, then the exchange with a fake sensor over BlueZ. The identity read subscribes,
 * lets the link settle, writes "LI", waits for a matching notification and unsubscribes; the tests
 * follow these steps in the fake's call list and the captured log. Profile and sub-band writes are
 * checked by what the sensor recorded, and the application key also by where it must not appear:
 * in the log and in freed memory.
 */
#include "vellmor/ble/lora_config.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ble_test_support.hpp"
#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/fixtures/freed_blocks.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::ble {
namespace lora_config_test {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr const char* address = "AA:00:00:00:00:21";
constexpr std::uint32_t serial = 0x21003001;
// The UUIDs as text, the form in which the call list and the log fields show them.
const std::string control_uuid = sensor::command.to_string();
const std::string live_uuid = sensor::live_environment.to_string();

// No byte value repeats within the EUI or the key, so a swapped or shifted byte shows in a frame.
constexpr Eui join_eui{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
constexpr AppKey app_key{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                         0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// The first time is the settle before the write, the second the deadline for the reply.
IdentityReadTimings quick() { return {std::chrono::milliseconds(20), std::chrono::milliseconds(700)}; }

TEST(LoraFrames, ByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    std::string hex;
  };
  const Eui app_eui{0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0x00, 0x00, 0x01};
  // Adjacent literals join into one string; the split marks the parts of the frame: 3 bytes of
  // head, 8 of EUI and 16 of key. The interval is a single byte, so 180 becomes b4.
  const Case cases[] = {
      {"LI", lora_identity_read_frame(), "4c49"},
      {"L+", lora_network_profile_frame(5, join_eui, app_key),
       "4c2b05" "0011223344556677" "a0d2eebaa5bcf54bff675019b79e54f3"},
      {"LB", lora_sub_band_frame(1), "4c4201"},
      {"LE", lora_app_eui_frame(app_eui), "4c4570b3d57ed0000001"},
      {"LK", lora_app_key_frame(app_key), "4c4b" "a0d2eebaa5bcf54bff675019b79e54f3"},
      {"LC", lora_network_frame(6), "4c4306"},
      {"V", uplink_interval_frame(180), "56b4"},
      {"Z", sensor_restart_frame(), "5a"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.frame), c.hex) << c.name;
}

TEST(LoraFrames, ProfileOffsetsAndFixedLengths) {
  const auto frame = lora_network_profile_frame(5, join_eui, app_key);
  ASSERT_EQ(frame.size(), 27u);
  // The EUI fills bytes 3 to 10 and the key bytes 11 to 26. The checks sit on the edges of both,
  // where a shift by one would show.
  EXPECT_EQ(frame[3], 0x00);
  EXPECT_EQ(frame[4], 0x11);
  EXPECT_EQ(frame[10], 0x77);
  EXPECT_EQ(frame[11], 0xA0);
  EXPECT_EQ(frame[26], 0xAF);
  // Whatever the values, the lengths stay.
  for (std::uint8_t v : {0x00, 0x7F, 0xFF}) {
    Eui eui;
    AppKey key;
    eui.fill(v);
    key.fill(v);
    // v also serves as the network and sub-band byte, so 0 and 255 are framed like other values:
    // the builders do no range check.
    EXPECT_EQ(lora_network_profile_frame(v, eui, key).size(), 27u);
    EXPECT_EQ(lora_sub_band_frame(v).size(), 3u);
  }
}

TEST(LoraNetworkKinds, NamesAndBytesBothWays) {
  const std::pair<const char*, int> table[] = {{"DISABLED", 1}, {"VELLMOR", 2}, {"HELIUM", 3},
                                               {"TTN", 4},      {"CHIRPSTACK", 5}, {"OTHER", 6}};
  for (const auto& [name, byte] : table) {
    auto kind = lora_network_kind_from_name(name);
    ASSERT_TRUE(kind) << name;
    EXPECT_EQ(static_cast<int>(*kind), byte);
    EXPECT_EQ(lora_network_kind_name(*kind), name);
  }
  // Names match exactly: lower case, a leading space and the empty string find nothing.
  for (const char* other : {"UNKNOWN", "", "other", " TTN"}) {
    EXPECT_FALSE(lora_network_kind_from_name(other)) << other;
  }
}

// Two letters and eight EUI bytes make the ten. Bytes after them are ignored, so the 12-byte reply
// gives the same EUI, while nine bytes or swapped letters give no value instead of a partial one.
TEST(LoraIdentityReply, NeedsTenBytesStartingLI) {
  struct Case {
    std::vector<std::uint8_t> value;
    std::optional<Eui> dev_eui;
  };
  const Eui eui{1, 2, 3, 4, 5, 6, 7, 8};
  const Case cases[] = {
      {{0x4C, 0x49, 1, 2, 3, 4, 5, 6, 7, 8}, eui},
      {{0x4C, 0x49, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, eui},
      {{0x4C, 0x49, 1, 2, 3, 4, 5, 6, 7}, std::nullopt},
      {{0x4C, 0x4A, 1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt},
      {{0x49, 0x4C, 1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_identity_reply(c.value), c.dev_eui) << hex(c.value);
}

class LoraExchange : public FakeBluezTest {
 protected:
  static json device(json spec = json::object()) {
    auto d = sensor_device(address, serial);
    d["sensor"] = std::move(spec);
    return d;
  }
  // Starts the fake with this device and connects it.
  PeripheralHandle connect(const json& d) {
    start({{"devices", {d}}});
    auto adapter = io.run(open_ble_adapter(fast_timings()));
    // EXPECT is used here because ASSERT needs a function that returns void.
    EXPECT_TRUE(adapter) << adapter.error().to_string();
    // The sensor is looked up by serial, and the id found there leads to the handle. The
    // connection gets one attempt, so a first failure is not hidden by a retry.
    auto found = io.run(find_peripheral_by_serial(*adapter, serial, 200ms, 3));
    EXPECT_TRUE(found) << found.error().to_string();
    auto handle = io.run(peripheral_by_id(*adapter, found->peripheral_id));
    EXPECT_TRUE(handle) << handle.error().to_string();
    auto connected = io.run(connect_peripheral(*handle, 1));
    EXPECT_TRUE(connected) << connected.error().to_string();
    return *handle;
  }
  // A failed command fails the test and gives null.
  json lora() {
    auto state = fake->command({{"op", "peripheral"}, {"address", address}});
    EXPECT_TRUE(state) << state.error();
    return state ? (*state)["lora"] : json();
  }
  // Folds both outcomes into one string, sixteen hex digits or the error text, so that success and
  // failure are compared in the same way.
  std::string read_text(const PeripheralHandle& p, IdentityReadTimings timings = quick()) {
    auto got = io.run(read_factory_dev_eui(p, timings));
    return got ? hex(Bytes(got->begin(), got->end())) : got.error().to_string();
  }
};

TEST_F(LoraExchange, IdentityReadSubscribesWritesLIAndAnswersTheDevEui) {
  fixtures::LogCapture logs;
  auto sensor = connect(device({{"dev_eui", "70b3d57ed00a0b0c"}}));
  const auto started = Clock::now();
  EXPECT_EQ(read_text(sensor, {std::chrono::milliseconds(400), std::chrono::seconds(8)}), "70b3d57ed00a0b0c");
  // The sensor answers 20 ms after the write: the rest is the settle before it.
  EXPECT_GE(Clock::now() - started, 400ms);
  EXPECT_EQ(lora()["identity_reads"], 1);
  const auto prefix = std::string(" ") + address + " " + control_uuid;
  EXPECT_EQ(fake->count_calls("StartNotify" + prefix), 1u);
  // The trailing "request" means a write with response.
  EXPECT_EQ(fake->count_calls("WriteValue" + prefix + " 4c49 request"), 1u);
  EXPECT_EQ(fake->count_calls("StopNotify" + prefix), 1u);
  const auto read = logs.events("read factory DevEUI");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]["level"], "INFO");
  EXPECT_EQ(read[0]["target"], "vellmor_core::ble::lora_config");
  EXPECT_EQ(read[0]["fields"]["dev_eui"], "70b3d57ed00a0b0c");
  const auto seen = logs.events("control notification received");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["fields"]["uuid"], control_uuid);
  EXPECT_EQ(seen[0]["fields"]["len"], 10);
  EXPECT_EQ(seen[0]["fields"]["bytes"], "4c4970b3d57ed00a0b0c");
  io.run(disconnect_peripheral(sensor));
}

TEST_F(LoraExchange, ShortRepliesOtherCharacteristicsAndOtherNotificationsAreIgnored) {
  fixtures::LogCapture logs;
  // Before the reply: a 9-byte "LI", a live reading, and a whole "LI" reply from the live
  // characteristic, which must not be taken for the control's.
  auto d = device({{"dev_eui", "0102030405060708"},
                   {"before_identity",
                    {"4c49aabbccddeeff00", "641737d0042c01f401151ed204001027204e", live_uuid + ":4c49ffeeddccbbaa9988"}}});
  // The live characteristic needs the notify flag, and the subscription below, for its
  // notification to reach the client. Without them the check on the source of a reply would not be
  // exercised.
  d["services"][sensor::service.to_string()][live_uuid]["flags"] = {"read", "notify"};
  auto sensor = connect(d);
  auto live = find_characteristic(sensor, sensor::service, sensor::live_environment);
  ASSERT_TRUE(live);
  ASSERT_TRUE(io.run(subscribe(sensor, *live)));
  EXPECT_EQ(read_text(sensor), "0102030405060708");
  // The log proves that the three decoys arrived ahead of the reply, so the right answer comes
  // from filtering and not from their absence.
  std::vector<std::string> seen;
  for (const auto& e : logs.events("control notification received")) {
    seen.push_back(e["fields"]["uuid"].get<std::string>() + " " + e["fields"]["bytes"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{control_uuid + " 4c49aabbccddeeff00",
                                            control_uuid + " 641737d0042c01f401151ed204001027204e",
                                            live_uuid + " 4c49ffeeddccbbaa9988", control_uuid + " 4c490102030405060708"}));
  io.run(disconnect_peripheral(sensor));
}

TEST_F(LoraExchange, NotificationsDoNotExtendTheDeadline) {
  auto sensor = connect(device({{"identity_replies", false}}));
  const auto started = Clock::now();
  // The read blocks, so it runs on a thread of its own while this one feeds notifications through
  // the fake. This thread leaves io alone until get() has returned, and the locals captured by
  // reference outlive the read.
  auto pending = std::async(std::launch::async, [&] { return read_text(sensor, {20ms, 1s}); });
  // A live reading on the control characteristic every 100 ms for 4 s, or until the read ends.
  while (pending.wait_for(100ms) != std::future_status::ready && Clock::now() - started < 4s) {
    fake->command({{"op", "notify"}, {"address", address}, {"uuid", control_uuid}, {"value", "641737d0042c01f401151ed204"}});
  }
  EXPECT_EQ(pending.get(), "BLE error: timed out waiting for DevEUI reply");
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 1s);
  // If a notification restarted the wait, the stream would hold the read open until the loop stops
  // at 4 s, past this limit.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(fake->count_calls(std::string("StopNotify ") + address + " " + control_uuid), 1u);
  io.run(disconnect_peripheral(sensor));
}

TEST_F(LoraExchange, FailuresOfTheIdentityRead) {
  struct Case {
    const char* name;
    json device;
    json fault;
    std::string answer;
  };
  auto no_control = sensor_device(address, serial);
  // The two altered devices fail at different steps: without the characteristic the lookup finds
  // nothing, and without the notify flag the subscription is refused.
  no_control["services"][sensor::service.to_string()].erase(control_uuid);
  auto no_notify = device();
  no_notify["services"][sensor::service.to_string()][control_uuid]["flags"] = {"write"};
  // The short reply has 8 bytes, "LI" and six more. It is passed over like other foreign
  // notifications, so the case ends in the same timeout as no reply at all.
  const Case cases[] = {
      {"no reply", device({{"identity_replies", false}}), json(), "BLE error: timed out waiting for DevEUI reply"},
      {"only a short reply", device({{"identity_reply", "4c49010203040506"}}), json(),
       "BLE error: timed out waiting for DevEUI reply"},
      {"link drops", device(), {{"drop_after_write", 1}}, "BLE error: notification stream ended before DevEUI reply"},
      {"write refused", device(), {{"refuse_write", 1}},
       "BLE error: write failed: org.bluez.Error.Failed: Operation failed with ATT error: 0x0e"},
      {"no control characteristic", no_control, json(), "BLE error: live-environment control characteristic not found"},
      {"no notifications", no_notify, json(),
       "BLE error: subscribe to control failed: org.bluez.Error.NotSupported: Operation is not supported"},
  };
  for (const auto& c : cases) {
    auto sensor = connect(c.device);
    // Null means no fault. A fault is set only after connect(), so that it hits the identity read
    // and not the setup.
    if (!c.fault.is_null()) {
      ASSERT_TRUE(fake->command({{"op", "peripheral"}, {"address", address}, {"fault", c.fault}}));
    }
    const auto started = Clock::now();
    EXPECT_EQ(read_text(sensor, {20ms, 1500ms}), c.answer) << c.name;
    // The end of the link ends the wait at once.
    if (std::string_view(c.name) == "link drops") {
      // 1200 ms is below the 1500 ms deadline, so a read that waited the deadline out would fail
      // here.
      EXPECT_LT(Clock::now() - started, 1200ms) << c.name;
    }
    io.run(disconnect_peripheral(sensor));
    fake.reset();
  }
}

TEST_F(LoraExchange, ProfileAndSubBandReachTheSensorWithoutTheKeyInTheLog) {
  fixtures::LogCapture logs;
  auto sensor = connect(device());
  auto profile = io.run(write_lora_network_profile(sensor, 5, join_eui, app_key));
  ASSERT_TRUE(profile) << profile.error().to_string();
  // A refused write comes back as the write's own error.
  ASSERT_TRUE(fake->command({{"op", "peripheral"}, {"address", address}, {"fault", {{"refuse_write", 1}}}}));
  auto refused = io.run(write_lora_network_profile(sensor, 5, join_eui, app_key));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "BLE error: write failed: org.bluez.Error.Failed: Operation failed with ATT error: 0x0e");
  // The sub-band write reboots the sensor: the link drops after it.
  auto sub_band = io.run(write_lora_sub_band(sensor, 1));
  ASSERT_TRUE(sub_band) << sub_band.error().to_string();
  const auto state = lora();
  // The refused profile left no trace: the sensor holds the first one alone.
  EXPECT_EQ(state["profiles"], json::parse(R"([{"kind":5,"join_eui":"0011223344556677",)"
                                           R"("app_key":"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"}])"));
  EXPECT_EQ(state["sub_bands"], json::array({1}));
  EXPECT_EQ(state["malformed"], json::array());
  const auto added = logs.events("add/activate LoRa network profile");
  // Two log entries for one stored profile: the refused attempt is logged as well.
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0]["fields"]["network"], 5);
  const auto set = logs.events("set LoRa sub-band (device will reboot to rejoin)");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]["fields"]["subband"], 1);
  // The start of the key is searched for in lower and upper case, since hex output can use either.
  EXPECT_EQ(logs.count_containing("a0a1a2a3"), 0u);
  EXPECT_EQ(logs.count_containing("A0A1A2A3"), 0u);

  io.run(disconnect_peripheral(sensor));
}

// The profile frame carries the key: the write's copies of it go wiped, written or refused.
TEST_F(LoraExchange, TheProfileFrameIsWipedFromTheCopiesOfOurs) {
  // Without the allocator hooks the freed memory cannot be looked at, so the test is skipped
  // instead of passing without a check.
  if (!fixtures::FreedBlocks::available()) GTEST_SKIP() << "needs AddressSanitizer's allocator hooks";
  auto sensor = connect(device());
  // Built outside the loop, so this copy, key included, is not freed while a FreedBlocks is
  // watching.
  const auto frame = lora_network_profile_frame(5, join_eui, app_key);
  // Covers bytes 0 to 10, the letters, the network byte and the EUI, and stops where the key
  // begins. It is a view into frame, which must outlive it.
  const std::string_view head(reinterpret_cast<const char*>(frame.data()), 3 + join_eui.size());
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "written");
    if (refused) ASSERT_TRUE(fake->command({{"op", "peripheral"}, {"address", address}, {"fault", {{"refuse_write", 1}}}}));
    // Created after the fault command, so that it covers the profile write and not the setup
    // before it.
    fixtures::FreedBlocks freed({head});
    auto written = io.run(write_lora_network_profile(sensor, 5, join_eui, app_key));
    EXPECT_EQ(written.has_value(), !refused);
    EXPECT_FALSE(freed.any_holds(app_key));
  }
  io.run(disconnect_peripheral(sensor));
}

}  // namespace lora_config_test
}  // namespace vellmor::ble
