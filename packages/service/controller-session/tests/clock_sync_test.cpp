// The clock step against pymodbus and @bacnet-js/client controllers, with the host clock stepped
// by the test.

#include <gtest/gtest.h>

#include "simulated_controllers.hpp"
#include "vellmor/controller_session/clock_sync.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::controller_session {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::SimulatedBacnet;
using testing::SimulatedModbus;

// In halves this is 26931 (`kT >> 16`) and 49984 (`kT & 0xFFFF`). The offsets the tests add or
// take away, 5000 s at most, leave the high half unchanged, so those drifts show in the low half
// alone.
constexpr std::uint32_t kT = 1765000000;  // a controller time after 2020

WallClock host_at(std::uint64_t epoch) {
  return [epoch] { return controller_link::UtcTime(std::chrono::seconds(epoch)); };
}

KyzLinkConfig link_with_skew(std::uint64_t max_skew) {
  KyzLinkConfig link;
  link.device_id = "kyz-clock";
  link.clock_max_skew_secs = max_skew;
  return link;
}

// Runs one clock step over a connection of the chosen transport. The result starts as Reconnect,
// which no test here expects, so a step that did not run cannot pass for Continue or Disable. The
// body writes through references to locals, so both helpers have to finish it before they return.
StepResult run_sync(fixtures::IoThreads& io, std::uint16_t port, const KyzLinkConfig& link, const WallClock& host,
                    bool bacnet = false) {
  StepResult result = StepResult::Reconnect;
  auto body = [&](LinkConnection& c) -> asio::awaitable<void> { result = co_await sync_controller_clock(link, c, host); };
  if (bacnet) {
    testing::on_bacnet(io, port, body);
  } else {
    testing::on_modbus(io, port, body);
  }
  return result;
}

// High half first, then low half, the order in which the step writes them. For kT that is 26931 to
// register 228, then 49984 to 227.
json write_pair(std::uint32_t epoch) {
  return json::array({json::array({"w", 228, epoch >> 16}), json::array({"w", 227, epoch & 0xFFFF})});
}

TEST(ClockSync, SetsAMissingOrDriftedModbusClockByTheRules) {
  struct Case {
    const char* name;
    bool valid;
    std::uint64_t host;
    std::uint64_t max_skew;
    const char* message;  // the INFO line, or nullptr when nothing is written
    std::int64_t skew;
  };
  // Skew is the host's time minus the controller's, so a host 32 s ahead gives +32. The limit
  // itself is still tolerated: 30 s against a limit of 30 writes nothing. A limit of 0 turns off
  // drift correction but not the setting of a missing clock. A host time below kTrustedHostEpoch
  // is not written even to a controller without a clock.
  const std::vector<Case> cases = {
      {"ahead by 32, limit 30", true, kT + 32, 30, "corrected controller clock drift", 32},
      {"behind by 32, limit 30", true, kT - 32, 30, "corrected controller clock drift", -32},
      {"ahead by 32, limit 40", true, kT + 32, 40, nullptr, 0},
      {"exactly the limit", true, kT + 30, 30, nullptr, 0},
      {"drift correction off", true, kT + 5000, 0, nullptr, 0},
      {"no clock, correction off", false, kT + 5000, 0,
       "controller had no clock; set it from the host. Wall-clock schedules can now fire", 0},
      {"no clock", false, kT, 30, "controller had no clock; set it from the host. Wall-clock schedules can now fire",
       0},
      {"host before 2020", false, kTrustedHostEpoch - 1, 30, nullptr, 0},
  };
  fixtures::IoThreads io{2};
  SimulatedModbus sim;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The words are the low half, the high half and the valid flag, the block that one read of 3
    // registers from 227 fetches.
    sim.ir(227, {kT & 0xFFFF, kT >> 16, c.valid ? std::uint16_t{1} : std::uint16_t{0}});
    // Reading the log also empties it, so the comparison below sees this case's requests alone.
    sim.log();
    fixtures::LogCapture logs;
    EXPECT_EQ(run_sync(io, sim.port(), link_with_skew(c.max_skew), host_at(c.host)), StepResult::Continue);
    json expected = json::array({json::array({"r", 227, 3})});
    if (c.message != nullptr) {
      for (auto& w : write_pair(static_cast<std::uint32_t>(c.host))) expected.push_back(w);
    }
    EXPECT_EQ(sim.log(), expected);
    const auto infos = logs.target_events("vellmor_controller_link::poller");
    if (c.message == nullptr) {
      EXPECT_TRUE(infos.empty()) << logs.lines().size();
      continue;
    }
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0]["fields"]["message"], c.message);
    EXPECT_EQ(infos[0]["fields"]["device"], "kyz-clock");
    EXPECT_EQ(infos[0]["fields"]["epoch"], c.host);
    if (c.valid) {
      EXPECT_EQ(infos[0]["fields"]["skew_secs"], c.skew);
    }
    // The clock is read from input registers but written to holding registers of the same numbers,
    // so the values seeded above cannot satisfy these checks.
    EXPECT_EQ(sim.hr(228), c.host >> 16);
    EXPECT_EQ(sim.hr(227), c.host & 0xFFFF);
  }
}

