/*
 * Turns the results of the commission and join-status handlers into HTTP replies, and derives the
 * handlers' settings from the service configuration. A result holds either a body or an ApiError;
 * both are serialized through the same dump helper, and one template picks the status.
 */
#include <nlohmann/json.hpp>

#include "vellmor/edge_commission/routes.hpp"
#include "vellmor/json/text.hpp"

namespace vellmor::edge {

namespace {

// Texts from peers may hold bytes that are not UTF-8; they are replaced, never a reason to fail.
std::string dump(const nlohmann::ordered_json& value) {
  // Indent -1 gives compact output on one line. The default error handler would throw on invalid
  // UTF-8.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string ApiError::body() const {
  nlohmann::ordered_json out;
  out["error"] = message;
  return dump(out);
}

// Either peer may stay unset here; the handlers decide whether that matters for a request.
CommissionSettings commission_settings(const ServiceConfig& config) {
  CommissionSettings settings;
  if (config.chirpstack) settings.network_server = network_server_settings(*config.chirpstack);
  settings.site_database = site_database_settings(config.storage);
  return settings;
}

// A value of only white space counts as missing, so a token of " \t" gives false. The optional is
// tested first because the later operands dereference it.
bool check_commission_ready(const std::optional<NetworkServerSettings>& settings) {
  return settings && !json::trim_unicode_white_space(settings->api_url).empty() &&
         !json::trim_unicode_white_space(settings->api_token).empty();
}

// Keys appear in the order they are assigned, because ordered_json keeps insertion order.
std::string DaemonCommissionBody::to_json() const {
  nlohmann::ordered_json out;
  out["serial_number"] = device.serial_number;
  out["dev_eui"] = device.dev_eui;
  out["application_id"] = device.application_id;
  out["device_profile_id"] = device.device_profile_id;
  out["chirpstack_provisioned"] = device.chirpstack_provisioned;
  out["keys_created"] = device.keys_created();
  out["keys_already_present"] = device.keys_already_present();
  out["keys_rotated"] = device.keys_rotated();
  out["join_eui"] = device.join_eui;
  out["linked_user_id"] = text_or_null(linked_user_id);
  // Unlike linked_user_id, which becomes null, this key is left out entirely when no key was
  // generated.
  if (generated_app_key) out["app_key"] = *generated_app_key;
  return dump(out);
}

std::string JoinStatusReply::to_json() const {
  nlohmann::ordered_json out;
  out["dev_eui"] = dev_eui;
  out["joined"] = joined;
  out["dev_addr"] = text_or_null(dev_addr);
  return dump(out);
}

namespace {

// Body needs only a to_json() member. An error keeps its own status, and success_status applies to
// a value alone.
template <class Body>
RouteReply reply_of(const expected<Body, ApiError>& result, unsigned success_status) {
  if (!result) return RouteReply{result.error().status, result.error().body()};
  return RouteReply{success_status, result->to_json()};
}

}  // namespace

RouteReply commission_reply(const expected<DaemonCommissionBody, ApiError>& result) { return reply_of(result, 202); }

RouteReply join_status_reply(const expected<JoinStatusReply, ApiError>& result) { return reply_of(result, 200); }

}  // namespace vellmor::edge
