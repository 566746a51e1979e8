#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/fixtures/loopback_server.hpp"

namespace vellmor::lora::testing {

// The Edge Server's functions service as the forwarder meets it: our own HTTP server on a
// loopback port. Scripted answers are given out one per request in order; once they run out,
// every request gets the standing answer. Keeps every request it received.
class FunctionsStub {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body = R"({"ok":true})";
    std::chrono::milliseconds delay{0};  // before answering
  };

  FunctionsStub() : server_([this](http::Request request) { return answer(std::move(request)); }) {}
  FunctionsStub(const FunctionsStub&) = delete;
  FunctionsStub& operator=(const FunctionsStub&) = delete;

  std::string url(std::string_view suffix = "/kyz-lorawan-ingest") const {
    return server_.url(suffix);
  }

  // The answer of every request after the scripted ones.
  void answer_always(Answer answer) {
    std::lock_guard lock(mutex_);
    scripted_.clear();
    standing_ = std::move(answer);
  }
  void answer_always(unsigned status, std::string body) { answer_always(Answer{status, std::move(body), {}}); }
  // The answer of the next request not yet scripted.
  void answer_next(Answer answer) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(std::move(answer));
  }

  std::vector<http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  boost::asio::awaitable<http::Response> answer(http::Request request) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      if (scripted_.empty()) {
        answer = standing_;
      } else {
        answer = std::move(scripted_.front());
        scripted_.pop_front();
      }
    }
    if (answer.delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, answer.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return http::Response(answer.status, "application/json", std::move(answer.body));
  }

  mutable std::mutex mutex_;
  Answer standing_;
  std::deque<Answer> scripted_;
  std::vector<http::Request> requests_;
  // Last, so it stops before what its handler refers to goes away.
  fixtures::LoopbackServer server_;
};

}  // namespace vellmor::lora::testing
