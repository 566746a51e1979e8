#pragma once

// Shared state over a fresh readings database, for the handler tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "vellmor/expected.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/pg/connect_options.hpp"
#include "vellmor/pg/pool.hpp"
#include "vellmor/pg/result.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"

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

// An empty database of its own for each call: no readings schema, so every query fails.
inline std::string fresh_empty_database(std::string_view prefix) {
  static std::atomic<int> counter{0};
  const std::string name = fmt::format("{}_{}_{}", prefix, ::getpid(), counter++);
  auto created = shared_pg().create_database(name);
  if (!created) throw std::runtime_error(created.error().to_string());
  return shared_pg().url(name);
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

// Fails the test with `message` when the state's background tasks have not all ended within `limit`.
inline void wait_until_idle(const AppState& state, std::string_view message,
                            std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (state.background_tasks.running() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(state.background_tasks.running(), 0u) << message;
}

// Runs one statement through the state's pool, failing the test on an error.
inline void execute_sql(fixtures::IoThreads& io, const SharedState& state, std::string statement) {
  auto done = io.run([](SharedState s, std::string text) -> boost::asio::awaitable<expected<std::uint64_t, pg::Error>> {
    co_return co_await s->pool.execute(std::move(text));
  }(state, std::move(statement)));
  ASSERT_TRUE(done) << done.error().to_string();
}

// The first result of `query` as text through the state's pool, or "error: ..." on a failure.
inline std::string query_text(fixtures::IoThreads& io, const SharedState& state, std::string query) {
  auto result = io.run([](SharedState s, std::string q) -> boost::asio::awaitable<expected<pg::Result, pg::Error>> {
    co_return co_await s->pool.query(std::move(q));
  }(state, std::move(query)));
  if (!result) return "error: " + result.error().to_string();
  auto value = result->get<std::string>(0, 0);
  return value ? *value : "error: " + value.error().to_string();
}

}  // namespace vellmor::timescale_api::testing
