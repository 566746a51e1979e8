#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/redis/connection.hpp"

namespace vellmor::timescale_api {

// What a cached answer belongs to; each kind has a fixed time to live.
enum class CacheKind : std::uint8_t { Latest = 0, Cagg15 = 1, Cagg1h = 2, Timeseries = 3 };

// "latest", "cagg15", "cagg1h", "timeseries"
std::string_view cache_kind_text(CacheKind kind);
// 30 s, 300 s, 600 s, 300 s
std::chrono::seconds cache_kind_ttl(CacheKind kind);

// One (name, value text) parameter of a cached query; pairs with an empty value are left out of
// the key.
struct CacheParam {
  std::string name;
  std::string value;
};

// "kind:serials:params": serial numbers sorted ascending (duplicates kept) in script-style number
// text joined by ",", then the non-empty parameters sorted by name as name=value joined by "&".
std::string cache_key(CacheKind kind, std::span<const double> serial_numbers, std::span<const CacheParam> params);
// "vellmor:tsdb:" + cache key
std::string redis_cache_key(std::string_view cache_key);

// GET: the stored text, or nothing for a missing key.
boost::asio::awaitable<expected<std::optional<std::string>, redis::Error>> redis_cache_get(
    redis::Connection connection, std::string redis_key);
// SETEX key seconds value.
boost::asio::awaitable<expected<void, redis::Error>> redis_cache_set(redis::Connection connection,
                                                                     std::string redis_key, std::string value,
                                                                     std::chrono::seconds ttl);

using CacheClock = std::function<std::chrono::steady_clock::time_point()>;

struct LocalCacheEntry {
  std::string value;
  std::chrono::steady_clock::time_point expires_at;  // expired once the clock reads this or later
};
using LocalCacheMap = std::map<std::string, LocalCacheEntry, std::less<>>;

enum class LocalCacheError : std::uint8_t {
  MaxKeysExceeded,  // full of unexpired entries and the key is new
};
// "Cache max keys amount exceeded"
std::string_view to_string(LocalCacheError error);

struct LocalCacheStats {
  std::uint64_t keys = 0;  // after the purge of expired entries
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t hit_rate = 0;  // percent, rounded halves away from zero; 0 before any lookup

  friend bool operator==(const LocalCacheStats&, const LocalCacheStats&) = default;
};

// hits / (hits + misses) * 100 rounded halves away from zero; 0 when both are 0.
std::uint64_t hit_rate_percent(std::uint64_t hits, std::uint64_t misses);

struct CacheConnectOptions {
  // Before attempt n (n >= 1) a pause of min(n * pause_step, pause_cap).
  std::chrono::milliseconds pause_step{100};
  std::chrono::milliseconds pause_cap{3000};
  // Defaults: 10 reconnection retries, back-off capped at 3000 ms, 5 s time-out.
  redis::ConnectionOptions redis{};
  CacheClock clock{};  // the monotonic clock of the local tier; steady_clock when empty
  // Event loops (one thread each) that serve requests: each gets a Redis link of its own, so a
  // request's cache read never leaves its loop. A loop whose link fails uses the shared one.
  std::vector<boost::asio::any_io_executor> loops{};
};

// The pause before connection attempt `attempt` (0 for the first).
std::chrono::milliseconds connect_pause(const CacheConnectOptions& options, unsigned attempt);

// The response cache: an optional shared tier in Redis and the local compatibility cache, a
// bounded in-process map whose entries expire on a monotonic clock. Shared by all requests;
// the map is behind one mutex held only for one map operation, never across I/O.
// Movable so it can live in the shared state; a moved-from cache must not be used.
class ResponseCache {
 public:
  explicit ResponseCache(std::uint64_t max_keys, std::optional<redis::Connection> redis = std::nullopt,
                         CacheClock clock = {});
  ResponseCache(ResponseCache&&) noexcept;
  ResponseCache& operator=(ResponseCache&&) noexcept;
  ~ResponseCache();

  // Never fails: an invalid URL or a Redis that stays down for all 11 attempts gives a cache
  // without its shared tier, for the life of the process.
  static boost::asio::awaitable<ResponseCache> connect(std::string redis_url, std::uint64_t max_keys,
                                                       CacheConnectOptions options = {});

  const std::optional<redis::Connection>& redis() const { return redis_; }
  // The link for a command issued on the calling thread: its event loop's own, else the shared
  // one; null without Redis.
  const redis::Connection* redis_here() const;
  std::uint64_t max_keys() const { return max_keys_; }
  std::chrono::steady_clock::time_point now() const;

 private:
  struct Local;

  friend std::optional<std::string> local_cache_lookup(ResponseCache& cache, std::string_view key);
  friend expected<void, LocalCacheError> local_cache_insert(ResponseCache& cache, std::string key,
                                                            std::string value, std::chrono::seconds ttl);
  friend LocalCacheStats local_cache_stats(ResponseCache& cache);
  friend bool claim_cache_full_warning(ResponseCache& cache);

