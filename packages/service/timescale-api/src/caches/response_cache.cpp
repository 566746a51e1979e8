/*
 * Keeps finished replies in two tiers: an in-process map with expiry times and a key limit, and an
 * optional Redis shared behind it. A reader builds one key from the query, tries the local map,
 * then Redis, and stores what it finds or fetches on the way back. The map is guarded by one mutex
 * that is not held across any network wait. Redis trouble is logged and becomes a miss or a
 * skipped write, and a cache without Redis works on the local tier alone.
 */
#include "vellmor/timescale_api/caches/response_cache.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/log/logger.hpp"
#include "vellmor/timescale_api/spine/coercions.hpp"

namespace vellmor::timescale_api {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr std::string_view kResponseCacheTarget = "vellmor_timescale_api::cache";
constexpr std::chrono::seconds kFullWarningInterval{60};
constexpr unsigned kConnectAttempts = 11;
// A sentinel that has to be compared before any subtraction: taking the smallest int64 from a
// positive tick count would overflow.
constexpr std::int64_t kNeverWarned = std::numeric_limits<std::int64_t>::min();

// IEEE 754 totalOrder as an unsigned key: negatives reversed below the positives, -0 before +0.
std::uint64_t total_order_key(double value) {
  // Plain < on doubles is no valid sort order once a NaN is present; these keys give every bit
  // pattern a place. For example, -0 has only the top bit set and inverts to 0x7FFF..., just below
  // +0, which becomes 0x8000....
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Removes every entry whose expiry is not after `now`.
void purge(LocalCacheMap& map, SteadyTime now) {
  std::erase_if(map, [now](const auto& item) { return item.second.expires_at <= now; });
}

}  // namespace

// The text is the first part of each cache key, so changing one makes entries already in Redis
// under the old text unreachable.
std::string_view cache_kind_text(CacheKind kind) {
  switch (kind) {
    case CacheKind::Latest: return "latest";
    case CacheKind::Cagg15: return "cagg15";
    case CacheKind::Cagg1h: return "cagg1h";
    case CacheKind::Timeseries: return "timeseries";
  }
  return "timeseries";
}

// One lifetime per kind, used for both tiers when a fetched reply is stored.
std::chrono::seconds cache_kind_ttl(CacheKind kind) {
  switch (kind) {
    case CacheKind::Latest: return std::chrono::seconds(30);
    case CacheKind::Cagg15: return std::chrono::seconds(300);
    case CacheKind::Cagg1h: return std::chrono::seconds(600);
    case CacheKind::Timeseries: return std::chrono::seconds(300);
  }
  return std::chrono::seconds(300);
}

// Builds the same key for the same query however its inputs are ordered. Serials 7 and 3 with b=2,
// a=1 and an empty c give latest:3,7:a=1&b=2 for the Latest kind. Repeated serials are kept, so
// 3,3 and 3 are different keys.
std::string cache_key(CacheKind kind, std::span<const double> serial_numbers, std::span<const CacheParam> params) {
  std::vector<double> serials(serial_numbers.begin(), serial_numbers.end());
  std::sort(serials.begin(), serials.end(),
            [](double a, double b) { return total_order_key(a) < total_order_key(b); });

  // Pointers into the caller's span avoid copying the parameters; they are used only within this
  // call.
  std::vector<const CacheParam*> named;
  for (const auto& param : params) {
    if (!param.value.empty()) named.push_back(&param);
  }
  // Stable, so parameters sharing a name keep the caller's order, and that order is then part of
  // the key.
  std::stable_sort(named.begin(), named.end(), [](const CacheParam* a, const CacheParam* b) { return a->name < b->name; });

  std::string key(cache_kind_text(kind));
  key += ':';
  for (std::size_t i = 0; i < serials.size(); ++i) {
    if (i > 0) key += ',';
    key += js_number_to_string(serials[i]);
  }
  key += ':';
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i > 0) key += '&';
    key += named[i]->name;
    key += '=';
    key += named[i]->value;
  }
  return key;
}

std::string redis_cache_key(std::string_view cache_key) {
  std::string key = "vellmor:tsdb:";
  key += cache_key;
  return key;
}

// The connection and key are taken by value so that the coroutine frame owns them while the
// command is pending.
asio::awaitable<expected<std::optional<std::string>, redis::Error>> redis_cache_get(redis::Connection connection,
                                                                                    std::string redis_key) {
  co_return co_await connection.get(redis_key);
}

asio::awaitable<expected<void, redis::Error>> redis_cache_set(redis::Connection connection, std::string redis_key,
                                                              std::string value, std::chrono::seconds ttl) {
  co_return co_await connection.setex(redis_key, ttl, value);
}

std::string_view to_string(LocalCacheError error) {
  switch (error) {
    case LocalCacheError::MaxKeysExceeded: return "Cache max keys amount exceeded";
  }
  return "Cache max keys amount exceeded";
}

