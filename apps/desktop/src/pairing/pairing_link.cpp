/*
 * Finds and connects a device by serial for the pairing commands, and lists those commands for
 * dispatch. connect_for_pairing turns the settings and the caller's texts into a plan for
 * find_and_connect. The caller takes the radio lease first.
 */
#include "pairing_link.hpp"

#include <array>

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/log/logger.hpp"

#include "controller_pairing.hpp"
#include "sensor_pairing.hpp"

#include "../ble_commands/sensor_steps.hpp"

namespace vellmor::desktop {

namespace asio = boost::asio;

asio::awaitable<expected<PairingPeripheral, std::string>> connect_for_pairing(const BleCommandSettings& settings,
                                                                             std::uint32_t serial,
                                                                             PairingLinkTexts texts) {
  using Result = expected<PairingPeripheral, std::string>;
  LinkPlan plan{settings.scan_window, settings.scan_attempts, settings.connect_attempts};
  plan.log_target = pairing_log_target;
  plan.scanning_log = std::move(texts.scanning_log);
  plan.connecting_log = std::move(texts.connecting_log);
  const LinkTexts link_texts{std::move(texts.not_found), std::string("peripheral resolve error: ")};
  auto linked = co_await find_and_connect(settings, serial, link_texts, std::move(plan));
  if (!linked) co_return Result(make_unexpected(std::move(linked.error())));
  // Of the scan result only the advertised bond_gen is kept.
  co_return Result(PairingPeripheral{std::move(linked->peripheral), linked->device.advertising.bond_gen});
}

namespace {

// Lives as long as the program, so the span pairing_commands returns stays valid.
constexpr std::array pairing_entries = {
    task_command("pair_kyz_controller", pair_kyz_controller),
    task_command("pair_device", pair_device),
};

}  // namespace

std::span<const CommandEntry> pairing_commands() { return pairing_entries; }

}  // namespace vellmor::desktop
