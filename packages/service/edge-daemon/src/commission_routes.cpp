/*
 * Answers two routes: one commissions a device from a JSON body, the other reports a device's join
 * status. Each handler checks its input, builds the settings from the API state, awaits the
 * commissioning code and turns the result into a JSON reply. Refused input gets a plain text reply
 * instead.
 */
#include "commission_routes.hpp"

#include "vellmor/edge_commission/routes.hpp"
#include "vellmor/http/percent.hpp"
#include "vellmor/json/text.hpp"

namespace vellmor::edge {

namespace {

constexpr std::size_t commission_body_limit = 2 * 1024 * 1024;

http::Response plain(unsigned status, std::string text) {
  return http::Response(status, "text/plain; charset=utf-8", std::move(text));
}

http::Response json_reply(const RouteReply& reply) {
  return http::Response(reply.status, "application/json", reply.body);
}

// A part the state does not have is left unset.
CommissionSettings settings_of(const ApiState& state) {
  CommissionSettings settings;
  if (state.chirpstack) settings.network_server = network_server_settings(*state.chirpstack);
  if (state.inventory) {
    settings.site_database = SiteDatabaseSettings{state.inventory->supabase_url, state.inventory->service_role_key};
  }
  return settings;
}

}  // namespace

namespace detail {

// Case and parameters are ignored: "Application/Vnd.X+JSON; charset=utf-8" passes. A bare
// "application/+json" does not, as something must stand before the suffix.
bool is_json_content_type(std::string_view value) {
  std::string media(json::trim_unicode_white_space(value.substr(0, value.find(';'))));
  for (auto& c : media) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  constexpr std::string_view type = "application/";
  if (media.rfind(type, 0) != 0) return false;
  const std::string_view subtype = std::string_view(media).substr(type.size());
  constexpr std::string_view suffix = "+json";
  return subtype == "json" ||
         (subtype.size() > suffix.size() && subtype.substr(subtype.size() - suffix.size()) == suffix);
}

}  // namespace detail

// Checks run from cheap to costly: the content type, the size, then the parse, whose error brings
// its own status. A body of exactly the limit still passes.
boost::asio::awaitable<http::Response> commission_device_route(http::Request request, std::vector<std::string>,
                                                               ApiState state) {
  const auto content_type = request.headers.get("content-type");
  if (!content_type || !detail::is_json_content_type(*content_type)) {
    co_return plain(415, "Expected request with `Content-Type: application/json`");
  }
  if (request.body.size() > commission_body_limit) {
    co_return plain(413, "Failed to buffer the request body: length limit exceeded");
  }
  auto body = read_commission_request(request.body);
  if (!body) co_return plain(body.error().status, body.error().text);
  auto result = co_await commission_device_handler(settings_of(state), std::move(*body));
  co_return json_reply(commission_reply(result));
}

boost::asio::awaitable<http::Response> lora_join_status_route(http::Request, std::vector<std::string> params,
                                                              ApiState state) {
  // The route must supply one parameter, as at(0) throws without it. A broken escape ends in a 400
  // before any lookup.
  auto dev_eui = http::percent_decode(params.at(0), false);
  if (!dev_eui) co_return plain(400, "Invalid URL: cannot decode the path parameter `dev_eui`");
  auto result = co_await lora_join_status(settings_of(state), std::move(*dev_eui));
  co_return json_reply(join_status_reply(result));
}

}  // namespace vellmor::edge
