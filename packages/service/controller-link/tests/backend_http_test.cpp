// The back ends' HTTP calls through the client the start-up builds, against a loopback stub.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include "vellmor/controller_link/backend_http.hpp"
#include "vellmor/edge_config/backend.hpp"
#include "vellmor/fixtures/loopback_server.hpp"

namespace vellmor::controller_link {
namespace {

namespace asio = boost::asio;

std::shared_ptr<http::HttpClient> backend_client() { return edge::build_backend_http_client().value(); }

// Folds success and failure into one string, so that a test can check either with a single
// comparison.
std::string outcome_of(const expected<http::ClientResponse, LinkError>& r) {
  return r ? std::to_string(r->status) + " " + r->body : r.error().to_string();
}

// Blocks until the request has ended on its own IO thread. The 60 seconds lie well above the 25
// and 8 seconds tested below, so it is the client's own limit that ends those calls.
std::string call(http::HttpClient& client, http::ClientRequest request) {
  fixtures::IoThreads io(1);
  return outcome_of(io.run(backend_request(client, std::move(request)), std::chrono::seconds(60)));
}

// Escaping works on bytes, not characters: the two bytes of "é" become two escapes, with
// upper-case hex digits.
TEST(PercentEncoding, LeavesOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("ctl-1_A.b~"), "ctl-1_A.b~");
  EXPECT_EQ(percent_encode("a/b?c=d&e f#%"), "a%2Fb%3Fc%3Dd%26e%20f%23%25");
  EXPECT_EQ(percent_encode("\xc3\xa9\n"), "%C3%A9%0A");
}

TEST(ErrorBodies, AreCutAt512BytesOnACharacterBoundary) {
  EXPECT_EQ(cut_error_body("short"), "short");
  EXPECT_EQ(cut_error_body(std::string(600, 'x')), std::string(512, 'x'));
  // "é" takes bytes 511 and 512: it goes whole.
  const std::string body = std::string(511, 'x') + "\xc3\xa9" + "tail";
  // A cut at exactly 512 bytes would keep the first byte of "é" without its second and leave
  // invalid UTF-8.
  EXPECT_EQ(cut_error_body(body), std::string(511, 'x'));
}

TEST(BackendRequests, CarryTheSupabaseKeyAndReportStatuses) {
  // The stub echoes both key headers on /auth, redirects /moved to /auth, and answers any other
  // path with a 409 and a body of 700 bytes, longer than the error text may keep.
  fixtures::LoopbackServer server([](http::Request request) -> asio::awaitable<http::Response> {
    if (request.path() == "/auth") {
      co_return http::Response(200, "text/plain",
                               std::string(request.headers.get("apikey").value_or("-")) + "|" +
                                   std::string(request.headers.get("authorization").value_or("-")));
    }
    if (request.path() == "/moved") {
      http::Response moved(302);
      // A client that followed this would come back with status 200 and the echo "-|-", so the 302
      // expected below tells the two behaviours apart.
      moved.headers.add("location", "/auth");
      co_return moved;
    }
    co_return http::Response(409, "text/plain", std::string(700, 'e'));
  });
  auto client = backend_client();
  http::ClientRequest auth{"GET", server.url("/auth"), {}, {}};
  add_supabase_auth(auth, "service-key");
  EXPECT_EQ(call(*client, auth), "200 service-key|Bearer service-key");
  EXPECT_EQ(call(*client, {"GET", server.url("/conflict"), {}, {}}),
            "backend rejected request: 409 " + std::string(512, 'e'));
  // Redirects are not followed.
  EXPECT_EQ(call(*client, {"GET", server.url("/moved"), {}, {}}), "backend rejected request: 302 ");
}

// A loopback listener nobody accepts on; with `fill`, its backlog is full, so that further
// connection attempts go unanswered.
class SilentListener {
 public:
  explicit SilentListener(bool fill) {
    // Non-blocking, so that accept() in connected() returns at once when nobody is waiting.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address was bound with port 0, which lets the kernel pick a free port; getsockname()
    // reports which one it chose.
    port_ = ntohs(addr.sin_port);
    // On Linux a backlog of 0 still admits one connection, so three attempts are enough to fill
    // it. The sockets do not block in connect(), and they stay open until the destructor because
    // closing them could free the place.
    for (int i = 0; fill && i < 3; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  ~SilentListener() {
    for (const int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rest/v1/x"; }
  // Whether a connection has come in (and is taken off the queue).
  bool connected() const {
    // Any failure of accept() counts as no connection. Each success uses up one waiting
    // connection, so a second call asks about the next one.
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(BackendRequests, AKeyThatCannotBeAHeaderFailsBeforeAnythingIsSent) {
  SilentListener listener(false);
  auto client = backend_client();
  http::ClientRequest request{"GET", listener.url(), {}, {}};
  // A line break inside the key would end the header early, so the request has to be refused as a
  // whole.
  add_supabase_auth(request, "service-key\n");
  EXPECT_THAT(call(*client, request), ::testing::StartsWith("backend HTTP error: "));
  // The kernel completes connections even when nobody accepts them, so an empty queue shows that
  // the client did not even connect.
  EXPECT_FALSE(listener.connected());
}

TEST(BackendRequests, AServiceThatNeverAnswersEndsAfter25Seconds) {
  SilentListener listener(false);  // the kernel completes the connection; nothing is ever read
  auto client = backend_client();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(call(*client, {"GET", listener.url(), {}, {}}), ::testing::StartsWith("backend HTTP error: "));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound rules out a call that fails at once for another reason, the upper one a limit
  // that does not take effect.
  EXPECT_GE(took, std::chrono::seconds(24));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(BackendRequests, AnAddressThatDropsConnectionAttemptsEndsAfter8Seconds) {
  SilentListener listener(true);
  auto client = backend_client();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(call(*client, {"GET", listener.url(), {}, {}}), ::testing::StartsWith("backend HTTP error: "));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(7500));
  // Staying under 12 seconds shows that a separate limit on connecting ended the call, not the 25
  // seconds allowed for the whole request.
  EXPECT_LT(took, std::chrono::seconds(12));
}

}  // namespace
}  // namespace vellmor::controller_link
