#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/redis_server.hpp"
#include "vellmor/redis/connection.hpp"
#include "vellmor/runtime/event_loops.hpp"

namespace vellmor::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fixtures::RedisServer;
using Clock = std::chrono::steady_clock;

// A link on an event loop of its own, driven from that loop's thread and from a pool.
class RedisLoopConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    links_.clear();
    // The links close on their loop; let that run before the loop goes away.
    for (const auto& loop : loops_.executors()) {
      std::promise<void> drained;
      asio::post(loop, [&drained] { drained.set_value(); });
      drained.get_future().wait();
    }
  }

  template <class T>
  T on_loop(asio::awaitable<T> task) {
    return asio::co_spawn(loop(), std::move(task), asio::use_future).get();
  }

  asio::any_io_executor loop() const { return loops_.executors().front(); }

  Connection connect_on_loop(const std::string& url, ConnectionOptions options = {}) {
    auto info = parse_url(url);
    if (!info) throw std::runtime_error(info.error().to_string());
    auto connection = on_loop(Connection::connect_on(loop(), *info, options));
    if (!connection) throw std::runtime_error(connection.error().to_string());
    links_.push_back(*connection);
    return *connection;
  }

  // The server's id of the link, asked from the loop.
  std::int64_t client_id(const Connection& connection) {
    auto reply = on_loop(connection.command({"CLIENT", "ID"}));
    if (!reply || reply->type != ReplyType::Integer) throw std::runtime_error("CLIENT ID failed");
    return reply->integer;
  }

  fixtures::IoThreads io_{3};
  runtime::EventLoops loops_{1};
  std::vector<Connection> links_;
};

asio::awaitable<bool> asked_from_here(Connection connection) { co_return connection.runs_on_this_thread(); }

// Writes and reads back a value of its own; an empty text when a reply was missing or wrong.
asio::awaitable<std::string> write_and_read(Connection connection, std::string key, std::string value) {
  if (!co_await connection.setex(key, 60s, value)) co_return "";
  auto read = co_await connection.get(key);
  if (!read || !read->has_value()) co_return "";
  co_return read->value();
}

TEST_F(RedisLoopConnectionTest, CommandsFromTheLoopAndFromOtherThreadsInterleaveAndGetTheirOwnReplies) {
  auto server = RedisServer::shared();
  ASSERT_TRUE(server) << server.error().to_string();
  const auto connection = connect_on_loop((*server)->url(3));
  EXPECT_TRUE(on_loop(asked_from_here(connection)));
  EXPECT_FALSE(connection.runs_on_this_thread());
  EXPECT_FALSE(io_.run(asked_from_here(connection)));

  std::vector<std::future<std::string>> replies;
  std::vector<std::string> values;
  for (int task = 0; task < 120; ++task) {
    // Alternate the loop and the pool so both kinds of caller share the pipeline.
    const auto executor = task % 2 == 0 ? loop() : io_.executor();
    values.push_back(fmt::format("{}:{}", task, std::string(static_cast<std::size_t>(task) * 53, 'v')));
    replies.push_back(asio::co_spawn(
        executor, write_and_read(connection, fmt::format("vellmor:test:loop:{}", task), values.back()),
        asio::use_future));
  }
  for (std::size_t task = 0; task < replies.size(); ++task) EXPECT_EQ(replies[task].get(), values[task]) << task;
}

// A caller on the loop that gives up on a command (its wait is cancelled) must not count as a
// silent server: the link stays, and the late reply is not handed to the next command.
TEST_F(RedisLoopConnectionTest, ACancelledCallerOnTheLoopLeavesTheLinkAsItWas) {
  auto server = RedisServer::start();
  ASSERT_TRUE(server) << server.error().to_string();
  const auto connection = connect_on_loop((*server)->url());
  const std::int64_t before = client_id(connection);

  auto race = [](Connection link) -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer soon(co_await asio::this_coro::executor, 20ms);
    // BLPOP on an empty list holds its reply for 300 ms.
    std::vector<std::string> command{"BLPOP", "vellmor:test:empty-list", "0.3"};
    auto blocked = link.command(std::move(command));
    auto result = co_await (std::move(blocked) || soon.async_wait(asio::use_awaitable));
    co_return result.index();
  };
  EXPECT_EQ(on_loop(race(connection)), 1u);  // the timer won

  auto after = on_loop(write_and_read(connection, "vellmor:test:after-cancel", "fresh"));
  EXPECT_EQ(after, "fresh");
  EXPECT_EQ(client_id(connection), before);
  EXPECT_TRUE(connection.is_connected());
}

TEST_F(RedisLoopConnectionTest, StoppedServerFailsLoopCommandsFastAndTheLinkComesBack) {
  auto server = RedisServer::start();
  ASSERT_TRUE(server) << server.error().to_string();
  ConnectionOptions options;
  options.backoff_factor = 20ms;
  const auto connection = connect_on_loop((*server)->url(), options);
  ASSERT_EQ(on_loop(write_and_read(connection, "vellmor:test:before", "v")), "v");
  ASSERT_TRUE((*server)->stop());

  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    const auto read = on_loop(connection.get("vellmor:test:before"));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().kind == ErrorKind::Io || read.error().kind == ErrorKind::NotConnected)
        << read.error().to_string();
  }
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);

  ASSERT_TRUE((*server)->restart());
  const auto deadline = Clock::now() + 15s;
  bool back = false;
  while (!back && Clock::now() < deadline) {
    back = static_cast<bool>(on_loop(connection.get("vellmor:test:before")));
    if (!back) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(back);
  // The restarted server keeps nothing, so the answer came over the new link.
  EXPECT_EQ(on_loop(write_and_read(connection, "vellmor:test:again", "w")), "w");
  EXPECT_TRUE(connection.is_connected());

  connection.close();
  const auto closed = on_loop(connection.get("vellmor:test:again"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ErrorKind::Closed);
}

}  // namespace
}  // namespace vellmor::redis
