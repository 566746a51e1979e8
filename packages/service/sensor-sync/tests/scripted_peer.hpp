/*
 * Runs a loopback HTTP server for upload tests, which answers from a script or confirms the row
 * count of each request, and records what it receives. script() and confirm_all() switch between
 * the two modes, and the later call wins. One mutex guards the answers, the mode and the recorded
 * requests, since the handler and the test may touch them from different threads.
 */
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/fixtures/loopback_server.hpp"

namespace vellmor::sensor_sync::testing {

// An HTTP peer that answers from a script, one answer per request (the last one repeats), and
// keeps what it received.
class ScriptedPeer {
 public:
  struct Answer {
    unsigned status = 201;
    std::string body;
    std::string content_type = "application/json";
  };
  ScriptedPeer() : server_([this](http::Request r) { return answer(std::move(r)); }) {}
  std::string url(std::string_view suffix = "") const { return server_.url(suffix); }
  void script(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
    echo_count_ = false;
  }
  // Confirms whatever number of rows each request carries.
  void confirm_all() {
    std::lock_guard lock(mutex_);
    echo_count_ = true;
  }
  std::vector<http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  boost::asio::awaitable<http::Response> answer(http::Request request) {
    // Holding the lock through the coroutine works because there is no co_await inside, so it
    // never suspends while locked.
    std::lock_guard lock(mutex_);
    Answer a;
    if (echo_count_) {
      // This mode needs a JSON body with a "readings" array; three rows give a count of 3.
      a.body = nlohmann::json{{"success", true}, {"count", nlohmann::json::parse(request.body)["readings"].size()}}.dump();
    } else if (!answers_.empty()) {
      a = answers_.front();
      // The last answer stays in the queue and repeats. With no script at all the default Answer
      // goes out: status 201 with an empty body.
      if (answers_.size() > 1) answers_.pop_front();
    }
    requests_.push_back(std::move(request));
    co_return http::Response(a.status, a.content_type, a.body);
  }

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  bool echo_count_ = false;
  std::vector<http::Request> requests_;
  // Declared last, so the state its handler uses is built before the server starts and outlives
  // it.
  fixtures::LoopbackServer server_;
};

}  // namespace vellmor::sensor_sync::testing
