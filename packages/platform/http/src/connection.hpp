#pragma once

// Shared by the accept loop and the HTTP/1 and HTTP/2 connection code; not installed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "vellmor/http/handler.hpp"
#include "vellmor/http/server.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace vellmor::http::detail {

inline constexpr std::string_view log_target = "vellmor_http::server";
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct ServerContext {
  Handler handler;
  ServerOptions options;
  runtime::Trigger& shutdown;
  boost::asio::any_io_executor pool;  // where connections get their strands
};

// A connection's watch on the server's shutdown trigger: `on_shutdown` runs on the connection's
// executor when the trigger fires, unless stop() came first.
class ShutdownWatch {
 public:
  template <class Executor, class OnShutdown>
  void start(runtime::Trigger& shutdown, const Executor& executor, OnShutdown on_shutdown) {
    shutdown.async_wait(boost::asio::bind_cancellation_slot(
        cancel_.slot(), boost::asio::bind_executor(executor, [on_shutdown = std::move(on_shutdown)](
                                                                 boost::system::error_code ec) {
          if (!ec) on_shutdown();
        })));
  }
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    cancel_.emit(boost::asio::cancellation_type::terminal);
  }
  bool stopped() const { return stopped_; }

 private:
  boost::asio::cancellation_signal cancel_;
  bool stopped_ = false;
};

// What the accept loop knows of one open connection: what it waits for, and since when, and how
// to ask it to close while it still waits. A connection that waits for its next request (idle)
// or for the rest of a request head it has begun (or of its TLS handshake) may be asked; one
// whose head is complete is not. The connection sets it on its own executor; the accept loop
// reads it on its own.
class ConnectionMark {
 public:
  enum class Phase : std::uint8_t { Busy, Idle, Head };

  void idle() noexcept { set(Phase::Idle); }
  // A head that has begun keeps the time it began.
  void head() noexcept {
    if (phase() != Phase::Head) set(Phase::Head);
  }
  void busy() noexcept { state_.store(0, std::memory_order_relaxed); }

  Phase phase() const noexcept { return static_cast<Phase>(state_.load(std::memory_order_relaxed) & 3); }
  // Since when it has been in its phase; nothing while busy.
  std::optional<std::pair<Phase, std::chrono::steady_clock::time_point>> waiting() const noexcept {
    const auto state = state_.load(std::memory_order_relaxed);
    if (state == 0) return std::nullopt;
    return std::pair{static_cast<Phase>(state & 3),
                     std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(state >> 2))};
  }

  // `close` must only hand the request to the connection's executor; the connection closes if it
  // still waits when it gets there. A request made before the connection started (it was accepted
  // and has not run yet) is handed on as it registers.
  void on_evict(std::function<void()> close) {
    std::function<void()> now;
    {
      std::lock_guard lock(mutex_);
      close_ = std::move(close);
      if (asked_) now = close_;
    }
    if (now) now();
  }
  void evict() {
    std::function<void()> close;
    {
      std::lock_guard lock(mutex_);
      asked_ = true;
      close = close_;
    }
    if (close) close();
  }

 private:
  void set(Phase phase) noexcept {
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    state_.store((ticks << 2) | static_cast<std::chrono::steady_clock::rep>(phase), std::memory_order_relaxed);
  }

  // The time since the clock's epoch, shifted left by two, and the phase in the low bits; 0 busy.
  std::atomic<std::chrono::steady_clock::rep> state_{0};
  std::mutex mutex_;
  std::function<void()> close_;
  bool asked_ = false;
};

// Makes `mark` ask `connection` to close on its own executor; gone by then, nothing happens.
template <class Connection, class Executor>
void close_on_evict(ConnectionMark& mark, const std::shared_ptr<Connection>& connection, const Executor& executor) {
  mark.on_evict([weak = std::weak_ptr<Connection>(connection), executor] {
    boost::asio::post(executor, [weak] {
      if (const auto self = weak.lock()) self->on_evict();
    });
  });
}

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The TCP socket under a stream.
template <class Stream>
boost::asio::ip::tcp::socket& raw_socket(Stream& stream) {
  auto& lowest = boost::beast::get_lowest_layer(stream);
  if constexpr (std::is_same_v<std::decay_t<decltype(lowest)>, boost::asio::ip::tcp::socket>) {
    return lowest;
  } else {
    return lowest.socket();
  }
}

// One connection, from its first byte to its close; runs on the socket's strand. It keeps `mark`
// up to date.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                                              std::shared_ptr<const ServerContext> context,
                                              std::shared_ptr<ConnectionMark> mark);

// The same over TLS: the handshake, then HTTP/2 when ALPN chose it, else HTTP/1.1.
boost::asio::awaitable<void> serve_tls_connection(boost::asio::ip::tcp::socket socket,
                                                  boost::asio::ip::tcp::endpoint peer,
                                                  std::shared_ptr<const ServerContext> context,
                                                  std::shared_ptr<ConnectionMark> mark);

// Hands the connection over to HTTP/2; `received` holds the bytes read so far (the preface).
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                                         std::shared_ptr<const ServerContext> context, std::string received,
                                         std::shared_ptr<ConnectionMark> mark);
boost::asio::awaitable<void> serve_http2(TlsStream stream, boost::asio::ip::tcp::endpoint peer,
                                         std::shared_ptr<const ServerContext> context, std::string received,
                                         std::shared_ptr<ConnectionMark> mark);

// The handler's reply; an exception becomes a 500 and an ERROR line.
boost::asio::awaitable<Response> call_handler(const Handler& handler, Request request);

// The head check's verdict on a request head; none lets it on. A check that throws refuses
// with a 500, as a throwing handler does.
std::optional<Response> check_head(const ServerContext& context, Request& head);

// The reply to a request the server refuses itself, by the service's error_reply when it has one.
Response error_reply(const ServerContext& context, unsigned status);

// True when the last transfer coding of the Transfer-Encoding fields (joined with ",") is
// "chunked": only then does a request's framing hold (RFC 9112, section 6.1).
bool chunked_is_last(std::string_view transfer_encoding);

// "127.0.0.1:8080", "[::1]:8080"
std::string format_peer(const boost::asio::ip::tcp::endpoint& peer);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted once a second.
std::string_view http_date_now();

// Statuses whose replies never carry a body.
constexpr bool status_forbids_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// A header field a handler may hand to the wire: a token name, a value without CR, LF or NUL.
bool valid_field(std::string_view name, std::string_view value);

void trace_failure(std::string_view error);

}  // namespace vellmor::http::detail
