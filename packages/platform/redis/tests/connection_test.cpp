#include "vellmor/redis/connection.hpp"

#include <atomic>
#include <future>
#include <list>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/redis_server.hpp"

namespace vellmor::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fixtures::RedisServer;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class RedisConnectionTest : public ::testing::Test {
 protected:
  RedisServer& shared_server() {
    auto server = RedisServer::shared();
    if (!server) throw std::runtime_error(server.error().to_string());
    return **server;
  }

  std::unique_ptr<RedisServer> own_server(fixtures::RedisServerOptions options = {}) {
    auto server = RedisServer::start(std::move(options));
    if (!server) throw std::runtime_error(server.error().to_string());
    return std::move(*server);
  }

  Connection connect(const std::string& url, ConnectionOptions options = {}) {
    auto connection = io_.run(Connection::connect(url, options));
    if (!connection) throw std::runtime_error(connection.error().to_string());
    return *connection;
  }

  // Polls with GET until the connection answers again.
  bool recovers(const Connection& connection, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (io_.run(connection.get("vellmor:test:probe"))) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fixtures::IoThreads io_{4};
};

TEST_F(RedisConnectionTest, SetexThenGetReturnsTheSameBytes) {
  const auto connection = connect(shared_server().url());
  std::string large(200000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 256);
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"text", R"([{"serialNumber":1234,"value":21.5}])"},
      {"empty", ""},
      {"binary", std::string("\0\r\n$-1\r\n\xff\x80*2\r\n", 14)},
      {"large", large},  // many socket reads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = fmt::format("vellmor:tsdb:roundtrip:{}", c.name);
    const auto stored = io_.run(connection.setex(key, 60s, c.value));
    ASSERT_TRUE(stored) << stored.error().to_string();
    const auto read = io_.run(connection.get(key));
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(read->value(), c.value);
    const auto ttl = io_.run(connection.command({"TTL", key}));
    ASSERT_TRUE(ttl) << ttl.error().to_string();
    EXPECT_EQ(ttl->type, ReplyType::Integer);
    EXPECT_GT(ttl->integer, 0);
    EXPECT_LE(ttl->integer, 60);
  }
}

TEST_F(RedisConnectionTest, MissingKeyIsNothing) {
  const auto connection = connect(shared_server().url());
  const auto read = io_.run(connection.get("vellmor:tsdb:never-written"));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_FALSE(read->has_value());
}

TEST_F(RedisConnectionTest, DatabaseFromUrlIsSelected) {
  auto& server = shared_server();
  const auto db5 = connect(server.url(5));
  const auto db0 = connect(server.url(0));
  ASSERT_TRUE(io_.run(db5.command({"DEL", "vellmor:tsdb:selected"})));
  const auto before = io_.run(db5.dbsize());
  ASSERT_TRUE(before) << before.error().to_string();
  ASSERT_TRUE(io_.run(db5.setex("vellmor:tsdb:selected", 60s, "five")));
  const auto after = io_.run(db5.dbsize());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before + 1);

  const auto in_db0 = io_.run(db0.get("vellmor:tsdb:selected"));
  ASSERT_TRUE(in_db0);
  EXPECT_FALSE(in_db0->has_value());

  const auto memory = io_.run(db5.info("memory"));
  ASSERT_TRUE(memory) << memory.error().to_string();
  EXPECT_NE(memory->find("used_memory_human:"), std::string::npos);
}

