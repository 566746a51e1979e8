// The pool's own rules: lazy opening, limits, time-outs, retirement and recovery.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "pg_test_support.hpp"

namespace vellmor::pg {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class PoolBehaviourTest : public ::testing::Test {
 protected:
  Pool make_pool(const std::string& url, PoolOptions options = {}) {
    options.application_name = application_;
    return Pool(io_.get_executor(), options_for(url), options);
  }
  Pool make_pool(PoolOptions options = {}) { return make_pool(shared_server().url(), std::move(options)); }

  // Server-side count of this test's sessions.
  std::string sessions(fixtures::PgServer& server) {
    return server.sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + application_ + "'")
        .value_or("?");
  }
  std::string wait_for_sessions(fixtures::PgServer& server, std::string_view wanted) {
    std::string seen;
    for (int i = 0; i < 150; ++i) {
      seen = sessions(server);
      if (seen == wanted) break;
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }

  asio::io_context io_;
  const std::string application_ = unique_name("pool_rules");
};

asio::awaitable<expected<int, Error>> backend_pid(Pool& pool) {
  auto r = co_await pool.query("SELECT pg_backend_pid()");
  if (!r) co_return make_unexpected(r.error());
  co_return r->get<std::int32_t>(0, 0);
}

TEST_F(PoolBehaviourTest, OpensNothingUntilUsedAndFailsWithAConnectionErrorWhileTheServerIsDown) {
  auto own = fixtures::PgServer::start();
  ASSERT_TRUE(own) << own.error().to_string();
  fixtures::PgServer& server = **own;
  ASSERT_TRUE(server.stop());

  struct Seen {
    PoolStats before;
    Error while_down;
    expected<int, Error> after_start;
  };
  Pool pool = make_pool(server.url(), PoolOptions{.max_connections = 2});
  auto seen = run_on(io_, [&]() -> asio::awaitable<Seen> {
    Seen s;
    s.before = pool.stats();
    auto down = co_await pool.query("SELECT 1");
    s.while_down = down ? Error::make(ErrorKind::Usage, "succeeded") : down.error();
    co_return s;
  });
  EXPECT_EQ(seen.before.open, 0u);
  EXPECT_EQ(seen.while_down.kind, ErrorKind::Connection);
  EXPECT_NE(seen.while_down.message.find("connection"), std::string::npos) << seen.while_down.message;
  EXPECT_EQ(seen.while_down.message.find(server.password()), std::string::npos);
  EXPECT_EQ(pool.stats().open, 0u);  // the failed attempt gave its slot back

  ASSERT_TRUE(server.restart());
  auto pid = run_on(io_, [&]() -> asio::awaitable<expected<int, Error>> { co_return co_await backend_pid(pool); });
  EXPECT_TRUE(pid) << pid.error().to_string();
}

TEST_F(PoolBehaviourTest, CreatingThePoolOpensNoConnection) {
  Pool pool = make_pool(PoolOptions{.max_connections = 4, .min_connections = 2});
  // Even with a minimum to keep, nothing opens before the first use.
  run_on(io_, [&]() -> asio::awaitable<void> { co_await sleep_for(300ms); });
  EXPECT_EQ(pool.stats().open, 0u);
  EXPECT_EQ(sessions(shared_server()), "0");

  auto used = run_on(io_, [&]() -> asio::awaitable<expected<int, Error>> { co_return co_await backend_pid(pool); });
  ASSERT_TRUE(used) << used.error().to_string();
  // After the first use the pool tops up to the minimum by itself. `open` counts a connection
  // still being opened, and only a running loop finishes opening it, so wait for both to be idle.
  auto kept = run_on(io_, [&]() -> asio::awaitable<PoolStats> {
    for (int i = 0; i < 3000 && pool.stats().idle < 2; ++i) co_await sleep_for(10ms);
    co_return pool.stats();
  });
  EXPECT_EQ(kept.open, 2u);
  EXPECT_EQ(kept.idle, 2u);
  EXPECT_EQ(wait_for_sessions(shared_server(), "2"), "2");
}

TEST_F(PoolBehaviourTest, NeverOpensMoreThanMaxUnderConcurrentLoad) {
  struct Seen {
    int succeeded = 0;
    int most_leased = 0;
    std::size_t most_open = 0;
    std::set<int> pids;
  };
  constexpr int kTasks = 24;
  auto seen = run_on(
      io_,
      [&]() -> asio::awaitable<Seen> {
        Pool pool = make_pool(PoolOptions{.max_connections = 3});
        auto shared = std::make_shared<Seen>();
        std::mutex mutex;
        std::atomic<int> leased{0};
        std::atomic<bool> full{false};
        std::atomic<int> done{0};
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < kTasks; ++i) {
          asio::co_spawn(
              executor,
              [&]() -> asio::awaitable<void> {
                {
                  auto lease = co_await pool.acquire();
                  if (lease) {
                    const int now = ++leased;
                    if (now == 3) full = true;
                    // The first leases wait for one another, so the bound is reached however slowly
                    // a loaded machine opens the connections.
                    for (int i = 0; i < 1000 && !full; ++i) co_await sleep_for(10ms);
                    auto r = co_await lease->query("SELECT pg_backend_pid(), pg_sleep(0.05)");
                    --leased;
                    std::lock_guard lock(mutex);
                    shared->most_leased = std::max(shared->most_leased, now);
                    shared->most_open = std::max(shared->most_open, pool.stats().open);
                    if (r) {
                      ++shared->succeeded;
                      shared->pids.insert(r->get<std::int32_t>(0, 0).value_or(0));
                    }
                  }
                }  // the lease is back before the pool may go
                ++done;
              },
              asio::detached);
        }
        while (done < kTasks) co_await sleep_for(10ms);
        co_return *shared;
      },
      4);
  EXPECT_EQ(seen.succeeded, kTasks);
  EXPECT_EQ(seen.most_leased, 3);
  EXPECT_LE(seen.most_open, 3u);
  EXPECT_EQ(seen.pids.size(), 3u);
}

