/*
 * Shares a bounded set of PostgreSQL connections among coroutines. Pool forwards to a shared
 * PoolCore, whose acquire() takes an idle connection, opens one in a free slot, or queues a waiter
 * until something is handed over or the deadline passes. The connection travels in a Lease, which
 * returns it through PoolCore::release() to the next waiter, the idle list or closure; a
 * Transaction holds such a Lease from BEGIN to its end. The count `open` is the slot budget behind
 * all this, changed under the mutex, and each slot has one owner at a time. Leases keep the core
 * alive after the Pool is gone.
 */
#include "vellmor/pg/pool.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "vellmor/log/logger.hpp"

namespace vellmor::pg {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {
namespace {

constexpr std::string_view kTarget = "vellmor_pg::pool";

// A waiter is handed either a connection, or (null) the right to open one in a freed slot, or the
// error shut_down when the pool closes.
using GrantChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::unique_ptr<Connection>)>;

struct Waiter {
  // Capacity 1 lets a grant be stored before the waiter starts to receive. One place is enough,
  // since a waiter leaves the queue before it is sent its single message.
  explicit Waiter(const asio::any_io_executor& executor) : channel(executor, 1) {}
  GrantChannel channel;
};

struct IdleConnection {
  std::unique_ptr<Connection> connection;
  Clock::time_point idle_since;
};

// Permit carries no connection, but its slot is already counted in `open`, so the receiver must
// use it or give it back.
enum class GrantKind { Connection, Permit, TimedOut, Closed, Cancelled };

struct Grant {
  GrantKind kind = GrantKind::TimedOut;
  std::unique_ptr<Connection> connection;
};

Error pool_timeout() { return Error::make(ErrorKind::PoolTimeout, std::string(kPoolTimeoutMessage)); }
Error pool_closed() { return Error::make(ErrorKind::PoolClosed, "the connection pool is closed"); }

// Ticks at a quarter of the shorter limit, kept between 25 ms and 1 s. A shortest limit of 2 s
// gives 500 ms, one of 60 s is capped at 1 s, and one of 40 ms is raised to 25 ms.
std::chrono::milliseconds tick_for(const PoolOptions& options) {
  const auto shortest = std::min(options.idle_timeout, options.max_lifetime);
  return std::clamp(shortest / 4, std::chrono::milliseconds(25), std::chrono::milliseconds(1000));
}

}  // namespace

struct PoolCore : std::enable_shared_from_this<PoolCore> {
  PoolCore(asio::any_io_executor executor_in, ConnectOptions connect_in, PoolOptions options_in)
      : executor(std::move(executor_in)),
        strand(asio::make_strand(executor)),
        maintenance_timer(strand),
        connect(std::move(connect_in)),
        options(std::move(options_in)) {
    // With no slot at all, acquire() could do nothing but wait. Capping the minimum at the maximum
    // keeps maintenance from opening more connections than the pool allows.
    options.max_connections = std::max<std::uint32_t>(options.max_connections, 1);
    options.min_connections = std::min(options.min_connections, options.max_connections);
    settings.connect_timeout = options.connect_timeout;
    settings.cancel_grace = options.cancel_grace;
    settings.application_name = options.application_name;
  }

  asio::awaitable<expected<Lease, Error>> acquire();
  asio::awaitable<Grant> wait_for_grant(const std::shared_ptr<Waiter>& waiter, Clock::time_point deadline);
  asio::awaitable<bool> fit_for_hand_out(Connection& connection, Clock::time_point idle_since,
                                         Clock::time_point deadline);
  asio::awaitable<void> maintain();
  void start_maintenance();
  void release(std::unique_ptr<Connection> connection);
  void give_back_slot();
  void close();
  PoolStats stats() const;

  // The order of these three members matters: the constructor builds the strand from the executor
  // and the timer from the strand.
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer maintenance_timer;  // touched on the strand only
  ConnectOptions connect;
  PoolOptions options;
  ConnectionSettings settings;

