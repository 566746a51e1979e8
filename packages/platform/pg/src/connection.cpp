/*
 * Runs one PostgreSQL session on libpq's non-blocking calls, suspending the calling coroutine
 * while the socket is not ready. connect resolves host names, drives the handshake and returns a
 * Connection; query and ping then move the socket into the caller's event loop, send one
 * statement, flush it and collect its results. The flags in Impl link the methods: busy bars a
 * second call, in_flight marks results not yet read, and broken or session_changed rule out reuse.
 * A statement given up midway is cancelled through a shared CancelState, which also settles who
 * closes the PGconn.
 */
#include "vellmor/pg/connection.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "socket_wait.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::pg {
namespace asio = boost::asio;
using detail::Readiness;
using detail::Want;

namespace {

constexpr std::string_view kTarget = "vellmor_pg::connection";
// The protocol's Bind message carries the parameter count in 16 bits.
constexpr std::size_t kMaxParams = 65535;

// libpq messages end in a line feed and continue on tab-indented lines.
std::string tidy(std::string_view text) {
  // A run of line breaks and tabs becomes one space, and only once another character follows:
  // "a\n\tb\n" gives "a b", with nothing at either end.
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      gap = true;
      continue;
    }
    if (gap && !out.empty() && out.back() != ' ') out += ' ';
    gap = false;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// `conn` may be null. The fallback stands in when libpq has no message of its own.
Error connection_error(PGconn* conn, std::string_view fallback) {
  std::string message = conn != nullptr ? tidy(PQerrorMessage(conn)) : std::string();
  if (message.empty()) message = fallback;
  return Error::make(ErrorKind::Connection, std::move(message));
}

Error result_error(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (state == nullptr) {
    // libpq's own failure, such as a lost connection: nothing came from the server.
    std::string message = tidy(PQresultErrorMessage(result));
    return Error::make(ErrorKind::Connection, message.empty() ? "the connection failed" : std::move(message));
  }
  // A field the server did not send comes back as null, which a std::string must not be built
  // from. The text is copied because it belongs to the result, and collect clears that right
  // afterwards.
  auto field = [result](int code) {
    const char* value = PQresultErrorField(result, code);
    return value != nullptr ? std::string(value) : std::string();
  };
  Error error;
  error.kind = ErrorKind::Server;
  error.message = field(PG_DIAG_MESSAGE_PRIMARY);
  error.sqlstate = state;
  error.detail = field(PG_DIAG_MESSAGE_DETAIL);
  error.hint = field(PG_DIAG_MESSAGE_HINT);
  error.constraint = field(PG_DIAG_CONSTRAINT_NAME);
  return error;
}

// Installed by connect in place of libpq's default processor, which prints notices to stderr.
void notice_to_log(void*, const char* message) {
  const std::string text = tidy(message != nullptr ? message : "");
  log::debug(kTarget, "server notice", {{"notice", text}});
}

// A cancel request in flight. The connection must be finished only after the request went out:
// closing first would let pgbouncer drop the cancel of a client that is gone.
struct CancelState {
  // Guards the two fields below. Whichever side comes second closes the connection: if `done` is
  // set, the destructor does; if not, it leaves the PGconn in finish_when_done for the cancelling
  // thread.
  std::mutex mutex;
  bool done = false;
  PGconn* finish_when_done = nullptr;
};

// PQcancel connects to the server and blocks until it is done, so it runs on a thread of its own.
std::shared_ptr<CancelState> cancel_in_background(PGconn* conn, PGconn* finish_when_done) {
  auto state = std::make_shared<CancelState>();
  state->finish_when_done = finish_when_done;
  // Taken before the thread starts: the PGcancel holds its own copy of what the request needs, so
  // PQcancel does not touch `conn` while the caller goes on reading from it. If it is null, the
  // request is skipped but `done` is still set and the connection still closed.
  PGcancel* cancel = PQgetCancel(conn);
  auto run = [cancel, state] {
    if (cancel != nullptr) {
      char message[256];
      PQcancel(cancel, message, sizeof message);
      PQfreeCancel(cancel);
    }
    PGconn* finish = nullptr;
    {
      // Setting `done` and taking the pointer happen under one lock, so the destructor either
      // hands over before this or sees `done` and closes by itself. PQfinish runs after the lock
      // is released.
      std::lock_guard lock(state->mutex);
      state->done = true;
      finish = std::exchange(state->finish_when_done, nullptr);
    }
    if (finish != nullptr) PQfinish(finish);
  };
  try {
    // The thread gets its own copy of `run`, so the local one can still be called if no thread
    // starts. The copy shares ownership of `state`, which may outlive the Connection.
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();  // no thread to be had: cancel here rather than not at all
  }
  return state;
}

// OpenSSL may hold decrypted bytes of a record that libpq has not read yet. The kernel's socket is
// then empty, and waiting for it to become readable could stall on data that is already here.
bool tls_bytes_pending(PGconn* conn) {
  if (PQsslInUse(conn) == 0) return false;
  auto* ssl = static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
  return ssl != nullptr && SSL_pending(ssl) > 0;
}

// Session state that would outlive the statement on a pooled (or pgbouncer) connection.
bool changes_session(std::string_view tag) {
  // Compared with the server's command tag. SET LOCAL also reports "SET", so it counts as a change
  // too.
  return tag == "SET" || tag == "RESET" || tag == "LISTEN" || tag == "PREPARE" || tag == "DECLARE CURSOR";
}

// Empty items are kept so that hosts and ports stay matched by position: "a,,b" gives three items,
// and an empty text gives one empty item.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// Undoes split_list, empty items included: {"", "x"} gives ",x".
std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// The buffer has the size of an IPv6 address, so it can take an IPv4 one as well. inet_pton
// returns 1 only for a well-formed address.
bool is_numeric_address(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// libpq reads an empty host as its default, a leading '/' as a socket directory and '@' as an
// abstract socket; none of them needs a name lookup.
bool is_socket_path(std::string_view host) { return host.empty() || host[0] == '/' || host[0] == '@'; }

// Comma-separated lists matched by position: the nth host, address and port belong together.
// `port` stays empty unless each host had its own, since a single port applies to them all.
struct HostPlan {
  std::string host;
  std::string hostaddr;
  std::optional<std::string> port;
};

// libpq resolves host names with a blocking getaddrinfo inside PQconnectPoll. Resolving them here
// with Asio's resolver and passing hostaddr keeps the runtime's threads free; host stays for TLS
// verification. A name with several addresses becomes several entries, tried in order.
asio::awaitable<expected<std::optional<HostPlan>, Error>> plan_hosts(asio::any_io_executor executor,
                                                                     const ConnectOptions& options) {
  // An empty optional means that the options go to libpq as they are. With hostaddr given, libpq
  // looks up no names.
  if (options.get("hostaddr")) co_return std::optional<HostPlan>{};
  std::string host_text;
  if (auto host = options.get("host")) {
    host_text = std::string(*host);
  } else if (const char* env = std::getenv("PGHOST")) {
    host_text = env;
  }
  const std::vector<std::string> hosts = split_list(host_text);
  const bool any_name = std::any_of(hosts.begin(), hosts.end(), [](const std::string& host) {
    return !is_socket_path(host) && !is_numeric_address(host);
  });
  if (!any_name) co_return std::optional<HostPlan>{};

  std::vector<std::string> ports;
  if (auto port = options.get("port")) ports = split_list(*port);
  const bool per_host_ports = ports.size() > 1;
  if (per_host_ports && ports.size() != hosts.size()) co_return std::optional<HostPlan>{};  // libpq reports it

  std::vector<std::string> out_hosts;
  std::vector<std::string> out_addrs;
  std::vector<std::string> out_ports;
  asio::ip::tcp::resolver resolver(executor);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string& host = hosts[i];
    // Repeats the host, and its port if there is one per host, for each address. With hosts "a,b",
    // ports "1,2" and two addresses for a, the lists become "a,a,b", "a1,a2,b1" and "1,1,2".
    auto add = [&](std::string address) {
      out_hosts.push_back(host);
      out_addrs.push_back(std::move(address));
      if (per_host_ports) out_ports.push_back(ports[i]);
    };
    if (is_socket_path(host)) {
      // The blank address holds the place in the list; libpq then uses the host entry itself.
      add("");
    } else if (is_numeric_address(host)) {
      add(host);
    } else {
      // as_tuple delivers a failed lookup as a value instead of an exception. One name that does
      // not resolve ends the whole plan, even if other hosts are listed.
      auto [error, results] = co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
      if (error || results.empty())
        co_return make_unexpected(Error::make(
            ErrorKind::Connection,
            fmt::format("could not translate host name \"{}\" to address: {}", host, error.message())));
      // A resolver can list an address more than once, and each copy would cost another connection
      // attempt. The list is per host, so two names that share an address both keep it.
      std::vector<std::string> seen;
      for (const auto& entry : results) {
        std::string address = entry.endpoint().address().to_string();
        if (std::find(seen.begin(), seen.end(), address) != seen.end()) continue;
        seen.push_back(address);
        add(std::move(address));
      }
    }
  }
  HostPlan plan;
  plan.host = join_list(out_hosts);
  plan.hostaddr = join_list(out_addrs);
  if (per_host_ports) plan.port = join_list(out_ports);
  co_return std::optional<HostPlan>(std::move(plan));
}

}  // namespace

