#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellmor/fixtures/loopback_server.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace vellmor::modbus::testing {

// One scripted answer of the stub.
struct StubAnswer {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hang = false;  // never answers (until the stub goes away)
};

// The time-series API's two Modbus routes as the reporting task meets them: scripted answers per
// path (the last one repeats), and every request kept.
class ApiStub {
 public:
  ApiStub() : server_([this](http::Request request) { return answer(std::move(request)); }) {}
  ~ApiStub() { release_.fire(); }
  ApiStub(const ApiStub&) = delete;
  ApiStub& operator=(const ApiStub&) = delete;

  static constexpr std::string_view kStatusPath = "/api/v1/modbus/status";
  static constexpr std::string_view kConfigPath = "/api/v1/modbus/config";

  std::string url(std::string_view suffix = "") const { return server_.url(suffix); }

  void script(std::string_view path, std::vector<StubAnswer> answers) {
    std::lock_guard lock(mutex_);
    scripts_[std::string(path)] = std::deque<StubAnswer>(answers.begin(), answers.end());
  }

  std::vector<http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<http::Request> requests(std::string_view path) const {
    std::vector<http::Request> matching;
    for (auto& request : requests()) {
      if (request.path() == path) matching.push_back(std::move(request));
    }
    return matching;
  }

 private:
  StubAnswer next_answer(const std::string& path) {
    auto found = scripts_.find(path);
    if (found == scripts_.end() || found->second.empty()) {
      if (path == kStatusPath) return StubAnswer{201, R"({"success":true})", {}, false};
      if (path == kConfigPath) return StubAnswer{200, R"({"success":true,"data":null})", {}, false};
      return StubAnswer{404, R"({"success":false})", {}, false};
    }
    StubAnswer next = found->second.front();
    if (found->second.size() > 1) found->second.pop_front();
    return next;
  }

  boost::asio::awaitable<http::Response> answer(http::Request request) {
    StubAnswer scripted;
    {
      std::lock_guard lock(mutex_);
      scripted = next_answer(std::string(request.path()));
      requests_.push_back(std::move(request));
    }
    if (scripted.hang) {
      try {
        co_await release_.wait();
      } catch (const std::exception&) {
      }
    }
    http::Response response(scripted.status, "application/json", scripted.body);
    for (auto& [name, value] : scripted.headers) response.headers.add(name, value);
    co_return response;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<StubAnswer>> scripts_;
  std::vector<http::Request> requests_;
  runtime::Trigger release_;
  // Last, so it stops before what its handler refers to goes away.
  fixtures::LoopbackServer server_;
};

}  // namespace vellmor::modbus::testing
