/*
 * Serves a test's own answers over a loopback HTTP server. The handler stores a copy of the
 * request, then calls the test's function with the request and its position, counted from 0.
 */
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vellmor/fixtures/loopback_server.hpp"
#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"

namespace vellmor::edge::testing {

// A gateway that answers what the test tells it to and keeps every request it received.
class StubGateway {
 public:
  using Answer = std::function<http::Response(const http::Request&, std::size_t index)>;

  explicit StubGateway(Answer answer)
      : answer_(std::move(answer)), server_([this](http::Request request) -> boost::asio::awaitable<http::Response> {
          std::size_t index = 0;
          {
            // Taking the index and storing the request under one lock keeps the index equal to the
            // place in requests().
            std::lock_guard lock(mutex_);
            index = requests_.size();
            requests_.push_back(request);
          }
          // The lock is released by now, so an answer may itself call requests().
          co_return answer_(request, index);
        }) {}

  std::string url() const { return server_.url(""); }
  std::vector<http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  static http::Response json(unsigned status, std::string body) {
    return http::Response(status, "application/json", std::move(body));
  }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<http::Request> requests_;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  fixtures::LoopbackServer server_;
};

}  // namespace vellmor::edge::testing
