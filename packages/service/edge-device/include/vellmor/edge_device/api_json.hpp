#pragma once

// The JSON forms the daemon's API and event stream send, each on one line without spaces.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellmor/edge_daemon/device_service.hpp"
#include "vellmor/edge_daemon/service_events.hpp"

namespace vellmor::edge {

// "starting", "scanning", "idle", "stopped", or {"syncing":{"serial_number":N}}.
std::string status_json(const ServiceStatus& status);

// The advertisement object: 31 keys, non-finite numbers as null.
std::string advertisement_json(const ble::SensorAdvertisement& advertising);

// [{"advertising":{...},"peripheral_id":"..."}, ...] in the table's order.
std::string device_list_json(const std::vector<DiscoveredDevice>& devices);

std::string status_reply_json(const ServiceStatus& status, const ServiceStats& stats,
                              const std::vector<std::uint32_t>& syncing, std::size_t discovered_count);

// The event's name ("scan_started", ...) and its object {"type":...,"data":...}.
std::pair<std::string_view, std::string> event_json(const ServiceEvent& event);

}  // namespace vellmor::edge
