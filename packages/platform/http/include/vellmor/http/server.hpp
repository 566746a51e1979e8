#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vellmor/http/handler.hpp"
#include "vellmor/http/tls.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace vellmor::http {

// Looks at a request before any byte of its body is read: method, target, header fields,
// version and peer are set, the body is empty. A reply returned here is sent instead: the body
// is never read (no "100 Continue" goes out), the handler never sees the request, and an HTTP/1
// connection with a body still to come is closed after the reply (an HTTP/2 stream is reset).
// Runs on the connection's strand, so it must not block. It may leave values in the head's
// extensions for the layers and the handler, such as a verdict they then need not reach again.
using HeadCheck = std::function<std::optional<Response>(Request& head)>;

// The reply to a request the server refuses itself (400, 413, 431), so that a service answers
// those in its own error format; without one the reply has no body.
using ErrorReply = std::function<Response(unsigned status)>;

struct ServerOptions {
  // Largest request body the server reads; a longer one is answered 413 and the connection
  // (HTTP/1) or the stream (HTTP/2) closed. A declared length over it is refused at the head.
  std::size_t body_limit = 10 * 1024 * 1024;
  // Largest request head: request line and header fields (HTTP/1), header list (HTTP/2).
  // HTTP/1 answers a longer one 431; HTTP/2 resets the stream.
  std::size_t header_limit = 64 * 1024;
  // From the first byte of an HTTP/1 request to the end of its head.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  // From the end of a request head to the end of its body (HTTP/1: the connection is closed;
  // HTTP/2: the stream is reset), so a trickled body cannot hold the server's memory.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
  // How long a connection may wait for its next request: HTTP/1 between requests (and before
  // the first), HTTP/2 while it has no open stream.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // Connections one client address may hold at once; further ones are closed on accept. 0: no cap
  // (for a loopback listener, where every local program shares one address).
  std::size_t max_connections_per_address = 256;
  // Connections the listener holds at once. At that number a new one makes the connection that
  // has waited longest for its next request close, and takes its place; with none waiting, the
  // one whose request head (or TLS handshake) began longest ago, so that slow heads cannot hold
  // the listener. A connection whose head is complete is never closed for it: with every one
  // past its head, the new one is closed on accept. 0: no cap.
  std::size_t max_connections = 0;
  // How long one piece of a streamed body may take to be written before the client counts as
  // gone: a reader that stops cannot hold the connection or the server's stop.
  std::chrono::steady_clock::duration stream_write_timeout = std::chrono::seconds(10);
  std::uint32_t max_concurrent_streams = 200;  // HTTP/2
  // Serve HTTPS with these settings (HTTP/2 or HTTP/1.1 as ALPN chooses); none: plain TCP. The
  // TLS handshake must end within header_timeout.
  std::shared_ptr<TlsServerContext> tls;
  // Where connections run, handed out in turn (for example runtime::EventLoops, one per core), so
  // that a connection's completions stay on one thread; empty: a strand each on the acceptor's
  // executor.
  std::vector<boost::asio::any_io_executor> connection_executors;
  // Fields whose HTTP/1 values keep the blanks a client put after them; every other value loses
  // them, as HTTP allows. For a service that judges a value byte for byte, a credential say.
  // (HTTP/2 refuses a value that ends in a blank itself.)
  std::vector<std::string> untrimmed_fields;
  HeadCheck head_check;    // none: every request reaches the handler
  ErrorReply error_reply;  // none: bare status replies
};

// Accepts connections on `acceptor` (bound and listening) and serves HTTP/1.1 and, for clients
// that open with the connection preface, HTTP/2 (prior knowledge, no TLS) on each; every request
// goes through `handler`. Accept errors never end it. When `shutdown` fires it stops accepting,
// closes the listener, lets every connection finish gracefully (HTTP/1: the request in progress
// gets its reply, an idle connection closes; HTTP/2: GOAWAY, open streams finish) and completes
// once all have ended. Reacts to cancellation (e.g. a drain deadline) by returning at once;
// connections still open then run on, on their own, until they end.
// Logs under the target "vellmor_http::server".
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor acceptor, Handler handler,
                                        runtime::Trigger& shutdown, ServerOptions options = {});

}  // namespace vellmor::http
