#pragma once

#include "vellmor/edge_daemon/api_server.hpp"

namespace vellmor::edge {

// POST /api/v1/devices/commission: the JSON body reader, then the commission.
boost::asio::awaitable<http::Response> commission_device_route(http::Request request, std::vector<std::string> params,
                                                               ApiState state);

// GET /api/v1/devices/lora-join-status/{dev_eui}
boost::asio::awaitable<http::Response> lora_join_status_route(http::Request request, std::vector<std::string> params,
                                                              ApiState state);

namespace detail {
// "application/json", or another application type whose subtype ends in "+json"; parameters ignored.
bool is_json_content_type(std::string_view value);
}  // namespace detail

}  // namespace vellmor::edge
