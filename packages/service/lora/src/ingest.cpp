/*
 * Turns one uplink's JSON into a single reading row and posts it to storage. The event is read,
 * filtered, decoded from base64 and then by port, and completed with a serial number, a time and
 * the best signal values. The first step that settles the matter returns: uplinks not meant for
 * storage count as success and unusable ones as permanent errors, while a transient error can come
 * only from the post.
 */
#include "vellmor/lora/ingest.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "vellmor/crypto/base64.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/lora/uplink.hpp"
#include "vellmor/protocol/sensor_payload.hpp"

namespace vellmor::lora {
namespace {

constexpr std::string_view kIngestTarget = "vellmor_lora::consumer";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first present value is taken whatever its sign. Starting from 0 instead would hide negative
// signal strengths.
void take_larger(std::optional<double>& best, const std::optional<double>& candidate) {
  if (candidate && (!best || *candidate > *best)) best = candidate;
}

}  // namespace

// Reads the part after the last dash, or the whole name if it has none, as hexadecimal: "probe-1F"
// gives 31 and "abc" gives 2748. Empty text, any other character or a number too large gives 0,
// which the caller takes as no serial.
std::int64_t serial_from_device_name(std::string_view device_name) {
  const auto dash = device_name.rfind('-');
  std::string_view text = dash == std::string_view::npos ? device_name : device_name.substr(dash + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = hex_value(c);
    // Checked before multiplying, so the value stays within the signed range: 7FFFFFFFFFFFFFFF
    // passes and 8000000000000000 gives 0.
    if (digit < 0 || value > (kMax - static_cast<std::uint64_t>(digit)) / 16) return 0;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return static_cast<std::int64_t>(value);
}

// The two maxima are independent, so rssi and snr may come from different entries.
RxMetrics best_rx_metrics(const std::optional<std::vector<bridge_core::RxInfo>>& rx_info) {
  RxMetrics best;
  if (!rx_info) return best;
  for (const auto& entry : *rx_info) {
    take_larger(best.rssi, entry.rssi);
    take_larger(best.snr, entry.snr);
  }
  return best;
}

boost::asio::awaitable<IngestOutcome> ingest_uplink(Storage& storage, std::string payload) {
  co_return co_await ingest_uplink(storage, std::move(payload), std::chrono::system_clock::now());
}

boost::asio::awaitable<IngestOutcome> ingest_uplink(Storage& storage, std::string payload,
                                                    std::chrono::system_clock::time_point received) {
  auto uplink = read_uplink(payload);
  if (!uplink) co_return make_unexpected(IngestError::permanent(uplink.error().text));

  const std::string device =
      uplink->device_info && uplink->device_info->device_name ? *uplink->device_info->device_name : "unknown";
  // In LoRaWAN, port 0 carries network commands and not application data. A missing port is read
  // as 0, so both cases are skipped below.
  const std::uint8_t port = uplink->f_port.value_or(0);
  if (!uplink->data || uplink->data->empty() || port == 0) {
    log::debug(kIngestTarget, "skipping uplink with no payload", {{"device", device}});
    co_return IngestOutcome{};
  }
  // Before any decoding: a controller's relayed fragment need not even be base64.
  if (port == 35 && protocol::is_controller_device_name(device)) {
    log::debug(kIngestTarget, "ignoring a controller's relayed sensor fragment", {{"device", device}});
    co_return IngestOutcome{};
  }

  const auto bytes = crypto::decode_base64(*uplink->data);
  if (!bytes) co_return make_unexpected(IngestError::permanent(bytes.error().to_string()));
  const auto decoded = protocol::decode_sensor_payload(port, *bytes);
  if (!decoded) {
    // A port without a decoder is no error, so the message is acknowledged without a warning.
    // Other decoding failures are permanent because the same bytes would fail again.
    if (std::holds_alternative<protocol::UnsupportedPort>(decoded.error().reason)) {
      log::debug(kIngestTarget, "ignoring unsupported fPort", {{"device", device}, {"port", port}});
      co_return IngestOutcome{};
    }
    co_return make_unexpected(IngestError::permanent(decoded.error().to_string()));
  }

  const std::int64_t serial = serial_from_device_name(device);
  if (serial == 0) {
    // Serial 0 would file the readings of every such device under one series.
    log::warn(kIngestTarget, "uplink from a device name without a serial number", {{"device", device}});
    co_return make_unexpected(
        IngestError::permanent(fmt::format("no serial number in device name \"{}\"", device)));
  }

  // The uplink's own time wins; if it is missing or unreadable, the arrival time is used and the
  // reading is kept. Such an uplink gets a later time when it is redelivered.
  ReadingTime time = ReadingTime::from(received);
  if (uplink->time) {
    if (const auto sent = parse_reading_time(*uplink->time)) time = *sent;
  }

  const RxMetrics metrics = best_rx_metrics(uplink->rx_info);
  BulkReading row;
  row.serial_number = serial;
  row.time = time;
  row.source = storage.source();
  row.air_temp = decoded->air_temp;
  row.humidity = decoded->humidity;
  row.vpd = decoded->vpd;
  row.cal_vwc = decoded->cal_vwc;
  row.cal_ec = decoded->cal_ec;
  row.soil_vwc = decoded->soil_vwc;
  row.bulk_ec = decoded->bulk_ec;
  row.pore_ec = decoded->pore_ec;
  row.soil_temp = decoded->soil_temp;
  row.battery_level = decoded->battery_level;
  row.raw_vwc = decoded->raw_vwc;
  row.raw_ec = decoded->raw_ec;
  row.rssi = metrics.rssi;
  row.snr = metrics.snr;
  row.co2 = decoded->co2;

  log::info(kIngestTarget, "ingesting LoRa uplink", {{"device", device}, {"serial", serial}, {"port", port}});
  std::vector<BulkReading> rows;
  rows.push_back(std::move(row));
  // The post's outcome is returned unchanged, so a transient failure there leads to redelivery.
  co_return co_await storage.bulk_insert(std::move(rows));
}

}  // namespace vellmor::lora