  // Guards the fields below. It is not held across a co_await or while a connection is being
  // closed, and it is mutable so that stats() can lock it.
  mutable std::mutex mutex;
  // `idle` and `waiters` are not both filled: acquire() queues a waiter when nothing is idle, and
  // release() adds to `idle` when nobody waits.
  std::deque<IdleConnection> idle;  // most recently used at the back
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::size_t open = 0;  // open or being opened, leased ones included
  bool closed = false;
  bool maintenance_started = false;
};

namespace {

// Owns one unit of PoolCore::open until kept: thrown out of a coroutine or dropped on failure,
// the slot goes back (to a waiter, or off the count).
class SlotGuard {
 public:
  explicit SlotGuard(PoolCore& core) : core_(&core) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  // Giving the slot back locks the pool's mutex, so a guard must not end while that mutex is held.
  ~SlotGuard() {
    if (core_ != nullptr) core_->give_back_slot();
  }
  void keep() { core_ = nullptr; }

 private:
  PoolCore* core_;
};

}  // namespace

// Passing the slot to a waiter leaves `open` unchanged, because the waiter takes over the same
// unit. With a maximum of 2, both slots taken and one waiter, `open` stays 2 and the waiter may
// open a replacement. Sending under the lock is what lets wait_for_grant() trust that a waiter
// missing from the queue already has its message.
void PoolCore::give_back_slot() {
  std::lock_guard lock(mutex);
  if (!closed && !waiters.empty()) {
    auto waiter = std::move(waiters.front());
    waiters.pop_front();
    waiter->channel.try_send(boost::system::error_code(), std::unique_ptr<Connection>());
    return;
  }
  --open;
}

// Takes over the connection together with its slot. A reusable one goes to the longest waiting
// caller or to the idle list, and its slot goes with it. Otherwise the connection is closed first
// and the slot given back after, which may turn into a permit for a waiter.
void PoolCore::release(std::unique_ptr<Connection> connection) {
  const bool reuse = connection->reusable() && Clock::now() - connection->opened_at() < options.max_lifetime;
  // Out of the loop of its last caller, which may end before the pool does.
  if (reuse) connection->park();
  {
    std::lock_guard lock(mutex);
    if (reuse && !closed) {
      if (!waiters.empty()) {
        auto waiter = std::move(waiters.front());
        waiters.pop_front();
        waiter->channel.try_send(boost::system::error_code(), std::move(connection));
      } else {
        idle.push_back(IdleConnection{std::move(connection), Clock::now()});
      }
      return;
    }
  }
  log::debug(kTarget, "connection closed instead of reused", {{"pid", connection->backend_pid()}});
  if (connection->statement_in_flight()) {
    // Its caller gave up mid-statement: let the cancelled statement end before the connection
    // closes; the slot stays taken until then, so max_connections holds on the server too.
    asio::co_spawn(
        executor,
        [self = shared_from_this(), abandoned = std::move(connection)]() mutable -> asio::awaitable<void> {
          co_await abandoned->settle(Clock::now() + self->options.cancel_grace);
          // Closed before the slot is returned, so a waiter does not open its replacement while
          // this one is still up.
          abandoned.reset();
          self->give_back_slot();
        },
        asio::detached);
    return;
  }
  connection.reset();
  give_back_slot();
}

// Waits for a grant or the deadline, whichever comes first, and must leave nothing behind: by the
// end the waiter is out of the queue, and anything handed to it is either returned to the caller
// or passed on.
asio::awaitable<Grant> PoolCore::wait_for_grant(const std::shared_ptr<Waiter>& waiter, Clock::time_point deadline) {
  Grant grant;
  bool got = false;
  bool cancelled = false;
  try {
    // The deadline is a fixed point in time, so repeated waits within one acquire() do not add up
    // to more than the time-out.
    asio::steady_timer timer(executor, deadline);
    auto [order, receive_error, connection, timer_error] =
        co_await asio::experimental::make_parallel_group(waiter->channel.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_error;
    // Both operations can finish before the group resumes, so a received grant counts even if the
    // timer also fired.
    if (!receive_error) {
      got = true;
      grant.kind = connection ? GrantKind::Connection : GrantKind::Permit;
      grant.connection = std::move(connection);
    } else if (receive_error == asio::error::shut_down) {
      co_return Grant{GrantKind::Closed, nullptr};
    }
    // Cancellation is looked up separately because it can arrive together with a successful grant.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    cancelled = state.cancelled() != asio::cancellation_type::none;
  } catch (const boost::system::system_error&) {
    cancelled = true;
  }
  // The mutex settles the race with the senders. If the waiter is still queued, nobody has granted
  // it anything, and removing it here makes sure nobody will.
  if (!got) {
    {
      std::lock_guard lock(mutex);
      auto it = std::find(waiters.begin(), waiters.end(), waiter);
      if (it != waiters.end()) {
        waiters.erase(it);
        co_return Grant{cancelled ? GrantKind::Cancelled : GrantKind::TimedOut, nullptr};
      }
    }
    // Handed something just as the wait ended: it is already in the channel.
    waiter->channel.try_receive([&](boost::system::error_code error, std::unique_ptr<Connection> connection) {
      if (error) {
        grant.kind = GrantKind::Closed;
        return;
      }
      got = true;
      grant.kind = connection ? GrantKind::Connection : GrantKind::Permit;
      grant.connection = std::move(connection);
    });
  }
  if (cancelled && got) {
    // The caller is gone: pass what we were handed on.
    if (grant.connection) {
      release(std::move(grant.connection));
    } else {
      give_back_slot();
    }
    co_return Grant{GrantKind::Cancelled, nullptr};
  }
  co_return grant;
}

// Runs the cheap local checks first and pings the server only after a long enough idle time. The
// ping ends at the acquire deadline or after connect_timeout, whichever is sooner, so one dead
// connection cannot use up more time than that.
asio::awaitable<bool> PoolCore::fit_for_hand_out(Connection& connection, Clock::time_point idle_since,
                                                 Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  if (now - connection.opened_at() >= options.max_lifetime) co_return false;
  if (!connection.check_idle()) co_return false;
  if (now - idle_since < options.ping_after_idle) co_return true;
  auto pinged = co_await connection.ping(std::min(deadline, now + options.connect_timeout));
  co_return pinged.has_value();
}

// Each turn of the loop obtains one slot, with or without a connection, and ends in a Lease, an
// error, or another turn after a stale connection was dropped. The deadline is set once, before
// the loop, so retries share it.
asio::awaitable<expected<Lease, Error>> PoolCore::acquire() {
  const Clock::time_point deadline = Clock::now() + options.acquire_timeout;
  // Started here because shared_from_this() is not usable in the constructor. The minimum number
  // of connections is therefore not opened before the first acquire.
  start_maintenance();
  while (true) {
    std::unique_ptr<Connection> candidate;
    Clock::time_point idle_since = Clock::now();
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex);
      if (closed) co_return make_unexpected(pool_closed());
      if (!idle.empty()) {
        // Taking the most recently used connection leaves the others at the front to age, so
        // maintenance can retire them after a burst of load.
        candidate = std::move(idle.back().connection);
        idle_since = idle.back().idle_since;
        idle.pop_back();
      } else if (open < options.max_connections) {
        // Reserved under the lock, before connecting, so that concurrent callers cannot together
        // exceed the maximum.
        ++open;  // this caller opens one
      } else {
        waiter = std::make_shared<Waiter>(executor);
        waiters.push_back(waiter);
      }
    }
    if (waiter) {
      Grant grant = co_await wait_for_grant(waiter, deadline);
      switch (grant.kind) {
        case GrantKind::TimedOut: co_return make_unexpected(pool_timeout());
        case GrantKind::Closed: co_return make_unexpected(pool_closed());
        case GrantKind::Cancelled:
          co_return make_unexpected(Error::make(ErrorKind::Cancelled, "the wait for a connection was abandoned"));
        case GrantKind::Connection: candidate = std::move(grant.connection); break;
        case GrantKind::Permit: break;  // open one in the freed slot
      }
    }
    // Whichever branch led here, this turn now owns exactly one unit of `open`: that of the
    // candidate, of a permit, or the one just added.
    SlotGuard slot(*this);
    if (candidate) {
      if (co_await fit_for_hand_out(*candidate, idle_since, deadline)) {
        // From here the slot belongs to the Lease, which returns it with the connection.
        slot.keep();
        co_return Lease(shared_from_this(), std::move(candidate));
      }
      log::debug(kTarget, "connection failed its hand-out check", {{"pid", candidate->backend_pid()}});
      // Closed explicitly because `slot` is destroyed before `candidate`; otherwise the slot would
      // be free while the old connection was still open.
      candidate.reset();
      if (Clock::now() >= deadline) co_return make_unexpected(pool_timeout());
      continue;  // the slot goes back as `slot` ends
    }
    // Opened from the caller's loop, where its statements will run.
    auto opened = co_await Connection::connect(co_await asio::this_coro::executor, connect, deadline, settings);
    if (!opened) {
      log::debug(kTarget, "connection attempt failed",
                 {{"server", connect.describe()}, {"error", opened.error().message}});
      // A connection error past the deadline is reported as a pool time-out, since the caller's
      // waiting time is what ran out. Other failures are passed on as they are.
      if (opened.error().kind == ErrorKind::Connection && Clock::now() >= deadline)
        co_return make_unexpected(pool_timeout());
      co_return make_unexpected(std::move(opened.error()));
    }
    log::debug(kTarget, "connection opened", {{"server", connect.describe()}, {"pid", (*opened)->backend_pid()}});
    slot.keep();
    co_return Lease(shared_from_this(), std::move(*opened));
  }
}

