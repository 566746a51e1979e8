// The websocket relay against an independent websocket stack: Debian's node-ws over Node's https
// (ws_peer.js), with certificates made by python3-cryptography.

#include <gtest/gtest.h>

#include <condition_variable>

#include "edge_peers.hpp"
#include "vellmor/crypto/base64.hpp"
#include "vellmor/edge_trust/edge_socket.hpp"
#include "vellmor/edge_trust/pin_store.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::edge_trust {
namespace edge_socket_test {

using namespace std::chrono_literals;
using nlohmann::json;

// The page's end of one socket: every frame, in order; `present` false plays a page that is gone.
class PageFrames : public std::enable_shared_from_this<PageFrames> {
 public:
  // The callback holds a shared pointer to this object, so a frame that arrives after the test let
  // go of its page still lands in live memory. shared_from_this needs the object to be owned by a
  // shared_ptr already, which is why tests build it through page(). A false return is how the
  // relay learns that the page is gone; the frame is then dropped, not stored.
  EdgeFrameSink sink() {
    return [self = shared_from_this()](json frame) {
      std::lock_guard lock(self->mutex_);
      if (!self->present) return false;
      self->frames_.push_back(std::move(frame));
      self->changed_.notify_all();
      return true;
    };
  }
  // Every frame once the "close" frame came, or what came within `limit`.
  std::vector<json> until_closed(std::chrono::milliseconds limit = 20s) {
    // A timeout is not reported: the caller gets a copy of whatever came and has to check the size
    // or the last frame itself. The copy is taken under the lock, so later frames cannot change
    // it.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !frames_.empty() && frames_.back()["type"] == "close"; });
    return frames_;
  }
  // The answer may hold more than `count` frames, since it is the whole list at that moment, or
  // fewer when the limit ran out. Tests that need an exact number compare the size afterwards.
  std::vector<json> wait_for(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
    return frames_;
  }

  // Atomic because a test clears it from its own thread, without the mutex, while the sink reads
  // it on an io thread.
  std::atomic<bool> present{true};

 private:
  // Guards frames_, which io threads append to and the test thread reads; changed_ is notified
  // with it held.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> frames_;
};

std::shared_ptr<PageFrames> page() { return std::make_shared<PageFrames>(); }

json open_frame(const std::string& protocol) { return {{"type", "open"}, {"protocol", protocol}}; }
json text_frame(const std::string& data) { return {{"type", "text"}, {"data", data}}; }
json close_frame(int code, const std::string& reason) { return {{"type", "close"}, {"code", code}, {"reason", reason}}; }

// Going through unsigned char keeps bytes from 0x80 up at two digits instead of turning them
// negative. "unseen" becomes 756e7365656e, the form in which the peer's MESSAGE lines are
// searched.
std::string hex(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

// After a failed connection the identifier goes only after the frames: wait for it.
bool eventually_closed(std::uint32_t id) {
  // Sending is the probe: as long as a send is accepted, the identifier still exists. It is tried
  // every 10 ms for up to 5 s, and one last send then decides, so running out of time gives false,
  // and so does a refusal with another text.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (edge_ws_send(id, "x", std::nullopt) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const auto sent = edge_ws_send(id, "x", std::nullopt);
  return !sent && sent.error() == "WebSocket is closed";
}

// Each test gets a websocket peer of its own on a free port, serving the "edge" certificate, and a
// pin store that already trusts that certificate. A test that wants a refusal or a mismatch
// therefore has to leave this origin or bring its own peer.
class EdgeSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = fixtures::pick_free_port();
    peer_ = start_peer("edge", port_);
    ASSERT_TRUE(peer_);
    ASSERT_TRUE(save_edge_pin(edge_pin_store_path().value(), fmt::format("https://127.0.0.1:{}", port_),
                              edge_peers::fingerprint_of("edge")));
  }

  std::unique_ptr<fixtures::ServiceProcess> start_peer(const std::string& cert, std::uint16_t port) {
    return edge_peers::start_ws_peer(temp_.path(), port, cert);
  }

  std::string url(const std::string& path) const { return fmt::format("wss://127.0.0.1:{}{}", port_, path); }

