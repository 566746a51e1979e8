// Commands carried out on pymodbus and @bacnet-js/client controllers; what reached them is read
// back from the simulators.

#include <gtest/gtest.h>

#include "simulated_controllers.hpp"
#include "vellmor/controller_session/command_dispatch.hpp"

namespace vellmor::controller_session {
namespace {

namespace asio = boost::asio;
using namespace controller_link;
using nlohmann::json;

// Flattens the outcome to text: ok, or the error's own wording. The initial "not run" matches no
// expected value, so a body that is never reached fails the test.
std::string dispatch(fixtures::IoThreads& io, std::uint16_t port, const KyzLinkConfig& link,
                     const WiredCommand& command) {
  std::string out = "not run";
  auto body = [&](LinkConnection& c) -> asio::awaitable<void> {
    auto done = co_await dispatch_command(link, c, command);
    out = done ? "ok" : done.error().to_string();
  };
  if (link.transport == edge::KyzLinkTransport::BacnetIp) {
    testing::on_bacnet(io, port, body);
  } else {
    testing::on_modbus(io, port, body);
  }
  return out;
}

// Takes the expected writes from schedule_register_writes, so the schedule cases check that
// dispatch sends exactly that sequence in that order, not how an entry is encoded.
json writes_of(std::uint8_t slot, const std::optional<KyzScheduleWireEntry>& entry) {
  json out = json::array();
  for (const auto& [a, v] : schedule_register_writes(slot, entry)) out.push_back(json::array({"w", a, v}));
  return out;
}

TEST(CommandDispatch, ModbusCommandsWriteTheirRegisters) {
  const KyzScheduleWireEntry entry{1, 0x7F, 6, 30, 0, 0, 0, 0, 0, 0};
  // The slots end at 199, so a schedule begun at 198 blanks two slots and one begun at 200 blanks
  // none.
  json begin_198 = writes_of(198, std::nullopt);
  for (auto& w : writes_of(199, std::nullopt)) begin_198.push_back(w);
  struct Case {
    const char* name;
    WiredCommand command;
    json writes;
  };
  // In these cases a channel's registers start at 16 * (ch + 1), with the state at +0, the level
  // at +1 and the pulse at +2, so the level of channel 2 goes to 49. A closing pulse sets bit 15
  // on top of the duration: 1500 + 32768 = 34268. An opening pulse leaves the bit clear, and 32767
  // is the most the other 15 bits hold.
  const std::vector<Case> cases = {
      {"on 3", OnCommand{3}, json::parse(R"([["w",64,1]])")},
      {"off 1", OffCommand{1}, json::parse(R"([["w",32,0]])")},
      {"level 55 on 2", LevelCommand{2, 55}, json::parse(R"([["w",49,55]])")},
      {"pulse 1500 closing 0", PulseCommand{0, 1500, true}, json::parse(R"([["w",18,34268]])")},
      {"pulse 32767 opening 1", PulseCommand{1, 32767, false}, json::parse(R"([["w",34,32767]])")},
      {"schedule begin 198", ScheduleBeginCommand{7, 198}, begin_198},
      {"schedule begin 200", ScheduleBeginCommand{7, 200}, json::array()},
      {"schedule entry", ScheduleEntryCommand{5, entry}, writes_of(5, entry)},
      {"schedule commit", ScheduleCommitCommand{7}, json::array()},
  };
  fixtures::IoThreads io{2};
  testing::SimulatedModbus sim(false, 4096);
  KyzLinkConfig link;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dispatch(io, sim.port(), link, c.command), "ok");
    EXPECT_EQ(sim.log(), c.writes);
  }
  EXPECT_EQ(sim.hr(49), 55);
  // More than one write has to be due, or stopping at the first refusal would prove nothing below.
  ASSERT_GT(begin_198.size(), 2u);

  // The first refused write ends the command.
  sim.fault("exception 4 6");
  EXPECT_EQ(dispatch(io, sim.port(), link, ScheduleBeginCommand{7, 198}), "Modbus exception 0x04 for function 0x06");
  EXPECT_EQ(sim.log(), json::array({begin_198[0]}));
  sim.fault("exception 2 6");
  EXPECT_EQ(dispatch(io, sim.port(), link, OnCommand{0}), "Modbus exception 0x02 for function 0x06");
}

TEST(CommandDispatch, BacnetCommandsWriteTheChannelsOutputPoint) {
  if (!testing::bacnet_peer_installed()) GTEST_SKIP() << "@bacnet-js/client is not installed";
  fixtures::IoThreads io{2};
  testing::SimulatedBacnet sim;
  sim.set(4, 10, "enumerated", "0");
  sim.set(4, 11, "enumerated", "0");
  sim.set(1, 20, "real", "0");
  KyzLinkConfig link;
  link.transport = edge::KyzLinkTransport::BacnetIp;
  // Channel 1 has a binary input listed first and then two binary outputs; the command passes over
  // the input and takes the first output, instance 10. Instance 9 is configured for channel 0 but
  // never created in the simulator, which gives the error case at the end of the table.
  link.bacnet_points = {{"binary-input", 5, "ch1_state", 1},   {"binary-output", 9, "ch0_state", 0},
                        {"binary-output", 10, "ch1_out", 1},   {"binary-output", 11, "ch1_again", 1},
                        {"analog-output", 20, "ch1_level", 1}, {"analog-output", 21, "x", std::nullopt}};
  struct Case {
    const char* name;
    WiredCommand command;
    std::string result;
    json writes;
  };
  // Commands without a matching point are refused before anything is sent, hence the empty logs.
  // The write to the absent object does reach the controller and is logged.
  const std::vector<Case> cases = {
      {"on 1", OnCommand{1}, "ok", json::parse(R"([["w",4,10,1]])")},
      {"off 1", OffCommand{1}, "ok", json::parse(R"([["w",4,10,0]])")},
      {"level 40 on 1", LevelCommand{1, 40}, "ok", json::parse(R"([["w",1,20,40]])")},
      {"on 2", OnCommand{2}, "unsupported command: no binary-output point configured for channel 2", json::array()},
      {"level on 0", LevelCommand{0, 5}, "unsupported command: no analog-output point configured for channel 0",
       json::array()},
      {"pulse", PulseCommand{1, 100, true},
       "unsupported command: output_pulse is not mappable to a BACnet point \u2014 route it over Modbus or LoRa",
       json::array()},
      {"schedule", ScheduleCommitCommand{1},
       "unsupported command: schedule sync has no BACnet point mapping \u2014 route it over Modbus or LoRa",
       json::array()},
      {"on 0: the controller lacks the object", OnCommand{0}, "BACnet error class 1 code 31",
       json::parse(R"([["w",4,9,1]])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dispatch(io, sim.port(), link, c.command), c.result);
    EXPECT_EQ(sim.log(), c.writes);
  }
  EXPECT_EQ(sim.get(1, 20)["type"], 4);  // written as REAL
}

}  // namespace
}  // namespace vellmor::controller_session
