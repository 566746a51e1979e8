#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vellmor/http/handler.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace vellmor::http {

struct ServerOptions {
  // Largest request body the server reads; a longer one is answered 413 and the connection
  // (HTTP/1) or the stream (HTTP/2) closed.
  std::size_t body_limit = 10 * 1024 * 1024;
  // Largest request head: request line and header fields (HTTP/1), header list (HTTP/2).
  // HTTP/1 answers a longer one 431; HTTP/2 resets the stream.
  std::size_t header_limit = 64 * 1024;
  // From the first byte of an HTTP/1 request to the end of its head.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  std::uint32_t max_concurrent_streams = 200;  // HTTP/2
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