  expected<std::uint32_t, std::string> open(const std::string& target, std::shared_ptr<PageFrames> frames,
                                            std::optional<std::vector<std::string>> protocols = std::nullopt) {
    // run() waits only until the open call has answered with an identifier or a refusal. The
    // connection is made after that, so its failures do not show here but as frames in the page's
    // sink.
    return io_.run(edge_ws_open(target, std::move(protocols), frames->sink()));
  }

  // Declaration order matters: home_ is built from temp_'s path. Destruction runs backwards, so
  // the peer goes first, then the io threads, and the directory last.
  edge_peers::TempDir temp_;
  edge_peers::DataHome home_{temp_.path()};
  fixtures::IoThreads io_{2};
  std::uint16_t port_ = 0;
  std::unique_ptr<fixtures::ServiceProcess> peer_;
};

TEST_F(EdgeSocket, RefusedCallsTakeNoIdentifierAndSocketsCountUp) {
  auto frames = page();
  // This socket stays open through all the refusals, and its identifier is the base for the count
  // at the end.
  const auto first = open(url("/echo"), frames);
  ASSERT_TRUE(first) << first.error();
  // Each row is a target, the offered protocols and the exact error. The localhost URL is well
  // formed and fails only for want of a pin. The protocol rows carry a line break, which would
  // start a header of its own in the handshake, and the control character 0x7f, which no protocol
  // name may contain.
  const std::vector<std::tuple<std::string, std::optional<std::vector<std::string>>, std::string>> refused = {
      {fmt::format("ws://127.0.0.1:{}/echo", port_), std::nullopt, "Edge URL is not allowed"},
      {fmt::format("https://127.0.0.1:{}/echo", port_), std::nullopt, "Edge URL is not allowed"},
      {fmt::format("wss://u:p@127.0.0.1:{}/echo", port_), std::nullopt, "Edge URL is not allowed"},
      {"wss://", std::nullopt, "Edge URL is not valid"},
      {fmt::format("wss://localhost:{}/echo", port_), std::nullopt, "This Edge has no trusted certificate"},
      {url("/echo"), std::vector<std::string>{"chat\r\nX-Evil: 1"}, "WebSocket protocol is not valid"},
      {url("/echo"), std::vector<std::string>{"a", std::string("b\x7f")}, "WebSocket protocol is not valid"},
  };
  // A refusal has to be the answer of the open call itself, not an error frame later, so the pages
  // passed here are not looked at.
  for (const auto& [target, protocols, error] : refused) {
    const auto answer = open(target, page(), protocols);
    ASSERT_FALSE(answer) << target;
    EXPECT_EQ(answer.error(), error) << target;
  }
  const auto second = open(url("/echo"), page());
  ASSERT_TRUE(second);
  // Had all seven refused calls taken an identifier, this one would be first + 8.
  EXPECT_EQ(*second, *first + 1);
  for (auto id : {*first, *second}) edge_ws_close(id, std::nullopt, std::nullopt);
}

TEST_F(EdgeSocket, MessagesCrossBothWaysInOrderAndAPlainCloseIs1000) {
  auto frames = page();
  const auto id = open(url("/echo"), frames);
  ASSERT_TRUE(id);
  // Queued while the connection is still being made.
  const std::string bytes("\x00\xff\x10", 3);
  ASSERT_TRUE(edge_ws_send(*id, "hello", std::nullopt));
  // The string was built with an explicit length because its first byte is zero. The bytes 00 ff
  // 10 are AP8Q in base64, the text expected back in the binary frame below.
  ASSERT_TRUE(edge_ws_send(*id, std::nullopt,
                           crypto::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), 3))));
  // An empty text is still a message: it must cross and come back as a text frame with empty data.
  ASSERT_TRUE(edge_ws_send(*id, "", std::nullopt));
  // Four frames are the open frame and three echoes. That the messages were sent before the
  // handshake was done must change neither their number nor their order.
  const auto echoed = frames->wait_for(4);
  ASSERT_EQ(echoed.size(), 4U);
  EXPECT_EQ(echoed[0], open_frame(""));
  EXPECT_EQ(echoed[1], text_frame("hello"));
  EXPECT_EQ(echoed[2], (json{{"type", "binary"}, {"dataBase64", "AP8Q"}}));
  EXPECT_EQ(echoed[3], text_frame(""));

  edge_ws_close(*id, std::nullopt, std::nullopt);
  const auto all = frames->until_closed();
  EXPECT_EQ(all.back(), close_frame(1000, ""));
  // The open frame, three echoes and the close: nothing else may reach the page, such as an error
  // frame on a plain close.
  EXPECT_EQ(all.size(), 5U);
  // The peer prints the reason after the code, so the space right before the line end shows that
  // the reason was empty.
  ASSERT_TRUE(peer_->wait_for_output("CLOSE 1000 \n", 5s)) << peer_->out();
  EXPECT_NE(peer_->out().find("OPEN /echo - -"), std::string::npos) << peer_->out();
  // The identifier went before the close frame was sent.
  EXPECT_EQ(edge_ws_send(*id, "late", std::nullopt).error(), "WebSocket is closed");
  // A second close of a released identifier returns nothing to check; it must simply come back and
  // leave the identifier out of the list of open sockets.
  edge_ws_close(*id, std::nullopt, std::nullopt);
  const auto open_now = open_edge_sockets();
  EXPECT_EQ(std::find(open_now.begin(), open_now.end(), *id), open_now.end());
}

