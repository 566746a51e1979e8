// The pinned TLS client against TLS peers we did not write: openssl s_server (TLS 1.2 and 1.3)
// and Node's https, with certificates made by python3-cryptography.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "edge_peers.hpp"
#include "vellmor/edge_trust/client_cache.hpp"
#include "vellmor/edge_trust/fingerprint.hpp"
#include "vellmor/edge_trust/pin_store.hpp"
#include "vellmor/edge_trust/pinned_client.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::edge_trust {
namespace {

using namespace std::chrono_literals;
using edge_peers::openssl_fingerprint;

// For URLs the tests write themselves; it has no branch for one that does not parse.
WebUrl url_of(const std::string& text) { return parse_web_url(text).value(); }

// Blocks the test until the answer or the error is there. The runtime lives for this one call, so
// a client handed to two calls is driven by two runtimes in turn.
expected<http::ClientResponse, http::ClientError> get(http::HttpClient& client, const std::string& url) {
  fixtures::IoThreads io(1);
  http::ClientRequest request;
  request.url = url;
  return io.run(client.request(request));
}

// Takes no pin: it returns the fingerprint the peer presented, or the error text. Without timeouts
// the struct's own defaults hold.
expected<std::string, std::string> probe(const std::string& url, TlsConnectTimeouts timeouts = {}) {
  fixtures::IoThreads io(1);
  return io.run(probe_edge_certificate(url_of(url), timeouts));
}

// The pin store resolves to a place below temp_, so pins saved here never reach the user's own
// store. temp_ must be declared before home_, which takes its path.
class PinnedClient : public ::testing::Test {
 protected:
  edge_peers::TempDir temp_;
  edge_peers::DataHome home_{temp_.path()};
};

TEST_F(PinnedClient, CaptureRecordsAnyCertificateWithTheFingerprintOpensslPrints) {
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    // The capture passes no judgement on dates or names; it has to report the fingerprint for an
    // expired certificate just as for a good one. Both protocol versions are tried because TLS 1.3
    // sends the certificate in an encrypted part of the handshake and TLS 1.2 does not.
    for (const char* cert : {"edge", "expired", "wronghost"}) {
      SCOPED_TRACE(fmt::format("{} {}", version, cert));
      const auto port = fixtures::pick_free_port();
      auto server = edge_peers::start_openssl_server(cert, port, temp_.path(), version);
      const auto presented = probe(fmt::format("https://localhost:{}", port));
      ASSERT_TRUE(presented) << presented.error();
      EXPECT_EQ(*presented, edge_peers::fingerprint_of(cert));
    }
  }
}

TEST_F(PinnedClient, APinRefusesACertificateOneByteApartInTheHandshakeAndRecordsIt) {
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const auto port = fixtures::pick_free_port();
    auto server = edge_peers::start_openssl_server("edge-flipped", port, temp_.path(), version);
    // The pin is that of "edge" while the server shows "edge-flipped", so the handshake has to
    // fail on the fingerprint.
    auto made = new_pinning_verifier(edge_peers::fingerprint_of("edge"));
    fixtures::IoThreads io(1);
    auto connection = io.run(pinned_tls_connect(url_of(fmt::format("https://127.0.0.1:{}", port)), made.verifier));
    ASSERT_FALSE(connection);
    EXPECT_TRUE(connection.error().starts_with("Edge TLS handshake failed: ")) << connection.error();
    EXPECT_NE(connection.error().find("edge certificate does not match the pin"), std::string::npos);
    // The refused certificate is recorded all the same, so a caller can learn what the server
    // presented after the connection has failed.
    EXPECT_EQ(made.presented->fingerprint(), edge_peers::fingerprint_of("edge-flipped"));

    // The same server passes once its own fingerprint is the pin, so the refusal above came from
    // the pin and not from the server or the protocol version.
    auto right = new_pinning_verifier(edge_peers::fingerprint_of("edge-flipped"));
    auto accepted = io.run(pinned_tls_connect(url_of(fmt::format("https://127.0.0.1:{}", port)), right.verifier));
    EXPECT_TRUE(accepted) << accepted.error();
  }
}

