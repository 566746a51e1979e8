#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/pg/connect_options.hpp"
#include "vellmor/pg/connection.hpp"
#include "vellmor/pg/error.hpp"
#include "vellmor/pg/params.hpp"
#include "vellmor/pg/result.hpp"

namespace vellmor::pg {

namespace detail {
struct PoolCore;
}

struct PoolOptions {
  std::uint32_t max_connections = 10;  // at least 1
  std::uint32_t min_connections = 0;   // kept open once the pool was first used; capped at max
  std::chrono::milliseconds idle_timeout{600'000};        // surplus idle connections close after this
  std::chrono::milliseconds acquire_timeout{30'000};      // longest wait for a connection
  std::chrono::milliseconds max_lifetime{1'800'000};      // a connection is retired after this
  std::chrono::milliseconds ping_after_idle{30'000};      // hand-out test makes a round trip after this idle time
  std::chrono::milliseconds connect_timeout{10'000};      // per connection attempt, within the acquire time-out
  std::chrono::milliseconds cancel_grace{2'000};          // see ConnectionSettings
  std::optional<std::chrono::milliseconds> statement_timeout{};  // default QueryOptions::timeout
  std::string application_name{};                       // when the URL names none
};

struct PoolStats {
  std::size_t open = 0;     // connections open or being opened
  std::size_t idle = 0;
  std::size_t waiting = 0;  // callers waiting for a connection
};

// A connection taken from the pool; going out of scope gives it back. A connection that is not
// idle outside a transaction (open transaction, aborted transaction, statement in flight, broken,
// session state changed, past its lifetime) is closed instead of reused.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  boost::asio::awaitable<expected<Result, Error>> query(std::string sql, Params params = {},
                                                        std::optional<QueryOptions> options = {});
  boost::asio::awaitable<expected<std::uint64_t, Error>> execute(std::string sql, Params params = {},
                                                                 std::optional<QueryOptions> options = {});

  // Close the connection on release instead of reusing it (after changing session state).
  void discard();
  void release();  // give it back now; the lease is empty afterwards
  bool valid() const { return connection_ != nullptr; }
  Connection& connection() { return *connection_; }
  int backend_pid() const;

 private:
  friend struct detail::PoolCore;
  Lease(std::shared_ptr<detail::PoolCore> pool, std::unique_ptr<Connection> connection);
  QueryOptions effective(std::optional<QueryOptions> options) const;

  std::shared_ptr<detail::PoolCore> pool_;
  std::unique_ptr<Connection> connection_;
};

// BEGIN ... COMMIT/ROLLBACK on one leased connection. Dropped without commit or rollback, its
// connection is closed (the server rolls back), never reused with the transaction open.
class Transaction {
 public:
  Transaction() = default;
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;
  ~Transaction() = default;

  static boost::asio::awaitable<expected<Transaction, Error>> begin(Lease lease);

  boost::asio::awaitable<expected<Result, Error>> query(std::string sql, Params params = {},
                                                        std::optional<QueryOptions> options = {});
  boost::asio::awaitable<expected<std::uint64_t, Error>> execute(std::string sql, Params params = {},
                                                                 std::optional<QueryOptions> options = {});
  // Both end the transaction and give the connection back, whatever the outcome. A COMMIT that
  // the server turned into a rollback (the transaction had failed) is a Server error 25P02.
  boost::asio::awaitable<expected<void, Error>> commit();
  boost::asio::awaitable<expected<void, Error>> rollback();

  bool active() const { return lease_.valid(); }

 private:
  explicit Transaction(Lease lease) : lease_(std::move(lease)) {}
  Lease lease_;
};

// An asynchronous connection pool. Creating it opens nothing: the first acquire opens the first
// connection, so a service can start while the database is down. Thread safe: any number of
// coroutines on any threads of the io_context may use one pool.
class Pool {
 public:
  Pool() = default;
  Pool(boost::asio::any_io_executor executor, ConnectOptions connect, PoolOptions options = {});
  Pool(Pool&&) noexcept = default;
  Pool& operator=(Pool&& other) noexcept;
  ~Pool();  // closes the pool; leases still out stay usable and are closed on release

  // Waits at most acquire_timeout: PoolTimeout then, a Connection error when a new connection
  // fails to open, PoolClosed after close().
  boost::asio::awaitable<expected<Lease, Error>> acquire();

  // One statement on a connection of its own (outside any transaction).
  boost::asio::awaitable<expected<Result, Error>> query(std::string sql, Params params = {},
                                                        std::optional<QueryOptions> options = {});
  boost::asio::awaitable<expected<std::uint64_t, Error>> execute(std::string sql, Params params = {},
                                                                 std::optional<QueryOptions> options = {});
  boost::asio::awaitable<expected<Transaction, Error>> begin();

  PoolStats stats() const;
  void close();

 private:
  std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace vellmor::pg