TEST_F(PoolBehaviourTest, AcquireTimesOutWhileEveryConnectionIsLeased) {
  struct Seen {
    Error timed_out;
    std::chrono::milliseconds took{};
    PoolStats during;
    bool later_ok = false;
    bool held_ok = false;
  };
  auto seen = run_on(io_, [&]() -> asio::awaitable<Seen> {
    // Long enough for a connect on a loaded test machine; the wait that times out opens nothing.
    Pool pool = make_pool(PoolOptions{.max_connections = 1, .acquire_timeout = 1000ms});
    Seen s;
    auto held = co_await pool.acquire();
    s.held_ok = held.has_value();
    const auto started = std::chrono::steady_clock::now();
    auto second = co_await pool.acquire();
    s.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    s.timed_out = second ? Error::make(ErrorKind::Usage, "succeeded") : second.error();
    s.during = pool.stats();
    held = Lease();  // given back
    auto third = co_await pool.acquire();
    s.later_ok = third.has_value();
    co_return s;
  });
  ASSERT_TRUE(seen.held_ok);
  EXPECT_EQ(seen.timed_out.kind, ErrorKind::PoolTimeout);
  EXPECT_EQ(seen.timed_out.message, "pool timed out while waiting for an open connection");
  EXPECT_GE(seen.took, 990ms);
  EXPECT_LT(seen.took, 3s);
  EXPECT_EQ(seen.during.waiting, 0u);  // the timed-out waiter left the queue
  EXPECT_TRUE(seen.later_ok);
}

