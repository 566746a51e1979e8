/*
 * Links a sensor to the account behind a signed-in session, in two requests to the site gateway.
 * The first sends the user's token to learn whose session it is; the second calls a database
 * function with the user id from that answer. The id is therefore never taken from the caller.
 * Every failure ends the coroutine early as an InventoryError, and success returns the user id.
 */
#include "vellmor/edge_commission/sensor_link.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gateway_call.hpp"
#include "vellmor/edge_commission/site_rows.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/json/utf8.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::edge {

namespace {

constexpr std::size_t kMaxTokenBytes = 8192;

// Walks the text by code point, so white space outside ASCII is found as well. A byte that does
// not decode is stepped over singly, which keeps the loop moving forward.
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = json::decode_utf8(text, i);
    if (decoded.length == 0) {
      ++i;
      continue;
    }
    if (json::is_unicode_white_space(decoded.code_point)) return true;
    i += decoded.length;
  }
  return false;
}

}  // namespace

// The settings are held by reference and read again after the first request, so the caller must
// keep them alive until the coroutine finishes. The token view must last until the first request's
// headers are built.
boost::asio::awaitable<expected<std::string, InventoryError>> link_sensor_to_user(const SiteDatabaseSettings& settings,
                                                                                  std::string_view access_token,
                                                                                  std::int64_t serial_number,
                                                                                  std::optional<std::string> name) {
  const std::string_view token = json::trim_unicode_white_space(access_token);
  // The token goes into a header: nothing that could split or bloat it is sent.
  if (token.empty() || token.size() > kMaxTokenBytes || has_white_space(token)) {
    co_return make_unexpected(InventoryError::session_rejected("a signed-in Edge session is required to link a sensor"));
  }

  auto user_client = open_gateway_client(settings);
  if (!user_client) co_return make_unexpected(std::move(user_client.error()));
  // The service key identifies this service in apikey while the user's token is the bearer. The
  // later link call uses the service key for both.
  auto answer = co_await send_to_gateway(
      *user_client, gateway_request("GET", auth_user_url(settings.url), gateway_headers(settings.service_role_key, token)));
  if (!answer) co_return make_unexpected(std::move(answer.error()));
  // Only these two statuses mean that the user must sign in again; other failures go through
  // status_error.
  if (answer->status == 401 || answer->status == 403) {
    co_return make_unexpected(InventoryError::session_rejected("the Edge session has expired; sign in again"));
  }
  if (!is_success_status(answer->status)) co_return make_unexpected(status_error(*answer));
  auto user = read_edge_user(answer->body);
  if (!user) co_return make_unexpected(InventoryError::request_failed("invalid user response: " + user.error()));
  // The reader checks only that id is a string, so a blank one has to be caught here before it is
  // used for a link.
  if (json::trim_unicode_white_space(user->id).empty()) {
    co_return make_unexpected(InventoryError::not_confirmed("GoTrue returned a user without an id"));
  }

  auto link_client = open_gateway_client(settings);
  if (!link_client) co_return make_unexpected(std::move(link_client.error()));
  auto url = rest_rpc_url(settings.url, "edge_link_sensor_to_user");
  if (!url) co_return make_unexpected(InventoryError::request_failed(url.error()));
  nlohmann::ordered_json body;
  // A missing name is sent as an explicit null, so the call carries the same three parameters each
  // time.
  body["p_name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
  body["p_serial_number"] = serial_number;
  body["p_user_id"] = user->id;
  auto linked = co_await send_to_gateway(
      *link_client,
      gateway_request("POST", std::move(*url), gateway_headers(settings.service_role_key, settings.service_role_key),
                      body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
  if (!linked) co_return make_unexpected(std::move(linked.error()));
  if (!is_success_status(linked->status)) co_return make_unexpected(status_error(*linked));
  auto link = read_edge_sensor_link(linked->body);
  if (!link) co_return make_unexpected(InventoryError::request_failed("invalid link response: " + link.error()));

  // The function reports refusals in the status field of a successful answer, so the HTTP status
  // alone does not prove a link.
  if (link->status == "no_user") {
    co_return make_unexpected(
        InventoryError::session_rejected("the signed-in account has no profile on this Edge Server"));
  }
  if (link->status == "owned_by_other") {
    // The serial is shown as at least eight hex digits: 2701132776 becomes A10003E8.
    co_return make_unexpected(InventoryError::conflict(fmt::format(
        "sensor {:08X} is linked to another account on this Edge Server", static_cast<std::uint64_t>(serial_number))));
  }
  // Anything other than "linked" is an error, so a status added to the function later is not
  // mistaken for success.
  if (link->status != "linked") {
    co_return make_unexpected(InventoryError::not_confirmed(
        fmt::format("edge_link_sensor_to_user returned an unknown status '{}'", link->status)));
  }

  std::vector<log::Field> fields{{"serial_number", serial_number}, {"user_id", user->id}};
  if (link->organization_id) fields.push_back({"organization_id", *link->organization_id});
  log::log(log::Level::Info, kCommissionTarget, "sensor linked to Edge account", fields);
  // The id is moved out last, because the request body and the log fields above still need it.
  co_return std::move(user->id);
}

}  // namespace vellmor::edge