TEST_F(EdgeSocket, SendTakesExactlyOneCanonicalPayload) {
  // No socket has the identifier 987654, yet the complaint is about the payload, so the payload is
  // checked before the identifier is looked up. The pair of two empty strings shows that presence
  // counts, not length: both are given, which is one too many.
  for (const auto& [text, binary] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, std::nullopt}, {"a", "YQ=="}, {"", ""}}) {
    EXPECT_EQ(edge_ws_send(987654, text, binary).error(), "Send text or binary data");
  }
  // YQ lacks its padding. YR== would decode to the same byte as YQ==, but leaves a bit set among
  // the unused ones, so two spellings of one payload are not accepted. The others hold characters
  // outside the alphabet.
  for (const char* bad : {"YQ", "YR==", "Y Q==", "!!!!"}) {
    EXPECT_EQ(edge_ws_send(987654, std::nullopt, bad).error(), "WebSocket data is not valid") << bad;
  }
  // With a well-formed payload the call gets as far as the look-up, and only now does the missing
  // socket show.
  EXPECT_EQ(edge_ws_send(987654, "a", std::nullopt).error(), "WebSocket is closed");
  EXPECT_EQ(edge_ws_send(987654, std::nullopt, "YQ==").error(), "WebSocket is closed");
}

TEST_F(EdgeSocket, TheOfferedProtocolsMustFitTheEdgesChoice) {
  // In `opened`, an empty string and no value differ: the first is a socket that opens without a
  // protocol, the second a handshake that must fail.
  struct Case {
    std::string path;
    std::optional<std::vector<std::string>> offered;
    std::optional<std::string> opened;  // none: the handshake fails
  };
  // No list and an empty list are the same offer, namely none. An offer that the edge leaves
  // unanswered fails the handshake, as /no-protocol shows, and /foreign fails with an offer as
  // well as without one.
  const std::vector<Case> cases = {
      {"/protocol", std::vector<std::string>{"chat", "superchat"}, "chat"},
      {"/echo", std::nullopt, ""},
      {"/echo", std::vector<std::string>{}, ""},
      {"/no-protocol", std::vector<std::string>{"chat"}, std::nullopt},
      {"/foreign", std::nullopt, std::nullopt},
      {"/foreign", std::vector<std::string>{"chat"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto frames = page();
    const auto id = open(url(c.path), frames, c.offered);
    ASSERT_TRUE(id) << id.error();
    if (c.opened) {
      // The open frame is awaited before the page closes, so the close cannot overtake the
      // handshake whose result is being tested.
      ASSERT_FALSE(frames->wait_for(1).empty());
      edge_ws_close(*id, std::nullopt, std::nullopt);
      const auto all = frames->until_closed();
      EXPECT_EQ(all.front(), open_frame(*c.opened));
      continue;
    }
    // A failed handshake yields no open frame: exactly an error and then the close with 1006,
    // which stands for an end without a close frame from the other side.
    const auto all = frames->until_closed();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0]["type"], "error");
    EXPECT_TRUE(all[0]["message"].get<std::string>().starts_with("WebSocket handshake failed: ")) << all[0];
    EXPECT_EQ(all[1], close_frame(1006, ""));
  }
  // The offered names travel in one list, in the page's order, joined by a comma and a space.
  EXPECT_NE(peer_->out().find("OPEN /protocol chat, superchat -"), std::string::npos) << peer_->out();
}

