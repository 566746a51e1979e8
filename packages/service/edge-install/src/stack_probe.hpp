#pragma once

#include <chrono>

#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"

namespace vellmor::edge_install {

// A client for asking the local stack's services whether they answer: no proxy (they are on this
// computer), one worker, `timeout` for the connection and for the whole request.
inline expected<http::HttpClient, http::ClientError> stack_probe_client(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.connect_timeout = timeout;
  options.request_timeout = timeout;
  options.use_proxy = false;
  options.workers = 1;
  return http::HttpClient::create(options);
}

}  // namespace vellmor::edge_install
