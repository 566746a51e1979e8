#pragma once

// commission_device: reads a sensor's factory DevEUI over BLE, registers it with a fresh
// application key at the Edge daemon's commission route, and writes the matching network
// profile to the sensor only once the daemon reports new or rotated keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::desktop {

// The daemon's answer to a commission, as this command reads it.
struct DaemonCommissionBody {
  std::uint32_t serial_number = 0;
  std::string dev_eui;
  std::string application_id;
  std::string device_profile_id;
  bool chirpstack_provisioned = false;
  bool keys_created = false;
  bool keys_already_present = false;
  bool keys_rotated = false;
  std::optional<std::string> linked_user_id;
  std::string join_eui;
};

// The reply text read as DaemonCommissionBody; other keys are ignored, a repeated key or a
// missing required one is refused with the reader's description.
expected<DaemonCommissionBody, std::string> read_daemon_commission_body(std::string_view text);

// Part of a reply as a person is shown it: control characters dropped, at most 300 characters.
std::string shown_detail(std::string_view text);

// The sentence for a reply other than 202.
std::string commission_failure_sentence(unsigned status, std::string_view body, bool link_token_sent);

// commission_device's entry. The access token among the arguments is wiped once read.
std::span<const CommandEntry> commission_commands();

}  // namespace vellmor::desktop
