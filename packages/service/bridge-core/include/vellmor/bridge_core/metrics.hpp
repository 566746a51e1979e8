#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "vellmor/bridge_core/readings.hpp"
#include "vellmor/expected.hpp"

// The bridges' Prometheus metrics: the latest value of every sensor field per device, and when
// each device was last heard, served as text on GET /metrics.
namespace vellmor::bridge_core {

// One exported sensor field; its metric is "vellmor_" + field.
struct MetricDescriptor {
  std::string_view field;
  std::string_view help;
  std::string_view unit;
};

// Also the order of the rendered metrics.
inline constexpr std::array<MetricDescriptor, 11> kMetricDescriptors{{
    {"soil_vwc", "Soil Volumetric Water Content", "%"},
    {"pore_ec", "Pore Water EC", "mS/cm"},
    {"bulk_ec", "Bulk EC", "mS/cm"},
    {"air_temp", "Air Temperature", "\u00B0F"},
    {"soil_temp", "Substrate Temperature", "\u00B0F"},
    {"humidity", "Relative Humidity", "%"},
    {"vpd", "Vapor Pressure Deficit", "kPa"},
    {"co2", "CO2 Concentration", "ppm"},
    {"battery_level", "Battery Level", "%"},
    {"rssi", "LoRa Signal Strength", "dBm"},
    {"snr", "Signal-to-Noise Ratio", "dB"},
}};

// The row of exactly this field name (case-sensitive), if any.
std::optional<MetricDescriptor> find_metric_descriptor(std::string_view field);

// Devices silent for longer than this are forgotten by prune_stale_metrics.
inline constexpr std::int64_t kMetricsStaleAfterSecs = 25200;
inline constexpr std::uint16_t kMetricsPort = 9090;

using MetricValues = std::vector<std::pair<std::string, double>>;

// The fields the reading holds, in descriptor-table order, under the table's names.
MetricValues reading_metric_values(const SensorReading& reading);

// Whole seconds since the Unix epoch, UTC.
using WallClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

// Shared (by shared_ptr) between the reading sink, the stale task and the metrics server. One
// reader-writer lock guards both maps, so a render always sees them in step; it is only ever
// held for in-memory work.
class MetricsStore {
 public:
  explicit MetricsStore(WallClock clock = system_unix_seconds);
  MetricsStore(const MetricsStore&) = delete;
  MetricsStore& operator=(const MetricsStore&) = delete;

  // Sets the listed fields (the device's other fields keep their values) and stamps the device
  // as heard now; a device without fields is still entered.
  void record_reading(std::string_view device_name, std::span<const std::pair<std::string, double>> values);
  // Forgets every device last heard strictly before `cutoff` (Unix seconds).
  void prune_stale(std::int64_t cutoff);
  // The whole Prometheus text exposition.
  std::string render() const;

  std::int64_t now() const { return clock_(); }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::unordered_map<std::string, double>> device_values_;
  std::unordered_map<std::string, std::int64_t> device_last_seen_;
  WallClock clock_;
};

void record_sensor_reading(MetricsStore& store, const SensorReading& reading);
// Forgets the devices heard nothing from for more than kMetricsStaleAfterSecs.
void prune_stale_metrics(MetricsStore& store);
std::string render_metrics(const MetricsStore& store);

// Backslash, double quote and line feed escaped for a label value; nothing else changes.
std::string escape_label_value(std::string_view text);

// Plain decimal, never an exponent, the fewest digits that read back as the same double, whole
// numbers without a fraction ("21", "0.1", "-87.5"). Non-finite values as Prometheus spells them.
std::string metric_value_text(double value);

struct MetricsServerError {
  std::string address;  // "0.0.0.0:9090"
  boost::system::error_code cause;
  std::string to_string() const;
};

// Serves GET (and HEAD) /metrics with the store's rendering on `address`:`port` until the awaiting
// task is cancelled; the bridges race it against their shutdown signal. Fails when the listener
// cannot be set up (the caller reports it and runs on without metrics).
boost::asio::awaitable<expected<void, MetricsServerError>> serve_metrics(std::shared_ptr<const MetricsStore> store,
                                                                         std::uint16_t port = kMetricsPort,
                                                                         std::string address = "0.0.0.0");

}  // namespace vellmor::bridge_core
