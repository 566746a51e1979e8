// The pinned fetch of the page against an HTTPS server of Python's http.server and ssl, which
// echoes what arrived and answers the statuses, fields and sizes the tests ask for.

#include <gtest/gtest.h>

#include "edge_peers.hpp"
#include "vellmor/crypto/base64.hpp"
#include "vellmor/edge_trust/client_cache.hpp"
#include "vellmor/edge_trust/edge_fetch.hpp"
#include "vellmor/edge_trust/pin_store.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::edge_trust {
namespace edge_fetch_test {

using namespace std::chrono_literals;

std::unique_ptr<fixtures::ServiceProcess> start_echo_server(const std::string& cert, std::uint16_t port) {
  fixtures::ServiceProcess::Options options;
  options.program = "/usr/bin/python3";
  options.args = {fmt::format("{}/echo_server.py", VELLMOR_EDGE_TRUST_TESTS), edge_peers::cert_file(cert).string(),
                  edge_peers::key_file(cert).string(), std::to_string(port)};
  auto process = fixtures::ServiceProcess::start(std::move(options));
  EXPECT_TRUE(process) << process.error();
  if (!process) return nullptr;
  EXPECT_TRUE((*process)->wait_for_output("LISTENING", 20s)) << (*process)->err();
  return std::move(*process);
}

std::string base64_of(std::string_view text) {
  return crypto::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string text_of(const std::string& base64) {
  auto bytes = crypto::decode_base64(base64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not base64>");
}

class EdgeFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = fixtures::pick_free_port();
    server_ = start_echo_server("edge", port_);
    ASSERT_TRUE(server_);
    origin_ = fmt::format("https://127.0.0.1:{}", port_);
    ASSERT_TRUE(save_edge_pin(edge_pin_store_path().value(), origin_, edge_peers::fingerprint_of("edge")));
  }

  // The process keeps its cached clients to the end; the test's go with it.
  void TearDown() override { evict_cached_edge_client(origin_); }

  expected<EdgeFetchResponse, std::string> fetch(EdgeFetchRequest request) {
    fixtures::IoThreads io(1);
    return io.run(edge_fetch(std::move(request)));
  }
  EdgeFetchRequest get(const std::string& path) { return {origin_ + path, "GET", {}, std::nullopt}; }

  // The echo's [name, value] pairs, names in lower case.
  std::vector<std::pair<std::string, std::string>> echoed_headers(const EdgeFetchResponse& answer) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto echo = nlohmann::json::parse(text_of(answer.body_base64));
    for (const auto& pair : echo["headers"]) {
      auto name = pair[0].get<std::string>();
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.emplace_back(name, pair[1].get<std::string>());
    }
    return out;
  }

  edge_peers::TempDir temp_;
  edge_peers::DataHome home_{temp_.path()};
  std::uint16_t port_ = 0;
  std::unique_ptr<fixtures::ServiceProcess> server_;
  std::string origin_;
};

TEST_F(EdgeFetch, OnlyHttpsUrlsOfPinnedOriginsWithoutUserInformationAreFetched) {
  const auto unpinned = fixtures::pick_free_port();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"not a url", "Edge URL is not valid"},
      {"/echo", "Edge URL is not valid"},
      {fmt::format("http://127.0.0.1:{}/echo", port_), "Edge URL is not allowed"},
      {fmt::format("wss://127.0.0.1:{}/echo", port_), "Edge URL is not allowed"},
      {fmt::format("https://user:secret@127.0.0.1:{}/echo", port_), "Edge URL is not allowed"},
      {fmt::format("https://user@127.0.0.1:{}/echo", port_), "Edge URL is not allowed"},
      {fmt::format("https://127.0.0.1:{}/echo", unpinned), "This Edge has no trusted certificate"},
      {fmt::format("https://localhost:{}/echo", port_), "This Edge has no trusted certificate"},
  };
  for (const auto& [url, error] : refused) {
    const auto answer = fetch({url, "GET", {}, std::nullopt});
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error(), error) << url;
  }
  EXPECT_EQ(server_->out().find("REQUEST"), std::string::npos) << server_->out();

  const auto capitals = fetch({fmt::format("HTTPS://127.0.0.1:{}/echo", port_), "GET", {}, std::nullopt});
  ASSERT_TRUE(capitals) << capitals.error();
  EXPECT_EQ(capitals->status, 200U);
}

