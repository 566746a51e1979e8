#pragma once

// A small REST and auth gateway over the site database, standing in for the one the Edge
// Server runs beside the daemon, for tests and the local stack:
//   /rest/v1/{table}         GET (select, eq. filters, or), POST (on_conflict, Prefer), PATCH
//   /rest/v1/rpc/{function}  POST, the body's keys being the function's named arguments
//   /auth/v1/user            GET, the user of the bearer session token
// Every request carries the service key in `apikey`; the REST routes also as the bearer token.
// Table, column and function names are checked against the database's public schema as read
// at start-up; every value reaches the database as a bound parameter.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/http/handler.hpp"
#include "vellmor/pg/pool.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace vellmor::sitedb_gateway {

struct GatewayOptions {
  std::string service_key;
};

class Gateway {
 public:
  Gateway() = default;  // serves nothing; for results that need a default
  // Reads the catalog of the public schema once; a schema changed later is not seen.
  static boost::asio::awaitable<expected<Gateway, std::string>> open(pg::Pool pool, GatewayOptions options);

  // Copies share the pool and the catalog.
  boost::asio::awaitable<http::Response> handle(http::Request request) const;
  http::Handler handler() const;

  struct State;

 private:
  explicit Gateway(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct GatewaySettings {
  std::string database_url;
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;
  std::string service_key;
};

// DATABASE_URL, BIND_ADDRESS (a loopback address, default 127.0.0.1), PORT, SITEDB_SERVICE_KEY.
expected<GatewaySettings, std::string> settings_from_environment();

// Serves until `shutdown` fires. Logs "site database gateway listening" with `addr`.
boost::asio::awaitable<expected<void, std::string>> run_gateway(GatewaySettings settings,
                                                                runtime::Trigger& shutdown);

}  // namespace vellmor::sitedb_gateway
