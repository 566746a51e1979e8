#pragma once

// The gateway's first settings, vellmor-gateway.json on its card's boot partition: checked
// before any disk is touched, written after the image, read back. They may hold credentials,
// so every copy made here is zeroed when done with.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

inline constexpr std::string_view gateway_settings_file = "vellmor-gateway.json";
inline constexpr std::size_t max_gateway_settings_bytes = 65'536;

// The file's bytes, zeroed when the value goes.
struct GatewaySettingsBytes {
  std::string bytes;
  std::string gateway_eui;

  GatewaySettingsBytes() = default;
  GatewaySettingsBytes(GatewaySettingsBytes&&) noexcept;
  GatewaySettingsBytes& operator=(GatewaySettingsBytes&&) noexcept;
  GatewaySettingsBytes(const GatewaySettingsBytes&) = delete;
  GatewaySettingsBytes& operator=(const GatewaySettingsBytes&) = delete;
  ~GatewaySettingsBytes();
};

// From the page's JSON text and an optional reset pin: the checked bytes, or a sentence.
// `config_json` is zeroed in every case.
expected<GatewaySettingsBytes, std::string> prepare_gateway_settings(std::string& config_json,
                                                                     std::optional<std::uint64_t> reset_pin);

// Writes the file in the mount point's folder, flushes it and reads it back.
expected<void, std::string> write_gateway_settings(const std::filesystem::path& mount_point, std::string_view bytes);

}  // namespace vellmor::edge_install