TEST_F(PoolBehaviourTest, AWaiterGetsTheConnectionGivenBack) {
  auto pids = run_on(
      io_,
      [&]() -> asio::awaitable<std::pair<int, expected<int, Error>>> {
        Pool pool = make_pool(PoolOptions{.max_connections = 1, .acquire_timeout = 5s});
        auto held = co_await pool.acquire();
        const int first = held ? held->backend_pid() : -1;
        // The lease moves into the giver's own frame: giving it back wakes this coroutine on the
        // other thread, which may end (and free its frame) before the release has returned.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](expected<Lease, Error> lease) -> asio::awaitable<void> {
              co_await sleep_for(100ms);
              lease = Lease();
            }(std::move(held)),
            asio::detached);
        co_return std::pair{first, co_await backend_pid(pool)};
      },
      2);
  ASSERT_TRUE(pids.second) << pids.second.error().to_string();
  EXPECT_EQ(pids.first, *pids.second);
}

// A statement's socket waits in the event loop of the coroutine running it, so its round trips
// wake that loop alone: the pool's own context is never run here.
TEST_F(PoolBehaviourTest, StatementsWaitInTheCallersOwnLoop) {
  asio::io_context first_loop(1);
  asio::io_context second_loop(1);
  Pool pool = make_pool(PoolOptions{.max_connections = 1, .acquire_timeout = 5s});
  auto in_transaction = [&]() -> asio::awaitable<expected<int, Error>> {
    auto tx = co_await pool.begin();
    if (!tx) co_return make_unexpected(tx.error());
    auto r = co_await tx->query("SELECT pg_backend_pid()");
    if (!r) co_return make_unexpected(r.error());
    if (auto done = co_await tx->commit(); !done) co_return make_unexpected(done.error());
    co_return r->get<std::int32_t>(0, 0);
  };
  std::vector<expected<int, Error>> pids;
  // The one connection goes from loop to loop through the pool.
  pids.push_back(run_on(first_loop, in_transaction, 1, 20s));
  pids.push_back(run_on(second_loop, in_transaction, 1, 20s));
  pids.push_back(run_on(first_loop, in_transaction, 1, 20s));
  // A lease carried to another loop takes its socket along.
  auto lease = run_on(
      first_loop, [&]() -> asio::awaitable<expected<Lease, Error>> { co_return co_await pool.acquire(); }, 1, 20s);
  ASSERT_TRUE(lease) << lease.error().to_string();
  pids.push_back(run_on(
      second_loop,
      [&]() -> asio::awaitable<expected<int, Error>> {
        auto r = co_await lease->query("SELECT pg_backend_pid()");
        if (!r) co_return make_unexpected(r.error());
        co_return r->get<std::int32_t>(0, 0);
      },
      1, 20s));
  lease->release();
  pids.push_back(run_on(first_loop, in_transaction, 1, 20s));

  ASSERT_TRUE(pids.front()) << pids.front().error().to_string();
  for (const auto& pid : pids) {
    ASSERT_TRUE(pid) << pid.error().to_string();
    EXPECT_EQ(*pid, *pids.front());  // kept and reused throughout
  }
  EXPECT_EQ(pool.stats().open, 1u);
  EXPECT_EQ(pool.stats().idle, 1u);
}

TEST_F(PoolBehaviourTest, IdleTimeoutClosesSurplusConnectionsDownToTheMinimum) {
  Pool pool = make_pool(PoolOptions{.max_connections = 3, .min_connections = 1, .idle_timeout = 200ms});
  auto seen = run_on(io_, [&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    std::size_t held_open = 0;
    {
      // Three leases at once need three connections.
      auto a = co_await pool.acquire();
      auto b = co_await pool.acquire();
      auto c = co_await pool.acquire();
      held_open = pool.stats().open;
    }
    for (int i = 0; i < 300 && pool.stats().open > 1; ++i) co_await sleep_for(10ms);
    co_await sleep_for(400ms);  // and it stays at the minimum
    co_return std::pair{held_open, pool.stats().open};
  });
  EXPECT_EQ(seen.first, 3u);
  EXPECT_EQ(seen.second, 1u);
  EXPECT_EQ(wait_for_sessions(shared_server(), "1"), "1");
}

