#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_commission/inventory_error.hpp"
#include "vellmor/edge_commission/site_database.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"

namespace vellmor::edge {

inline constexpr std::string_view kCommissionTarget = "vellmor_core::api::commission";

// The client of one commissioning step; a failure to build it is a request-failed error.
expected<http::HttpClient, InventoryError> open_gateway_client(const SiteDatabaseSettings& settings);

http::ClientRequest gateway_request(std::string method, std::string url, http::Headers headers,
                                    std::string json_body = {});

// Any answer; only a failed exchange (connection, time-out, a broken transfer) is an error.
boost::asio::awaitable<expected<http::ClientResponse, InventoryError>> send_to_gateway(http::HttpClient& client,
                                                                                       http::ClientRequest request);

// The HTTP-status error of an answer outside 200..299, with the start of its body.
InventoryError status_error(const http::ClientResponse& response);

}  // namespace vellmor::edge