TEST_F(EdgeSocket, CloseCodesAndReasonsAsEitherSideSendsThem) {
  struct Case {
    std::string path;
    std::optional<std::int64_t> code;  // the page's close, when the page closes
    std::string reason;
    json last;          // the page's last frame
    std::string heard;  // the peer's record of the close (of the answer to its own)
  };
  // A websocket control frame carries at most 125 bytes, two of them the code, which leaves 123
  // for the reason. Each character here takes two bytes, so a cut at 123 would split the 62nd; 61
  // whole characters make 122.
  const std::string long_reason = [] {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "\xc3\xa9";  // 200 bytes; 122 fit without cutting a character
    return text;
  }();
  // In the first two rows the peer closes, in the others the page does. A close frame without a
  // code is shown to the page as 1005, a number that may not be sent, so the peer hears 1000 in
  // answer. Of the page's own codes, 4000 and 3000 pass unchanged, while 1001 and 5000 become 1000
  // and keep their reasons.
  const std::vector<Case> cases = {
      {"/close-1001", std::nullopt, "", close_frame(1001, "going away"), "CLOSE 1001 \n"},
      {"/close-empty", std::nullopt, "", close_frame(1005, ""), "CLOSE 1000 \n"},
      {"/echo", 4000, "bye", close_frame(4000, "bye"), "CLOSE 4000 bye\n"},
      // Codes a browser may not send go as 1000.
      {"/echo", 1001, "x", close_frame(1000, "x"), "CLOSE 1000 x\n"},
      {"/echo", 5000, "", close_frame(1000, ""), "CLOSE 1000 \n"},
      {"/echo", 3000, long_reason, close_frame(3000, long_reason.substr(0, 122)),
       "CLOSE 3000 " + long_reason.substr(0, 122) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heard);
    auto frames = page();
    const auto id = open(url(c.path), frames);
    ASSERT_TRUE(id);
    // On /echo the page closes, once the open frame has shown that the handshake is over. On the
    // other paths a message is sent instead and the close comes from the peer; the code and reason
    // of the row are not used there.
    if (c.path == "/echo") {
      ASSERT_EQ(frames->wait_for(1).size(), 1U);
      edge_ws_close(*id, c.code, c.reason);
    } else {
      ASSERT_TRUE(edge_ws_send(*id, "go", std::nullopt));
    }
    const auto all = frames->until_closed();
    EXPECT_EQ(all.back(), c.last);
    EXPECT_TRUE(peer_->wait_for_output(c.heard, 5s)) << peer_->out();
  }
}

TEST_F(EdgeSocket, APingYieldsNoFrameAndABurstKeepsItsOrder) {
  auto pinged = page();
  const auto ping = open(url("/ping"), pinged);
  ASSERT_TRUE(ping);
  // The peer's PONG line shows that the ping was answered, though the page is told nothing of it:
  // the whole list compared below holds only the open frame, one text and the close.
  ASSERT_TRUE(peer_->wait_for_output("PONG", 10s)) << peer_->out();
  ASSERT_EQ(pinged->wait_for(2).size(), 2U);
  edge_ws_close(*ping, std::nullopt, std::nullopt);
  EXPECT_EQ(pinged->until_closed(),
            (std::vector<json>{open_frame(""), text_frame("after-ping"), close_frame(1000, "")}));

  auto burst = page();
  const auto id = open(url("/burst"), burst);
  ASSERT_TRUE(id);
  // One open frame and a thousand texts. The open frame takes index 0, so text number i is found
  // at i + 1.
  const auto frames = burst->wait_for(1001);
  ASSERT_EQ(frames.size(), 1001U);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(frames[static_cast<std::size_t>(i) + 1], text_frame(std::to_string(i)));
  edge_ws_close(*id, std::nullopt, std::nullopt);
  EXPECT_EQ(burst->until_closed().back(), close_frame(1000, ""));
}

