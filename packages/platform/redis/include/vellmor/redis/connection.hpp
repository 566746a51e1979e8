#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/redis/error.hpp"
#include "vellmor/redis/reply.hpp"
#include "vellmor/redis/url.hpp"

namespace vellmor::redis {

struct ConnectionOptions {
  // Bounds each connection attempt (resolve, connect, AUTH, SELECT, PING) and each command,
  // from its call to its reply, an attempt the command makes itself included.
  std::chrono::milliseconds timeout{5000};
  // Reconnection after a loss: retry r (1..max_retries) waits min(backoff_factor * 2^r,
  // max_retry_delay) first.
  unsigned max_retries = 10;
  std::chrono::milliseconds backoff_factor{100};
  std::chrono::milliseconds max_retry_delay{3000};
};

// The pause before reconnection retry `retry` (counted from 1).
std::chrono::milliseconds retry_delay(const ConnectionOptions& options, unsigned retry);

// One multiplexed Redis link that re-establishes itself. Copies share the link; every member
// may be called from any thread, and all hiredis work runs on one strand of the executor
// that connect() was awaited on (or on the one thread of connect_on()'s loop), so no runtime thread ever blocks on Redis (host names are resolved by
// Asio's resolver, not by hiredis).
//
// Life of the link:
// - connect() makes one attempt and reports its failure; retrying start-up is the caller's.
// - When the link breaks (the server closes it, a write fails, or a reply takes longer than
//   the time-out, after which the link is dropped so late replies cannot be mistaken for
//   answers to later commands), commands in flight fail and a background cycle of up to
//   max_retries retries with exponential back-off begins. Commands issued during the cycle
//   fail at once with NotConnected instead of waiting for it.
// - When a cycle gives up, the connection idles; the next command makes one new attempt
//   itself (bounded by the time-out), and if that fails too, starts a fresh cycle.
// Each attempt sends AUTH (when a password is set), SELECT (when db is not 0) and PING.
// Commands do not take cancellation (an abandoned command would leave its reply unpaired);
// each one ends within the time-out.
//
// Destroy every copy before the io_context they run on.
class Connection {
 public:
  // A connection that was never opened: every command fails with Closed.
  Connection() = default;

  static boost::asio::awaitable<expected<Connection, Error>> connect(ConnectionInfo info,
                                                                     ConnectionOptions options = {});
  // Parses the URL first; a refused URL gives an InvalidUrl error and no attempt.
  static boost::asio::awaitable<expected<Connection, Error>> connect(std::string_view url,
                                                                     ConnectionOptions options = {});
  // A link that lives on `loop` itself, an executor that exactly one thread runs, instead of on
  // a strand: while the link is up, a command awaited on that thread is sent and answered there
  // with no hand-off; commands from other threads are passed to the loop as usual.
  static boost::asio::awaitable<expected<Connection, Error>> connect_on(boost::asio::any_io_executor loop,
                                                                        ConnectionInfo info,
                                                                        ConnectionOptions options = {});

  // Any command, binary-safe arguments (the first is the command name).
  boost::asio::awaitable<expected<Reply, Error>> command(std::vector<std::string> args) const;

  // GET: the value, or nothing for a missing key.
  boost::asio::awaitable<expected<std::optional<std::string>, Error>> get(std::string_view key) const;
  // SETEX key seconds value.
  boost::asio::awaitable<expected<void, Error>> setex(std::string_view key, std::chrono::seconds ttl,
                                                      std::string_view value) const;
  // INFO section, as text.
  boost::asio::awaitable<expected<std::string, Error>> info(std::string_view section) const;
  // DBSIZE.
  boost::asio::awaitable<expected<std::uint64_t, Error>> dbsize() const;

  // True while a link is up (a snapshot; the next command may still find it gone).
  bool is_connected() const;
  // True when the connection lives on an event loop (connect_on) and the caller is its thread.
  bool runs_on_this_thread() const;

  // Fails the commands in flight with Closed and stops reconnecting; later commands fail
  // with Closed. Also happens when the last copy goes away.
  void close() const;

 private:
  class Impl;
  struct Handle;
  explicit Connection(std::shared_ptr<Handle> handle);

  std::shared_ptr<Handle> handle_;
};

}  // namespace vellmor::redis
