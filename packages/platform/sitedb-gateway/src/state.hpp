#pragma once

#include <string>

#include "catalog.hpp"
#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"
#include "vellmor/pg/pool.hpp"
#include "vellmor/sitedb_gateway/gateway.hpp"

namespace vellmor::sitedb_gateway {

struct Gateway::State {
  pg::Pool pool;
  Catalog catalog;
  std::string service_key;
};

// The routes, after the service key was checked.
boost::asio::awaitable<http::Response> table_route(Gateway::State& state, const http::Request& request,
                                                   const Table& table);
boost::asio::awaitable<http::Response> rpc_route(Gateway::State& state, const http::Request& request,
                                                 const Function& function);
boost::asio::awaitable<http::Response> current_user_route(Gateway::State& state, const http::Request& request);
// /auth/v1/admin/users and /auth/v1/admin/users/{id}, for the service key alone.
boost::asio::awaitable<http::Response> admin_users_route(Gateway::State& state, const http::Request& request);

// The token of an "Authorization: Bearer ..." field; empty when there is none.
std::string_view bearer_token(const http::Request& request);

// Content-Type application/json, with or without parameters.
bool has_json_body_type(const http::Request& request);

}  // namespace vellmor::sitedb_gateway
