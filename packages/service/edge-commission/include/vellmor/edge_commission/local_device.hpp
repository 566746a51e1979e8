#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_commission/site_database.hpp"

namespace vellmor::edge {

enum class LocalDeviceKind : std::uint8_t { Controller, Sensor };

// "controller", "sensor"
const char* to_string(LocalDeviceKind kind);

// Records in edge_local_devices that the device was added on this Edge Server (one row per
// DevEUI, merged, any removal mark cleared). Tried once; a failure, or settings that are absent,
// is only logged: the record is informative and never fails a commission.
boost::asio::awaitable<void> record_local_device(const std::optional<SiteDatabaseSettings>& settings,
                                                 std::string_view dev_eui, LocalDeviceKind kind,
                                                 std::string_view device_ref, std::optional<std::string> added_by);

}  // namespace vellmor::edge
