/*
 * Checks HTTP/2 without TLS negotiation: streams that share a connection, request fields, and
 * bodies larger than the initial flow-control window. One test starts several transfers through a
 * curl multi handle and lets the handler hold back the replies until all streams have arrived. The
 * other sends its requests one after another through a single curl handle, so each later step
 * depends on the connection opened by the first. Handlers write into locals of the test under a
 * mutex, and the test takes the same mutex to read them.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "curl_client.hpp"
#include "test_server.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::http {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::CurlEasy;
using testing::CurlReply;
using testing::CurlRequest;
using testing::TestServer;

// Runs the transfers at once on one multi handle, multiplexed over one connection.
std::vector<CurlReply> perform_concurrently(std::vector<CurlRequest> requests) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  std::vector<std::unique_ptr<CurlEasy>> easies;
  for (const auto& request : requests) {
    // Held by pointer so that each CurlEasy stays at its address while the vector grows.
    auto& easy = *easies.emplace_back(std::make_unique<CurlEasy>());
    easy.prepare(request);
    // Makes a transfer wait for a connection still being set up, to see whether it can be
    // multiplexed, rather than open another at once.
    curl_easy_setopt(easy.handle(), CURLOPT_PIPEWAIT, 1L);
    curl_multi_add_handle(multi, easy.handle());
  }
  std::vector<CURLcode> codes(easies.size(), CURLE_OK);
  // Starts above zero so that the loop is entered; curl_multi_perform then sets the real count.
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    // Completions arrive in any order, so each result is stored under the index of its handle.
    // That keeps the replies in the order of the requests.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      for (std::size_t i = 0; i < easies.size(); ++i) {
        if (easies[i]->handle() == message->easy_handle) codes[i] = message->data.result;
      }
    }
    // Sleeps until a socket is active or 100 ms have passed; without it the loop would spin.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  std::vector<CurlReply> replies;
  for (std::size_t i = 0; i < easies.size(); ++i) {
    replies.push_back(easies[i]->finish(codes[i]));
    curl_multi_remove_handle(multi, easies[i]->handle());
  }
  curl_multi_cleanup(multi);
  return replies;
}

// Every stream waits until all of them have arrived: the replies only come when the server
// runs them side by side.
TEST(Http2, PriorKnowledgeStreamsRunConcurrentlyOnOneConnection) {
  constexpr int streams = 6;
  std::atomic<int> arrived{0};
  runtime::Trigger all_arrived;
  std::mutex mutex;
  std::set<unsigned short> peer_ports;
  std::vector<Version> versions;
  TestServer server([&](Request request) -> awaitable<Response> {
    {
      std::lock_guard lock(mutex);
      peer_ports.insert(request.peer.port());
      versions.push_back(request.version);
    }
    // The increment is atomic, so exactly one request sees the count reach 6 and fires the
    // trigger.
    if (++arrived == streams) all_arrived.fire();
    // If streams were served one at a time, the first would wait here for others that cannot
    // start. The timeout turns that into a 504 and a failed expectation instead of a hang.
    const bool together = co_await runtime::with_timeout(all_arrived.wait(), 10s);
    co_return Response(together ? 200 : 504, "text/plain", std::string(request.path()));
  });

  std::vector<CurlRequest> requests;
  for (int i = 0; i < streams; ++i) {
    auto request = CurlRequest::to(server.url("/s" + std::to_string(i)));
    // The first opens the connection, the others wait for it and multiplex on it.
    requests.push_back(i == 0 ? request.over_http2() : request.over_open_http2());
  }
  const auto replies = perform_concurrently(requests);
  for (int i = 0; i < streams; ++i) {
    ASSERT_EQ(replies[i].code, CURLE_OK) << curl_easy_strerror(replies[i].code);
    EXPECT_EQ(replies[i].status, 200);
    EXPECT_EQ(replies[i].http_version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(replies[i].body, "/s" + std::to_string(i));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(peer_ports.size(), 1U);
  for (const auto v : versions) EXPECT_EQ(v, Version::Http2);
}

TEST(Http2, RequestFieldsHeadAndBodyLimit) {
  std::mutex mutex;
  Request seen;
  ServerOptions options;
  options.body_limit = 300000;  // beyond the 65535-byte initial window: needs window updates
  TestServer server(
      [&](Request request) -> awaitable<Response> {
        // Replies before taking the lock, so a "/big" request leaves `seen` as it was.
        if (request.path() == "/big") co_return Response(200, "text/plain", std::string(500000, 'z'));
        std::lock_guard lock(mutex);
        seen = std::move(request);
        // Reads the method from `seen` because `request` has been moved from.
        co_return Response(201, "text/plain", "created: " + seen.method);
      },
      options);
  CurlEasy easy;

  const std::string body(300000, 'x');
  auto posted = easy.perform(CurlRequest::to(server.url("/p/q?k=v"), "PUT")
                                 .header("X-Mixed-Case: yes")
                                 .with_body(body)
                                 .over_http2());
  ASSERT_EQ(posted.code, CURLE_OK) << curl_easy_strerror(posted.code);
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, "created: PUT");
  // "created: PUT" is 9 + 3 = 12 bytes.
  EXPECT_EQ(posted.headers.get("content-length").value_or(""), "12");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.path(), "/p/q");
    EXPECT_EQ(seen.query(), "k=v");
    EXPECT_EQ(seen.headers.get("x-mixed-case").value_or(""), "yes");
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(seen.version, Version::Http2);
  }

  auto head = easy.perform(CurlRequest::to(server.url("/h"), "HEAD").over_open_http2());
  ASSERT_EQ(head.code, CURLE_OK) << curl_easy_strerror(head.code);
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(head.new_connections, 0);
  EXPECT_EQ(head.headers.get("content-length").value_or(""), "13");  // "created: HEAD"

  // One byte over the limit. The transfer's own result is only printed, not checked, so the test
  // rests on the status alone.
  auto too_big = easy.perform(CurlRequest::to(server.url("/p"), "POST").with_body(std::string(300001, 'y')).over_open_http2());
  EXPECT_EQ(too_big.status, 413) << curl_easy_strerror(too_big.code);
  // A reply beyond the client's initial window.
  auto big = easy.perform(CurlRequest::to(server.url("/big")).over_open_http2());
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, std::string(500000, 'z'));

  // The connection survives a rejected stream.
  auto after = easy.perform(CurlRequest::to(server.url("/again")).over_open_http2());
  EXPECT_EQ(after.status, 201);
  EXPECT_EQ(after.new_connections, 0);
}

}  // namespace
}  // namespace vellmor::http
