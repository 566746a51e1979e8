#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vellmor/http/headers.hpp"

namespace vellmor::http {

// A body made while it is sent (an event stream): each call gives the next piece, none at the
// end. Called on the connection's strand, one call at a time.
using BodyStream = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct Response {
  Response() = default;
  explicit Response(unsigned status_code) : status(status_code) {}
  Response(unsigned status_code, std::string content_type, std::string body_bytes)
      : status(status_code), body(std::move(body_bytes)) {
    // Room for the fields a reply usually gains on its way out, so they do not regrow it.
    headers.reserve(8);
    headers.add("content-type", std::move(content_type));
  }

  unsigned status = 200;
  // The server writes Content-Length (or chunks the body) itself; a Content-Length set here is
  // only used for the reply to HEAD, whose body is never sent.
  Headers headers;
  std::string body;
  // The body's size is not known up front (a stream in the making): no Content-Length goes on
  // the wire (HTTP/1.1 chunks it) and the compression layer does not exempt it as small.
  bool body_size_unknown = false;
  // When set, the body is its pieces and `body` is not sent. HTTP/1.1 only: HTTP/2 answers 505.
  // The connection closes after the last piece, or when a piece cannot be written within the
  // server's stream_write_timeout (a client that stopped reading).
  std::shared_ptr<BodyStream> body_stream;
};

}  // namespace vellmor::http
