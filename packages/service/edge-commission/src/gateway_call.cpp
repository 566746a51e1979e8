/*
 * Carries the steps common to the site database calls: opening a client, filling in a request,
 * sending it and turning failures into an InventoryError. A failed exchange becomes a
 * request-failed error, but an answer with any status is handed back as a success, so callers must
 * test the status themselves and use status_error for a refusal.
 */
#include "gateway_call.hpp"

namespace vellmor::edge {

expected<http::HttpClient, InventoryError> open_gateway_client(const SiteDatabaseSettings& settings) {
  auto client = build_site_database_client(settings);
  if (!client) return make_unexpected(InventoryError::request_failed(client.error().to_string()));
  return std::move(*client);
}

http::ClientRequest gateway_request(std::string method, std::string url, http::Headers headers, std::string json_body) {
  http::ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  // An empty text means no body, so a GET goes out without a Content-Type.
  if (!json_body.empty()) {
    request.headers.set("Content-Type", "application/json");
    request.body = std::move(json_body);
  }
  return request;
}

boost::asio::awaitable<expected<http::ClientResponse, InventoryError>> send_to_gateway(http::HttpClient& client,
                                                                                       http::ClientRequest request) {
  auto response = co_await client.request(std::move(request));
  if (!response) co_return make_unexpected(InventoryError::request_failed(response.error().to_string()));
  co_return std::move(*response);
}

InventoryError status_error(const http::ClientResponse& response) {
  return InventoryError::http_status(response.status, body_excerpt(response.body));
}

}  // namespace vellmor::edge