TEST_F(EdgeSocket, AnOversizedOrInvalidMessageIsAnErrorThenClose1006) {
  for (const char* path : {"/too-big", "/bad-utf8"}) {
    SCOPED_TRACE(path);
    auto frames = page();
    const auto id = open(url(path), frames);
    ASSERT_TRUE(id);
    // The limit is 60 s instead of the usual 20 s, as /too-big has much more data to move before
    // it fails.
    const auto all = frames->until_closed(60s);
    ASSERT_EQ(all.size(), 3U) << json(all).dump().substr(0, 500);
    EXPECT_EQ(all[0], open_frame(""));
    EXPECT_EQ(all[1]["type"], "error");
    EXPECT_FALSE(all[1]["message"].get<std::string>().empty());
    EXPECT_EQ(all[2], close_frame(1006, ""));
    // The send is refused at once after the close frame, with no polling, because an established
    // socket gives up its identifier before the page sees the close. A connection that never came
    // about does so only afterwards, which is what eventually_closed is for.
    EXPECT_EQ(edge_ws_send(*id, "x", std::nullopt).error(), "WebSocket is closed");
  }
}

TEST_F(EdgeSocket, AnUnreachableOrSwappedEdgeGivesErrorThenClose1006) {
  // Nothing is started on this port, so connecting to it fails. It is pinned all the same;
  // otherwise open would refuse the URL for lack of a certificate and no connection would be
  // tried.
  const auto silent = fixtures::pick_free_port();
  ASSERT_TRUE(save_edge_pin(edge_pin_store_path().value(), fmt::format("https://127.0.0.1:{}", silent),
                            edge_peers::fingerprint_of("edge")));
  auto swapped_port = fixtures::pick_free_port();
  // This peer serves the "other" certificate while the pin saved for its origin names "edge".
  auto swapped = start_peer("other", swapped_port);
  ASSERT_TRUE(save_edge_pin(edge_pin_store_path().value(), fmt::format("https://127.0.0.1:{}", swapped_port),
                            edge_peers::fingerprint_of("edge")));
  for (const auto& [port, sentence] : std::vector<std::pair<std::uint16_t, std::string>>{
           {silent, "Cannot reach the Edge: "}, {swapped_port, "Edge TLS handshake failed: edge certificate does not match the pin"}}) {
    auto frames = page();
    const auto id = open(fmt::format("wss://127.0.0.1:{}/echo", port), frames);
    // An identifier is given in both cases, since neither fault can be known before the connection
    // is tried.
    ASSERT_TRUE(id);
    // Dropped with the failed connection.
    (void)edge_ws_send(*id, "early", std::nullopt);
    const auto all = frames->until_closed();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_TRUE(all[0]["message"].get<std::string>().starts_with(sentence)) << all[0];
    EXPECT_EQ(all[1], close_frame(1006, ""));
    EXPECT_TRUE(eventually_closed(*id));
  }
  // The early message must not have reached the peer with the wrong certificate: the pin is
  // checked before queued data goes out.
  EXPECT_EQ(swapped->out().find("MESSAGE"), std::string::npos);
}

TEST_F(EdgeSocket, APageThatIsGoneClosesTheRelayWith1001) {
  auto frames = page();
  const auto id = open(url("/echo"), frames);
  ASSERT_TRUE(id);
  ASSERT_EQ(frames->wait_for(1).size(), 1U);
  // The relay does not notice this by itself. It finds out when it hands over the next frame, here
  // the echo of "unseen", and the sink returns false.
  frames->present = false;
  ASSERT_TRUE(edge_ws_send(*id, "unseen", std::nullopt));
  ASSERT_TRUE(peer_->wait_for_output("CLOSE 1001 \n", 10s)) << peer_->out();
  // The message itself still reached the peer; only its echo had nobody to take it. The page
  // records no close frame either, as its sink drops everything by now, so the outcome is read
  // from the peer's output.
  EXPECT_NE(peer_->out().find("MESSAGE text " + hex("unseen")), std::string::npos);
  EXPECT_TRUE(eventually_closed(*id));
}

}  // namespace edge_socket_test

namespace edge_socket_nginx_test {

using namespace std::chrono_literals;
using edge_socket_test::page;

// nginx (Debian's) terminating TLS in front of the plain websocket peer, as an Edge Server's gateway.
class NginxFront {
 public:
  NginxFront(const std::filesystem::path& dir, std::uint16_t ws_port) : dir_(dir), ws_port_(ws_port) {}
  ~NginxFront() { stop(); }

