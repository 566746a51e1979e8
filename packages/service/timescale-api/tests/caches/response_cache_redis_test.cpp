#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/redis_server.hpp"
#include "vellmor/runtime/event_loops.hpp"
#include "vellmor/timescale_api/caches/response_cache.hpp"

namespace vellmor::timescale_api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fixtures::IoThreads;
using fixtures::LogCapture;
using fixtures::RedisServer;
using SteadyClock = std::chrono::steady_clock;

using Rows = std::vector<std::string>;
using Fetch = std::function<asio::awaitable<expected<Rows, std::string>>()>;

// Rows travel as "[a|b]"; anything else is refused by the reader.
RowCodec<Rows> bracket_codec() {
  return RowCodec<Rows>{[](std::string_view text) -> std::optional<Rows> {
                          if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
                          text = text.substr(1, text.size() - 2);
                          Rows rows;
                          while (!text.empty()) {
                            const auto bar = text.find('|');
                            rows.emplace_back(text.substr(0, bar));
                            text = bar == std::string_view::npos ? std::string_view{} : text.substr(bar + 1);
                          }
                          return rows;
                        },
                        [](const Rows& rows) -> std::optional<std::string> {
                          return fmt::format("[{}]", fmt::join(rows, "|"));
                        }};
}

Fetch counting_fetch(std::atomic<int>& calls, Rows rows) {
  return [&calls, rows]() -> asio::awaitable<expected<Rows, std::string>> {
    ++calls;
    co_return rows;
  };
}

// Short pauses between connection attempts, so a Redis that stays down costs milliseconds.
CacheConnectOptions quick_options() {
  CacheConnectOptions options;
  options.pause_step = 1ms;
  options.pause_cap = 30ms;
  options.redis.timeout = 1000ms;
  return options;
}

class RedisCacheTest : public ::testing::Test {
 protected:
  static RedisServer& shared_server() {
    auto server = RedisServer::shared();
    if (!server) throw std::runtime_error(server.error().to_string());
    return **server;
  }

  static std::unique_ptr<RedisServer> own_server() {
    auto server = RedisServer::start();
    if (!server) throw std::runtime_error(server.error().to_string());
    return std::move(*server);
  }

  ResponseCache connect(const std::string& url, std::uint64_t max_keys = 100,
                        CacheConnectOptions options = quick_options()) {
    // co_spawn's future needs a default-constructible value.
    auto wrapped = [](std::string url, std::uint64_t max_keys,
                      CacheConnectOptions options) -> asio::awaitable<std::optional<ResponseCache>> {
      co_return co_await ResponseCache::connect(std::move(url), max_keys, std::move(options));
    };
    return std::move(*io_.run(wrapped(url, max_keys, std::move(options))));
  }

  expected<CachedRows<Rows>, ReadThroughError<std::string>> read(ResponseCache& cache, CacheKind kind,
                                                                  std::vector<double> serials, Fetch fetch) {
    return io_.run(read_through<Rows, std::string>(cache, kind, std::move(serials), {{"test", test_tag_}},
                                                   bracket_codec(), std::move(fetch)));
  }

