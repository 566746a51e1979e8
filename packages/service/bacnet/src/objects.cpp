/*
 * Moves readings from the MQTT side into the object registry and looks after stale devices and
 * saved state. The sink only queues updates, so it never waits for the registry lock; objects_task
 * takes them out and applies them under that lock. The periodic passes take the same lock.
 */
#include "vellmor/bacnet/objects.hpp"

#include <mutex>
#include <utility>

#include "vellmor/bacnet_stack/state_file.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::bacnet {
namespace {

constexpr std::string_view kObjectsTarget = "vellmor_bacnet::objects";

}  // namespace

BacnetReadingSink::BacnetReadingSink(std::shared_ptr<UpdateQueue> queue,
                                     std::shared_ptr<std::atomic<std::uint64_t>> last_data_time,
                                     std::shared_ptr<bridge_core::MetricsStore> metrics, bridge_core::WallClock clock)
    : queue_(std::move(queue)),
      last_data_time_(std::move(last_data_time)),
      metrics_(std::move(metrics)),
      clock_(std::move(clock)) {}

// Closing the queue is what lets objects_task finish.
BacnetReadingSink::~BacnetReadingSink() { queue_->close(); }

void BacnetReadingSink::touch() {
  const std::int64_t now = clock_();
  // A clock before the epoch would wrap to a huge unsigned number, so it is stored as 0.
  last_data_time_->store(now > 0 ? static_cast<std::uint64_t>(now) : 0, std::memory_order_release);
}

void BacnetReadingSink::on_reading(const bridge_core::SensorReading& reading) {
  touch();
  auto values = bridge_core::reading_metric_values(reading);
  // A full queue drops the reading instead of blocking the MQTT consumer. The values are copied
  // into the update because the metrics below still need them, and they are recorded even when the
  // update is dropped.
  if (!queue_->try_push(ReadingUpdate{reading.device_name, values, true})) {
    log::warn(kObjectsTarget, "registry update channel full, dropping reading");
  }
  if (metrics_) metrics_->record_reading(reading.device_name, values);
}

void BacnetReadingSink::on_generic_reading(const bridge_core::GenericReading& reading) {
  touch();
  if (!queue_->try_push(ReadingUpdate{reading.device_name, reading.fields, false})) {
    log::warn(kObjectsTarget, "registry update channel full, dropping generic reading");
  }
}

boost::asio::awaitable<void> objects_task(std::shared_ptr<UpdateQueue> queue, std::shared_ptr<SharedRegistry> registry,
                                          std::function<void()> changed) {
  while (auto update = co_await queue->pop()) {
    std::vector<ObjectChange> changes;
    {
      std::lock_guard lock(registry->mutex);
      changes = apply_reading(registry->registry, *update, std::chrono::steady_clock::now());
    }
    // Called after the lock is released, so the callback may take the lock itself.
    if (!changes.empty() && changed) changed();
  }
}

std::vector<std::string> stale_device_names(const ObjectRegistry& registry, MonotonicTime now) {
  std::vector<std::string> names;
  for (const auto& [device, seen] : registry.last_seen) {
    // A device seen after `now` has a negative silence, which would turn into a huge unsigned
    // number below and count as stale.
    if (seen > now) continue;
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - seen).count();
    // Whole seconds, strictly above the threshold: with 300, a silence of 300.9 s counts as 300
    // and is not stale, while 301 s is.
    if (static_cast<std::uint64_t>(silent) > registry.stale_threshold_secs) names.push_back(device);
  }
  return names;
}

bool stale_pass(SharedRegistry& registry, bridge_core::MetricsStore& metrics, MonotonicTime now) {
  std::vector<ObjectChange> changes;
  {
    std::lock_guard lock(registry.mutex);
    changes = mark_stale_devices(registry.registry, now);
  }
  metrics.prune_stale(metrics.now() - bridge_core::kMetricsStaleAfterSecs);
  return !changes.empty();
}

void flush_state(SharedRegistry& registry) {
  // Held during the save, so the saved state is not a mix of two updates; readings wait meanwhile.
  std::lock_guard lock(registry.mutex);
  save_persisted_state(registry.registry);
}

}  // namespace vellmor::bacnet