TEST(ClockSync, FirmwareWithoutTheClockSwitchesTheStepOffButFailedWritesDoNot) {
  fixtures::IoThreads io{2};
  {
    SimulatedModbus sim(false, 200);  // no registers 227..229
    fixtures::LogCapture logs;
    EXPECT_EQ(run_sync(io, sim.port(), link_with_skew(30), host_at(kT)), StepResult::Disable);
    EXPECT_EQ(logs.events("firmware does not expose the clock registers; disabling clock sync for this session").size(),
              1u);
  }
  SimulatedModbus sim;
  // The valid word is 0, so the step tries to set the clock in each case below unless its read
  // fails first.
  sim.ir(227, {0, 0, 0});
  struct Case {
    const char* fault;
    const char* error;
    json requests;
  };
  // A fault names the exception code, then the function it applies to. The second one hits the
  // read itself, and even that leaves the step on, unlike the missing registers above.
  const std::vector<Case> cases = {
      // A refused write is not the firmware check: the step stays on, and the low half is left.
      {"exception 2 6", "Modbus exception 0x02 for function 0x06", json::array({json::array({"r", 227, 3}),
                                                                                 json::array({"w", 228, "refused"})})},
      {"exception 4 4", "Modbus exception 0x04 for function 0x04", json::array({json::array({"r", 227, 3})})},
      {"late 1500", "request timed out after 1000 ms", json::array({json::array({"r", 227, 3})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    sim.fault(c.fault);
    sim.log();
    fixtures::LogCapture logs;
    EXPECT_EQ(run_sync(io, sim.port(), link_with_skew(30), host_at(kT)), StepResult::Continue);
    const auto failed = logs.events("clock sync failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["fields"]["error"], c.error);
    EXPECT_EQ(failed[0]["level"], "WARN");
    EXPECT_TRUE(logs.events("controller had no clock; set it from the host. Wall-clock schedules can now fire").empty());
    sim.fault("none");
    // The request gives up after 1000 ms of a 1500 ms delay, so about 500 ms remain; 700 ms
    // outlasts them before the log is read.
    if (std::string(c.fault).rfind("late", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(sim.log(), c.requests);
  }
}

// Skipping in SetUp keeps the test body from running, so no body meets a null sim_. Each test has
// a fixture object, and with it a simulator, of its own.
class BacnetClockSync : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::bacnet_peer_installed()) GTEST_SKIP() << "@bacnet-js/client is not installed (scripts/install-deps)";
    sim_ = std::make_unique<SimulatedBacnet>();
  }
  std::unique_ptr<SimulatedBacnet> sim_;
  fixtures::IoThreads io_{2};
};

TEST_F(BacnetClockSync, ReadsTheThreeObjectsAndWritesTheHalvesAsReals) {
  const std::uint32_t host = kT + 100;
  struct Case {
    const char* name;
    std::string valid_kind;
    std::string valid_value;
    bool written;
  };
  // The halves are set to the host's own, so drift plays no part and the flag alone decides
  // whether writes follow.
  const std::vector<Case> cases = {
      {"valid and in step", "bool", "true", false},
      {"valid as a number", "enumerated", "1", false},
      {"Null counts as no clock", "null", "", true},
      {"false", "bool", "false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->set(3, 22, c.valid_kind, c.valid_value);
    sim_->set(2, 33, "real", std::to_string(host >> 16));
    sim_->set(2, 34, "unsigned", std::to_string(host & 0xFFFF));
    sim_->log();
    EXPECT_EQ(run_sync(io_, sim_->port(), link_with_skew(30), host_at(host), true), StepResult::Continue);
    json expected = json::array({json::array({"r", 3, 22}), json::array({"r", 2, 33}), json::array({"r", 2, 34})});
    if (c.written) {
      expected.push_back(json::array({"w", 2, 33, host >> 16}));
      expected.push_back(json::array({"w", 2, 34, host & 0xFFFF}));
    }
    EXPECT_EQ(sim_->log(), expected);
    if (c.written) {
      // A REAL holds whole numbers up to 2^24 exactly, so a 16-bit half comes through unrounded.
      EXPECT_EQ(sim_->get(2, 34)["type"], 4);  // REAL
    }
  }
  // A drift of 500 s is corrected; the halves come back as the host's.
  sim_->set(3, 22, "bool", "true");
  // The host's low half is 50084 here, and 500 s less is 49584 with no borrow from the high half.
  // Object 33 can therefore keep the value the loop left in it.
  sim_->set(2, 34, "real", std::to_string((host - 500) & 0xFFFF));
  EXPECT_EQ(run_sync(io_, sim_->port(), link_with_skew(30), host_at(host), true), StepResult::Continue);
  EXPECT_EQ(sim_->get(2, 34)["value"], host & 0xFFFF);
}

// A Null half is an error, whereas a Null flag in the test above means no clock. The error leaves
// the step on; objects the controller lacks turn it off.
TEST_F(BacnetClockSync, NullHalvesFailTheReadAndAMissingObjectSwitchesTheStepOff) {
  sim_->set(3, 22, "bool", "true");
  sim_->set(2, 33, "null");
  sim_->set(2, 34, "real", "5");
  {
    fixtures::LogCapture logs;
    EXPECT_EQ(run_sync(io_, sim_->port(), link_with_skew(30), host_at(kT), true), StepResult::Continue);
    const auto failed = logs.events("clock sync failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["fields"]["error"],
              "BACnet protocol error: clock objects did not return a numeric present value");
  }
  SimulatedBacnet bare;  // no clock objects at all
  fixtures::LogCapture logs;
  EXPECT_EQ(run_sync(io_, bare.port(), link_with_skew(30), host_at(kT), true), StepResult::Disable);
  EXPECT_EQ(logs.events("firmware does not expose the clock registers; disabling clock sync for this session").size(),
            1u);
}

}  // namespace
}  // namespace vellmor::controller_session