  // Keys of the shared server are kept apart per test and per run.
  const std::string test_tag_ = fmt::format("{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                            SteadyClock::now().time_since_epoch().count());

  std::optional<std::string> redis_value(const ResponseCache& cache, const std::string& key) {
    auto value = io_.run(redis_cache_get(*cache.redis(), key));
    if (!value) throw std::runtime_error(value.error().to_string());
    return *value;
  }

  LogCapture log_{log::LevelFilter::Info};  // what the service logs by default
  IoThreads io_{3};
};

TEST_F(RedisCacheTest, ConnectsSilentlyWhenRedisIsUp) {
  auto cache = connect(shared_server().url());
  ASSERT_TRUE(cache.redis());
  EXPECT_EQ(cache.max_keys(), 100u);
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(RedisCacheTest, GivesUpAfterElevenAttemptsWhenRedisIsDown) {
  auto server = own_server();
  const std::string url = server->url();
  ASSERT_TRUE(server->stop());

  const auto started = SteadyClock::now();
  auto cache = connect(url);
  const auto took = SteadyClock::now() - started;
  EXPECT_FALSE(cache.redis());
  // Ten pauses of 1..10 ms; far from the 5.5 s of the real scale.
  EXPECT_GE(took, 55ms);
  EXPECT_LT(took, 3s);

  const auto events = log_.target_events("vellmor_timescale_api::cache");
  ASSERT_EQ(events.size(), 11u);
  for (unsigned retry = 0; retry < 10; ++retry) {
    const auto& event = events[retry];
    EXPECT_EQ(event["level"], "WARN");
    EXPECT_EQ(event["target"], "vellmor_timescale_api::cache");
    EXPECT_EQ(event["fields"]["message"], "Redis connection attempt failed");
    EXPECT_EQ(event["fields"]["retry"], retry);
    EXPECT_FALSE(event["fields"]["error"].get<std::string>().empty());
  }
  EXPECT_EQ(events[10]["fields"]["message"], "Redis unavailable after retries; using the local compatibility cache");
  EXPECT_FALSE(events[10]["fields"]["error"].get<std::string>().empty());
  EXPECT_FALSE(events[10]["fields"].contains("retry"));
}

TEST_F(RedisCacheTest, RedisComingUpDuringTheAttemptsIsTakenSilently) {
  auto server = own_server();
  const std::string url = server->url();
  ASSERT_TRUE(server->stop());

  CacheConnectOptions options = quick_options();
  options.pause_step = 100ms;  // the real scale: 5.5 s of pauses in all, ample time to start the server
  options.pause_cap = 3000ms;
  auto connecting = std::async(std::launch::async, [&] { return connect(url, 10, options); });
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(server->restart());
  auto cache = connecting.get();

  ASSERT_TRUE(cache.redis());
  const auto failures = log_.events("Redis connection attempt failed");
  EXPECT_GE(failures.size(), 1u);
  EXPECT_LT(failures.size(), 10u);
  for (std::size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i]["fields"]["retry"], i);
  EXPECT_TRUE(log_.events("Redis unavailable after retries; using the local compatibility cache").empty());
}

TEST_F(RedisCacheTest, InvalidUrlMakesNoAttempt) {
  // An attempt would be followed by a 5 s pause: far beyond what a loaded machine adds to a call
  // that makes none.
  CacheConnectOptions options;
  options.pause_step = 5s;
  options.pause_cap = 5s;
  const auto started = SteadyClock::now();
  auto cache = connect("http://user:secret@127.0.0.1:1/0", 10, options);
  EXPECT_LT(SteadyClock::now() - started, 3s);
  EXPECT_FALSE(cache.redis());

  const auto events = log_.target_events("vellmor_timescale_api::cache");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "WARN");
  EXPECT_EQ(events[0]["target"], "vellmor_timescale_api::cache");
  EXPECT_EQ(events[0]["fields"]["message"], "invalid Redis URL; using the local compatibility cache");
  const std::string error = events[0]["fields"]["error"];
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find("secret"), std::string::npos);
}

TEST_F(RedisCacheTest, MissStoresInBothTiersWithTheKindsTimeToLive) {
  auto cache = connect(shared_server().url());
  ASSERT_TRUE(cache.redis());
  std::atomic<int> calls{0};

  auto fetched = read(cache, CacheKind::Cagg15, {5678, 1234}, counting_fetch(calls, {"a", "b"}));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->source, CacheSource::Database);
  EXPECT_TRUE(fetched->stored);

  const std::string key = fmt::format("cagg15:1234,5678:test={}", test_tag_);
  EXPECT_EQ(redis_value(cache, "vellmor:tsdb:" + key), "[a|b]");
  auto ttl = io_.run(cache.redis()->command({"TTL", "vellmor:tsdb:" + key}));
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 290);
  EXPECT_LE(ttl->integer, 300);
  EXPECT_EQ(local_cache_lookup(cache, key), "[a|b]");

  // Another process (a fresh local tier) gets the Redis hit without fetching.
  auto other = connect(shared_server().url());
  auto hit = read(other, CacheKind::Cagg15, {1234, 5678}, counting_fetch(calls, {"x"}));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->source, CacheSource::Redis);
  EXPECT_EQ(hit->rows, (Rows{"a", "b"}));
  EXPECT_EQ(calls.load(), 1);
  // The hit was copied into its local tier without counting a lookup.
  EXPECT_EQ(local_cache_stats(other), (LocalCacheStats{1, 0, 0, 0}));
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(RedisCacheTest, UnreadableRedisValueIsASilentMissAndIsOverwritten) {
  auto cache = connect(shared_server().url());
  const std::string redis_key = fmt::format("vellmor:tsdb:latest:42:test={}", test_tag_);
  ASSERT_TRUE(io_.run(redis_cache_set(*cache.redis(), redis_key, "not rows", 60s)));

  std::atomic<int> calls{0};
  auto fetched = read(cache, CacheKind::Latest, {42}, counting_fetch(calls, {"fresh"}));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->source, CacheSource::Database);
  EXPECT_EQ(redis_value(cache, redis_key), "[fresh]");
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(RedisCacheTest, FullLocalTierStillAnswersRedisHitsAndSkipsRedisOnAMiss) {
  auto cache = connect(shared_server().url(), 1);
  std::atomic<int> calls{0};
  ASSERT_TRUE(read(cache, CacheKind::Cagg1h, {1}, counting_fetch(calls, {"one"})));

  // A Redis hit for a new key: answered, the local refusal only logged.
  const std::string hit_key = fmt::format("vellmor:tsdb:cagg1h:2:test={}", test_tag_);
  ASSERT_TRUE(io_.run(redis_cache_set(*cache.redis(), hit_key, "[two]", 60s)));
  auto hit = read(cache, CacheKind::Cagg1h, {2}, counting_fetch(calls, {"unused"}));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->source, CacheSource::Redis);
  EXPECT_EQ(hit->rows, (Rows{"two"}));
  const auto skipped = log_.events("local cache write skipped; returning Redis hit");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["fields"]["error"], "Cache max keys amount exceeded");

  // A miss for a new key: answered from the fetch, nothing written to Redis.
  auto missed = read(cache, CacheKind::Cagg1h, {3}, counting_fetch(calls, {"three"}));
  ASSERT_TRUE(missed);
  EXPECT_EQ(missed->rows, (Rows{"three"}));
  EXPECT_FALSE(missed->stored);
  EXPECT_EQ(redis_value(cache, fmt::format("vellmor:tsdb:cagg1h:3:test={}", test_tag_)), std::nullopt);
  EXPECT_EQ(log_.events("local cache full; reply not cached").size(), 1u);
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(RedisCacheTest, RedisStoppedMidRunLeavesTheLocalTierServing) {
  auto server = own_server();
  auto cache = connect(server->url());
  ASSERT_TRUE(cache.redis());
  ASSERT_TRUE(server->stop());

  std::atomic<int> calls{0};
  auto fetched = read(cache, CacheKind::Latest, {7}, counting_fetch(calls, {"r"}));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->source, CacheSource::Database);
  EXPECT_TRUE(fetched->stored);
  auto read_failed = log_.events("Redis cache read failed");
  ASSERT_EQ(read_failed.size(), 1u);
  EXPECT_EQ(read_failed[0]["level"], "WARN");
  EXPECT_EQ(read_failed[0]["target"], "vellmor_timescale_api::cache");
  EXPECT_FALSE(read_failed[0]["fields"]["error"].get<std::string>().empty());
  ASSERT_EQ(log_.events("Redis cache write failed").size(), 1u);

  auto local = read(cache, CacheKind::Latest, {7}, counting_fetch(calls, {"unused"}));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->source, CacheSource::Local);
  EXPECT_EQ(local->rows, (Rows{"r"}));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(log_.events("Redis cache read failed").size(), 2u);
  EXPECT_EQ(log_.events("Redis cache write failed").size(), 1u);  // a hit writes nothing
}

