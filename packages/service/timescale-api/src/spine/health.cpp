/*
 * Answers liveness, readiness and cache-statistics requests with JSON. Liveness uses nothing but
 * the clock, while readiness sends a small query through the pool and maps the outcome to 200 or
 * 503. Statistics first wait for the Redis figures and then read the local cache's counters. A
 * failed Redis request is logged and leaves default figures, so the statistics reply is still a
 * 200.
 */
#include "vellmor/timescale_api/spine/health.hpp"

#include <chrono>
#include <cstdint>

#include "vellmor/json/stringify.hpp"
#include "vellmor/json/value.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/timescale_api/readings/columns.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCacheTarget = "vellmor_timescale_api::cache";

std::string now_text() {
  return format_instant_millis(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

struct RedisPart {
  bool connected = false;
  std::uint64_t key_count = 0;
  std::string memory_used = "0";
  std::uint64_t hit_rate = 0;
};

asio::awaitable<RedisPart> redis_part(ResponseCache& cache) {
  RedisPart part;
  if (!cache.redis()) co_return part;
  // Set before any request is made: it says that the cache has a Redis connection, and stays true
  // when the requests below fail.
  part.connected = true;
  // The copy lives in the coroutine's frame, so both requests use the same connection object
  // across their suspensions.
  const redis::Connection connection = *cache.redis();
  auto info = co_await connection.info("memory");
  auto size = co_await connection.dbsize();
  // Both answers are needed before any figure is filled in, so a reply never mixes a real key
  // count with a default memory size. If both fail, the first error is logged.
  if (!info || !size) {
    const std::string error = !info ? info.error().to_string() : size.error().to_string();
    log::warn(kCacheTarget, "Redis stats request failed", {{"error", error}});
    co_return part;
  }
  part.key_count = *size;
  part.memory_used = memory_used_from_info(*info);
  // This rate comes from the local cache's counters, not from Redis.
  part.hit_rate = local_cache_stats(cache).hit_rate;
  co_return part;
}

}  // namespace

// Walks the text line by line and returns the first matching value, trimmed:
// "used_memory_human:1.5M\r\n" gives "1.5M". Without such a line the result is "0", the same as
// the default in RedisPart.
std::string memory_used_from_info(std::string_view info) {
  constexpr std::string_view kPrefix = "used_memory_human:";
  while (!info.empty()) {
    const auto end = info.find('\n');
    std::string_view line = info.substr(0, end);
    info = end == std::string_view::npos ? std::string_view{} : info.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kPrefix)) return std::string(trim_space(line.substr(kPrefix.size())));
  }
  return "0";
}

asio::awaitable<http::Response> health_handler() {
  // The text json_response would write for {"status":"ok","timestamp":…}, without building it.
  std::string body = R"({"status":"ok","timestamp":)";
  json::append_json_string(body, now_text());
  body += '}';
  co_return http::Response(200, "application/json", std::move(body));
}

asio::awaitable<http::Response> ready_handler(pg::Pool& pool) {
  auto result = co_await pool.query("SELECT 1");
  // The order matters: the row count is checked before the first cell is decoded, and neither is
  // touched if the query failed.
  const bool ready = result && result->row_count() >= 1 && decode_optional_i32_column(*result, 0, 0).has_value();
  json::Value body = json::Value::object();
  body.set("status", ready ? "ready" : "not ready");
  body.set("database", ready ? "connected" : "disconnected");
  co_return json_response(ready ? 200 : 503, body);
}

asio::awaitable<http::Response> cache_stats(ResponseCache& cache) {
  const RedisPart shared = co_await redis_part(cache);
  // Read after the wait for Redis, so this hit rate can already differ from the one stored in
  // `shared`.
  const LocalCacheStats local = local_cache_stats(cache);

  json::Value redis_object = json::Value::object();
  redis_object.set("connected", shared.connected);
  put_u64_entry(redis_object, "keyCount", shared.key_count);
  redis_object.set("memoryUsed", shared.memory_used);
  put_u64_entry(redis_object, "hitRate", shared.hit_rate);
  redis_object.set("available", shared.connected);

  json::Value local_object = json::Value::object();
  put_u64_entry(local_object, "keys", local.keys);
  put_u64_entry(local_object, "hits", local.hits);
  put_u64_entry(local_object, "misses", local.misses);
  put_u64_entry(local_object, "hitRate", local.hit_rate);

  json::Value body = json::Value::object();
  body.set("redis", std::move(redis_object));
  body.set("local", std::move(local_object));
  body.set("timestamp", now_text());
  co_return json_response(200, body);
}

}  // namespace vellmor::timescale_api