// One hit and seven misses are 12.5 percent and give 13. Without any lookups the early return
// avoids 0/0, whose NaN has no defined conversion to an integer.
std::uint64_t hit_rate_percent(std::uint64_t hits, std::uint64_t misses) {
  const double total = static_cast<double>(hits) + static_cast<double>(misses);
  if (total == 0) return 0;
  // std::round takes halves away from zero.
  return static_cast<std::uint64_t>(std::round(static_cast<double>(hits) / total * 100.0));
}

// Grows linearly up to the cap: with a step of 100 ms and a cap of 500 ms, attempt 3 waits 300 ms
// and attempt 8 waits 500 ms.
std::chrono::milliseconds connect_pause(const CacheConnectOptions& options, unsigned attempt) {
  return std::min(options.pause_step * attempt, options.pause_cap);
}

// ---- the cache ----

struct ResponseCache::Local {
  // Guards the map. The mutex and atomics cannot be moved, so this struct sits behind a unique_ptr
  // to keep the cache itself movable.
  std::mutex mutex;
  LocalCacheMap map;
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
  // Steady-clock ticks of the last "cache full" warning.
  std::atomic<std::int64_t> last_full_warning{kNeverWarned};
};

ResponseCache::ResponseCache(std::uint64_t max_keys, std::optional<redis::Connection> redis, CacheClock clock)
    : redis_(std::move(redis)), max_keys_(max_keys), clock_(std::move(clock)), local_(std::make_unique<Local>()) {}

// Defaulted here, where Local is complete, because unique_ptr needs the full type to destroy it. A
// moved-from cache has no Local left and must not be passed to the functions below.
ResponseCache::ResponseCache(ResponseCache&&) noexcept = default;
ResponseCache& ResponseCache::operator=(ResponseCache&&) noexcept = default;
ResponseCache::~ResponseCache() = default;

// Prefers the link whose loop runs on the calling thread and falls back to the main connection on
// other threads. Null means there is no Redis tier. The pointer refers into this cache, so it must
// not outlive it.
const redis::Connection* ResponseCache::redis_here() const {
  if (!redis_) return nullptr;
  for (const auto& link : loop_links_) {
    if (link.runs_on_this_thread()) return &link;
  }
  return &*redis_;
}

SteadyTime ResponseCache::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

