/*
 * Keeps the latest readings per device in memory and renders them as Prometheus text. Readings are
 * flattened to name and value pairs, merged into the store under an exclusive lock, and read back
 * under a shared one. Two maps with the same device keys hold the values and the time last seen,
 * and pruning removes a device from both. The store's clock drives both the timestamps and the
 * staleness cutoff.
 */
#include "vellmor/bridge_core/metrics.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "vellmor/json/number_text.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::bridge_core {
namespace {

constexpr std::string_view kMetricsTarget = "vellmor_bridge_core::metrics";

// Appends one line such as vellmor_co2{device="tent-1"} 412. Only the device name is escaped, so
// the metric and value must already be valid text.
void append_sample(std::string& out, std::string_view metric, std::string_view device, std::string_view value) {
  out += metric;
  out += "{device=\"";
  out += escape_label_value(device);
  out += "\"} ";
  out += value;
  out += '\n';
}

}  // namespace

std::optional<MetricDescriptor> find_metric_descriptor(std::string_view field) {
  for (const auto& descriptor : kMetricDescriptors) {
    if (descriptor.field == field) return descriptor;
  }
  return std::nullopt;
}

MetricValues reading_metric_values(const SensorReading& r) {
  // Same order as kMetricDescriptors.
  const std::pair<std::string_view, const std::optional<double>*> fields[] = {
      {"soil_vwc", &r.soil_vwc}, {"pore_ec", &r.pore_ec},   {"bulk_ec", &r.bulk_ec},
      {"air_temp", &r.air_temp}, {"soil_temp", &r.soil_temp}, {"humidity", &r.humidity},
      {"vpd", &r.vpd},           {"co2", &r.co2},           {"battery_level", &r.battery_level},
      {"rssi", &r.rssi},         {"snr", &r.snr},
  };
  MetricValues values;
  for (const auto& [name, value] : fields) {
    // Absent measurements are left out instead of being sent as 0, while a measured 0 is kept.
    if (value->has_value()) values.emplace_back(std::string(name), **value);
  }
  return values;
}

std::int64_t system_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

// An empty clock is replaced by the system one, so clock_ can be called without a check.
MetricsStore::MetricsStore(WallClock clock) : clock_(clock ? std::move(clock) : WallClock(system_unix_seconds)) {}

void MetricsStore::record_reading(std::string_view device_name,
                                  std::span<const std::pair<std::string, double>> values) {
  std::unique_lock lock(mutex_);
  const std::string name(device_name);
  auto& fields = device_values_[name];
  // Merges instead of replacing: if one uplink carries battery_level and the next does not, the
  // old battery value stays. An empty batch still refreshes the last-seen time.
  for (const auto& [field, value] : values) fields[field] = value;
  device_last_seen_[name] = clock_();
}

void MetricsStore::prune_stale(std::int64_t cutoff) {
  std::unique_lock lock(mutex_);
  std::size_t removed = 0;
  for (auto it = device_last_seen_.begin(); it != device_last_seen_.end();) {
    // The cutoff is exclusive, so a device seen exactly at the cutoff stays. Its values go first
    // because the key is read through the iterator that the next erase invalidates.
    if (it->second < cutoff) {
      device_values_.erase(it->first);
      it = device_last_seen_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) log::debug(kMetricsTarget, fmt::format("pruned metrics for {} stale devices", removed));
}

std::string MetricsStore::render() const {
  std::shared_lock lock(mutex_);
  std::string out;
  out.reserve(4096);
  std::string metric;
  // Metrics form the outer loop because the text format wants the samples of one metric in a
  // single group. The HELP and TYPE lines appear even when no device has a value, and stored
  // fields without a descriptor are not rendered.
  for (const auto& descriptor : kMetricDescriptors) {
    metric = "vellmor_";
    metric += descriptor.field;
    fmt::format_to(std::back_inserter(out), "# HELP {} {} ({})\n# TYPE {} gauge\n", metric, descriptor.help,
                   descriptor.unit, metric);
    for (const auto& [device, fields] : device_values_) {
      const auto found = fields.find(std::string(descriptor.field));
      if (found != fields.end()) append_sample(out, metric, device, metric_value_text(found->second));
    }
  }
  out +=
      "# HELP vellmor_last_seen_timestamp Unix timestamp of last reading\n"
      "# TYPE vellmor_last_seen_timestamp gauge\n";
  for (const auto& [device, seen] : device_last_seen_) {
    append_sample(out, "vellmor_last_seen_timestamp", device, std::to_string(seen));
  }
  return out;
}

void record_sensor_reading(MetricsStore& store, const SensorReading& reading) {
  store.record_reading(reading.device_name, reading_metric_values(reading));
}

void prune_stale_metrics(MetricsStore& store) { store.prune_stale(store.now() - kMetricsStaleAfterSecs); }

std::string render_metrics(const MetricsStore& store) { return store.render(); }

std::string escape_label_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes plain decimals without an exponent, placing the point by the power of ten of the first
// digit. Digits 15 with exponent 3 give 1500, digits 1234 with exponent 1 give 12.34, and digit 5
// with exponent -2 gives 0.05.
std::string metric_value_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  const auto shortest = json::shortest_digits(value);
  const auto& digits = shortest.digits;
  const auto count = static_cast<int>(digits.size());
  std::string out = shortest.negative ? "-" : "";
  if (shortest.exponent >= count - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(shortest.exponent - (count - 1)), '0');
  } else if (shortest.exponent >= 0) {
    const auto point = static_cast<std::size_t>(shortest.exponent + 1);
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-shortest.exponent - 1), '0');
    out += digits;
  }
  return out;
}

}  // namespace vellmor::bridge_core