TEST_F(PinnedClient, AMismatchedPinFailsBeforeAnyRequestByteReachesTheServer) {
  const auto port = fixtures::pick_free_port();
  auto gateway = edge_peers::start_gateway(temp_.path(), "edge-flipped", port,
                                           {{"/edge-info.json", {200, R"({"anonKey":"k"})"}}});
  ASSERT_TRUE(gateway);
  const auto url = fmt::format("https://127.0.0.1:{}/edge-info.json", port);

  auto wrong = build_pinned_edge_client(edge_peers::fingerprint_of("edge"), 5s);
  ASSERT_TRUE(wrong) << wrong.error();
  const auto refused = get(**wrong, url);
  ASSERT_FALSE(refused);
  // The kind is Connect because the pin is checked during the handshake, before there is a channel
  // that could carry the request.
  EXPECT_EQ(refused.error().kind, http::ClientError::Kind::Connect);
  EXPECT_TRUE(refused.error().text.starts_with("edge certificate does not match the pin (")) << refused.error().text;

  auto right = build_pinned_edge_client(edge_peers::fingerprint_of("edge-flipped"), 5s);
  ASSERT_TRUE(right);
  const auto answered = get(**right, url);
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ(answered->body, R"({"anonKey":"k"})");
  // Only the pinned client's request arrived.
  ASSERT_TRUE(gateway->wait_for_output("REQUEST GET /edge-info.json", 5s));
  const std::string log = gateway->out();
  // First and last match at the same place means one match. The wait above has already seen a
  // request, so this cannot pass by both searches finding nothing.
  EXPECT_EQ(log.find("REQUEST"), log.rfind("REQUEST")) << log;
  // The refused handshake did reach the gateway, so the missing second request is not due to a
  // client that never connected.
  EXPECT_NE(log.find("TLS-ERROR"), std::string::npos) << log;
}

TEST_F(PinnedClient, APinnedClientTakesItsCertificateExpiredAndUnderAnyNameAndFollowsNoRedirect) {
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const auto port = fixtures::pick_free_port();
    // Written to the folder the server is started with, where the requests below find it by its
    // name.
    std::ofstream(temp_.path() / "edge-info.json") << R"({"anonKey":"abc"})";
    auto server = edge_peers::start_openssl_server("expired", port, temp_.path(), version);
    auto client = build_pinned_edge_client(edge_peers::fingerprint_of("expired"), 5s);
    ASSERT_TRUE(client);
    // One certificate is accepted under an address and under a name: with a pin the fingerprint
    // decides, not the host name or the dates.
    for (const char* host : {"127.0.0.1", "localhost"}) {
      const auto answer = get(**client, fmt::format("https://{}:{}/edge-info.json", host, port));
      ASSERT_TRUE(answer) << host << ": " << answer.error().text;
      EXPECT_EQ(answer->status, 200U);
      EXPECT_EQ(answer->body, R"({"anonKey":"abc"})");
    }
  }
  const auto port = fixtures::pick_free_port();
  auto gateway = edge_peers::start_gateway(temp_.path(), "edge", port, {{"/moved", {302, ""}}});
  auto client = build_pinned_edge_client(edge_peers::fingerprint_of("edge"), 5s);
  // The redirect must come back as the answer itself. A client that followed it would take its
  // request away from the address the caller chose.
  const auto moved = get(**client, fmt::format("https://127.0.0.1:{}/moved", port));
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(moved->status, 302U);
}

