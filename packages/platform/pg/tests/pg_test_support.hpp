#pragma once

// Running coroutines in tests and reaching the shared PostgreSQL and pgbouncer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/pgbouncer_server.hpp"
#include "vellmor/pg/connect_options.hpp"
#include "vellmor/pg/pool.hpp"

namespace vellmor::pg::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the coroutine made by `body` on `threads` threads of `io` and returns its value. Waits at
// most `limit`; then the test fails instead of hanging.
template <class Body>
auto run_on(asio::io_context& io, Body&& body, unsigned threads = 1, std::chrono::seconds limit = 90s) {
  using Awaitable = decltype(body());
  using T = typename Awaitable::value_type;
  io.restart();
  std::future<T> future = asio::co_spawn(io, std::forward<Body>(body), asio::use_future);
  std::vector<std::thread> runners;
  for (unsigned i = 0; i < threads; ++i) runners.emplace_back([&io] { io.run(); });
  const bool finished = future.wait_for(limit) == std::future_status::ready;
  // Let what the body left behind (pool maintenance ending after close) finish briefly; a pool
  // that outlives the body keeps the context busy, so this is bounded.
  if (finished) {
    const auto until = std::chrono::steady_clock::now() + 250ms;
    while (!io.stopped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }
  io.stop();
  for (auto& runner : runners) runner.join();
  if (!finished) {
    ADD_FAILURE() << "the coroutine did not finish within " << limit.count() << " s";
    std::abort();  // its frame still refers to the test's locals
  }
  return future.get();
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

inline fixtures::PgServer& shared_server() {
  auto server = fixtures::PgServer::shared();
  if (!server) {
    ADD_FAILURE() << server.error().to_string();
    std::abort();
  }
  return **server;
}

inline fixtures::PgBouncer& shared_bouncer() {
  auto bouncer = fixtures::PgBouncer::shared();
  if (!bouncer) {
    ADD_FAILURE() << bouncer.error().to_string();
    std::abort();
  }
  return **bouncer;
}

enum class Route { Direct, Bouncer };

inline std::string route_name(const ::testing::TestParamInfo<Route>& info) {
  return info.param == Route::Direct ? "Direct" : "PgBouncer";
}

inline std::string url_for(Route route, std::string_view database = "postgres") {
  return route == Route::Direct ? shared_server().url(database) : shared_bouncer().url(database);
}

inline ConnectOptions options_for(const std::string& url) {
  auto options = ConnectOptions::parse(url);
  if (!options) {
    ADD_FAILURE() << options.error().to_string();
    std::abort();
  }
  return std::move(*options);
}

// A name no other test uses, for tables and application names.
inline std::string unique_name(std::string_view stem) {
  static std::atomic<int> counter{0};
  return fmt::format("{}_{}_{}", stem, ::getpid(), counter++);
}

}  // namespace vellmor::pg::testing
