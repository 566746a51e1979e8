#pragma once

// The last factory identity the user confirmed reading (edge_sensor_read_identity), good for
// one take within five minutes; edge_sensor_write_network and commission_device take it.
// Process-wide, never persisted.

#include <chrono>
#include <cstdint>
#include <optional>

#include "vellmor/ble/lora_config.hpp"

namespace vellmor::desktop {

inline constexpr std::chrono::seconds confirmed_identity_lifetime{300};

// Replaces the record with (serial, DevEUI, now).
void record_confirmed_identity(std::uint32_t serial, const ble::Eui& dev_eui,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Empties the record whatever it held; its DevEUI only when it was for this serial and at most
// 300 s old (a read instant after `now` counts as age 0).
std::optional<ble::Eui> take_confirmed_identity(std::int64_t serial,
                                                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace vellmor::desktop