// A listener whose backlog is full: further connects are never answered.
class FullListener {
 public:
  // The port is left at 0, so the kernel picks a free one when binding; getsockname then writes it
  // into address, which the fillers connect to. That is why it has to run before the loop.
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Nobody accepts, and with a backlog of 0 four connects are more than the queue holds. They
    // are non-blocking because those that find it full would otherwise hang here.
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      // Kept open until the destructor, so the connections go on filling the queue while a test
      // runs.
      fillers_.push_back(fd);
    }
    // The connects above return before they are done. The pause lets the kernel finish those that
    // fit, so the queue is full before a test uses the port.
    std::this_thread::sleep_for(100ms);
  }
  ~FullListener() {
    for (const int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(PinnedClient, EveryWaitOnLoopbackEndsWithItsOwnText) {
  const TlsConnectTimeouts quick{300ms, 300ms};
  // Never run: the acceptors need a context to be built on, and the calls made on them here are
  // synchronous.
  boost::asio::io_context context;
  // Binding to port 0 and closing again yields a port nobody listens on, so the connect is refused
  // at once instead of timing out.
  boost::asio::ip::tcp::acceptor closed(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = closed.local_endpoint().port();
  closed.close();
  const auto refused = probe(fmt::format("https://127.0.0.1:{}", closed_port), quick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot reach the Edge: Connection refused");

  FullListener full;
  const auto start = std::chrono::steady_clock::now();
  const auto unanswered = probe(fmt::format("https://127.0.0.1:{}", full.port()), quick);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(), "Edge connection timed out");
  // The limit is 300 ms. Three seconds leave room for a slow machine, yet are far below the time
  // the kernel itself would go on trying to connect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Accepted by the kernel's backlog, never spoken to.
  boost::asio::ip::tcp::acceptor silent(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The TCP connect succeeds without an accept, so the first limit is met and the wait that runs
  // out is the one for the handshake.
  const auto silent_answer = probe(fmt::format("https://127.0.0.1:{}", silent.local_endpoint().port()), quick);
  ASSERT_FALSE(silent_answer);
  EXPECT_EQ(silent_answer.error(), "Edge TLS handshake timed out");

  const auto port = fixtures::pick_free_port();
  auto plain = edge_peers::start_gateway(temp_.path(), "", port, {});
  const auto plain_answer = probe(fmt::format("https://127.0.0.1:{}", port), quick);
  ASSERT_FALSE(plain_answer);
  EXPECT_TRUE(plain_answer.error().starts_with("Edge TLS handshake failed: ")) << plain_answer.error();
}

TEST_F(PinnedClient, AnUnreadablePinStoreIsAnErrorNotAnOriginWithoutAPin) {
  const auto path = edge_pin_store_path().value();
  // A folder at the store's path makes reading fail with EISDIR, even for root.
  std::filesystem::create_directories(path);
  auto unreadable = cached_pinned_edge_client("https://cache.local");
  // It must be an error: an empty client would tell the caller that the origin has no pin, and the
  // pin would silently stop counting.
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Cannot read the Edge certificate pins: Is a directory");
  std::filesystem::remove(path);
  // A store that is not one of ours holds no pins.
  std::ofstream(path) << "not json";
  auto none = cached_pinned_edge_client("https://cache.local");
  ASSERT_TRUE(none) << none.error();
  // Success with a null client is how an origin without a pin is told, so callers test both the
  // result and the pointer.
  EXPECT_EQ(*none, nullptr);
}

TEST_F(PinnedClient, TheCacheKeepsOneClientPerPinAndBuildsNothingWithoutOne) {
  const auto path = edge_pin_store_path().value();
  const std::string origin = "https://cache.local";
  auto none = cached_pinned_edge_client(origin);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  ASSERT_TRUE(save_edge_pin(path, origin, edge_peers::fingerprint_of("edge")));
  auto first = cached_pinned_edge_client(origin);
  auto second = cached_pinned_edge_client(origin);
  ASSERT_TRUE(first && second);
  ASSERT_NE(*first, nullptr);
  // The same object, not an equal one: a second call with an unchanged pin builds nothing.
  EXPECT_EQ(first->get(), second->get());

  ASSERT_TRUE(save_edge_pin(path, origin, edge_peers::fingerprint_of("other")));
  auto third = cached_pinned_edge_client(origin);
  ASSERT_TRUE(third);
  // `first` still holds the old client, so the new one cannot have been given its address and the
  // comparison means something.
  EXPECT_NE(third->get(), first->get());

  // The new client holds the new pin.
  const auto port = fixtures::pick_free_port();
  auto gateway = edge_peers::start_gateway(temp_.path(), "other", port, {{"/edge-info.json", {200, "{}"}}});
  // The URL is not the origin the client was cached for. The client is bound to its pin, not to a
  // host, so it can be tried against a loopback gateway.
  const auto answer = get(**third, fmt::format("https://127.0.0.1:{}/edge-info.json", port));
  EXPECT_TRUE(answer) << answer.error().text;

  // The process keeps its cached clients to the end; the test's go with it.
  evict_cached_edge_client(origin);
  first->reset();
  second->reset();
  third->reset();
}

}  // namespace
}  // namespace vellmor::edge_trust
