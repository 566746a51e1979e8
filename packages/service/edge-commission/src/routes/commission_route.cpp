/*
 * Carries out a commission from the parsed request to the answer. The inputs are normalized first;
 * then a Controller is entered in the inventory, or a sensor with a token is linked to its user,
 * and only after that is the device provisioned on the network server and recorded locally. Each
 * step must succeed before the next begins, except the local record, which cannot fail the
 * request. Earlier writes are not undone when a later step fails.
 */
#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "vellmor/core/device_kind.hpp"
#include "vellmor/edge_commission/controller_inventory.hpp"
#include "vellmor/edge_commission/hex_field.hpp"
#include "vellmor/edge_commission/local_device.hpp"
#include "vellmor/edge_commission/routes.hpp"
#include "vellmor/edge_commission/sensor_link.hpp"
#include "vellmor/edge_lorawan/network_server_steps.hpp"
#include "vellmor/json/text.hpp"

namespace vellmor::edge {

namespace {

ApiError bad_request(std::string message) { return ApiError{400, std::move(message)}; }

ApiError from_inventory(const InventoryError& error) { return ApiError{error.http_status_code(), error.to_string()}; }

// Trimmed, or none when absent or blank.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = json::trim_unicode_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Sixteen random bytes become 32 lowercase hex digits, the same form a supplied key has after
// normalizing. A failed random source ends the commission, so the zero-filled buffer is never used
// as a key. The padding matters: byte 0x0a must give "0a", or the key would come out short.
expected<std::string, ApiError> generate_app_key() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return make_unexpected(ApiError{500, "cannot generate an application key"});
  }
  std::string key;
  for (const unsigned char byte : bytes) key += fmt::format("{:02x}", byte);
  return key;
}

}  // namespace

