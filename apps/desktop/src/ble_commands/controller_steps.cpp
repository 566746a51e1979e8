/*
 * Takes a controller command from its raw call to a connected, authorized controller, and at the
 * end gives the radio back. The request fills in stages: the arguments first, then the maintenance
 * check adds a link token if there is one, which the link authorization reads later. The serial
 * check belongs before the connection, which narrows the serial without looking at its range. A
 * plan built from the settings steers the search, and the link that opening returns has to go to
 * close_controller.
 */
#include "controller_steps.hpp"

#include <limits>

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/core/controller_identity.hpp"
#include "vellmor/core/device_kind.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/device_authorization/controller_link.hpp"

namespace vellmor::desktop {

namespace asio = boost::asio;

Status read_controller_arguments(CommandCall& call, ControllerRequest& request) {
  ArgumentReader args(call);
  auto serial = args.integer("serialNumber");
  if (!serial) return make_unexpected(std::move(serial.error()));
  auto device_id = args.text("deviceId");
  if (!device_id) return make_unexpected(std::move(device_id.error()));
  // Taken before the serial and the device id are stored, so a refusal here leaves those two
  // fields as they were.
  if (auto taken = take_access_token(call, request.token); !taken) return taken;
  request.serial = *serial;
  request.device_id = std::move(*device_id);
  return {};
}

Status check_controller_serial(std::int64_t serial) {
  // The kind test needs the narrowed value, so the range comes first. open_controller uses a plain
  // cast, under which 4294967297 would become 1.
  const auto narrow = core::serial_from_i64(serial);
  if (!narrow) return make_unexpected(std::string("Controller serial number is invalid"));
  if (!core::is_controller_serial(*narrow)) {
    return make_unexpected(std::string("Selected Bluetooth device is not a Controller"));
  }
  return {};
}

Status check_controller_maintenance(ControllerRequest& request) {
  auto checked = core::check_controller_maintenance_request(request.device_id, request.serial, request.token.text);
  if (!checked) return make_unexpected(checked.error().to_string());
  // Two layers: the outer one holds a refusal, the inner one is empty when there is no link token.
  // The flag keeps that case apart from an empty text.
  request.has_link_token = checked->has_value();
  if (*checked) {
    request.link_token.text = std::move(**checked);
    crypto::secure_wipe(**checked);
  }
  return {};
}

ControllerLinkPlan config_link_plan(const ControllerCommandSettings& settings) {
  // Matched to the plan's fields by position, so reordering the struct changes their meaning. The
  // fields after not_found keep their defaults.
  return {settings.config_scan_window, settings.config_scan_attempts, settings.config_connect_attempts,
          settings.config_settle, "Controller not found: "};
}

ControllerLinkPlan output_link_plan(const ControllerCommandSettings& settings) {
  return {settings.output_scan_window, settings.output_scan_attempts, settings.output_connect_attempts,
          std::chrono::milliseconds(0), "Controller not found over Bluetooth: "};
}

namespace {

// The storage target as the shared state holds it now, for the link authorization's cloud step.
std::optional<edge::StorageConfig> storage_target(const ServiceState& state) {
  if (auto config = state.service_config->copy()) return std::move(config->storage);
  return std::nullopt;
}

asio::awaitable<Status> authorize_link(const DesktopApp& app, const ControllerRequest& request,
                                       const ble::PeripheralHandle& peripheral, std::optional<std::uint8_t> bond_gen) {
  device_authorization::ControllerLinkRequest link;
  // Copied, because the request is const; without the flag the access token stays unset.
  if (request.has_link_token) link.access_token = request.link_token.text;
  link.serial = static_cast<std::uint64_t>(request.serial);
  link.storage = storage_target(app.state);
  link.peripheral = peripheral;
  link.bond_gen = bond_gen;
  link.edge_window = false;
  link.settings.cloud_functions_base = app.settings.authorization.cloud_functions_base;
  auto authorized = co_await device_authorization::authorize_controller_link(std::move(link));
  // A short token may stay behind in the moved-from text.
  if (link.access_token) crypto::secure_wipe(*link.access_token);
  if (!authorized) co_return make_unexpected(std::move(authorized.error()));
  co_return Status{};
}

}  // namespace

asio::awaitable<expected<ControllerLink, std::string>> open_controller(const DesktopApp& app,
                                                                       const ControllerRequest& request,
                                                                       ControllerLinkPlan plan) {
  using Result = expected<ControllerLink, std::string>;
  const auto& ble_settings = app.settings.ble;
  // The lease stays a local until the last line, so each early co_return drops it.
  auto lease = co_await ble::acquire_radio_lease(ble_settings.lease_wait, app.state.foreground_lock,
                                                 ble_settings.lock_path);
  if (!lease) co_return Result(make_unexpected(std::move(lease.error())));
  LinkPlan link_plan{plan.scan_window, plan.scan_attempts, plan.connect_attempts, plan.report_failed_connection};
  const LinkTexts texts{plan.not_found, std::string("peripheral resolve error: "), plan.not_found_hint};
  auto found = co_await find_and_connect(ble_settings, static_cast<std::uint32_t>(request.serial), texts,
                                         std::move(link_plan));
  if (!found) co_return Result(make_unexpected(std::move(found.error())));
  auto& peripheral = found->peripheral;
  if (plan.settle.count() > 0) co_await pause(plan.settle);
  auto authorized = co_await authorize_link(app, request, peripheral, found->device.advertising.bond_gen);
  if (!authorized) {
    // The caller gets no link on this path, so the connection is closed here. The callback runs
    // before the next line moves the sentence away, and an empty one is skipped because calling it
    // would throw.
    co_await ble::disconnect_peripheral(peripheral);
    if (plan.on_link_refused) plan.on_link_refused(authorized.error());
    co_return Result(make_unexpected(std::move(authorized.error())));
  }
  co_return Result(ControllerLink{std::move(*lease), std::move(peripheral)});
}

asio::awaitable<void> close_controller(ControllerLink link) {
  // Disconnected while the lease is still held, so the radio is not given up with this link open.
  co_await ble::disconnect_peripheral(link.peripheral);
  ble::release_radio_lease(std::move(link.lease));
}

}  // namespace vellmor::desktop