TEST_F(PoolBehaviourTest, RetiresConnectionsPastTheirLifetime) {
  auto pids = run_on(io_, [&]() -> asio::awaitable<std::pair<expected<int, Error>, expected<int, Error>>> {
    Pool pool = make_pool(PoolOptions{.max_connections = 1, .max_lifetime = 300ms});
    auto first = co_await backend_pid(pool);
    co_await sleep_for(450ms);
    co_return std::pair{first, co_await backend_pid(pool)};
  });
  ASSERT_TRUE(pids.first && pids.second);
  EXPECT_NE(*pids.first, *pids.second);
}

TEST_F(PoolBehaviourTest, HandOutCheckReplacesAConnectionTheServerEnded) {
  Pool pool = make_pool(PoolOptions{.max_connections = 1});
  auto first = run_on(io_, [&]() -> asio::awaitable<expected<int, Error>> { co_return co_await backend_pid(pool); });
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(shared_server().sql(fmt::format("SELECT pg_terminate_backend({})", *first)).value_or("?"), "t");
  // The terminate call returns before the backend has gone; the check can only see what arrived.
  const std::string gone = fmt::format("SELECT count(*) FROM pg_stat_activity WHERE pid = {}", *first);
  for (int i = 0; i < 250 && shared_server().sql(gone).value_or("?") != "0"; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(shared_server().sql(gone).value_or("?"), "0");
  auto second = run_on(io_, [&]() -> asio::awaitable<expected<int, Error>> { co_return co_await backend_pid(pool); });
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_NE(*first, *second);
}

TEST_F(PoolBehaviourTest, SessionSettingsDoNotLeakToTheNextLease) {
  auto seen = run_on(io_, [&]() -> asio::awaitable<expected<std::string, Error>> {
    Pool pool = make_pool(PoolOptions{.max_connections = 1});
    {
      auto lease = co_await pool.acquire();
      if (!lease) co_return make_unexpected(lease.error());
      auto set = co_await lease->query("SET statement_timeout = 1234");
      if (!set) co_return make_unexpected(set.error());
    }
    auto shown = co_await pool.query("SHOW statement_timeout", Params(), QueryOptions{Format::Text, std::nullopt});
    if (!shown) co_return make_unexpected(shown.error());
    co_return shown->get<std::string>(0, 0);
  });
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(*seen, "0");
}

TEST_F(PoolBehaviourTest, ResolvesHostNamesWithoutBlocking) {
  const std::string url = fmt::format("postgres://postgres:{}@localhost:{}/postgres", shared_server().password(),
                                      shared_server().port());
  auto pid = run_on(io_, [&]() -> asio::awaitable<expected<int, Error>> {
    Pool pool = make_pool(url);
    co_return co_await backend_pid(pool);
  });
  EXPECT_TRUE(pid) << pid.error().to_string();
}

TEST_F(PoolBehaviourTest, CloseFailsWaitersAndLaterAcquires) {
  auto seen = run_on(
      io_,
      [&]() -> asio::awaitable<std::pair<Error, Error>> {
        Pool pool = make_pool(PoolOptions{.max_connections = 1, .acquire_timeout = 10s});
        auto held = co_await pool.acquire();
        Error waiter_error;
        bool waiter_done = false;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
              auto waited = co_await pool.acquire();
              waiter_error = waited ? Error::make(ErrorKind::Usage, "succeeded") : waited.error();
              waiter_done = true;
            },
            asio::detached);
        co_await sleep_for(100ms);
        pool.close();
        while (!waiter_done) co_await sleep_for(5ms);
        auto after = co_await pool.acquire();
        co_return std::pair{waiter_error, after ? Error::make(ErrorKind::Usage, "succeeded") : after.error()};
      });
  EXPECT_EQ(seen.first.kind, ErrorKind::PoolClosed);
  EXPECT_EQ(seen.second.kind, ErrorKind::PoolClosed);
}

// PostgreSQL stops under a working pool and comes back on the same port.
class PoolRecoveryTest : public PoolBehaviourTest, public ::testing::WithParamInterface<Route> {};