TEST_F(EdgeFetch, MethodsAreUpperCasedTokensAndExtensionsPass) {
  for (const auto& [given, sent] : std::vector<std::pair<std::string, std::string>>{
           {"get", "GET"}, {"Post", "POST"}, {"PURGE", "PURGE"}, {"delete", "DELETE"}}) {
    const auto answer = fetch({origin_ + "/echo", given, {}, std::nullopt});
    ASSERT_TRUE(answer) << given << ": " << answer.error();
    EXPECT_EQ(nlohmann::json::parse(text_of(answer->body_base64))["method"], sent);
  }
  for (const char* bad : {"", "GE T", "GET\n", "G(T"}) {
    const auto answer = fetch({origin_ + "/echo", bad, {}, std::nullopt});
    ASSERT_FALSE(answer) << bad;
    EXPECT_EQ(answer.error(), "HTTP method is not valid");
  }
}

TEST_F(EdgeFetch, ConnectionProxyAndCookieFieldsNeverCrossWhileRepeatedNamesAllDo) {
  auto request = get("/echo");
  request.headers = {{"Host", "evil.example"},          {"CONTENT-LENGTH", "99"},  {"cookie", "session=1"},
                     {"Transfer-Encoding", "chunked"},  {"Connection", "close"},   {"Keep-Alive", "timeout=1"},
                     {"TE", "trailers"},                {"Trailer", "X-After"},    {"Upgrade", "websocket"},
                     {"Proxy-Authorization", "Basic x"}, {"Authorization", "Bearer t"}, {"Origin", "vellmor://localhost"},
                     {"Referer", "vellmor://localhost/"}, {"X-Dup", "first"},     {"x-dup", "second"}};
  const auto answer = fetch(request);
  ASSERT_TRUE(answer) << answer.error();
  const auto headers = echoed_headers(*answer);
  std::map<std::string, std::vector<std::string>> by_name;
  for (const auto& [name, value] : headers) by_name[name].push_back(value);
  for (const char* dropped : {"cookie", "transfer-encoding", "connection", "keep-alive", "te", "trailer", "upgrade",
                              "proxy-authorization"}) {
    EXPECT_FALSE(by_name.contains(dropped)) << dropped;
  }
  // The client's own Host, not the page's.
  EXPECT_EQ(by_name["host"], std::vector<std::string>{fmt::format("127.0.0.1:{}", port_)});
  EXPECT_FALSE(by_name.contains("content-length"));
  EXPECT_EQ(by_name["authorization"], std::vector<std::string>{"Bearer t"});
  EXPECT_EQ(by_name["origin"], std::vector<std::string>{"vellmor://localhost"});
  EXPECT_EQ(by_name["referer"], std::vector<std::string>{"vellmor://localhost/"});
  EXPECT_EQ(by_name["x-dup"], (std::vector<std::string>{"first", "second"}));
}

