#pragma once

// Shared state over a fresh readings database, for the handler tests.

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/pg/connect_options.hpp"
#include "vellmor/pg/pool.hpp"
#include "vellmor/timescale_api/app_state.hpp"

namespace vellmor::timescale_api::testing {

inline fixtures::PgServer& shared_pg() {
  auto server = fixtures::PgServer::shared();
  if (!server) throw std::runtime_error(server.error().to_string());
  return **server;
}

// A readings database of its own for each call (tests of one binary may run in parallel
// processes against the one shared server).
inline std::string fresh_readings_database(std::string_view prefix) {
  static std::atomic<int> counter{0};
  const std::string name = fmt::format("{}_{}_{}", prefix, ::getpid(), counter++);
  auto url = fixtures::create_readings_database(shared_pg(), name);
  if (!url) throw std::runtime_error(url.error().to_string());
  return *url;
}

// The service's state over `database_url`, with the local cache tier only. `tweak` may change the
// settings before the state is built.
inline SharedState make_state(boost::asio::any_io_executor executor, const std::string& database_url,
                              const std::function<void(ApiSettings&)>& tweak = {},
                              pg::PoolOptions pool_options = {}) {
  ApiSettings settings;
  if (tweak) tweak(settings);
  auto connect = pg::ConnectOptions::parse(database_url);
  if (!connect) throw std::runtime_error(connect.error().to_string());
  pg::Pool pool(executor, std::move(*connect), pool_options);
  ResponseCache cache(settings.cache_max_keys);
  return std::make_shared<AppState>(std::move(settings), std::move(pool), std::nullopt, executor, std::move(cache));
}

}  // namespace vellmor::timescale_api::testing