void PoolCore::start_maintenance() {
  {
    std::lock_guard lock(mutex);
    // Test and set happen under one lock, so simultaneous first callers start a single maintenance
    // loop.
    if (maintenance_started || closed) return;
    maintenance_started = true;
  }
  asio::co_spawn(
      strand,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        try {
          co_await self->maintain();
        } catch (const std::exception& error) {
          log::error(kTarget, "pool maintenance stopped", {{"error", error.what()}});
        }
      },
      asio::detached);
}

// Runs on the strand from the first acquire until close: retires idle connections past their
// lifetime or (above the minimum) past the idle time-out, and opens connections up to the minimum.
asio::awaitable<void> PoolCore::maintain() {
  const auto tick = tick_for(options);
  while (true) {
    maintenance_timer.expires_after(tick);
    // as_tuple returns the cancellation as a value instead of throwing, so a cancel from close()
    // leads straight to the `closed` check below.
    co_await maintenance_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::vector<std::unique_ptr<Connection>> retired;
    std::size_t to_open = 0;
    {
      std::lock_guard lock(mutex);
      if (closed) co_return;
      const Clock::time_point now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        const bool expired = now - it->connection->opened_at() >= options.max_lifetime;
        // `open` falls as the loop retires connections, which stops it at the minimum. With 5
        // open, a minimum of 3 and 4 idle past the time-out, the two at the front go and the other
        // two stay.
        const bool surplus = now - it->idle_since >= options.idle_timeout && open > options.min_connections;
        if (expired || surplus) {
          retired.push_back(std::move(it->connection));
          it = idle.erase(it);
          // The count can drop directly, without give_back_slot(), because a non-empty idle list
          // means that nobody is waiting.
          --open;
        } else {
          ++it;
        }
      }
      if (open < options.min_connections) {
        to_open = options.min_connections - open;
        // All missing slots are reserved before the lock is released, so callers cannot claim them
        // while the connections are being opened.
        open += to_open;
      }
    }
    if (!retired.empty()) log::debug(kTarget, "idle connections closed", {{"count", retired.size()}});
    retired.clear();
    for (std::size_t i = 0; i < to_open; ++i) {
      auto opened = co_await Connection::connect(executor, connect, Clock::now() + options.connect_timeout, settings);
      if (!opened) {
        log::debug(kTarget, "could not open a connection to keep", {{"error", opened.error().message}});
        // Returns the failed slot and those not yet tried: if 3 were reserved and the second
        // attempt fails, 2 go back. The next tick tries again.
        for (std::size_t j = i; j < to_open; ++j) give_back_slot();
        break;
      }
      // Goes through release() so that a waiter is served before the idle list, and so that the
      // connection is closed if the pool closed in the meantime.
      release(std::move(*opened));
    }
  }
}