TEST_F(EdgeFetch, AFieldValueWithALineFeedFailsBeforeAnythingIsSent) {
  for (const std::pair<std::string, std::string>& field :
       {std::pair<std::string, std::string>{"X-Evil", "a\nInjected: 1"}, {"X-Evil", std::string("a\0b", 3)},
        {"X Evil", "a"}, {"X-Evil", "a\x7f"}}) {
    auto request = get("/echo?bad");
    request.headers = {field};
    const auto answer = fetch(request);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Edge request failed: ")) << answer.error();
  }
  const auto ok = fetch(get("/echo?good"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(server_->out().find("bad"), std::string::npos) << server_->out();
}

TEST_F(EdgeFetch, BodiesTravelAsCanonicalBase64WithinTheLengthLimit) {
  auto request = get("/echo");
  request.method = "POST";
  for (const std::string& body : {std::string("hello"), std::string(), std::string("\0\xff\x01", 3)}) {
    request.body_base64 = base64_of(body);
    const auto answer = fetch(request);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(text_of(nlohmann::json::parse(text_of(answer->body_base64))["bodyBase64"]), body);
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"abc", "Request body is not valid"},
      {"aGVsbG8", "Request body is not valid"},
      {"aGVsbG9=", "Request body is not valid"},
      {"aGVs bG8=", "Request body is not valid"},
      // The length is checked first: the longest text is decoded (and fails as it is not whole
      // Base64), one character more is refused unread.
      {std::string(22'369'625, 'A'), "Request body is not valid"},
      {std::string(22'369'626, '!'), "Request body is too large"},
  };
  for (const auto& [text, error] : refused) {
    request.body_base64 = text;
    const auto answer = fetch(request);
    ASSERT_FALSE(answer) << text.substr(0, 16);
    EXPECT_EQ(answer.error(), error) << text.substr(0, 16);
  }
}

TEST_F(EdgeFetch, TheStatusTextIsTheRegistrysPhraseWhateverTheServerSaid) {
  const std::vector<std::pair<unsigned, std::string>> cases = {
      {404, "Not Found"}, {500, "Internal Server Error"}, {413, "Content Too Large"}, {422, "Unprocessable Content"},
      {418, "I'm a teapot"}, {201, "Created"}, {299, ""}, {599, ""}};
  for (const auto& [status, phrase] : cases) {
    const auto answer = fetch(get(fmt::format("/status/{}", status)));
    ASSERT_TRUE(answer) << status << ": " << answer.error();
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->status_text, phrase) << status;
  }
  const auto moved = fetch(get("/redirect"));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, 302U);
  EXPECT_EQ(moved->status_text, "Found");
  const auto location = std::find(moved->headers.begin(), moved->headers.end(),
                                  std::pair<std::string, std::string>{"location", "/elsewhere"});
  EXPECT_NE(location, moved->headers.end());
  EXPECT_EQ(server_->out().find("/elsewhere"), std::string::npos);
}

TEST_F(EdgeFetch, SetCookieAndNonAsciiFieldsAreLeftOutAndOneNamesValuesStayTogether) {
  const auto answer = fetch(get("/headers"));
  ASSERT_TRUE(answer) << answer.error();
  HeaderPairs own;
  for (const auto& field : answer->headers) {
    if (field.first.starts_with("x-")) own.push_back(field);
    EXPECT_NE(field.first, "set-cookie");
  }
  EXPECT_EQ(own, (HeaderPairs{{"x-repeat", "one"}, {"x-repeat", "two"}, {"x-own", "mine"}, {"x-tab", "a\tb"}}));
  EXPECT_EQ(nlohmann::ordered_json::parse(answer->to_json()).begin().key(), "status");
}

TEST_F(EdgeFetch, SixtyFourMebibytesAreReturnedAndOneByteMoreIsRefusedWhateverTheStatus) {
  const auto whole = fetch(get(fmt::format("/size/{}", edge_fetch_response_limit)));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->body_base64.size(), (edge_fetch_response_limit + 2) / 3 * 4);
  for (unsigned status : {200U, 500U}) {
    const auto over = fetch(get(fmt::format("/size/{}?status={}", edge_fetch_response_limit + 1, status)));
    ASSERT_FALSE(over) << status;
    EXPECT_EQ(over.error(), "Edge response is too large") << status;
  }
}

TEST_F(EdgeFetch, ACertificateSwappedBehindThePinAnswersTheTrustChange) {
  ASSERT_TRUE(fetch(get("/echo")));
  server_.reset();
  server_ = start_echo_server("other", port_);
  ASSERT_TRUE(server_);
  const auto answer = fetch(get("/echo"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "edge-trust:changed");
  server_.reset();
  const auto gone = fetch(get("/echo"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("Edge request failed: ")) << gone.error();
}

}  // namespace edge_fetch_test
}  // namespace vellmor::edge_trust