TEST_F(RedisConnectionTest, RefusedCommandsAreErrorValuesAndTheLinkStays) {
  const auto connection = connect(shared_server().url());
  ASSERT_TRUE(io_.run(connection.setex("vellmor:tsdb:text", 60s, "not a number")));
  const struct {
    std::vector<std::string> args;
    ErrorKind kind;
    const char* detail_start;
  } cases[] = {
      {{"INCR", "vellmor:tsdb:text"}, ErrorKind::Server, "ERR value is not an integer"},
      {{"NOSUCHCOMMAND"}, ErrorKind::Server, "ERR unknown command"},
      {{"SETEX", "vellmor:tsdb:x", "0", "v"}, ErrorKind::Server, "ERR invalid expire time"},
      {{}, ErrorKind::InvalidCommand, "no command name"},
      {{"subscribe", "channel"}, ErrorKind::InvalidCommand, "SUBSCRIBE is not supported"},
      {{"MONITOR"}, ErrorKind::InvalidCommand, "MONITOR is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail_start);
    const auto reply = io_.run(connection.command(c.args));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, c.kind);
    EXPECT_EQ(reply.error().detail.rfind(c.detail_start, 0), 0U) << reply.error().detail;
  }
  const auto wrong_type = io_.run(connection.dbsize());
  ASSERT_TRUE(wrong_type);
  const auto still_there = io_.run(connection.get("vellmor:tsdb:text"));
  ASSERT_TRUE(still_there);
  EXPECT_EQ(still_there->value_or(""), "not a number");
}

TEST_F(RedisConnectionTest, InvalidUrlIsRefusedWithoutAnAttempt) {
  for (const char* url : {"redis://:topsecret@", "redis//localhost", "redis://localhost:99999"}) {
    SCOPED_TRACE(url);
    const auto start = Clock::now();
    const auto connection = io_.run(Connection::connect(std::string_view(url)));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind, ErrorKind::InvalidUrl);
    EXPECT_LT(seconds_since(start), 0.5);
  }
}

TEST_F(RedisConnectionTest, PasswordIsSentAfterConnecting) {
  const std::string password = "s3cr:t@/pw";
  const auto server = own_server({password});
  const auto port = server->port();
  {
    const auto connection = connect(server->url(2));
    ASSERT_TRUE(io_.run(connection.setex("vellmor:tsdb:auth", 60s, "ok")));
    EXPECT_EQ(io_.run(connection.get("vellmor:tsdb:auth"))->value_or(""), "ok");
  }
  EXPECT_TRUE(io_.run(Connection::connect(fmt::format("redis://default:s3cr%3At%40%2Fpw@127.0.0.1:{}", port))));

  const struct {
    std::string url;
    const char* detail_start;
  } refused[] = {
      {fmt::format("redis://:wrong-password@127.0.0.1:{}", port), "AUTH failed: WRONGPASS"},
      {fmt::format("redis://127.0.0.1:{}", port), "PING failed: NOAUTH"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.detail_start);
    const auto connection = io_.run(Connection::connect(c.url));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind, ErrorKind::Server);
    EXPECT_EQ(connection.error().detail.rfind(c.detail_start, 0), 0U) << connection.error().detail;
    EXPECT_EQ(connection.error().to_string().find("wrong-password"), std::string::npos);
  }
}

TEST_F(RedisConnectionTest, NothingListeningFailsAtOnce) {
  auto server = own_server();
  const std::string url = server->url();
  ASSERT_TRUE(server->stop());
  const auto start = Clock::now();
  const auto connection = io_.run(Connection::connect(url));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind, ErrorKind::Io);
  EXPECT_NE(connection.error().detail.find("refused"), std::string::npos) << connection.error().detail;
  EXPECT_LT(seconds_since(start), 1.0);
}

