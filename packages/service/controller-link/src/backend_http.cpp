/*
 * Sends a request to the HTTP backend and folds both failures, no response at all and a status
 * outside 200-299, into a LinkError. The key headers must be set before the request is handed
 * over, since sending consumes it.
 */
#include "vellmor/controller_link/backend_http.hpp"

#include "link_errors.hpp"

namespace vellmor::controller_link {

void add_supabase_auth(http::ClientRequest& request, std::string_view key) {
  request.headers.set("apikey", std::string(key));
  request.headers.set("Authorization", "Bearer " + std::string(key));
}

boost::asio::awaitable<expected<http::ClientResponse, LinkError>> backend_request(http::HttpClient& client,
                                                                                 http::ClientRequest request) {
  auto requesting = client.request(std::move(request));
  auto response = co_await std::move(requesting);
  if (!response) co_return make_unexpected(link_error(LinkError::Kind::Http, response.error().to_string()));
  // A 204 passes; a 302 that gets this far is an error.
  if (response->status < 200 || response->status > 299) {
    LinkError error = link_error(LinkError::Kind::BackendStatus, cut_error_body(response->body));
    error.status = static_cast<std::uint16_t>(response->status);
    co_return make_unexpected(std::move(error));
  }
  co_return std::move(*response);
}

}  // namespace vellmor::controller_link