// Hands back a usable cache even when Redis cannot be reached. A URL that does not parse is not
// retried, since another attempt would fail the same way.
asio::awaitable<ResponseCache> ResponseCache::connect(std::string redis_url, std::uint64_t max_keys,
                                                      CacheConnectOptions options) {
  auto info = redis::parse_url(redis_url);
  if (!info) {
    const std::string error = info.error().to_string();
    log::warn(kResponseCacheTarget, "invalid Redis URL; using the local compatibility cache", {{"error", error}});
    co_return ResponseCache(max_keys, std::nullopt, std::move(options.clock));
  }

  auto executor = co_await asio::this_coro::executor;
  // Attempt 0 starts at once and attempts 1 to 10 each pause first, so giving up takes eleven
  // tries and ten pauses.
  for (unsigned attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (attempt > 0) {
      asio::steady_timer pause(executor, connect_pause(options, attempt));
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto connection = co_await redis::Connection::connect(*info, options.redis);
    if (connection) {
      ResponseCache cache(max_keys, std::move(*connection), std::move(options.clock));
      // Each connects on its loop's first cache read, not here: start-up makes no more
      // connections than before, and a loop that serves no reads opens none.
      for (const auto& loop : options.loops) {
        cache.loop_links_.push_back(co_await redis::Connection::idle_on(loop, *info, options.redis));
      }
      co_return cache;
    }

    const std::string error = connection.error().to_string();
    if (attempt + 1 < kConnectAttempts) {
      log::warn(kResponseCacheTarget, "Redis connection attempt failed", {{"error", error}, {"retry", attempt}});
    } else {
      log::warn(kResponseCacheTarget, "Redis unavailable after retries; using the local compatibility cache", {{"error", error}});
    }
  }
  co_return ResponseCache(max_keys, std::nullopt, std::move(options.clock));
}

std::optional<std::string> local_cache_lookup(ResponseCache& cache, std::string_view key) {
  auto& local = *cache.local_;
  // Held through the return, since the value is copied out of the map before another thread can
  // replace or erase it.
  std::lock_guard lock(local.mutex);
  const SteadyTime now = cache.now();
  auto found = local.map.find(key);
  if (found == local.map.end()) {
    local.misses.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // An entry expiring exactly now already counts as a miss, the same boundary purge uses.
  if (found->second.expires_at <= now) {
    local_cache_remove(local.map, key);
    local.misses.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  local.hits.fetch_add(1, std::memory_order_relaxed);
  return found->second.value;
}

expected<void, LocalCacheError> local_cache_insert(ResponseCache& cache, std::string key, std::string value,
                                                   std::chrono::seconds ttl) {
  auto& local = *cache.local_;
  std::lock_guard lock(local.mutex);
  const SteadyTime now = cache.now();
  auto found = local.map.find(key);
  // Replacing a key does not grow the map, so a refresh succeeds even when the tier is full.
  if (found != local.map.end()) {
    found->second = LocalCacheEntry{std::move(value), now + ttl};
    return {};
  }
  // Lookups pass over expired entries, so the walk over the whole map under the lock is only
  // needed when they would keep a new key out; a hit's refresh never pays for it.
  if (local.map.size() >= cache.max_keys_) purge(local.map, now);
  // Live entries are not evicted to make room; the new key is refused instead. With a limit of 0
  // every insert is refused.
  if (local.map.size() >= cache.max_keys_) return make_unexpected(LocalCacheError::MaxKeysExceeded);
  local.map.emplace(std::move(key), LocalCacheEntry{std::move(value), now + ttl});
  return {};
}

// Takes the map rather than the cache because the caller already holds the mutex, which cannot be
// locked twice by one thread. The entry is moved out before the erase destroys it.
std::optional<LocalCacheEntry> local_cache_remove(LocalCacheMap& map, std::string_view key) {
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  LocalCacheEntry entry = std::move(found->second);
  map.erase(found);
  return entry;
}

LocalCacheStats local_cache_stats(ResponseCache& cache) {
  auto& local = *cache.local_;
  std::lock_guard lock(local.mutex);
  // Expired entries linger until something removes them, so they are purged first to keep them out
  // of the key count.
  purge(local.map, cache.now());
  LocalCacheStats stats;
  stats.keys = local.map.size();
  stats.hits = local.hits.load(std::memory_order_relaxed);
  stats.misses = local.misses.load(std::memory_order_relaxed);
  stats.hit_rate = hit_rate_percent(stats.hits, stats.misses);
  return stats;
}

// Lets one caller per interval log the warning, without taking the map's mutex.
bool claim_cache_full_warning(ResponseCache& cache) {
  auto& last = cache.local_->last_full_warning;
  const std::int64_t now = cache.now().time_since_epoch().count();
  const std::int64_t interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFullWarningInterval).count();
  std::int64_t seen = last.load(std::memory_order_relaxed);
  while (seen == kNeverWarned || now - seen >= interval) {
    // A failed exchange reloads seen and the loop tests it again: if another thread has just
    // claimed the warning, the interval is no longer over and this caller gets false.
    if (last.compare_exchange_weak(seen, now, std::memory_order_relaxed)) return true;
  }
  return false;
}

// ---- read-through steps ----

namespace detail {

// Needs a cache with Redis, because the connection pointer is dereferenced unchecked. A failed
// read looks like a missing key to the caller.
asio::awaitable<std::optional<std::string>> shared_tier_read(const ResponseCache& cache, std::string redis_key) {
  auto read = co_await redis_cache_get(*cache.redis_here(), std::move(redis_key));
  if (!read) {
    const std::string error = read.error().to_string();
    log::warn(kResponseCacheTarget, "Redis cache read failed", {{"error", error}});
    co_return std::nullopt;
  }
  co_return std::move(*read);
}

// The local copy gets the kind's full lifetime counted from now, not the time left in Redis. A
// failed insert is only logged, as the caller still has its hit to return.
void store_shared_hit(ResponseCache& cache, CacheKind kind, const std::string& key, std::string value) {
  auto stored = local_cache_insert(cache, key, std::move(value), cache_kind_ttl(kind));
  if (!stored) {
    log::warn(kResponseCacheTarget, "local cache write skipped; returning Redis hit", {{"error", to_string(stored.error())}});
  }
}

asio::awaitable<bool> store_fetched(ResponseCache& cache, CacheKind kind, std::string key, std::string redis_key,
                                    std::string value) {
  const auto ttl = cache_kind_ttl(kind);
  // Redis needs the value after the local store has taken its own copy.
  auto stored = local_cache_insert(cache, std::move(key), cache.redis() ? value : std::move(value), ttl);
  if (!stored) {
    // A full tier only costs the caching; the rows are still answered.
    if (claim_cache_full_warning(cache)) {
      log::warn(kResponseCacheTarget, "local cache full; reply not cached", {{"error", to_string(stored.error())}});
    }
    // Leaving here also skips the Redis write, so false means neither tier took the reply.
    co_return false;
  }
  if (cache.redis()) {
    auto written = co_await redis_cache_set(*cache.redis_here(), std::move(redis_key), std::move(value), ttl);
    if (!written) {
      const std::string error = written.error().to_string();
      log::warn(kResponseCacheTarget, "Redis cache write failed", {{"error", error}});
    }
  }
  // Reports the local store only; a failed Redis write still ends in true.
  co_return true;
}

}  // namespace detail

}  // namespace vellmor::timescale_api
