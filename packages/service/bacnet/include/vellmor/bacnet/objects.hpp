#pragma once

// Readings from the MQTT consumer into the object registry, and the periodic passes over it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/bacnet_stack/reading_updates.hpp"
#include "vellmor/bacnet_stack/server.hpp"
#include "vellmor/bridge_core/bounded_queue.hpp"
#include "vellmor/bridge_core/metrics.hpp"
#include "vellmor/bridge_core/readings.hpp"

namespace vellmor::bacnet {

inline constexpr std::size_t kUpdateQueueCapacity = 1024;

using UpdateQueue = bridge_core::BoundedQueue<ReadingUpdate>;

// The bridge's ReadingSink: stamps the time of the reading, queues it without waiting and, for
// sensor readings, updates the metrics. Its destruction closes the queue, which ends the objects
// task once the queue is drained.
class BacnetReadingSink final : public bridge_core::ReadingSink {
 public:
  BacnetReadingSink(std::shared_ptr<UpdateQueue> queue, std::shared_ptr<std::atomic<std::uint64_t>> last_data_time,
                    std::shared_ptr<bridge_core::MetricsStore> metrics,
                    bridge_core::WallClock clock = bridge_core::system_unix_seconds);
  ~BacnetReadingSink() override;
  BacnetReadingSink(const BacnetReadingSink&) = delete;
  BacnetReadingSink& operator=(const BacnetReadingSink&) = delete;

  void on_reading(const bridge_core::SensorReading& reading) override;
  void on_generic_reading(const bridge_core::GenericReading& reading) override;

 private:
  void touch();

  std::shared_ptr<UpdateQueue> queue_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_data_time_;
  std::shared_ptr<bridge_core::MetricsStore> metrics_;
  bridge_core::WallClock clock_;
};

// Applies queued readings in order, each under one hold of the registry's lock, until the queue
// is closed and empty; `changed` runs after a reading that changed an object value.
boost::asio::awaitable<void> objects_task(std::shared_ptr<UpdateQueue> queue, std::shared_ptr<SharedRegistry> registry,
                                          std::function<void()> changed);

// The devices silent for more than the registry's stale threshold at `now`.
std::vector<std::string> stale_device_names(const ObjectRegistry& registry, MonotonicTime now);

// One stale pass: raises the flags of silent devices, then forgets the metrics of devices
// silent for more than kMetricsStaleAfterSecs. Whether a zone average changed.
bool stale_pass(SharedRegistry& registry, bridge_core::MetricsStore& metrics, MonotonicTime now);

// One state flush: writes the persisted state when it changed.
void flush_state(SharedRegistry& registry);

}  // namespace vellmor::bacnet
