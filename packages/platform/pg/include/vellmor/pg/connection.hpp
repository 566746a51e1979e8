#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/pg/connect_options.hpp"
#include "vellmor/pg/error.hpp"
#include "vellmor/pg/params.hpp"
#include "vellmor/pg/result.hpp"

namespace vellmor::pg {

struct QueryOptions {
  Format result_format = Format::Binary;
  // Client-side limit: when it runs out the statement is cancelled (PQcancel) and the call gives a
  // Timeout error. The connection is then closed rather than reused, so a late cancel can never
  // hit a later statement and nothing like SET statement_timeout stays behind on it.
  std::optional<std::chrono::milliseconds> timeout{};
};

struct ConnectionSettings {
  std::chrono::milliseconds connect_timeout{10'000};  // a URL's connect_timeout takes precedence
  std::chrono::milliseconds cancel_grace{2'000};      // how long to wait for the cancelled statement to end
  std::string application_name{};                    // used when the URL names none
};

enum class TransactionStatus : std::uint8_t { Idle, Active, InTransaction, Failed, Unknown };

// One server connection driven by its socket's readiness: nothing here blocks a thread (host names
// are resolved by Asio's resolver, a cancel request runs on a thread of its own). Statements are
// sent as unnamed extended-protocol statements, so no prepared statement lives on the session and
// it works through pgbouncer in transaction mode. One caller at a time; not for concurrent use.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  static boost::asio::awaitable<expected<std::unique_ptr<Connection>, Error>> connect(
      boost::asio::any_io_executor executor, const ConnectOptions& options, Clock::time_point deadline,
      ConnectionSettings settings = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  boost::asio::awaitable<expected<Result, Error>> query(std::string sql, Params params = {},
                                                        QueryOptions options = {});
  // Rows affected.
  boost::asio::awaitable<expected<std::uint64_t, Error>> execute(std::string sql, Params params = {},
                                                                 QueryOptions options = {});
  // One empty-statement round trip, bounded by the deadline.
  boost::asio::awaitable<expected<void, Error>> ping(Clock::time_point deadline);

  // Without waiting: takes in what the server sent while the connection sat idle (a shutdown
  // notice, end of file) and tells whether it is still fit for a statement.
  bool check_idle();

  // A statement was abandoned (its caller gave up) and its results have not all arrived.
  bool statement_in_flight() const;
  // Cancels such a statement and waits, until the deadline, for it to end, so that closing the
  // connection afterwards cannot lose the cancel (pgbouncer drops those of departed clients).
  boost::asio::awaitable<void> settle(Clock::time_point deadline);

  // Open, idle outside a transaction, no statement in flight, no session state left behind.
  bool reusable() const;
  TransactionStatus transaction_status() const;
  int backend_pid() const;
  Clock::time_point opened_at() const;

  // The caller changed session state (SET, LISTEN, a temporary table): close instead of reuse.
  void mark_session_changed();

  // Takes the socket out of its event loop while the connection sits unused. Each statement
  // watches the socket from the loop of the coroutine that runs it, whichever loop that is.
  void park();

  struct Impl;  // the implementation's; public so its helpers can take it

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellmor::pg