// The server's id of the link the cache picks for the calling thread.
asio::awaitable<std::int64_t> link_id_here(const ResponseCache& cache) {
  std::vector<std::string> command{"CLIENT", "ID"};
  auto reply = co_await cache.redis_here()->command(std::move(command));
  co_return reply && reply->type == redis::ReplyType::Integer ? reply->integer : -1;
}

// Requests on an event loop read through a link of that loop; others through the shared one.
TEST_F(RedisCacheTest, EachEventLoopReadsThroughALinkOfItsOwn) {
  runtime::EventLoops loops(2);
  {
    auto options = quick_options();
    options.loops = loops.executors();
    auto cache = connect(shared_server().url(), 100, std::move(options));
    ASSERT_TRUE(cache.redis());
    EXPECT_TRUE(log_.events().empty());
    auto link_id = [&cache]() { return link_id_here(cache); };
    auto on = [](const asio::any_io_executor& loop, asio::awaitable<std::int64_t> task) {
      return asio::co_spawn(loop, std::move(task), asio::use_future).get();
    };
    const std::int64_t shared = io_.run(link_id());
    ASSERT_GE(shared, 0);
    std::set<std::int64_t> ids{shared};
    for (const auto& loop : loops.executors()) {
      const std::int64_t id = on(loop, link_id());
      EXPECT_TRUE(ids.insert(id).second) << "loop link " << id << " is not its own";
      EXPECT_EQ(on(loop, link_id()), id);
    }
    EXPECT_EQ(io_.run(link_id()), shared);

    // A value stored through the shared link is a Redis hit on every loop.
    std::atomic<int> calls{0};
    ASSERT_TRUE(read(cache, CacheKind::Cagg15, {11}, counting_fetch(calls, {"x", "y"})));
    for (const auto& loop : loops.executors()) {
      auto hit = asio::co_spawn(loop,
                                read_through<Rows, std::string>(cache, CacheKind::Cagg15, {11}, {{"test", test_tag_}},
                                                                bracket_codec(), counting_fetch(calls, {"unused"})),
                                asio::use_future)
                     .get();
      ASSERT_TRUE(hit);
      EXPECT_EQ(hit->source, CacheSource::Redis);
      EXPECT_EQ(hit->rows, (Rows{"x", "y"}));
    }
    EXPECT_EQ(calls.load(), 1);
  }
  // The loop links close on their loops; let that run before the loops stop.
  for (const auto& loop : loops.executors()) {
    std::promise<void> drained;
    asio::post(loop, [&drained] { drained.set_value(); });
    drained.get_future().wait();
  }
}

}  // namespace
}  // namespace vellmor::timescale_api