struct Connection::Impl {
  explicit Impl(asio::any_io_executor executor) : socket(std::move(executor)) {}

  // Closed exactly once, by the destructor or by the cancelling code it was handed to.
  PGconn* conn = nullptr;
  // A dup of libpq's socket, so each side closes its own. It is watched from the event loop of the
  // coroutine running the statement, so readiness wakes that loop's thread and no other; while the
  // connection sits idle in the pool it is in no loop at all and `parked` holds it.
  asio::posix::stream_descriptor socket;
  // -1 while `socket` holds the descriptor. Otherwise this is the owned descriptor, and it must be
  // closed by hand.
  int parked = -1;
  Clock::time_point opened_at;
  ConnectionSettings settings;
  int pid = 0;
  bool busy = false;       // a call is running on it
  bool in_flight = false;  // a statement was sent and its results are not all read
  bool broken = false;     // never reuse: failed, cancelled or left in an unknown state
  bool session_changed = false;
  std::shared_ptr<CancelState> cancel;  // set once a cancel request was started
};

namespace {

// While parked, the stream_descriptor is empty, so the parked number has to be looked at first.
int socket_fd(Connection::Impl& s) { return s.parked >= 0 ? s.parked : s.socket.native_handle(); }

// Compares the contexts by address and not the executors, since a strand and a plain executor of
// one io_context differ but share its event loop.
bool same_context(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

// Moves the socket into the event loop of `executor` unless it is there already: two epoll_ctl
// calls, where leaving it in another loop costs two thread hand-offs on every round trip.
expected<void, Error> watch_from(Connection::Impl& s, const asio::any_io_executor& executor) {
  if (s.parked < 0 && same_context(s.socket.get_executor(), executor)) return {};
  // release() takes the descriptor out of its old loop without closing it, and it cancels pending
  // waits. Callers therefore check `busy` before they come here.
  const int fd = s.parked >= 0 ? std::exchange(s.parked, -1) : s.socket.release();
  asio::posix::stream_descriptor moved(executor);
  boost::system::error_code error;
  if (fd < 0) {
    s.broken = true;
    return make_unexpected(Error::make(ErrorKind::Connection, "the connection has no socket"));
  }
  // assign takes ownership only on success, so on failure the descriptor is closed by hand. The
  // connection then has no socket left to wait on and is marked broken.
  moved.assign(fd, error);
  if (error) {
    ::close(fd);
    s.broken = true;
    return make_unexpected(Error::make(ErrorKind::Connection, "could not watch the socket: " + error.message()));
  }
  s.socket = std::move(moved);
  return {};
}

enum class Collected { Done, TimedOut, Cancelled };

// `value` has a meaning only when `state` is Done. flush reports that everything was sent with a
// default Outcome, whose Result is empty.
struct Outcome {
  Collected state = Collected::Done;
  expected<Result, Error> value;
};

// Sends what libpq has buffered, taking in what the server sends meanwhile.
asio::awaitable<Outcome> flush(Connection::Impl& s, Connection::Clock::time_point deadline) {
  while (true) {
    // 0 means that all was sent, 1 that some is left, and -1 that sending failed.
    const int flushed = PQflush(s.conn);
    if (flushed == 0) co_return Outcome{};
    if (flushed < 0) {
      s.broken = true;
      co_return Outcome{Collected::Done, make_unexpected(connection_error(s.conn, "could not send the statement"))};
    }
    // A server that is stuck sending its own output may stop reading ours. Taking that input in
    // lets it go on, and the flush is then tried again.
    if (detail::ready_now(socket_fd(s), Want::Read)) {
      if (PQconsumeInput(s.conn) == 0) {
        s.broken = true;
        co_return Outcome{Collected::Done, make_unexpected(connection_error(s.conn, "the connection was lost"))};
      }
      continue;
    }
    const Readiness ready = co_await detail::wait_ready(s.socket, Want::Write, deadline);
    if (ready == Readiness::TimedOut) co_return Outcome{Collected::TimedOut, {}};
    if (ready == Readiness::Cancelled) co_return Outcome{Collected::Cancelled, {}};
  }
}

// Reads every result of the statement in flight. The first error wins; a second result (several
// statements in one text cannot happen with the extended protocol) is dropped.
asio::awaitable<Outcome> collect(Connection::Impl& s, Connection::Clock::time_point deadline) {
  std::optional<Result> first;
  std::optional<Error> error;
  while (true) {
    // Input is taken in and parsed before the first wait. flush may already have read the whole
    // answer, and then nothing more would make the socket readable.
    if (PQconsumeInput(s.conn) == 0) {
      s.broken = true;
      s.in_flight = false;
      co_return Outcome{Collected::Done, make_unexpected(connection_error(s.conn, "the connection was lost"))};
    }
    bool finished = false;
    // PQgetResult blocks while libpq is busy, so it is called only when PQisBusy says it will not.
    // A null result ends the statement, and libpq accepts no new one until that null was read.
    while (PQisBusy(s.conn) == 0) {
      PGresult* raw = PQgetResult(s.conn);
      if (raw == nullptr) {
        finished = true;
        break;
      }
      switch (PQresultStatus(raw)) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          // A kept result is owned by the Result from here on; one that is not kept has to be
          // cleared here.
          if (!first && !error) {
            first.emplace(raw);
          } else {
            PQclear(raw);
          }
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          // The session now expects COPY data; it cannot be brought back, so it is given up.
          PQclear(raw);
          s.broken = true;
          s.in_flight = false;
          co_return Outcome{Collected::Done,
                            make_unexpected(Error::make(ErrorKind::Protocol, "COPY is not supported by this client"))};
        default:
          // The error copies its texts, so it is built before PQclear frees them. Reading goes on
          // to the closing null, so an ordinary server error leaves the connection usable.
          if (!error) error = result_error(raw);
          PQclear(raw);
          break;
      }
    }
    if (finished) break;
    if (tls_bytes_pending(s.conn)) continue;
    const Readiness ready = co_await detail::wait_ready(s.socket, Want::Read, deadline);
    // in_flight stays set on these two exits; it tells abandon and the destructor that the server
    // still has something to cancel.
    if (ready == Readiness::TimedOut) co_return Outcome{Collected::TimedOut, {}};
    if (ready == Readiness::Cancelled) co_return Outcome{Collected::Cancelled, {}};
  }
  s.in_flight = false;
  if (PQstatus(s.conn) != CONNECTION_OK) s.broken = true;
  // An error outranks a result that came before it, so a statement that failed late does not pass
  // for a success.
  if (error) co_return Outcome{Collected::Done, make_unexpected(std::move(*error))};
  if (!first) co_return Outcome{Collected::Done, make_unexpected(Error::make(ErrorKind::Protocol, "no result"))};
  co_return Outcome{Collected::Done, std::move(*first)};
}

struct BusyGuard {
  // Clears `busy` on every way out, including an exception or a coroutine frame destroyed while it
  // is suspended.
  explicit BusyGuard(Connection::Impl& s) : s(s) { s.busy = true; }
  ~BusyGuard() { s.busy = false; }
  Connection::Impl& s;
};

// Abandoned mid-statement: the statement is cancelled on the server and the connection is
// never reused (its results may still arrive).
void abandon(Connection::Impl& s) {
  // At most one cancel is started per connection. It is given no connection to finish, because the
  // caller may still read the remaining results from it.
  s.broken = true;
  if (s.in_flight && !s.cancel) {
    s.cancel = cancel_in_background(s.conn, nullptr);
  }
}

Error cancelled_error() { return Error::make(ErrorKind::Cancelled, "the statement was abandoned by its caller"); }

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  if (!impl_) return;
  boost::system::error_code ignored;
  // Closes only the duplicate; libpq's own socket stays open until PQfinish. A parked descriptor
  // is not in `socket` and needs its own close.
  impl_->socket.close(ignored);
  if (impl_->parked >= 0) ::close(impl_->parked);
  if (impl_->conn == nullptr) return;
  // The statement is still running and nobody has cancelled it. The cancelling code takes over the
  // PGconn and closes it once the request went out, so the destructor does not wait for the
  // network.
  if (impl_->in_flight && !impl_->cancel) {
    cancel_in_background(impl_->conn, impl_->conn);
    return;
  }
  if (impl_->cancel) {
    // Checking `done` and handing over must be one step. Without the lock the thread could finish
    // in between, and nobody would close the connection.
    std::lock_guard lock(impl_->cancel->mutex);
    if (!impl_->cancel->done) {
      impl_->cancel->finish_when_done = impl_->conn;
      return;
    }
  }
  PQfinish(impl_->conn);
}