// Fails the waiters and drops the idle connections, but leaves leased ones alone: they stay
// counted in `open` and are closed when their leases return them. Calling it again has no effect.
void PoolCore::close() {
  std::deque<IdleConnection> dropped;
  std::deque<std::shared_ptr<Waiter>> failed;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    dropped.swap(idle);
    open -= dropped.size();
    failed.swap(waiters);
    for (const auto& waiter : failed)
      waiter->channel.try_send(asio::error::shut_down, std::unique_ptr<Connection>());
  }
  dropped.clear();
  // The timer belongs to the strand, hence the post. If maintenance is busy between two waits when
  // the cancel runs, it sees `closed` at its next tick. Ending that loop matters because it holds
  // a reference to the core.
  asio::post(strand, [self = shared_from_this()] { self->maintenance_timer.cancel(); });
}

PoolStats PoolCore::stats() const {
  std::lock_guard lock(mutex);
  return PoolStats{open, idle.size(), waiters.size()};
}

}  // namespace detail

// --- Lease ---

Lease::Lease(std::shared_ptr<detail::PoolCore> pool, std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

// The connection held so far goes back to its own pool before pool_ is overwritten.
Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

Lease::~Lease() { release(); }

// Can be repeated, since the first call leaves connection_ empty. pool_ is reset last because the
// core must survive the hand-back.
void Lease::release() {
  if (connection_) pool_->release(std::move(connection_));
  pool_.reset();
}

// Only marks the connection, which stays with this lease. PoolCore::release() asks reusable()
// later and decides then whether to keep it.
void Lease::discard() {
  if (connection_) connection_->mark_session_changed();
}

int Lease::backend_pid() const { return connection_ ? connection_->backend_pid() : 0; }

// Options given by the caller are used whole and not merged with the pool's. The pool's statement
// time-out applies when none are given.
QueryOptions Lease::effective(std::optional<QueryOptions> options) const {
  if (options) return *options;
  QueryOptions defaults;
  if (pool_) defaults.timeout = pool_->options.statement_timeout;
  return defaults;
}

namespace {
Error empty_lease() { return Error::make(ErrorKind::Usage, "the lease holds no connection"); }
}  // namespace

asio::awaitable<expected<Result, Error>> Lease::query(std::string sql, Params params,
                                                      std::optional<QueryOptions> options) {
  if (!connection_) co_return make_unexpected(empty_lease());
  co_return co_await connection_->query(std::move(sql), std::move(params), effective(options));
}

asio::awaitable<expected<std::uint64_t, Error>> Lease::execute(std::string sql, Params params,
                                                               std::optional<QueryOptions> options) {
  if (!connection_) co_return make_unexpected(empty_lease());
  co_return co_await connection_->execute(std::move(sql), std::move(params), effective(options));
}

// --- Transaction ---

namespace {
Error finished_transaction() { return Error::make(ErrorKind::Usage, "the transaction is already finished"); }
}  // namespace

asio::awaitable<expected<Transaction, Error>> Transaction::begin(Lease lease) {
  if (!lease.valid()) co_return make_unexpected(empty_lease());
  auto begun = co_await lease.query("BEGIN");
  // On failure the lease ends with this coroutine, which returns the connection to the pool.
  if (!begun) co_return make_unexpected(std::move(begun.error()));
  co_return Transaction(std::move(lease));
}

asio::awaitable<expected<Result, Error>> Transaction::query(std::string sql, Params params,
                                                            std::optional<QueryOptions> options) {
  if (!lease_.valid()) co_return make_unexpected(finished_transaction());
  co_return co_await lease_.query(std::move(sql), std::move(params), options);
}

asio::awaitable<expected<std::uint64_t, Error>> Transaction::execute(std::string sql, Params params,
                                                                     std::optional<QueryOptions> options) {
  if (!lease_.valid()) co_return make_unexpected(finished_transaction());
  co_return co_await lease_.execute(std::move(sql), std::move(params), options);
}

asio::awaitable<expected<void, Error>> Transaction::commit() {
  if (!lease_.valid()) co_return make_unexpected(finished_transaction());
  // Moving the lease out marks the transaction as finished before the statement runs, so later
  // calls get the usage error whatever the outcome. The local lease returns the connection when
  // this coroutine ends.
  Lease lease = std::move(lease_);
  auto done = co_await lease.query("COMMIT");
  if (!done) co_return make_unexpected(std::move(done.error()));
  // PostgreSQL answers COMMIT in a failed transaction with the tag ROLLBACK and no error, so
  // without this check lost work would be reported as committed. 25P02 is its code for a failed
  // transaction.
  if (done->command_tag() == "ROLLBACK") {
    Error error = Error::make(ErrorKind::Server, "the transaction had failed; COMMIT rolled it back");
    error.sqlstate = "25P02";
    co_return make_unexpected(std::move(error));
  }
  co_return expected<void, Error>{};
}

asio::awaitable<expected<void, Error>> Transaction::rollback() {
  if (!lease_.valid()) co_return make_unexpected(finished_transaction());
  // As in commit(), the transaction counts as finished even if the statement fails.
  Lease lease = std::move(lease_);
  auto done = co_await lease.query("ROLLBACK");
  if (!done) co_return make_unexpected(std::move(done.error()));
  co_return expected<void, Error>{};
}

// --- Pool ---

Pool::Pool(asio::any_io_executor executor, ConnectOptions connect, PoolOptions options)
    : core_(std::make_shared<detail::PoolCore>(std::move(executor), std::move(connect), std::move(options))) {}

// Closes the current core before taking the other one. Leases from the old core remain valid and
// keep it alive until they end.
Pool& Pool::operator=(Pool&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

Pool::~Pool() { close(); }

void Pool::close() {
  if (core_) core_->close();
}

asio::awaitable<expected<Lease, Error>> Pool::acquire() {
  if (!core_) co_return make_unexpected(detail::pool_closed());
  co_return co_await core_->acquire();
}

// The lease is local, so the connection is back in the pool before the caller resumes. Consecutive
// calls may run on different connections, so statements that depend on session state need one
// Lease or Transaction.
asio::awaitable<expected<Result, Error>> Pool::query(std::string sql, Params params,
                                                     std::optional<QueryOptions> options) {
  auto lease = co_await acquire();
  if (!lease) co_return make_unexpected(std::move(lease.error()));
  co_return co_await lease->query(std::move(sql), std::move(params), options);
}

asio::awaitable<expected<std::uint64_t, Error>> Pool::execute(std::string sql, Params params,
                                                              std::optional<QueryOptions> options) {
  auto lease = co_await acquire();
  if (!lease) co_return make_unexpected(std::move(lease.error()));
  co_return co_await lease->execute(std::move(sql), std::move(params), options);
}

asio::awaitable<expected<Transaction, Error>> Pool::begin() {
  auto lease = co_await acquire();
  if (!lease) co_return make_unexpected(std::move(lease.error()));
  // The lease moves into the transaction, which keeps the same connection until commit or
  // rollback.
  co_return co_await Transaction::begin(std::move(*lease));
}

PoolStats Pool::stats() const { return core_ ? core_->stats() : PoolStats{}; }

}  // namespace vellmor::pg
