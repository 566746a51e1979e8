/*
 * Follows a reading from the sink to the registers. ModbusReadingSink notes the time, records
 * sensor readings in the metrics store and puts an update on a bounded queue;
 * drain_register_updates takes updates off the queue and applies them to the register table.
 * Destroying the sink closes the queue, and that ends the drain once the rest has been applied.
 * The fixture owns the shared parts, and just the first test starts a drain, so in the others
 * updates pile up in the queue.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/modbus/server.hpp"

namespace vellmor::modbus {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

class Intake : public testing::Test {
 protected:
  std::unique_ptr<ModbusReadingSink> make_sink() {
    // The clock lambda captures the fixture, so a sink must not outlive its test.
    return std::make_unique<ModbusReadingSink>(queue, metrics, last_data_time, [this] { return now.load(); });
  }
  static bridge_core::SensorReading sensor(std::string device, double vwc) {
    bridge_core::SensorReading reading;
    reading.device_name = std::move(device);
    reading.soil_vwc = vwc;
    return reading;
  }
  std::uint16_t word_at(std::uint16_t address) const { return table->read_registers(address, 1)[0]; }

  // Declared before the queue, which is built on its executor. Members are destroyed in reverse
  // order, so the executor outlives the queue.
  fixtures::IoThreads io{2};
  fixtures::LogCapture logs;
  std::atomic<std::int64_t> now{1'700'000'123};
  std::shared_ptr<UpdateQueue> queue = std::make_shared<UpdateQueue>(io.executor());
  std::shared_ptr<bridge_core::MetricsStore> metrics = std::make_shared<bridge_core::MetricsStore>();
  std::shared_ptr<std::atomic<std::uint64_t>> last_data_time = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The addresses in the tests rest on the default layout: blocks of 32 words starting at 100,
  // hence 100, 132 and 164.
  std::shared_ptr<RegisterTable> table = std::make_shared<RegisterTable>(RegisterSettings{});
};

TEST_F(Intake, ReadingsReachTheTableInOrderAndTheDrainEndsWithTheSink) {
  auto sink = make_sink();
  auto drained = boost::asio::co_spawn(io.executor(), drain_register_updates(queue, table), boost::asio::use_future);
  sink->on_reading(sensor("soil-1", 10));
  sink->on_generic_reading(bridge_core::GenericReading{"soil-2", {{"flow", 2.5}}, {}, {}});
  // The second reading of the same device makes order visible: register 100 must end at 11 * 100 =
  // 1100, not at 1000.
  sink->on_reading(sensor("soil-1", 11));
  // Needs no waiting, because the sink stores the time during the call, before the drain has any
  // part in it.
  EXPECT_EQ(last_data_time->load(), 1'700'000'123u);

  // Sent while the drain waits: it wakes for each.
  for (int i = 0; i < 200 && word_at(100) != 1100; ++i) std::this_thread::sleep_for(5ms);
  // 1100 comes from the last of the three updates, so the "soil-2" update queued before it has
  // been applied too and can be checked without another wait.
  EXPECT_EQ(word_at(100), 1100);
  // A generic reading's fields begin at offset 14 of its block; 2.5 is stored as 250.
  EXPECT_EQ(word_at(132 + 14), 250);
  EXPECT_EQ(table->block_of("soil-2"), 1);

  sink->on_reading(sensor("soil-3", 30));
  sink.reset();  // what is still queued is applied before the drain ends
  ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(word_at(164), 3000);
  EXPECT_EQ(logs.events("register update channel closed, drain task exiting").size(), 1u);
  EXPECT_EQ(logs.events("register update channel closed, drain task exiting")[0]["target"],
            "vellmor_modbus::server");
}

TEST_F(Intake, SensorReadingsReachTheMetricsStoreGenericOnesDoNot) {
  auto sink = make_sink();
  sink->on_reading(sensor("soil-1", 42.5));
  sink->on_generic_reading(bridge_core::GenericReading{"gen-1", {{"flow", 7}}, {}, {}});
  const auto text = metrics->render();
  EXPECT_THAT(text, HasSubstr("soil-1"));
  EXPECT_THAT(text, HasSubstr("42.5"));
  EXPECT_THAT(text, Not(HasSubstr("gen-1")));
}

TEST_F(Intake, AFullQueueDropsWithAWarningButKeepsMetricsAndTime) {
  auto sink = make_sink();
  // Nothing drains here, so 1024 updates fill the queue exactly and without a warning. The next
  // one is the first to be dropped.
  for (int i = 0; i < 1024; ++i) sink->on_reading(sensor("soil-1", 1));
  EXPECT_EQ(queue->size(), 1024u);
  EXPECT_TRUE(logs.events("register update channel full, dropping reading").empty());

  // The clock moves on before the readings that will be dropped, so the final check shows that
  // they still updated the time.
  now = 1'700'000'999;
  sink->on_reading(sensor("late", 77.25));
  sink->on_generic_reading(bridge_core::GenericReading{"late", {{"x", 1}}, {}, {}});
  EXPECT_EQ(queue->size(), 1024u);
  EXPECT_EQ(logs.events("register update channel full, dropping reading").size(), 1u);
  EXPECT_EQ(logs.events("register update channel full, dropping generic reading").size(), 1u);
  EXPECT_EQ(logs.events("register update channel full, dropping reading")[0]["level"], "WARN");
  EXPECT_THAT(metrics->render(), HasSubstr("77.25"));
  EXPECT_EQ(last_data_time->load(), 1'700'000'999u);
}

TEST_F(Intake, ClockBeforeTheEpochStoresZero) {
  auto sink = make_sink();
  now = -5;
  // A value other than 0 beforehand proves that the call really stores something. A plain
  // conversion of -5 to unsigned would give a huge time; 0 is what the health reply takes as no
  // reading so far.
  last_data_time->store(99);
  sink->on_generic_reading(bridge_core::GenericReading{"g", {}, {}, {}});
  EXPECT_EQ(last_data_time->load(), 0u);
}

}  // namespace
}  // namespace vellmor::modbus