TEST_F(RedisConnectionTest, StoppedServerFailsCommandsFastAndTheLinkComesBackByItself) {
  auto server = own_server();
  const auto connection = connect(server->url());
  ASSERT_TRUE(io_.run(connection.setex("vellmor:tsdb:before", 60s, "v")));
  ASSERT_TRUE(server->stop());

  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    const auto read = io_.run(connection.get("vellmor:tsdb:before"));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().kind == ErrorKind::Io || read.error().kind == ErrorKind::NotConnected)
        << read.error().to_string();
    const auto write = io_.run(connection.setex("vellmor:tsdb:during", 60s, "v"));
    ASSERT_FALSE(write);
  }
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_FALSE(connection.is_connected());

  ASSERT_TRUE(server->restart());
  ASSERT_TRUE(recovers(connection, 15s));
  EXPECT_TRUE(connection.is_connected());
  // A fresh server without persistence: the old key is gone, so this is the new link.
  const auto read = io_.run(connection.get("vellmor:tsdb:before"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
}

// Writes racing the server's exit hit a reset socket; that must not raise SIGPIPE. The race
// is timing-bound, so several links stream large values through a few restarts.
TEST_F(RedisConnectionTest, ServerGoneWhileCommandsStreamDoesNotEndTheProcess) {
  auto server = own_server();
  std::vector<Connection> connections;
  for (int i = 0; i < 6; ++i) connections.push_back(connect(server->url()));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::vector<std::future<void>> writers;
    for (int task = 0; task < 24; ++task) {
      writers.push_back(asio::co_spawn(
          io_.context(),
          [&, task]() -> asio::awaitable<void> {
            const auto& connection = connections[task % connections.size()];
            const std::string value(100000, 'x');
            const std::string key = fmt::format("vellmor:tsdb:stream:{}", task);
            while (!stop) {
              if (!co_await connection.setex(key, 60s, value)) ++failed;
            }
          },
          asio::use_future));
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(server->stop());
    std::this_thread::sleep_for(200ms);
    stop = true;
    for (auto& writer : writers) writer.get();
    EXPECT_GT(failed.load(), 0);
    ASSERT_TRUE(server->restart());
    for (const auto& connection : connections) ASSERT_TRUE(recovers(connection, 15s));
  }
}

// What it proves of the client: with the server's process stopped for the whole wait and no
// reply owed from before it (the link's greeting was answered before the stop), two commands
// in flight end at the time-out, the one woken first with Timeout and the other with Io as the
// link drops, and the link answers again once the server goes on. A success here is ours only
// if the server was still stopped when it came: a server woken from outside answers for real.
TEST_F(RedisConnectionTest, ServerThatStopsAnsweringHitsTheTimeOutAndRecovers) {
  auto server = own_server();
  const auto connection = connect(server->url());
  ASSERT_TRUE(server->pause());

  const auto start = Clock::now();
  auto first = asio::co_spawn(io_.context(), connection.get("vellmor:tsdb:a"), asio::use_future);
  auto second = asio::co_spawn(io_.context(), connection.get("vellmor:tsdb:b"), asio::use_future);
  const expected<std::optional<std::string>, Error> results[] = {first.get(), second.get()};
  const double elapsed = seconds_since(start);
  ASSERT_TRUE(server->still_paused()) << "redis-server was woken during the wait: what it answered proves nothing";
  int timeouts = 0;
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    if (result.error().kind == ErrorKind::Timeout) {
      ++timeouts;
      EXPECT_EQ(result.error().detail, "no reply within 5000 ms");
    } else {
      EXPECT_EQ(result.error().kind, ErrorKind::Io) << result.error().to_string();
    }
  }
  EXPECT_GE(timeouts, 1);
  EXPECT_GE(elapsed, 4.9);
  EXPECT_LT(elapsed, 6.0);

  ASSERT_TRUE(server->resume());
  EXPECT_TRUE(recovers(connection, 20s));
}

TEST_F(RedisConnectionTest, SilentListenerHitsTheTimeOutWhileConnecting) {
  asio::ip::tcp::acceptor acceptor(io_.context(), {asio::ip::make_address("127.0.0.1"), 0});
  std::list<asio::ip::tcp::socket> held;
  std::promise<void> accepted;
  acceptor.async_accept([&](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
    if (!ec) held.push_back(std::move(socket));
    accepted.set_value();
  });
  const auto url = fmt::format("redis://127.0.0.1:{}", acceptor.local_endpoint().port());

  const auto start = Clock::now();
  const auto connection = io_.run(Connection::connect(url));
  const double elapsed = seconds_since(start);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind, ErrorKind::Timeout);
  EXPECT_GE(elapsed, 4.9);
  EXPECT_LT(elapsed, 6.0);
  accepted.get_future().wait();
  std::promise<void> released;
  asio::post(acceptor.get_executor(), [&] {
    acceptor.close();
    held.clear();
    released.set_value();
  });
  released.get_future().wait();
}