boost::asio::awaitable<expected<DaemonCommissionBody, ApiError>> commission_device_handler(
    CommissionSettings settings, CommissionRequest request) {
  using Result = expected<DaemonCommissionBody, ApiError>;
  if (request.serial_number <= 0) co_return make_unexpected(bad_request("serial_number must be greater than 0"));

  auto dev_eui = normalize_hex_field(json::trim_unicode_white_space(request.dev_eui), 16, "dev_eui");
  if (!dev_eui) {
    co_return make_unexpected(
        bad_request(dev_eui.error() + ". Supply the factory DevEUI read over BLE; do not invent one"));
  }

  std::string app_key;
  std::optional<std::string> generated_app_key;
  // A blank key counts as not given, so a new one is generated, while a malformed one is refused
  // and never replaced.
  if (const auto supplied = given(request.app_key)) {
    auto normalized = normalize_hex_field(*supplied, 32, "app_key");
    if (!normalized) co_return make_unexpected(bad_request(normalized.error()));
    app_key = std::move(*normalized);
  } else {
    auto fresh = generate_app_key();
    if (!fresh) co_return make_unexpected(fresh.error());
    // Copied first, because the key is needed twice: for the network server and for the answer. A
    // key the caller supplied is not sent back.
    app_key = *fresh;
    generated_app_key = std::move(*fresh);
  }

  // A sensor without a name gets one from its serial: 26 becomes "vm-0000001A". For a Controller
  // this value is replaced by the device id further down.
  std::string device_name = given(request.name).value_or(fmt::format("vm-{:08X}", request.serial_number));

  if (!check_commission_ready(settings.network_server)) {
    co_return make_unexpected(ApiError{
        503,
        "ChirpStack is not configured. Set [chirpstack] api_url and api_token in the daemon config (use the Edge "
        "dashboard to set the token)."});
  }
  // Must stand before the cast, so that a larger number is not cut down to the serial of another
  // device.
  if (request.serial_number > 0xFFFFFFFFLL) {
    co_return make_unexpected(bad_request("serial_number must fit an unsigned 32-bit value"));
  }
  const auto serial32 = static_cast<std::uint32_t>(request.serial_number);
  const bool controller = core::is_controller_serial(serial32);

  const auto requested_profile = given(request.device_profile_name);
  // A Controller may leave the profile out or blank, or name exactly its own.
  if (controller && requested_profile && *requested_profile != kControllerProfileName) {
    co_return make_unexpected(bad_request(fmt::format("Controller serial {:08X} requires device_profile_name '{}' (got '{}')",
                                                      serial32, kControllerProfileName, *requested_profile)));
  }
  // An absent profile never equals the reserved name, so a sensor that gives none passes.
  if (!controller && requested_profile == kControllerProfileName) {
    co_return make_unexpected(
        bad_request(fmt::format("device_profile_name '{}' is reserved for F1 Controller serials", kControllerProfileName)));
  }

  // Stays empty for a sensor, which later decides how the device is referred to in the local
  // record.
  std::optional<ControllerIdentity> identity;
  if (controller) {
    if (!settings.site_database) {
      co_return make_unexpected(ApiError{503,
                                         "Controller factory inventory is not configured. Set [storage] supabase_url "
                                         "and supabase_service_role_key in the daemon config."});
    }
    auto checked = check_controller_identity(serial32, *dev_eui);
    if (!checked) co_return make_unexpected(from_inventory(checked.error()));
    // Runs before provisioning, so an identity conflict ends the commission with the network
    // server untouched. If provisioning fails afterwards, the inventory row remains, and a retry
    // finds it already registered as long as it has no owner.
    auto registered = co_await register_controller_inventory(*settings.site_database, *checked);
    if (!registered) co_return make_unexpected(from_inventory(registered.error()));
    identity = std::move(*checked);
    device_name = identity->device_id;
  }

  std::optional<std::string> linked_user_id;
  // A blank token counts as none, and the sensor is then commissioned without a link.
  if (const auto token = given(request.link_access_token)) {
    if (controller) {
      co_return make_unexpected(
          bad_request("link_access_token applies to sensors; Controllers link through pair_kyz_controller"));
    }
    if (!settings.site_database) {
      co_return make_unexpected(ApiError{503,
                                         "This Edge Server cannot link sensors: set [storage] supabase_url and "
                                         "supabase_service_role_key in the daemon config."});
    }
    // Passes the name from the request and not device_name, so a generated "vm-" name does not
    // reach the link.
    auto linked = co_await link_sensor_to_user(*settings.site_database, *token, request.serial_number, request.name);
    if (!linked) co_return make_unexpected(from_inventory(linked.error()));
    linked_user_id = std::move(*linked);
  }

  CommissionProvisioning provisioning;
  provisioning.controller = controller;
  provisioning.profile_name = commission_profile_name(controller, request.device_profile_name);
  provisioning.dev_eui = *dev_eui;
  provisioning.app_key = std::move(app_key);
  provisioning.device_name = std::move(device_name);
  provisioning.serial_number = request.serial_number;
  provisioning.force_rotate = request.force_rotate;
  // The network-server settings can be dereferenced because the readiness check above requires
  // them to be present.
  auto provisioned = co_await provision_commission_async(std::move(provisioning), *settings.network_server);
  if (!provisioned) co_return make_unexpected(ApiError{provisioned.error().status, provisioned.error().message});

  // A Controller is referred to by its hex device id, a sensor by its serial in decimal: 26 gives
  // "26".
  const std::string device_ref = identity ? identity->device_id : std::to_string(request.serial_number);
  // Reached only once the device is provisioned. linked_user_id is passed as a copy, since the
  // answer below still needs it.
  co_await record_local_device(settings.site_database, *dev_eui,
                               controller ? LocalDeviceKind::Controller : LocalDeviceKind::Sensor, device_ref,
                               linked_user_id);

  co_return Result(DaemonCommissionBody{std::move(*provisioned), std::move(linked_user_id),
                                        std::move(generated_app_key)});
}

}  // namespace vellmor::edge