  std::optional<redis::Connection> redis_;
  std::vector<redis::Connection> loop_links_;  // only while redis_ is present
  std::uint64_t max_keys_ = 0;
  CacheClock clock_;
  std::unique_ptr<Local> local_;
};

// An unexpired entry's value (a hit); an expired entry is removed (a miss); nothing (a miss).
std::optional<std::string> local_cache_lookup(ResponseCache& cache, std::string_view key);
// Purges expired entries, then stores or replaces the key, unless the map is full and the key new.
expected<void, LocalCacheError> local_cache_insert(ResponseCache& cache, std::string key, std::string value,
                                                   std::chrono::seconds ttl);
// For a caller that holds the map's lock.
std::optional<LocalCacheEntry> local_cache_remove(LocalCacheMap& map, std::string_view key);
// Purges expired entries and reports the local tier.
LocalCacheStats local_cache_stats(ResponseCache& cache);

// True at most once a minute (on the cache's clock): whether a refused store is worth a warning.
bool claim_cache_full_warning(ResponseCache& cache);

// ---- read-through ----

// Which tier answered a read-through.
enum class CacheSource : std::uint8_t { Redis, Local, Database };

template <class Rows>
struct CachedRows {
  Rows rows;
  CacheSource source = CacheSource::Database;
  bool stored = false;  // fetched rows went into the local tier (and then to Redis when present)
};

// How a responder turns its rows into the stored text and back.
template <class Rows>
struct RowCodec {
  std::function<std::optional<Rows>(std::string_view)> read;     // nothing: a text the responder cannot use
  std::function<std::optional<std::string>(const Rows&)> write;  // nothing: the rows cannot be stored
};

// The fetched rows could not be turned into the stored text: answered 500 "Cache serialization failed".
struct CacheSerializationFailed {
  static constexpr std::string_view text = "Cache serialization failed";
};

// The fetch's own failure (answered by the responder; nothing stored), or the serialisation failure.
template <class FetchError>
using ReadThroughError = std::variant<FetchError, CacheSerializationFailed>;

namespace detail {
// Redis GET of the read-through; a failure is logged and reads as nothing.
boost::asio::awaitable<std::optional<std::string>> shared_tier_read(const ResponseCache& cache,
                                                                    std::string redis_key);
// Local store of a Redis hit; a refusal is only logged.
void store_shared_hit(ResponseCache& cache, CacheKind kind, const std::string& key, std::string value);
// Local store, then Redis, of fetched rows; false when the full local tier refused them (logged
// at most once a minute, and Redis is then left alone).
boost::asio::awaitable<bool> store_fetched(ResponseCache& cache, CacheKind kind, std::string key,
                                           std::string redis_key, std::string value);
}  // namespace detail

// The read-through protocol of the cached query routes: Redis (when present), then the local
// tier, then `fetch`; fetched rows are stored in both tiers with the kind's time to live. Redis
// failures never fail the call. A full local tier never fails it either: the rows are answered
// and left uncached. `cache` must outlive the call.
template <class Rows, class FetchError>
boost::asio::awaitable<expected<CachedRows<Rows>, ReadThroughError<FetchError>>> read_through(
    ResponseCache& cache, CacheKind kind, std::vector<double> serial_numbers, std::vector<CacheParam> params,
    RowCodec<Rows> codec, std::function<boost::asio::awaitable<expected<Rows, FetchError>>()> fetch) {
  using Outcome = expected<CachedRows<Rows>, ReadThroughError<FetchError>>;
  std::string key = cache_key(kind, serial_numbers, params);
  std::string redis_key = redis_cache_key(key);

  if (cache.redis()) {
    if (auto text = co_await detail::shared_tier_read(cache, redis_key)) {
      if (auto rows = codec.read(*text)) {
        detail::store_shared_hit(cache, kind, key, std::move(*text));
        co_return Outcome(CachedRows<Rows>{std::move(*rows), CacheSource::Redis, false});
      }
    }
  }

  if (auto text = local_cache_lookup(cache, key)) {
    if (auto rows = codec.read(*text)) co_return Outcome(CachedRows<Rows>{std::move(*rows), CacheSource::Local, false});
  }

  auto fetched = co_await fetch();
  if (!fetched) co_return make_unexpected(ReadThroughError<FetchError>(std::in_place_index<0>, std::move(fetched.error())));

  auto value = codec.write(*fetched);
  if (!value) co_return make_unexpected(ReadThroughError<FetchError>(std::in_place_index<1>));

  const bool stored = co_await detail::store_fetched(cache, kind, std::move(key), std::move(redis_key), std::move(*value));
  co_return Outcome(CachedRows<Rows>{std::move(*fetched), CacheSource::Database, stored});
}

}  // namespace vellmor::timescale_api
