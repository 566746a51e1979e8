/*
 * Checks how connections are spread over event loops by comparing thread ids. It first learns
 * which thread each loop runs on, then has the handler record its current thread under the
 * client's port. Each port stands for one connection, so the records show whether a connection
 * ever moved and how many each loop received.
 */
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "curl_client.hpp"
#include "test_server.hpp"
#include "vellmor/runtime/event_loops.hpp"

namespace vellmor::http {
namespace {

using boost::asio::awaitable;
using testing::CurlEasy;
using testing::CurlRequest;
using testing::TestServer;

// Connections handed to event loops run there, each on one loop for its whole life, and are
// spread over the loops in turn; none runs on the acceptor's pool.
TEST(ConnectionLoops, EachConnectionStaysOnOneLoopAndTheyTakeTurns) {
  const runtime::EventLoops loops(2);
  std::set<std::thread::id> loop_threads;
  for (const auto& executor : loops.executors()) {
    // Runs a task on the loop and blocks until it has returned its thread id. Two distinct ids
    // prove that the loops do not share a thread.
    loop_threads.insert(
        boost::asio::post(executor, boost::asio::use_future([] { return std::this_thread::get_id(); })).get());
  }
  ASSERT_EQ(loop_threads.size(), 2U);

  std::mutex mutex;
  std::map<unsigned short, std::vector<std::thread::id>> seen;  // by client port
  ServerOptions options;
  options.connection_executors = loops.executors();
  TestServer server(
      [&](Request request) -> awaitable<Response> {
        {
          std::lock_guard lock(mutex);
          seen[request.peer.port()].push_back(std::this_thread::get_id());
        }
        co_return Response(200, "text/plain", "on a loop");
      },
      options);

  std::vector<std::unique_ptr<CurlEasy>> clients;
  // Each client has its own handle and so its own connection, kept through all three rounds.
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<CurlEasy>());
  for (int round = 0; round < 3; ++round) {
    for (auto& client : clients) {
      const auto reply = client->perform(CurlRequest::to(server.url("/x")));
      ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
      EXPECT_EQ(reply.body, "on a loop");
      EXPECT_EQ(reply.new_connections, round == 0 ? 1 : 0);
    }
  }

  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 4U);
  std::map<std::thread::id, int> connections_per_loop;
  for (const auto& [port, threads] : seen) {
    ASSERT_EQ(threads.size(), 3U);
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 1U) << "port " << port;
    EXPECT_TRUE(loop_threads.contains(threads.front())) << "port " << port;
    ++connections_per_loop[threads.front()];
  }
  EXPECT_EQ(connections_per_loop.size(), 2U);
  // The first round opens the connections one after another, so taking turns puts two of the four
  // on each loop.
  for (const auto& [thread, count] : connections_per_loop) EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace vellmor::http