  // May be called again after stop(), with another certificate on the same port. With daemon and
  // master_process off, nginx is a single foreground process, the one that process_ owns, so
  // dropping that handle is enough to end it.
  void start(const std::string& cert) {
    const auto conf = dir_ / "nginx.conf";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before nginx reads it. Braces meant for nginx are doubled because the text goes through
    // fmt::format.
    std::ofstream(conf) << fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
error_log {0}/error.log;
pid {0}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {2};
    ssl_certificate_key {3};
    location = /ws {{ proxy_pass http://127.0.0.1:{4}/ticker; proxy_http_version 1.1;
                     proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection upgrade; }}
  }}
}}
)",
                                       dir_.string(), port, edge_peers::cert_file(cert).string(),
                                       edge_peers::key_file(cert).string(), ws_port_);
    fixtures::ServiceProcess::Options options;
    options.program = "/usr/sbin/nginx";
    options.args = {"-p", dir_.string(), "-c", conf.string()};
    auto started = fixtures::ServiceProcess::start(std::move(options));
    // An ASSERT in a helper leaves only the helper: the test is marked as failed but goes on after
    // start().
    ASSERT_TRUE(started) << started.error();
    process_ = std::move(*started);
    // Returns only once the port accepts connections, so the caller may connect right away.
    ASSERT_TRUE(process_->wait_for_port(port, 10s));
  }
  void stop() { process_.reset(); }

  // Fixed for the life of the object, so both runs of nginx share one origin and the pin saved for
  // it applies to both.
  const std::uint16_t port = fixtures::pick_free_port();

 private:
  std::filesystem::path dir_;
  std::uint16_t ws_port_;
  std::unique_ptr<fixtures::ServiceProcess> process_;
};

TEST(EdgeSocketBehindNginx, ACertificateSwappedInTheGatewayEndsTheSocketWithErrorThenClose1006) {
  edge_peers::TempDir temp;
  edge_peers::DataHome home(temp.path());
  fixtures::IoThreads io(2);
  const auto ws_port = fixtures::pick_free_port();
  // No certificate is named: this peer speaks plain websocket, and nginx in front of it does the
  // TLS.
  auto peer = edge_peers::start_ws_peer(temp.path(), ws_port, "");
  ASSERT_TRUE(peer);
  NginxFront nginx(temp.path(), ws_port);
  nginx.start("edge");
  ASSERT_TRUE(save_edge_pin(edge_pin_store_path().value(), fmt::format("https://127.0.0.1:{}", nginx.port),
                            edge_peers::fingerprint_of("edge")));

  auto frames = page();
  const auto url = fmt::format("wss://127.0.0.1:{}/ws", nginx.port);
  const auto id = io.run(edge_ws_open(url, std::nullopt, frames->sink()));
  ASSERT_TRUE(id) << id.error();
  // The open frame and at least one ticker message, so the swap hits a socket that is carrying
  // data.
  ASSERT_GE(frames->wait_for(2).size(), 2U);
  // Stopping nginx breaks the connection without a websocket close, which the page has to see as
  // an error and 1006. The new run must come after it, since both need the same port.
  nginx.stop();
  nginx.start("other");
  const auto all = frames->until_closed();
  // The ticker may have sent any number of messages before the break, so only a minimum is
  // required and the last two frames are found from the end.
  ASSERT_GE(all.size(), 3U);
  EXPECT_EQ(all[all.size() - 2]["type"], "error") << nlohmann::json(all).dump();
  EXPECT_EQ(all.back(), edge_socket_test::close_frame(1006, ""));

  auto again = page();
  // The same URL now leads to the "other" certificate. Opening still gives an identifier; the
  // mismatch arrives as the first of two frames, with no open frame before it.
  ASSERT_TRUE(io.run(edge_ws_open(url, std::nullopt, again->sink())));
  const auto refused = again->until_closed();
  ASSERT_EQ(refused.size(), 2U);
  EXPECT_NE(refused[0]["message"].get<std::string>().find("does not match the pin"), std::string::npos) << refused[0];
}

}  // namespace edge_socket_nginx_test

}  // namespace vellmor::edge_trust
