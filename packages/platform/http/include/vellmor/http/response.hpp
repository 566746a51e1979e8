#pragma once

#include <string>
#include <utility>

#include "vellmor/http/headers.hpp"

namespace vellmor::http {

struct Response {
  Response() = default;
  explicit Response(unsigned status_code) : status(status_code) {}
  Response(unsigned status_code, std::string content_type, std::string body_bytes)
      : status(status_code), body(std::move(body_bytes)) {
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
};

}  // namespace vellmor::http