asio::awaitable<expected<std::unique_ptr<Connection>, Error>> Connection::connect(asio::any_io_executor executor,
                                                                                  const ConnectOptions& options,
                                                                                  Clock::time_point deadline,
                                                                                  ConnectionSettings settings) {
  // libpq applies connect_timeout only to its blocking connect; here we enforce it.
  std::chrono::milliseconds limit = settings.connect_timeout;
  // A positive connect_timeout in the options replaces the one from the settings, with 2 seconds
  // as the least: "1" gives 2 s, while "0" or a negative value leaves the setting in force. The
  // caller's deadline still wins if it is earlier.
  if (auto text = options.get("connect_timeout")) {
    const int seconds = std::atoi(std::string(*text).c_str());
    if (seconds > 0) limit = std::chrono::seconds(std::max(seconds, 2));
  }
  const Clock::time_point started = Clock::now();
  deadline = std::min(deadline, started + limit);

  auto plan = co_await plan_hosts(executor, options);
  if (!plan) co_return make_unexpected(std::move(plan.error()));

  std::vector<std::pair<std::string, std::string>> entries = options.entries();
  // The caller's options stay untouched, as this works on a copy. Planned hosts replace what is
  // there; the encoding and the application name only fill a gap, so an explicit choice wins.
  auto put = [&entries](std::string_view key, std::string value, bool replace) {
    for (auto& [k, v] : entries) {
      if (k == key) {
        if (replace) v = std::move(value);
        return;
      }
    }
    entries.emplace_back(key, std::move(value));
  };
  if (*plan) {
    put("host", (*plan)->host, true);
    put("hostaddr", (*plan)->hostaddr, true);
    if ((*plan)->port) put("port", *(*plan)->port, true);
  }
  // Binary text parameters are taken in the client encoding.
  put("client_encoding", "UTF8", false);
  if (!settings.application_name.empty()) put("application_name", settings.application_name, false);

  std::vector<const char*> keywords;
  std::vector<const char*> values;
  // These pointers lead into the strings of `entries`, so nothing may be added or changed there
  // until libpq has read them. Both arrays end in null, which is how libpq finds their length.
  for (const auto& [key, value] : entries) {
    keywords.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  // The final 0 makes libpq take dbname as a plain name and not expand it as a connection string.
  PGconn* conn = PQconnectStartParams(keywords.data(), values.data(), 0);
  // libpq has made its own copy by now, so the password in this local list is overwritten before
  // the handshake begins.
  for (auto& [key, value] : entries) {
    if (key != "password") continue;
    volatile char* bytes = value.data();
    for (std::size_t i = 0; i < value.size(); ++i) bytes[i] = 0;
  }
  if (conn == nullptr) co_return make_unexpected(Error::make(ErrorKind::Connection, "out of memory"));
  auto impl = std::make_unique<Impl>(executor);
  impl->conn = conn;
  impl->settings = settings;
  // From here on the Connection owns the PGconn, and each early return below frees it through the
  // destructor.
  std::unique_ptr<Connection> connection(new Connection(std::move(impl)));
  Impl& s = *connection->impl_;
  PQsetNoticeProcessor(conn, &notice_to_log, nullptr);
  if (PQstatus(conn) == CONNECTION_BAD) co_return make_unexpected(connection_error(conn, "could not connect"));

  // libpq asks callers to begin as if the last poll had wanted to write, so the first wait is for
  // a writable socket.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) co_return make_unexpected(connection_error(conn, "could not connect"));
    // libpq may move to another socket between steps (next host, TLS or GSS fallback), so each
    // step waits on a fresh duplicate of the current one.
    const int fd = PQsocket(conn);
    const int copy = fd >= 0 ? ::dup(fd) : -1;
    if (copy < 0) co_return make_unexpected(connection_error(conn, "could not connect: no socket"));
    asio::posix::stream_descriptor step(executor, copy);
    const Readiness ready =
        co_await detail::wait_ready(step, status == PGRES_POLLING_READING ? Want::Read : Want::Write, deadline);
    if (ready == Readiness::Cancelled)
      co_return make_unexpected(Error::make(ErrorKind::Cancelled, "the connection attempt was abandoned"));
    if (ready == Readiness::TimedOut)
      co_return make_unexpected(Error::make(
          ErrorKind::Connection,
          fmt::format("connection attempt to {} timed out after {} ms", options.describe(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count())));
    status = PQconnectPoll(conn);
  }

  // Without this, sending a large statement could block the thread inside libpq; with it, unsent
  // data stays buffered for flush.
  if (PQsetnonblocking(conn, 1) != 0) co_return make_unexpected(connection_error(conn, "could not set non-blocking"));
  // The handshake is over, so libpq no longer changes sockets and one duplicate can serve from now
  // on.
  const int copy = ::dup(PQsocket(conn));
  if (copy < 0) co_return make_unexpected(Error::make(ErrorKind::Connection, "could not duplicate the socket"));
  boost::system::error_code error;
  s.socket.assign(copy, error);
  if (error) {
    ::close(copy);
    co_return make_unexpected(Error::make(ErrorKind::Connection, "could not watch the socket: " + error.message()));
  }
  s.pid = PQbackendPID(conn);
  s.opened_at = Clock::now();
  co_return std::move(connection);
}

asio::awaitable<expected<Result, Error>> Connection::query(std::string sql, Params params, QueryOptions options) {
  Impl& s = *impl_;
  // These checks come before watch_from, because moving the socket would cut off the waits of a
  // statement that is already running.
  if (s.busy) co_return make_unexpected(Error::make(ErrorKind::Usage, "the connection is already running a statement"));
  if (s.broken || PQstatus(s.conn) != CONNECTION_OK)
    co_return make_unexpected(Error::make(ErrorKind::Connection, "the connection is closed"));
  if (params.size() > kMaxParams)
    co_return make_unexpected(Error::make(
        ErrorKind::Usage, fmt::format("a statement takes at most {} parameters, not {}", kMaxParams, params.size())));
  if (auto watched = watch_from(s, co_await asio::this_coro::executor); !watched)
    co_return make_unexpected(std::move(watched.error()));
  BusyGuard busy(s);

  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = options.timeout ? started + *options.timeout : Clock::time_point::max();
  // The wire arrays and `params` must live until the send call returns; libpq has copied the
  // values by then.
  const Params::Wire wire = params.wire();
  if (PQsendQueryParams(s.conn, sql.c_str(), static_cast<int>(params.size()), wire.types, wire.values.data(),
                        wire.lengths.data(), wire.formats.data(), static_cast<int>(options.result_format)) == 0) {
    Error error = connection_error(s.conn, "could not send the statement");
    // If the connection is still good, libpq refused the call itself: the error becomes Usage and
    // the connection can go on being used.
    if (PQstatus(s.conn) != CONNECTION_OK) {
      s.broken = true;
    } else {
      error.kind = ErrorKind::Usage;
    }
    co_return make_unexpected(std::move(error));
  }
  // Set before the flush, since even a partly sent statement has to be cancelled if the caller
  // gives up.
  s.in_flight = true;

  Outcome outcome = co_await flush(s, deadline);
  if (outcome.state == Collected::Done && outcome.value) outcome = co_await collect(s, deadline);
  // The caller is gone, so nothing is awaited here. The cancel goes out, and any results left are
  // dropped with the connection.
  if (outcome.state == Collected::Cancelled) {
    abandon(s);
    co_return make_unexpected(cancelled_error());
  }
  if (outcome.state == Collected::TimedOut) {
    // Cancel on the server, then give the statement a moment to end so that it is not left
    // running; the connection is not reused either way.
    abandon(s);
    // The second wait has its own limit, cancel_grace, since the first deadline has passed.
    // options.timeout is set on this path: without it the deadline is the farthest time point.
    outcome = co_await collect(s, Clock::now() + s.settings.cancel_grace);
    if (outcome.state == Collected::Cancelled) co_return make_unexpected(cancelled_error());
    // The statement finished before the cancel reached it. Its effects are real, so the caller
    // gets the result and not a timeout.
    if (outcome.state == Collected::Done && outcome.value) co_return std::move(outcome.value);
    Error error = Error::make(ErrorKind::Timeout,
                              fmt::format("statement timed out after {} ms", options.timeout->count()));
    // 57014 is the server's query_canceled. Passing it on tells the caller that the cancel took
    // effect; a timeout without it leaves open whether the statement completed.
    if (outcome.state == Collected::Done && outcome.value.error().sqlstate == "57014") error.sqlstate = "57014";
    co_return make_unexpected(std::move(error));
  }
  // Read before the result is moved out on the next line.
  if (outcome.value && changes_session(outcome.value->command_tag())) s.session_changed = true;
  co_return std::move(outcome.value);
}

asio::awaitable<expected<std::uint64_t, Error>> Connection::execute(std::string sql, Params params,
                                                                    QueryOptions options) {
  auto result = co_await query(std::move(sql), std::move(params), options);
  if (!result) co_return make_unexpected(std::move(result.error()));
  co_return result->affected_rows();
}

// Sends an empty statement, which the server answers with an empty-query result that collect
// accepts. It proves a full round trip without running any SQL. Unlike in query, any failure after
// sending begins marks the connection broken.
asio::awaitable<expected<void, Error>> Connection::ping(Clock::time_point deadline) {
  Impl& s = *impl_;
  if (s.busy) co_return make_unexpected(Error::make(ErrorKind::Usage, "the connection is already running a statement"));
  if (s.broken || PQstatus(s.conn) != CONNECTION_OK)
    co_return make_unexpected(Error::make(ErrorKind::Connection, "the connection is closed"));
  if (auto watched = watch_from(s, co_await asio::this_coro::executor); !watched)
    co_return make_unexpected(std::move(watched.error()));
  BusyGuard busy(s);
  if (PQsendQuery(s.conn, "") == 0) {
    s.broken = true;
    co_return make_unexpected(connection_error(s.conn, "could not send the ping"));
  }
  s.in_flight = true;
  Outcome outcome = co_await flush(s, deadline);
  if (outcome.state == Collected::Done && outcome.value) outcome = co_await collect(s, deadline);
  // No cancel is started here, but in_flight stays set, so the destructor or settle will still
  // send one.
  if (outcome.state != Collected::Done) {
    s.broken = true;
    co_return make_unexpected(outcome.state == Collected::Cancelled
                                  ? cancelled_error()
                                  : Error::make(ErrorKind::Connection, "the server did not answer a ping in time"));
  }
  if (!outcome.value) {
    s.broken = true;
    co_return make_unexpected(std::move(outcome.value.error()));
  }
  co_return expected<void, Error>{};
}

// True when a call has ended and left results unread, as after a timeout or a cancelled wait;
// settle is the call for that state.
bool Connection::statement_in_flight() const { return impl_->in_flight && !impl_->busy; }

asio::awaitable<void> Connection::settle(Clock::time_point deadline) {
  Impl& s = *impl_;
  if (!s.in_flight || s.busy || PQstatus(s.conn) != CONNECTION_OK) co_return;
  if (!watch_from(s, co_await asio::this_coro::executor)) co_return;
  BusyGuard busy(s);
  // Marks the connection broken, so settling ends the statement on the server but does not make
  // the connection reusable. A cancel already under way is not repeated.
  abandon(s);
  co_await collect(s, deadline);
}

// Does not suspend or wait: poll gets a timeout of 0, and a quiet socket leads straight to the
// final status checks. Works on a parked connection too.
bool Connection::check_idle() {
  Impl& s = *impl_;
  if (s.broken || s.in_flight || s.busy || PQstatus(s.conn) != CONNECTION_OK) return false;
  // What an idle connection receives is a notice, or the server's last words before it hangs up
  // (a shutdown or termination); a few rounds reach the end of file after the message.
  for (int round = 0; round < 4; ++round) {
    pollfd entry{};
    entry.fd = socket_fd(s);
    entry.events = POLLIN | POLLRDHUP;
    if (::poll(&entry, 1, 0) <= 0) break;
    // POLLRDHUP reports that the server closed its side, even when unread bytes are still there.
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) != 0) {
      s.broken = true;
      return false;
    }
    if (PQconsumeInput(s.conn) == 0) {
      s.broken = true;
      return false;
    }
    PQisBusy(s.conn);  // parses what came in
    while (PGnotify* notify = PQnotifies(s.conn)) PQfreemem(notify);
  }
  // A session still inside a transaction is not idle, and its next user would inherit that
  // transaction.
  if (PQstatus(s.conn) != CONNECTION_OK || PQtransactionStatus(s.conn) != PQTRANS_IDLE) {
    s.broken = true;
    return false;
  }
  return true;
}

