#pragma once

// A readings database, the service state over it and ways to call the read routes, for the
// query route tests.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state_support.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/manual_clock.hpp"
#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"
#include "vellmor/timescale_api/readings/queries.hpp"
#include "vellmor/timescale_api/caches/response_cache.hpp"
#include "vellmor/timescale_api/spine/router.hpp"

namespace vellmor::timescale_api::testing {

inline constexpr const char* kTestApiKey = "query-test-key";

using RouteHandler = boost::asio::awaitable<http::Response> (*)(SharedState, http::Request);

class QueryRouteTest : public ::testing::Test {
 protected:
  // The state over a fresh database; the local tier runs on `clock_`.
  void SetUp() override { rebuild_state({}); }

  void rebuild_state(const std::function<void(ApiSettings&)>& tweak) {
    state_.reset();
    if (url_.empty()) url_ = fresh_readings_database("queries");
    state_ = make_state(io_.executor(), url_, [&tweak](ApiSettings& settings) {
      settings.api_key = kTestApiKey;
      if (tweak) tweak(settings);
    });
    state_->cache = ResponseCache(state_->settings.cache_max_keys, std::nullopt, clock_.function());
  }

  void sql(const std::string& statement) {
    auto done = io_.run(state_->pool.execute(statement));
    if (!done) throw std::runtime_error(statement + ": " + done.error().to_string());
  }

  static http::Request get_request(std::string target) {
    http::Request request;
    request.method = "GET";
    request.target = std::move(target);
    return request;
  }

  http::Response call(RouteHandler handler, std::string target) {
    return io_.run(handler(state_, get_request(std::move(target))));
  }

  // Through the whole layer chain, with the master key.
  http::Response route(std::string target) {
    http::Request request = get_request(std::move(target));
    request.headers.add("x-api-key", kTestApiKey);
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 40000);
    auto router = build_router(state_);
    return io_.run(router(std::move(request)));
  }

  static nlohmann::ordered_json body(const http::Response& reply) {
    return nlohmann::ordered_json::parse(reply.body);
  }

  static nlohmann::ordered_json failure(std::string_view text) {
    return nlohmann::ordered_json{{"success", false}, {"error", text}};
  }

  LocalCacheStats stats() { return local_cache_stats(state_->cache); }

  // A fresh cache whose shared tier is the Redis at `url`; the local tier runs on `clock_`.
  void connect_shared_tier(const std::string& url) {
    using namespace std::chrono_literals;
    CacheConnectOptions options;
    options.pause_step = 1ms;
    options.pause_cap = 5ms;
    options.redis.timeout = 1000ms;
    options.redis.max_retries = 1;
    options.redis.backoff_factor = 1ms;
    options.clock = clock_.function();
    // co_spawn's future needs a default-constructible value.
    auto connect = [](std::string url,
                      CacheConnectOptions options) -> boost::asio::awaitable<std::optional<ResponseCache>> {
      co_return co_await ResponseCache::connect(std::move(url), 200, std::move(options));
    };
    state_->cache = std::move(*io_.run(connect(url, std::move(options))));
    ASSERT_TRUE(state_->cache.redis());
  }

  // The text under a cache key in the shared tier.
  std::optional<std::string> redis_value(const std::string& key) {
    auto value = io_.run(redis_cache_get(*state_->cache.redis(), redis_cache_key(key)));
    if (!value) throw std::runtime_error(value.error().to_string());
    return *value;
  }

  fixtures::IoThreads io_{3};
  fixtures::ManualClock clock_;  // the local tier's clock
  std::string url_;
  SharedState state_;
};

// The keys of a row object, in order.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace vellmor::timescale_api::testing
