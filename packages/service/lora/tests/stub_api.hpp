#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>


#include "vellmor/fixtures/loopback_server.hpp"

namespace vellmor::lora::testing {

// The time-series API as the consumer meets it: our own HTTP server on a loopback port,
// answering every request with the scripted status and body and keeping what it received.
class StubApi {
 public:
  StubApi() : server_([this](http::Request request) { return answer(std::move(request)); }) {}
  StubApi(const StubApi&) = delete;
  StubApi& operator=(const StubApi&) = delete;

  std::string url(std::string_view suffix = "") const {
    return server_.url(suffix);
  }

  void script(unsigned status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }

  std::vector<http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  boost::asio::awaitable<http::Response> answer(http::Request request) {
    http::Response response;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      response = http::Response(status_, content_type_, body_);
    }
    co_return response;
  }

  mutable std::mutex mutex_;
  unsigned status_ = 201;
  std::string body_ = R"({"success":true,"count":1})";
  std::string content_type_ = "application/json";
  std::vector<http::Request> requests_;
  // Last, so it stops before what its handler refers to goes away.
  fixtures::LoopbackServer server_;
};

}  // namespace vellmor::lora::testing