// Looks only at the flags and at the state libpq remembers, without touching the socket. A server
// that has hung up since shows only in check_idle.
bool Connection::reusable() const {
  const Impl& s = *impl_;
  return !s.broken && !s.session_changed && !s.in_flight && !s.busy && PQstatus(s.conn) == CONNECTION_OK &&
         PQtransactionStatus(s.conn) == PQTRANS_IDLE;
}

TransactionStatus Connection::transaction_status() const {
  // libpq reports an unknown status for a bad connection; it falls to the default, as would a
  // value added later.
  switch (PQtransactionStatus(impl_->conn)) {
    case PQTRANS_IDLE: return TransactionStatus::Idle;
    case PQTRANS_ACTIVE: return TransactionStatus::Active;
    case PQTRANS_INTRANS: return TransactionStatus::InTransaction;
    case PQTRANS_INERROR: return TransactionStatus::Failed;
    default: return TransactionStatus::Unknown;
  }
}

int Connection::backend_pid() const { return impl_->pid; }

Connection::Clock::time_point Connection::opened_at() const { return impl_->opened_at; }

// For changes that the command tag does not show, such as set_config called inside a SELECT. The
// flag is not reset here, so reusable stays false.
void Connection::mark_session_changed() { impl_->session_changed = true; }

// Takes the socket out of its event loop but leaves it open; watch_from puts it into the next
// caller's loop. Does nothing during a call, whose waits would be cut off, or when already parked.
void Connection::park() {
  Impl& s = *impl_;
  if (s.parked >= 0 || s.busy || !s.socket.is_open()) return;
  s.parked = s.socket.release();
}

}  // namespace vellmor::pg
