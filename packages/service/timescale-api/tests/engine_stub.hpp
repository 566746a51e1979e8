#pragma once

// The prediction engine as the service meets it: our own HTTP server on a loopback port with
// scripted replies, keeping what it received.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/fixtures/loopback_server.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace vellmor::timescale_api::testing {

struct EngineReply {
  unsigned status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  // Sent with chunked transfer coding instead of a Content-Length.
  bool chunked = false;
  // Held back this long before the reply goes out.
  std::chrono::milliseconds delay{0};
  // Held back until this fires (after the delay).
  std::shared_ptr<runtime::Trigger> hold{};
};

struct EngineRequest {
  std::string method;
  std::string target;
  std::optional<std::string> content_type;
  std::optional<std::string> authorization;
  std::string body;
};

class EngineStub {
 public:
  using Responder = std::function<EngineReply(const EngineRequest&)>;

  EngineStub() : server_([this](http::Request request) { return answer(std::move(request)); }) {}
  EngineStub(const EngineStub&) = delete;
  EngineStub& operator=(const EngineStub&) = delete;

  // The base URL the service is given (no "/predict").
  std::string url(std::string_view suffix = "") const { return server_.url(suffix); }

  void script(EngineReply reply) {
    respond([reply = std::move(reply)](const EngineRequest&) { return reply; });
  }
  void respond(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  std::vector<EngineRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  boost::asio::awaitable<http::Response> answer(http::Request request) {
    EngineRequest received;
    received.method = request.method;
    received.target = request.target;
    if (auto value = request.headers.get("content-type")) received.content_type = std::string(*value);
    if (auto value = request.headers.get("authorization")) received.authorization = std::string(*value);
    received.body = request.body;
    EngineReply reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(received);
      reply = responder_(received);
    }
    if (reply.delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (reply.hold) co_await reply.hold->wait();
    http::Response response(reply.status);
    if (reply.status != 204 && reply.status != 304) {
      response = http::Response(reply.status, reply.content_type, std::move(reply.body));
    }
    response.body_size_unknown = reply.chunked;
    co_return response;
  }

  mutable std::mutex mutex_;
  Responder responder_ = [](const EngineRequest&) { return EngineReply{}; };
  std::vector<EngineRequest> requests_;
  // Last, so it stops before what its handler refers to goes away.
  fixtures::LoopbackServer server_;
};

}  // namespace vellmor::timescale_api::testing