TEST_F(RedisConnectionTest, AfterTheRetriesTheNextCommandReconnects) {
  auto server = own_server();
  ConnectionOptions options;
  options.max_retries = 2;
  options.backoff_factor = 10ms;
  options.max_retry_delay = 20ms;
  const auto connection = connect(server->url(), options);
  ASSERT_TRUE(server->stop());
  std::this_thread::sleep_for(500ms);  // both retries fail against the stopped server
  ASSERT_TRUE(server->restart());
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(connection.is_connected());  // the cycle gave up and nothing retries now

  const auto read = io_.run(connection.get("vellmor:tsdb:after"));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(connection.is_connected());
}

TEST_F(RedisConnectionTest, ConcurrentCommandsFromManyThreadsGetTheirOwnReplies) {
  const auto connection = connect(shared_server().url(7));
  constexpr int tasks = 48;
  constexpr int rounds = 25;
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::future<void>> done;
  for (int task = 0; task < tasks; ++task) {
    done.push_back(asio::co_spawn(
        io_.context(),
        [&, task]() -> asio::awaitable<void> {
          for (int round = 0; round < rounds; ++round) {
            const std::string key = fmt::format("vellmor:tsdb:concurrent:{}", task);
            const std::string value = fmt::format("{}:{}:{}", task, round, std::string(task * 37, 'x'));
            if (!co_await connection.setex(key, 60s, value)) ++failed;
            const auto read = co_await connection.get(key);
            if (!read) {
              ++failed;
            } else if (read->value_or("") != value) {
              ++wrong;
            }
          }
        },
        asio::use_future));
  }
  for (auto& future : done) future.get();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// Argument lists on both sides of the few the link keeps off the heap.
TEST_F(RedisConnectionTest, EveryArgumentOfALongCommandArrives) {
  const auto connection = connect(shared_server().url(6));
  for (const std::size_t count : {std::size_t{1}, std::size_t{6}, std::size_t{7}, std::size_t{40}}) {
    SCOPED_TRACE(count);
    const std::string key = fmt::format("vellmor:test:list:{}", count);
    ASSERT_TRUE(io_.run(connection.command({"DEL", key})));
    std::vector<std::string> push{"RPUSH", key};
    for (std::size_t i = 0; i < count; ++i) push.push_back(fmt::format("item-{}-{}", i, std::string(i, 'x')));
    const auto pushed = io_.run(connection.command(push));
    ASSERT_TRUE(pushed) << pushed.error().to_string();
    EXPECT_EQ(pushed->integer, static_cast<std::int64_t>(count));
    const auto listed = io_.run(connection.command({"LRANGE", key, "0", "-1"}));
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->elements.size(), count);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(listed->elements[i].text, push[i + 2]);
  }
}

TEST_F(RedisConnectionTest, CloseEndsEveryCopy) {
  const auto connection = connect(shared_server().url());
  const Connection copy = connection;
  copy.close();
  const auto read = io_.run(connection.get("vellmor:tsdb:closed"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ErrorKind::Closed);
  EXPECT_FALSE(connection.is_connected());

  const auto never_opened = io_.run(Connection{}.dbsize());
  ASSERT_FALSE(never_opened);
  EXPECT_EQ(never_opened.error().kind, ErrorKind::Closed);
}

TEST(RedisRetryDelay, DoublesFromTwoHundredMillisecondsUpToTheCap) {
  const ConnectionOptions options;
  const std::pair<unsigned, long> expected[] = {{1, 200}, {2, 400}, {3, 800}, {4, 1600}, {5, 3000}, {10, 3000}, {64, 3000}};
  for (const auto& [retry, milliseconds] : expected) {
    EXPECT_EQ(retry_delay(options, retry).count(), milliseconds) << "retry " << retry;
  }
}

}  // namespace
}  // namespace vellmor::redis
