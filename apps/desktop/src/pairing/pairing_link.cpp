#include "pairing_link.hpp"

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
  co_return Result(PairingPeripheral{std::move(linked->peripheral), linked->device.advertising.bond_gen});
}

asio::awaitable<std::optional<CommandAnswer>> run_pairing_command(const DesktopApp& app, CommandCall& call) {
  const std::string_view name = call.command;
  if (name == "pair_kyz_controller") co_return co_await pair_kyz_controller(app, call);
  if (name == "pair_device") co_return co_await pair_device(app, call);
  co_return std::nullopt;
}

}  // namespace vellmor::desktop
