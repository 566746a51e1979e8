/*
 * Runs a gateway inside the calling process, against a database created on the shared fixture
 * server from the schema file. start creates the database, opens the gateway, and serves it on a
 * loopback port as a task on the object's own io_. url and sql then reach the two sides: HTTP
 * through the gateway, and statements straight to the database. The destructor triggers shutdown
 * and waits for the serving task.
 */
#include "vellmor/sitedb_gateway/local_gateway.hpp"

#include <fstream>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/http/server.hpp"

namespace vellmor::sitedb_gateway {

expected<std::unique_ptr<LocalGateway>, std::string> LocalGateway::start(std::string_view database_name,
                                                                          std::string service_key) {
  auto server = fixtures::PgServer::shared();
  if (!server) return make_unexpected(server.error().message);
  std::ifstream in(VELLMOR_SITEDB_SCHEMA);
  if (!in) return make_unexpected(std::string("cannot read ") + VELLMOR_SITEDB_SCHEMA);
  const std::string schema{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (auto created = (*server)->create_database_with(database_name, schema); !created)
    return make_unexpected(created.error().message);

  // The object goes on the heap before the serving task starts, since that task keeps a reference
  // to shutdown_ and runs on io_; their addresses must not change when the result is returned.
  std::unique_ptr<LocalGateway> local(new LocalGateway());
  local->database_ = std::string(database_name);
  local->service_key_ = service_key;
  auto connect = pg::ConnectOptions::parse((*server)->url(database_name));
  if (!connect) return make_unexpected(connect.error().to_string());
  pg::PoolOptions options;
  options.max_connections = 4;
  auto gateway = local->io_.run(Gateway::open(pg::Pool(local->io_.executor(), std::move(*connect), options),
                                              GatewayOptions{std::move(service_key)}));
  if (!gateway) return make_unexpected(gateway.error());

  using boost::asio::ip::tcp;
  // Port 0 lets the system choose a free port. It must be read before the acceptor is moved into
  // serve_http.
  tcp::acceptor acceptor(local->io_.context(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  local->port_ = acceptor.local_endpoint().port();
  local->done_ = boost::asio::co_spawn(local->io_.context(),
                                       http::serve_http(std::move(acceptor), gateway->handler(), local->shutdown_),
                                       boost::asio::use_future);
  return local;
}

// Firing comes before waiting, as the serving task ends only on the trigger. The wait is capped at
// ten seconds. done_ is empty when start failed before serving, and then there is nothing to wait
// for.
LocalGateway::~LocalGateway() {
  shutdown_.fire();
  if (done_) done_->wait_for(std::chrono::seconds(10));
}

std::string LocalGateway::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

expected<std::string, std::string> LocalGateway::sql(std::string_view statement) const {
  auto server = fixtures::PgServer::shared();
  if (!server) return make_unexpected(server.error().message);
  auto out = (*server)->sql(statement, database_);
  if (!out) return make_unexpected(out.error().message);
  return *out;
}

}  // namespace vellmor::sitedb_gateway
