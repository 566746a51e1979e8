#pragma once

// The sensor's LoRaWAN settings exchange on its live-environment control characteristic: the
// factory DevEUI read ("LI", answered by a notification), the network profile ("L+") and the
// sub-band ("LB", after which the sensor reboots to rejoin), and the frames the maintenance
// commands write directly. None of these connects or disconnects: the caller holds the link.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/central.hpp"
#include "vellmor/ble/error.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::ble {

using Eui = std::array<std::uint8_t, 8>;
using AppKey = std::array<std::uint8_t, 16>;

// The network kind byte of the "L+" and "LC" frames, the same codes a sensor advertises.
enum class LoraNetworkKind : std::uint8_t {
  Disabled = 1,
  Vellmor = 2,
  Helium = 3,
  Ttn = 4,
  Chirpstack = 5,
  Other = 6,
};
// "DISABLED", "VELLMOR", "HELIUM", "TTN", "CHIRPSTACK", "OTHER".
std::string_view lora_network_kind_name(LoraNetworkKind kind);
// The kind of an upper-case name, exactly as lora_network_kind_name writes it.
std::optional<LoraNetworkKind> lora_network_kind_from_name(std::string_view name);

// The frames, byte for byte.
std::vector<std::uint8_t> lora_identity_read_frame();                                                       // LI
std::vector<std::uint8_t> lora_network_profile_frame(std::uint8_t kind, const Eui& join_eui, const AppKey& key);  // L+, 27
std::vector<std::uint8_t> lora_sub_band_frame(std::uint8_t sub_band);                                       // LB, 3
std::vector<std::uint8_t> lora_app_eui_frame(const Eui& app_eui);                                           // LE, 10
std::vector<std::uint8_t> lora_app_key_frame(const AppKey& key);                                            // LK, 18
std::vector<std::uint8_t> lora_network_frame(std::uint8_t kind);                                            // LC, 3
std::vector<std::uint8_t> uplink_interval_frame(std::uint8_t minutes);                                      // V, 2
std::vector<std::uint8_t> sensor_restart_frame();                                                           // Z, 1

// The DevEUI in an identity reply of the control characteristic: at least 10 bytes starting
// "LI"; nothing for any other value.
std::optional<Eui> parse_identity_reply(std::span<const std::uint8_t> value);

// Writes one frame to the control characteristic with response (10 s bound); errors are
// write_characteristic's, unchanged.
boost::asio::awaitable<expected<void, BleError>> write_lora_frame(const PeripheralHandle& peripheral,
                                                                  std::vector<std::uint8_t> frame);

// The identity read's waits; the defaults are the product's, tests shrink them.
struct IdentityReadTimings {
  std::chrono::nanoseconds settle = std::chrono::milliseconds(400);  // after subscribing, before "LI"
  std::chrono::nanoseconds reply = std::chrono::seconds(8);          // from the "LI" write
};

// Subscribes to the control characteristic, writes "LI" and waits 8 s for the reply; the
// value is not judged (blank identities are returned like any other).
boost::asio::awaitable<expected<Eui, BleError>> read_factory_dev_eui(const PeripheralHandle& peripheral,
                                                                     IdentityReadTimings timings = {});
// The key is never logged.
boost::asio::awaitable<expected<void, BleError>> write_lora_network_profile(const PeripheralHandle& peripheral,
                                                                            std::uint8_t kind, const Eui& join_eui,
                                                                            const AppKey& key);
boost::asio::awaitable<expected<void, BleError>> write_lora_sub_band(const PeripheralHandle& peripheral,
                                                                     std::uint8_t sub_band);

}  // namespace vellmor::ble
