#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/http/response.hpp"
#include "vellmor/pg/pool.hpp"
#include "vellmor/timescale_api/caches/response_cache.hpp"

namespace vellmor::timescale_api {

// 200 {"status":"ok","timestamp":now}; touches neither the database nor the cache.
boost::asio::awaitable<http::Response> health_handler();

// 200 {"status":"ready","database":"connected"} when "SELECT 1" gives its row, else 503
// {"status":"not ready","database":"disconnected"}; waits at most the pool's acquire time-out.
boost::asio::awaitable<http::Response> ready_handler(pg::Pool& pool);

// 200 with both tiers' statistics: {"redis":{connected,keyCount,memoryUsed,hitRate,available},
// "local":{keys,hits,misses,hitRate},"timestamp":now}. A Redis failure is one WARN and zeros.
boost::asio::awaitable<http::Response> cache_stats(ResponseCache& cache);

// The trimmed rest of the first "used_memory_human:" line of an INFO reply; "0" without one.
std::string memory_used_from_info(std::string_view info);

}  // namespace vellmor::timescale_api
