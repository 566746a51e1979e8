#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/bridge_core/uplink_event.hpp"
#include "vellmor/lora/outcome.hpp"
#include "vellmor/lora/storage.hpp"

namespace vellmor::lora {

// Turns one message of the uplink topic into at most one stored reading. Ok also for messages
// that are no sensor reading (no payload, a controller's fragment, another port); Permanent for
// an unreadable event, bad base64, a short payload and a device name without a serial number;
// otherwise the outcome of the post. `received` stands in for an event without a usable time.
boost::asio::awaitable<IngestOutcome> ingest_uplink(Storage& storage, std::string payload,
                                                    std::chrono::system_clock::time_point received);
boost::asio::awaitable<IngestOutcome> ingest_uplink(Storage& storage, std::string payload);

// The hexadecimal number after the last "-" of the name (the whole name without one): an
// optional "+" and hex digits up to the largest signed 64-bit value; 0 for anything else.
std::int64_t serial_from_device_name(std::string_view device_name);

struct RxMetrics {
  std::optional<double> rssi;
  std::optional<double> snr;

  friend bool operator==(const RxMetrics&, const RxMetrics&) = default;
};

// The largest rssi and, independently, the largest snr among the gateways that report one.
RxMetrics best_rx_metrics(const std::optional<std::vector<bridge_core::RxInfo>>& rx_info);

}  // namespace vellmor::lora
