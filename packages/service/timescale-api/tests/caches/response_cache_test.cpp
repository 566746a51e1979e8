#include "vellmor/timescale_api/caches/response_cache.hpp"

#include <atomic>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/manual_clock.hpp"

namespace vellmor::timescale_api {
namespace response_cache_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fixtures::IoThreads;
using fixtures::LogCapture;
using fixtures::ManualClock;

TEST(CacheKindTest, KeyTextAndTimeToLive) {
  const struct {
    CacheKind kind;
    std::string_view text;
    std::chrono::seconds ttl;
  } cases[] = {
      {CacheKind::Latest, "latest", 30s},
      {CacheKind::Cagg15, "cagg15", 300s},
      {CacheKind::Cagg1h, "cagg1h", 600s},
      {CacheKind::Timeseries, "timeseries", 300s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache_kind_text(c.kind), c.text);
    EXPECT_EQ(cache_kind_ttl(c.kind), c.ttl) << c.text;
  }
}

TEST(CacheKeyTest, BuildsKindSerialsAndSortedParameters) {
  const struct {
    const char* name;
    CacheKind kind;
    std::vector<double> serials;
    std::vector<CacheParam> params;
    std::string key;
  } cases[] = {
      {"sorted serials", CacheKind::Latest, {5678, 1234}, {{"lookbackDays", "7"}}, "latest:1234,5678:lookbackDays=7"},
      {"duplicates kept", CacheKind::Latest, {1234, 1234}, {{"lookbackDays", "7"}}, "latest:1234,1234:lookbackDays=7"},
      {"parameters sorted by name",
       CacheKind::Cagg15,
       {1234, 5678},
       {{"toDate", "2024-05-02T00:00:00.000Z"}, {"fromDate", "2024-05-01T00:00:00.000Z"}},
       "cagg15:1234,5678:fromDate=2024-05-01T00:00:00.000Z&toDate=2024-05-02T00:00:00.000Z"},
      {"empty values left out", CacheKind::Cagg1h, {7}, {{"b", ""}, {"a", "1"}}, "cagg1h:7:a=1"},
      {"byte order of names", CacheKind::Timeseries, {}, {{"b", "2"}, {"B", "1"}, {"a", "3"}}, "timeseries::B=1&a=3&b=2"},
      {"nothing", CacheKind::Latest, {}, {}, "latest::"},
      {"script-style numbers", CacheKind::Latest, {1e21, 0.5, -2, 12.25}, {}, "latest:-2,0.5,12.25,1e+21:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache_key(c.kind, c.serials, c.params), c.key) << c.name;
  }
}

TEST(CacheKeyTest, SerialOrderDoesNotSplitTheCacheButMultiplicityDoes) {
  const std::vector<CacheParam> params{{"lookbackDays", "7"}};
  const std::vector<double> a{5678, 1234}, b{1234, 5678}, twice{1234, 1234}, once{1234};
  EXPECT_EQ(cache_key(CacheKind::Latest, a, params), cache_key(CacheKind::Latest, b, params));
  EXPECT_NE(cache_key(CacheKind::Latest, twice, params), cache_key(CacheKind::Latest, once, params));
  EXPECT_NE(cache_key(CacheKind::Latest, b, params), cache_key(CacheKind::Cagg15, b, params));
}

TEST(CacheKeyTest, RedisKeyIsPrefixed) {
  EXPECT_EQ(redis_cache_key("latest:1234,5678:lookbackDays=7"), "vellmor:tsdb:latest:1234,5678:lookbackDays=7");
}

TEST(CacheStatsTest, HitRateRoundsHalvesAwayFromZero) {
  const struct {
    std::uint64_t hits, misses, rate;
  } cases[] = {
      {0, 0, 0}, {1, 2, 33}, {1, 1, 50}, {2, 1, 67}, {1, 7, 13},  // 12.5 rounds up, not to even
      {3, 5, 38}, {0, 5, 0}, {5, 0, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hit_rate_percent(c.hits, c.misses), c.rate) << c.hits << "/" << c.misses;
  }
}

TEST(CacheConnectTest, PausesGrowByStepUpToTheCap) {
  const CacheConnectOptions options;
  const struct {
    unsigned attempt;
    std::chrono::milliseconds pause;
  } cases[] = {{1, 100ms}, {2, 200ms}, {10, 1000ms}, {30, 3000ms}, {31, 3000ms}};
  for (const auto& c : cases) EXPECT_EQ(connect_pause(options, c.attempt), c.pause) << c.attempt;
}

class LocalTierTest : public ::testing::Test {
 protected:
  ResponseCache make_cache(std::uint64_t max_keys) { return ResponseCache(max_keys, std::nullopt, clock_.function()); }

  ManualClock clock_;
};

TEST_F(LocalTierTest, EntryExpiresWhenTheClockReachesItsExpiry) {
  auto cache = make_cache(10);
  ASSERT_TRUE(local_cache_insert(cache, "k", "v", 30s));
  clock_.advance(30s - 1ms);
  EXPECT_EQ(local_cache_lookup(cache, "k"), "v");
  clock_.advance(1ms);
  EXPECT_EQ(local_cache_lookup(cache, "k"), std::nullopt);
  EXPECT_EQ(local_cache_stats(cache), (LocalCacheStats{0, 1, 1, 50}));
  // The expired lookup removed it: no value comes back later either.
  EXPECT_EQ(local_cache_lookup(cache, "k"), std::nullopt);
}

TEST_F(LocalTierTest, LookupsCountHitsAndMisses) {
  auto cache = make_cache(10);
  ASSERT_TRUE(local_cache_insert(cache, "a", "1", 30s));
  EXPECT_EQ(local_cache_lookup(cache, "a"), "1");
  EXPECT_EQ(local_cache_lookup(cache, "b"), std::nullopt);
  EXPECT_EQ(local_cache_lookup(cache, "c"), std::nullopt);
  EXPECT_EQ(local_cache_stats(cache), (LocalCacheStats{1, 1, 2, 33}));
  // Inserts and statistics do not count.
  ASSERT_TRUE(local_cache_insert(cache, "b", "2", 30s));
  EXPECT_EQ(local_cache_stats(cache), (LocalCacheStats{2, 1, 2, 33}));
}

TEST_F(LocalTierTest, StatisticsAndInsertsPurgeExpiredEntries) {
  auto cache = make_cache(2);
  ASSERT_TRUE(local_cache_insert(cache, "short", "1", 30s));
  ASSERT_TRUE(local_cache_insert(cache, "long", "2", 300s));
  clock_.advance(30s);
  EXPECT_EQ(local_cache_stats(cache).keys, 1u);
  // The purge made room although the map held two keys.
  clock_.advance(1s);
  ASSERT_TRUE(local_cache_insert(cache, "new", "3", 30s));
  EXPECT_EQ(local_cache_stats(cache).keys, 2u);
}

TEST_F(LocalTierTest, FullTierRefusesOnlyNewKeys) {
  auto cache = make_cache(1);
  ASSERT_TRUE(local_cache_insert(cache, "first", "1", 30s));

  const auto refused = local_cache_insert(cache, "other", "2", 30s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LocalCacheError::MaxKeysExceeded);
  EXPECT_EQ(to_string(refused.error()), "Cache max keys amount exceeded");
  EXPECT_EQ(local_cache_lookup(cache, "other"), std::nullopt);

  // The stored key may still be replaced.
  EXPECT_TRUE(local_cache_insert(cache, "first", "1b", 30s));
  EXPECT_EQ(local_cache_lookup(cache, "first"), "1b");

  clock_.advance(30s);
  EXPECT_TRUE(local_cache_insert(cache, "other", "2", 30s));
  EXPECT_EQ(local_cache_lookup(cache, "other"), "2");
}

TEST_F(LocalTierTest, ReplacingAKeyRestartsItsTimeToLive) {
  auto cache = make_cache(10);
  ASSERT_TRUE(local_cache_insert(cache, "k", "old", 30s));
  clock_.advance(20s);
  ASSERT_TRUE(local_cache_insert(cache, "k", "new", 30s));
  clock_.advance(20s);  // 40 s after the first store, 20 s after the second
  EXPECT_EQ(local_cache_lookup(cache, "k"), "new");
  EXPECT_EQ(local_cache_stats(cache).keys, 1u);
  clock_.advance(10s);
  EXPECT_EQ(local_cache_lookup(cache, "k"), std::nullopt);
}

TEST(LocalCacheRemoveTest, GivesBackTheRemovedEntry) {
  LocalCacheMap map;
  const auto expiry = std::chrono::steady_clock::time_point(1h);
  map.emplace("a", LocalCacheEntry{"1", expiry});
  map.emplace("b", LocalCacheEntry{"2", expiry});
  const auto removed = local_cache_remove(map, "a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->value, "1");
  EXPECT_EQ(removed->expires_at, expiry);
  EXPECT_EQ(local_cache_remove(map, "a"), std::nullopt);
  EXPECT_EQ(map.size(), 1u);
}

TEST(ResponseCacheTest, ConcurrentInsertsNeverExceedTheBound) {
  ResponseCache cache(50);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string key = fmt::format("{}:{}", t, i);
        if (!local_cache_insert(cache, key, "v", 60s)) ++refused;
        local_cache_lookup(cache, key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto stats = local_cache_stats(cache);
  EXPECT_EQ(stats.keys, 50u);
  EXPECT_EQ(refused.load(), 350);
  EXPECT_EQ(stats.hits + stats.misses, 400u);
  EXPECT_EQ(stats.hits, 50u);
}

// ---- read-through on the local tier ----

using Rows = std::vector<int>;
using Fetch = std::function<asio::awaitable<expected<Rows, std::string>>()>;

// Rows travel as "rows:1,2,3"; anything else is a text the reader refuses.
RowCodec<Rows> test_codec() {
  return RowCodec<Rows>{
      [](std::string_view text) -> std::optional<Rows> {
        if (!text.starts_with("rows:")) return std::nullopt;
        text.remove_prefix(5);
        Rows rows;
        while (!text.empty()) {
          const auto comma = text.find(',');
          const auto item = text.substr(0, comma);
          int value = 0;
          const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
          if (ec != std::errc() || end != item.data() + item.size()) return std::nullopt;
          rows.push_back(value);
          text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        }
        return rows;
      },
      [](const Rows& rows) -> std::optional<std::string> {
        if (!rows.empty() && rows.front() < 0) return std::nullopt;  // lets a test fail the writer
        return fmt::format("rows:{}", fmt::join(rows, ","));
      }};
}

Fetch counting_fetch(std::atomic<int>& calls, Rows rows) {
  return [&calls, rows]() -> asio::awaitable<expected<Rows, std::string>> {
    ++calls;
    co_return rows;
  };
}

class LocalReadThroughTest : public ::testing::Test {
 protected:
  expected<CachedRows<Rows>, ReadThroughError<std::string>> read(ResponseCache& cache, CacheKind kind,
                                                                  std::vector<double> serials, Fetch fetch) {
    return io_.run(read_through<Rows, std::string>(cache, kind, std::move(serials), {{"lookbackDays", "7"}},
                                                   test_codec(), std::move(fetch)));
  }

  LogCapture log_{log::LevelFilter::Info};  // what the service logs by default
  ManualClock clock_;
  IoThreads io_{2};
};

TEST_F(LocalReadThroughTest, SecondReadWithinTheTimeToLiveIsServedLocally) {
  ResponseCache cache(10, std::nullopt, clock_.function());
  std::atomic<int> calls{0};

  auto first = read(cache, CacheKind::Latest, {5678, 1234}, counting_fetch(calls, {1, 2}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rows, (Rows{1, 2}));
  EXPECT_EQ(first->source, CacheSource::Database);
  EXPECT_TRUE(first->stored);
  EXPECT_EQ(local_cache_lookup(cache, "latest:1234,5678:lookbackDays=7"), "rows:1,2");

  clock_.advance(29s);
  auto second = read(cache, CacheKind::Latest, {1234, 5678}, counting_fetch(calls, {9}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rows, (Rows{1, 2}));
  EXPECT_EQ(second->source, CacheSource::Local);
  EXPECT_EQ(calls.load(), 1);

  clock_.advance(1s);
  auto third = read(cache, CacheKind::Latest, {1234, 5678}, counting_fetch(calls, {9}));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->rows, (Rows{9}));
  EXPECT_EQ(third->source, CacheSource::Database);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(LocalReadThroughTest, FetchFailureIsReturnedAndNothingStored) {
  ResponseCache cache(10, std::nullopt, clock_.function());
  auto failed = read(cache, CacheKind::Latest, {1}, []() -> asio::awaitable<expected<Rows, std::string>> {
    co_return make_unexpected(std::string("relation \"vellmor_data\" does not exist"));
  });
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().index(), 0u);
  EXPECT_EQ(std::get<0>(failed.error()), "relation \"vellmor_data\" does not exist");
  EXPECT_EQ(local_cache_stats(cache).keys, 0u);
}

TEST_F(LocalReadThroughTest, RowsThatCannotBeWrittenAreASerializationFailure) {
  ResponseCache cache(10, std::nullopt, clock_.function());
  std::atomic<int> calls{0};
  auto failed = read(cache, CacheKind::Latest, {1}, counting_fetch(calls, {-1}));
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().index(), 1u);
  EXPECT_EQ(CacheSerializationFailed::text, "Cache serialization failed");
  EXPECT_EQ(local_cache_stats(cache).keys, 0u);
}

TEST_F(LocalReadThroughTest, UnreadableLocalTextIsAMissAndIsReplaced) {
  ResponseCache cache(10, std::nullopt, clock_.function());
  ASSERT_TRUE(local_cache_insert(cache, "cagg15:1:lookbackDays=7", "written by another version", 300s));
  std::atomic<int> calls{0};
  auto read_back = read(cache, CacheKind::Cagg15, {1}, counting_fetch(calls, {4}));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->source, CacheSource::Database);
  EXPECT_EQ(local_cache_lookup(cache, "cagg15:1:lookbackDays=7"), "rows:4");
}

TEST_F(LocalReadThroughTest, FullLocalTierAnswersTheRowsUncachedAndWarnsOnceAMinute) {
  ResponseCache cache(1, std::nullopt, clock_.function());
  std::atomic<int> calls{0};
  ASSERT_TRUE(read(cache, CacheKind::Cagg1h, {1}, counting_fetch(calls, {1})));

  for (int i = 0; i < 3; ++i) {
    auto answered = read(cache, CacheKind::Cagg1h, {2}, counting_fetch(calls, {2}));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->rows, (Rows{2}));
    EXPECT_EQ(answered->source, CacheSource::Database);
    EXPECT_FALSE(answered->stored);
  }
  EXPECT_EQ(calls.load(), 4);  // never cached, so fetched each time

  auto warnings = log_.events("local cache full; reply not cached");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["target"], "vellmor_timescale_api::cache");
  EXPECT_EQ(warnings[0]["fields"]["error"], "Cache max keys amount exceeded");

  // The first entry (600 s) is still there a minute later: the next refusal warns again.
  clock_.advance(60s);
  ASSERT_TRUE(read(cache, CacheKind::Cagg1h, {2}, counting_fetch(calls, {2})));
  EXPECT_EQ(log_.events("local cache full; reply not cached").size(), 2u);
  // The stored query still comes from the cache.
  auto first_again = read(cache, CacheKind::Cagg1h, {1}, counting_fetch(calls, {1}));
  ASSERT_TRUE(first_again);
  EXPECT_EQ(first_again->source, CacheSource::Local);
}

}  // namespace response_cache_test
}  // namespace vellmor::timescale_api
