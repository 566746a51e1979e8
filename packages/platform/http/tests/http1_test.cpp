/*
 * Drives a running server over HTTP/1.1 and checks both what its handler received and what came
 * back to the client. The tests share one handler that copies each request into a Seen and picks
 * its reply from the path. The copy is written while the server handles a request and read by the
 * test body, so both sides take its mutex. Curl handles serve where connection reuse or parsed
 * replies matter. A raw socket client serves where exact bytes, pipelining or malformed input
 * matter, and those tests need the server to close the connection before reading to the end
 * returns.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "curl_client.hpp"
#include "test_server.hpp"

namespace vellmor::http {
namespace http1_test {

using boost::asio::awaitable;
using testing::CurlEasy;
using testing::CurlRequest;
using testing::RawClient;
using testing::TestServer;

// What the handler saw of the last request.
struct Seen {
  std::mutex mutex;
  std::string method, target, path, query, header, body;
  Version version{};
  boost::asio::ip::tcp::endpoint peer;
  // Grows by one entry per request, while the fields above are overwritten each time, so two equal
  // entries show that two requests came from the same client port.
  std::vector<unsigned short> peer_ports;
};

// The returned handler keeps a reference to `seen`, so the Seen has to outlive the server that
// calls it. The tests declare it before the TestServer, which makes it the later of the two to be
// destroyed.
Handler recording_handler(Seen& seen) {
  return [&seen](Request request) -> awaitable<Response> {
    {
      // The lock covers only the copying and is released before the reply is chosen, so a throw
      // for "/fail" comes after the request was recorded.
      std::lock_guard lock(seen.mutex);
      seen.method = request.method;
      seen.target = request.target;
      seen.path = std::string(request.path());
      seen.query = std::string(request.query());
      seen.header = std::string(request.headers.get("X-TEST").value_or("<none>"));
      seen.body = request.body;
      seen.version = request.version;
      seen.peer = request.peer;
      seen.peer_ports.push_back(request.peer.port());
    }
    if (request.path() == "/fail") throw std::runtime_error("handler bug");
    if (request.path() == "/stream") {
      Response response(200, "text/plain", "unknown length body");
      response.body_size_unknown = true;
      co_return response;
    }
    co_return Response(200, "text/plain", "hello " + request.method);
  };
}

TEST(Http1, KeepAliveServesTwoRequestsOnOneConnectionWithAllRequestFields) {
  Seen seen;
  TestServer server(recording_handler(seen));
  CurlEasy easy;

  // The explicit length keeps the NUL and what follows it: 6 + 1 + 4 = 11 bytes. Without it the
  // string would end at "binary".
  std::string body("binary\0body", 11);
  auto first =
      easy.perform(CurlRequest::to(server.url("/echo/x?a=1&b=2"), "POST").header("x-Test: Value 1").with_body(body));
  ASSERT_EQ(first.code, CURLE_OK) << curl_easy_strerror(first.code);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "hello POST");
  // "hello POST" is 10 bytes long.
  EXPECT_EQ(first.headers.get("content-length").value_or(""), "10");
  EXPECT_EQ(first.headers.get("content-type").value_or(""), "text/plain");
  EXPECT_TRUE(first.headers.contains("date"));
  EXPECT_EQ(first.new_connections, 1);
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/echo/x?a=1&b=2");
    EXPECT_EQ(seen.path, "/echo/x");
    EXPECT_EQ(seen.query, "a=1&b=2");
    EXPECT_EQ(seen.header, "Value 1");
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(seen.version, Version::Http11);
    EXPECT_EQ(seen.peer.address().to_string(), "127.0.0.1");
    EXPECT_EQ(seen.peer.port(), first.local_port);
  }

  auto second = easy.perform(CurlRequest::to(server.url("/again")));
  ASSERT_EQ(second.code, CURLE_OK);
  EXPECT_EQ(second.body, "hello GET");
  EXPECT_EQ(second.new_connections, 0);  // reused
  std::lock_guard lock(seen.mutex);
  // An assertion rather than an expectation, because the next line indexes both entries.
  ASSERT_EQ(seen.peer_ports.size(), 2U);
  EXPECT_EQ(seen.peer_ports[0], seen.peer_ports[1]);
  // The second target has no query, so this also shows that nothing of the first request's
  // "a=1&b=2" carries over.
  EXPECT_EQ(seen.query, "");
}

TEST(Http1, ConnectionCloseIsHonoured) {
  Seen seen;
  TestServer server(recording_handler(seen));
  CurlEasy easy;
  auto first = easy.perform(CurlRequest::to(server.url("/")).header("Connection: close"));
  ASSERT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.headers.get("connection").value_or(""), "close");
  // Sent through the same curl handle, which would reuse the connection had it stayed open; one
  // new connection therefore means the first was given up.
  auto second = easy.perform(CurlRequest::to(server.url("/")));
  ASSERT_EQ(second.code, CURLE_OK);
  EXPECT_EQ(second.new_connections, 1);
}

// Pipelined HEAD then GET: the HEAD reply carries the GET's length but no body, so the GET's
// status line follows its blank line directly.
TEST(Http1, HeadReplyCarriesNoBodyOnTheWire) {
  Seen seen;
  TestServer server(recording_handler(seen));
  RawClient client(server.port());
  // Both requests go out in one write. Only the second asks for the connection to close, which
  // lets the read below end after both replies.
  client.send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /g HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string wire = client.read_to_end();
  const auto end_of_head = wire.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos) << wire;
  // Keeps the CRLF of the last header line, so the search for "content-length: 10\r\n" also
  // matches when that header comes last. The 10 is the length of "hello HEAD".
  const std::string head_reply = wire.substr(0, end_of_head + 2);
  EXPECT_EQ(head_reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << head_reply;
  EXPECT_NE(head_reply.find("content-length: 10\r\n"), std::string::npos) << head_reply;
  // Skips the four bytes of the blank-line separator. Had a body been sent for HEAD, `rest` would
  // begin with it instead of a status line.
  const std::string rest = wire.substr(end_of_head + 4);
  EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << rest;
  EXPECT_EQ(rest.substr(rest.size() - 9), "hello GET");
}

TEST(Http1, UnknownLengthIsChunked) {
  Seen seen;
  TestServer server(recording_handler(seen));
  auto reply = testing::curl_perform(CurlRequest::to(server.url("/stream")));
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.headers.get("transfer-encoding").value_or(""), "chunked");
  EXPECT_FALSE(reply.headers.contains("content-length"));
  EXPECT_EQ(reply.body, "unknown length body");
}

TEST(Http1, ThrowingHandlerIsAnswered500AndTheConnectionLivesOn) {
  fixtures::LogCapture capture;
  Seen seen;
  TestServer server(recording_handler(seen));
  CurlEasy easy;
  auto failed = easy.perform(CurlRequest::to(server.url("/fail")));
  ASSERT_EQ(failed.code, CURLE_OK);
  EXPECT_EQ(failed.status, 500);
  auto failures = capture.events("request handler failed");
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0]["level"], "ERROR");
  EXPECT_EQ(failures[0]["target"], "vellmor_http::server");
  EXPECT_EQ(failures[0]["fields"]["error"], "handler bug");
  // Goes through the same handle as the failed request, so zero new connections shows that the
  // exception ended the request and not the connection.
  auto next = easy.perform(CurlRequest::to(server.url("/")));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.new_connections, 0);
}

// One raw request and the beginning of the reply it must get. The name becomes the suffix of the
// generated test's name, so it has to be unique and made of characters valid there.
struct LimitCase {
  const char* name;
  std::string request;
  std::string expected_status_line;
};

class Http1Limits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Http1Limits, AreAnsweredAndTheConnectionClosed) {
  Seen seen;
  ServerOptions options;
  options.body_limit = 100;
  options.header_limit = 1024;
  // The service words the errors the server answers itself.
  options.error_reply = [](unsigned status) {
    return Response(status, "application/json", R"({"status":)" + std::to_string(status) + "}");
  };
  TestServer server(recording_handler(seen), options);
  RawClient client(server.port());
  client.send(GetParam().request);
  const std::string wire = client.read_to_end();  // ends: the server closed
  EXPECT_EQ(wire.rfind(GetParam().expected_status_line, 0), 0U) << wire;
  // "HTTP/1.1 " takes nine characters, so the three from offset 9 are the status code, such as
  // "413".
  const std::string status = GetParam().expected_status_line.substr(9, 3);
  const std::string body = status == "200" ? "hello POST" : R"({"status":)" + status + "}";
  // Compares the tail of the reply with the body. Taking the smaller size stops the subtraction
  // from wrapping when the reply is shorter than the body; the whole reply is then compared and
  // the mismatch is printed.
  EXPECT_EQ(wire.substr(wire.size() - std::min(wire.size(), body.size())), body) << wire;
  if (status != "200") {
    EXPECT_NE(wire.find("content-type: application/json\r\n"), std::string::npos) << wire;
  }
}

// Asks for the connection to close because a request within the limit would otherwise leave it
// open, and the test reads until the end.
std::string post_with_body(std::size_t size) {
  return "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n" +
         std::string(size, 'b');
}

// The body cases sit on either side of the 100-byte limit: 100 passes and 101 fails. The chunk
// size is hexadecimal, so "65" announces 6 * 16 + 5 = 101 bytes, which tests the limit without a
// Content-Length. The 2000-byte header exceeds the 1024 allowed for the head.
INSTANTIATE_TEST_SUITE_P(
    Cases, Http1Limits,
    ::testing::Values(LimitCase{"BodyAtTheLimit", post_with_body(100), "HTTP/1.1 200 OK\r\n"},
                      LimitCase{"BodyOverTheLimit", post_with_body(101), "HTTP/1.1 413 Payload Too Large\r\n"},
                      LimitCase{"ChunkedBodyOverTheLimit",
                                "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" +
                                    std::string(101, 'c') + "\r\n0\r\n\r\n",
                                "HTTP/1.1 413 Payload Too Large\r\n"},
                      LimitCase{"HeadOverTheLimit",
                                "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'h') + "\r\n\r\n",
                                "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
                      LimitCase{"MalformedRequestLine", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Http1, ExpectContinueGetsTheGoAhead) {
  Seen seen;
  TestServer server(recording_handler(seen));
  RawClient client(server.port());
  client.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  // The interim reply is exactly 25 bytes: 21 for the status line, 4 for the two line ends. The
  // body is held back until it has been read, so a server that waited for the body first would not
  // pass.
  EXPECT_EQ(client.read_exactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("data");
  const std::string rest = client.read_to_end();
  EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << rest;
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.body, "data");
}

}  // namespace http1_test
}  // namespace vellmor::http