TEST_P(PoolRecoveryTest, RecoversAfterTheServerRestarts) {
  auto own = fixtures::PgServer::start();
  ASSERT_TRUE(own) << own.error().to_string();
  fixtures::PgServer& server = **own;
  std::unique_ptr<fixtures::PgBouncer> bouncer;
  if (GetParam() == Route::Bouncer) {
    auto started = fixtures::PgBouncer::start(server);
    ASSERT_TRUE(started) << started.error().to_string();
    bouncer = std::move(*started);
  }
  const std::string url = bouncer ? bouncer->url() : server.url();
  // pgbouncer holds a client while it cannot reach the server: the client-side limit ends that.
  Pool pool = make_pool(url, PoolOptions{.max_connections = 2, .acquire_timeout = 3s, .statement_timeout = 3s});

  auto before = run_on(io_, [&]() -> asio::awaitable<expected<int, Error>> {
    // Two connections in the pool, both idle when the server goes away.
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (pool.query("SELECT pg_sleep(0.05)") && pool.query("SELECT pg_sleep(0.05)"));
    co_return co_await backend_pid(pool);
  });
  ASSERT_TRUE(before) << before.error().to_string();

  ASSERT_TRUE(server.stop());
  auto down = run_on(io_, [&]() -> asio::awaitable<Error> {
    auto r = co_await pool.query("SELECT 1");
    co_return r ? Error::make(ErrorKind::Usage, "succeeded") : r.error();
  });
  EXPECT_TRUE(down.kind == ErrorKind::Connection || down.kind == ErrorKind::Server ||
              (bouncer && down.kind == ErrorKind::Timeout))
      << down.message;

  ASSERT_TRUE(server.restart());
  auto after = run_on(io_, [&]() -> asio::awaitable<std::pair<int, expected<int, Error>>> {
    // pgbouncer may need a moment to log in to the server again.
    expected<int, Error> pid = make_unexpected(Error::make(ErrorKind::Usage, "not tried"));
    int attempts = 0;
    while (attempts < 50) {
      ++attempts;
      pid = co_await backend_pid(pool);
      if (pid) break;
      co_await sleep_for(100ms);
    }
    co_return std::pair{attempts, pid};
  });
  ASSERT_TRUE(after.second) << after.second.error().to_string();
  if (GetParam() == Route::Direct) {
    EXPECT_EQ(after.first, 1);  // dead idle connections never reach a caller
  }
  EXPECT_NE(*after.second, *before);
}

INSTANTIATE_TEST_SUITE_P(Routes, PoolRecoveryTest, ::testing::Values(Route::Direct, Route::Bouncer), route_name);

TEST_F(PoolBehaviourTest, ForcedTlsCarriesLargeResults) {
  auto own = fixtures::PgServer::start(fixtures::PgServerOptions{.tls = true});
  ASSERT_TRUE(own) << own.error().to_string();
  // The URL says no TLS; forcing it (DATABASE_SSL) wins.
  auto options = options_for((*own)->url() + "?sslmode=disable");
  options.require_tls();
  auto seen = run_on(io_, [&]() -> asio::awaitable<expected<std::pair<bool, std::int64_t>, Error>> {
    Pool pool(io_.get_executor(), options, PoolOptions{.max_connections = 1});
    auto tls = co_await pool.query("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    if (!tls) co_return make_unexpected(tls.error());
    // Several megabytes in TLS records larger than libpq's read buffer.
    auto big = co_await pool.query("SELECT repeat(md5(g::text), 200) FROM generate_series(1, 1000) AS g");
    if (!big) co_return make_unexpected(big.error());
    std::int64_t bytes = 0;
    for (int row = 0; row < big->row_count(); ++row) bytes += static_cast<std::int64_t>(big->raw(row, 0).size());
    co_return std::pair{tls->get<bool>(0, 0).value_or(false), bytes};
  });
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_TRUE(seen->first);
  EXPECT_EQ(seen->second, 1000LL * 32 * 200);
}

}  // namespace
}  // namespace vellmor::pg
