/*
 * Sends sensor readings through post_bulk_readings to peers on the loopback and checks both what
 * went over the wire and the confirmed count or error that came back. A test scripts the peer's
 * answers first, then calls post(), which runs the upload to its end, and only then reads the
 * requests the peer recorded. The Edge tests cover batching, the URL and headers, refusals,
 * proxies, the time bound and duplicate rows; the last three use Cloud targets, which take a
 * single JSON document keyed by age. Error texts are compared word for word or as prefixes, so
 * rewording one in the uploader also means changing it here.
 */
#include "vellmor/sensor_sync/bulk_upload.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "sync_test_support.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/loopback_server.hpp"
#include "vellmor/fixtures/silent_port.hpp"
#include "vellmor/runtime/with_timeout.hpp"
#include "scripted_peer.hpp"

namespace vellmor::sensor_sync {
namespace bulk_upload_test {

using namespace testing;
using nlohmann::json;

// Members are destroyed in reverse order, so io goes before the peer its uploads talk to. Keep the
// peer declared first.
class BulkUploadTest : public ::testing::Test {
 protected:
  // Runs the upload coroutine on io and hands back its result. The device serial is the same for
  // all tests; the Cloud test finds it again in the document as 00A1B2C3, padded to eight digits.
  expected<std::uint64_t, std::string> post(const UploadTarget& t, const std::vector<SensorReading>& rs,
                                            UploadLimits limits = {}) {
    return io.run(post_bulk_readings(t, rs, 0xA1B2C3, limits));
  }
  // Leaves the kind and the pinned client at their defaults, so a test that needs a Cloud target
  // or a pin has to set them itself.
  UploadTarget edge(std::string suffix = "") {
    UploadTarget t;
    t.url = peer.url(suffix);
    t.access_token = "user-token";
    return t;
  }
  // Marks run from 0 to n-1 and give every reading its own time, so none of them collapse: 2500
  // rows are confirmed as 2500.
  std::vector<SensorReading> many(std::size_t n, std::int64_t serial = 9) {
    std::vector<double> marks(n);
    for (std::size_t i = 0; i < n; ++i) marks[i] = static_cast<double>(i);
    return readings(serial, marks);
  }
  ScriptedPeer peer;
  fixtures::IoThreads io{2};
};

TEST_F(BulkUploadTest, EdgeBatchesOfAThousandInListOrder) {
  peer.confirm_all();
  const auto rs = many(2500);
  auto confirmed = post(edge(), rs);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(*confirmed, 2500u);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::size_t first = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/data/bulk?serialNumbers=9");
    EXPECT_EQ(r.headers.get("authorization"), "Bearer user-token");
    EXPECT_FALSE(r.headers.contains("x-api-key"));
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    // 2500 rows split into 1000, 1000 and 500, so first moves through 0, 1000 and 2000.
    const std::size_t size = i < 2 ? 1000 : 500;
    // The expected body comes from the same serializer the protocol offers, so this checks which
    // rows went into which batch and in what order, not the JSON format itself.
    EXPECT_EQ(r.body, protocol::bulk_body_json(std::span(&rs[first], size)));
    first += size;
  }
}

TEST_F(BulkUploadTest, RequestUrlQueryAndHeaders) {
  peer.confirm_all();
  // The serials arrive as 9, 10, 9 but are sent as 10 and 9: the repeat is dropped, and the order
  // is that of text, neither numeric nor first seen. The comma between them is percent-encoded.
  auto rs = readings(9, {1});
  rs.push_back(reading(10, 2));
  rs.push_back(reading(9, 3));
  // Trailing slashes on the base URL must not double up in front of the path, so all three
  // spellings give the same target.
  for (const char* suffix : {"", "/", "//"}) {
    ASSERT_TRUE(post(edge(suffix), rs));
    EXPECT_EQ(peer.requests().back().target, "/api/v1/data/bulk?serialNumbers=10%2C9") << suffix;
  }
  // The base already holds a question mark, so the serials are joined on with an ampersand instead
  // of a second question mark.
  auto keyed = edge("/base?tenant=1");
  // Spaces alone count as no token. The key then travels in its own header, which the batch test
  // above shows to be absent when there is no key.
  keyed.access_token = "  ";
  keyed.api_key = "daemon-key";
  ASSERT_TRUE(post(keyed, rs));
  const auto last = peer.requests().back();
  EXPECT_EQ(last.target, "/base?tenant=1/api/v1/data/bulk&serialNumbers=10%2C9");
  EXPECT_FALSE(last.headers.contains("authorization")) << "a blank token is not sent";
  EXPECT_EQ(last.headers.get("x-api-key"), "daemon-key");
}

TEST_F(BulkUploadTest, AnswersThatDoNotConfirmEveryRowFail) {
  const std::string long_body(600, 'x');
  // The answers are played in order, one for each request. The requests field says how many the
  // peer must have seen by the time the upload gave up.
  struct Case {
    std::vector<ScriptedPeer::Answer> answers;
    std::string error;
    std::size_t requests;
  };
  // The 1500 rows below make a batch of 1000 and one of 500. A count of 999 therefore fails batch
  // 1 before batch 2 is sent, while 1000 followed by 1 fails in batch 2. The count must be a
  // non-negative JSON integer, so 1000.0 is refused although its value is right, and success must
  // be the boolean true, not the string. Quoted error bodies are cut to 512 bytes.
  const Case cases[] = {
      {{{201, R"({"success":true,"count":999})"}}, "storage error: bulk insert batch 1 confirmed 999 of 1000 readings", 1},
      {{{201, R"({"success":true,"count":1000})"}, {201, R"({"success":true,"count":1})"}},
       "storage error: bulk insert batch 2 confirmed 1 of 500 readings", 2},
      {{{201, R"({"success":true})"}}, "storage error: bulk insert response did not include a valid count", 1},
      {{{201, R"({"success":true,"count":-1})"}}, "storage error: bulk insert response did not include a valid count", 1},
      {{{201, R"({"success":true,"count":1000.0})"}}, "storage error: bulk insert response did not include a valid count", 1},
      {{{201, R"({"success":"true","count":1000})"}}, "storage error: bulk insert response did not confirm success", 1},
      {{{200, R"([true])"}}, "storage error: bulk insert response did not confirm success", 1},
      {{{503, "busy", "text/plain"}}, "storage error: bulk insert returned 503 Service Unavailable: busy", 1},
      {{{500, long_body, "text/plain"}}, "storage error: bulk insert returned 500 Internal Server Error: " + long_body.substr(0, 512), 1},
      {{{201, "not json"}}, "HTTP request failed: ", 1},
  };
  const auto rs = many(1500);
  for (const auto& c : cases) {
    // A new peer for each case starts its request list from zero, so the counts of one case do not
    // run into the next.
    ScriptedPeer fresh;
    fresh.script(c.answers);
    UploadTarget t;
    t.url = fresh.url();
    t.access_token = "user-token";
    auto confirmed = post(t, rs);
    ASSERT_FALSE(confirmed) << c.error;
    EXPECT_EQ(confirmed.error().substr(0, c.error.size()), c.error);
    // An expected text that ends in a space is only a prefix: what follows is the JSON parser's
    // own wording, which is not pinned here.
    if (c.error.back() != ' ') {
      EXPECT_EQ(confirmed.error(), c.error);
    }
    // Also shows that a failed batch is neither retried nor followed by the next one.
    EXPECT_EQ(fresh.requests().size(), c.requests) << c.error;
  }
}

TEST_F(BulkUploadTest, EdgeRefusalsBeforeAnyRequest) {
  // Nothing listens on port 9 of a remote host: the token must not even be tried there.
  UploadTarget remote;
  remote.url = "http://192.0.2.1:9";
  remote.access_token = "user-token";
  auto refused = post(remote, readings(9, {1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "storage error: the access token is sent only over HTTPS or to a loopback host");

  // The source of pinned clients is asked even for this plain loopback address, and its error
  // comes back unchanged, without the storage error prefix.
  auto pinned = edge();
  std::vector<std::string> asked;
  pinned.pinned_client = [&asked](const std::string& origin) -> expected<std::shared_ptr<http::HttpClient>, std::string> {
    asked.push_back(origin);
    return tl::unexpected(std::string("certificate pin store is unreadable"));
  };
  auto unreadable = post(pinned, readings(9, {1}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "certificate pin store is unreadable");
  // Asked once, and with the origin alone rather than the full upload URL.
  EXPECT_EQ(asked, (std::vector<std::string>{peer.url()}));
  EXPECT_TRUE(peer.requests().empty());

  UploadTarget bad;
  bad.url = "not a url";
  auto invalid = post(bad, readings(9, {1}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "storage error: invalid storage URL: not an absolute http or https URL");
  // An empty list is a success with a count of zero, not an error.
  EXPECT_EQ(post(edge(), {}), 0u) << "no readings, no request";
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(BulkUploadTest, AnHttpsEdgeWithoutItsPinnedClientIsNeverTried) {
  fixtures::SilentPort edge_port;
  // Succeeds but yields a null client, which must be treated like having no source at all.
  const PinnedClientSource no_pin = [](const std::string&) -> expected<std::shared_ptr<http::HttpClient>, std::string> {
    return std::shared_ptr<http::HttpClient>();
  };
  // The first entry is an empty std::function, so it has to be tested before it is called; calling
  // it would throw.
  for (const auto& source : {PinnedClientSource(), no_pin}) {
    UploadTarget target;
    target.url = "https://127.0.0.1:" + std::to_string(edge_port.port()) + "/timescale";
    target.access_token = "user-token";
    target.pinned_client = source;
    auto refused = post(target, readings(9, {1}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "This Edge has no trusted certificate");
    // Stronger than checking for a failed request: not even a connection may be opened, since a
    // TLS handshake would already mean another trust store was being used.
    EXPECT_FALSE(edge_port.reached()) << "the system's trust is never tried";
  }
}

// The proxy variables pointed at a port, and no exceptions, for one test.
class ProxiedEnvironment {
 public:
  // Clears both spellings of all the variables before setting three of them. A no_proxy left over
  // from the machine could exempt the loopback and let the test pass without proving anything.
  explicit ProxiedEnvironment(const std::string& proxy) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      // The value is copied into a string before unsetenv, because the pointer from getenv may not
      // survive the change.
      if (const char* value = std::getenv(name)) kept_.emplace_back(name, value);
      ::unsetenv(name);
    }
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) ::setenv(name, proxy.c_str(), 1);
  }
  // Removes the test's own values first and then puts back the saved ones, so a variable that was
  // not set before ends up unset again.
  ~ProxiedEnvironment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) ::unsetenv(name);
    for (const auto& [name, value] : kept_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // Holds only the variables that were set on entry, with their values.
  std::vector<std::pair<std::string, std::string>> kept_;
};

TEST_F(BulkUploadTest, AnEdgeUploadNeverGoesThroughTheEnvironmentsProxy) {
  fixtures::SilentPort proxy;
  // Declared after the port, so the variables are restored before the port goes away.
  ProxiedEnvironment environment(proxy.url());
  peer.confirm_all();
  auto by_address = edge();
  auto by_name = edge();
  // Replaces the nine characters of the numeric loopback address and keeps the port, so both
  // targets reach the same peer. A proxy exception may match by name or by address, hence both
  // forms.
  by_name.url.replace(by_name.url.find("127.0.0.1"), 9, "localhost");
  for (const auto& target : {by_address, by_name}) {
    SCOPED_TRACE(target.url);
    EXPECT_EQ(post(target, readings(9, {1, 2})), 2u);
    EXPECT_FALSE(proxy.reached()) << "the bearer token stays off the proxy";
  }
  // Both uploads arrived directly, so the proxy was bypassed and not merely unreachable.
  EXPECT_EQ(peer.requests().size(), 2u);
}

// Answers once released, or after five seconds, well past the bound under test. A coroutine of
// its own rather than a capturing coroutine lambda, whose captures need not outlive the call.
boost::asio::awaitable<http::Response> answer_when_released(runtime::Trigger& released) {
  // The outcome of the wait is dropped: release and timeout lead to the same answer.
  co_await runtime::with_timeout(released.wait(), std::chrono::seconds(5));
  co_return http::Response(201);
}

TEST_F(BulkUploadTest, ConnectionFailuresAndTheOverallBound) {
  UploadTarget closed;
  closed.url = "http://127.0.0.1:1";
  closed.access_token = "t";
  auto refused = post(closed, readings(9, {1}));
  ASSERT_FALSE(refused);
  // Only the prefix is compared, since the rest is the network layer's wording.
  EXPECT_EQ(refused.error().rfind("HTTP request failed: ", 0), 0u) << refused.error();

  // A peer that accepts and does not answer before the test is done with it (also when an
  // assertion ends the test early): the bound ends the whole upload.
  runtime::Trigger release;
  fixtures::LoopbackServer silent([&release](http::Request) { return answer_when_released(release); });
  // Declared after the server, so it is destroyed first and fires the trigger while the server
  // still exists. The trigger itself is declared before both, as the handler and this guard hold
  // references to it.
  const struct Release {
    runtime::Trigger& trigger;
    ~Release() { trigger.fire(); }
  } release_at_end{release};
  UploadTarget hanging;
  hanging.url = silent.url("");
  UploadLimits limits;
  // The bound of 1000 milliseconds appears in the error as whole seconds.
  limits.edge_bound = std::chrono::milliseconds(1000);
  const auto begin = std::chrono::steady_clock::now();
  auto timed_out = post(hanging, readings(9, {1}), limits);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "storage error: bulk insert timed out after 1 seconds");
  // Four seconds lies below the five after which the peer would answer anyway, so passing shows
  // that the bound ended the upload and not a late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
}

TEST_F(BulkUploadTest, RowsTheStoreWouldCollapseAreNotCountedAsKept) {
  peer.confirm_all();
  auto rs = many(1500);
  // Row 1200 travels in the second batch and row 10 in the first. The peer confirms 1000 and 500,
  // yet the result is 1499, so duplicates are found across the whole list and not within a batch.
  rs[1200].time = rs[10].time;  // another batch, the same serial and time
  auto confirmed = post(edge(), rs);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(*confirmed, 1499u);
  EXPECT_EQ(distinct_stored_rows(rs), 1499u);
  rs[1200].time.nanos = 1'000'000;  // a millisecond apart: two rows
  EXPECT_EQ(distinct_stored_rows(rs), 1500u);
  // Sub-millisecond digits are cut off, not rounded: 999,999 ns would round up to a full
  // millisecond and count as a separate row.
  rs[1200].time.nanos = 999'999;  // below the store's precision
  EXPECT_EQ(distinct_stored_rows(rs), 1499u);
}

TEST_F(BulkUploadTest, CloudDocumentKeyedByAge) {
  peer.script({{200, R"({"ok":true})"}});
  UploadTarget cloud;
  cloud.kind = UploadTarget::Kind::Cloud;
  cloud.url = peer.url("/fn");
  cloud.access_token = "user-token";
  // Stamped in the future: the newest reading is the reference, and two share bucket 10.
  const auto future = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) +
                      std::chrono::hours(1);
  auto a = reading(5, 1), b = reading(5, 2), c = reading(5, 3);
  a.time = {future, 0};
  // Eleven seconds back plus 0.8 gives an age of 10.2 s, and plus 0.4 gives 10.6 s for the next
  // one. Both are cut down to 10; rounding would have put the second in bucket 11.
  b.time = {future - std::chrono::seconds(11), 800'000'000};  // age 10.2 s
  c.time = {future - std::chrono::seconds(11), 400'000'000};  // age 10.6 s
  a.soil_vwc = 33.0;
  a.rssi = -60;
  auto confirmed = post(cloud, {a, b, c});
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(*confirmed, 3u) << "the dropped reading counts as sent";
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/fn");
  EXPECT_EQ(requests[0].headers.get("authorization"), "Bearer user-token");
  const auto doc = json::parse(requests[0].body);
  ASSERT_EQ(doc["data"]["points"].size(), 2u);
  EXPECT_EQ(doc["data"]["points"][0]["seconds_in_past"], 0);
  EXPECT_EQ(doc["data"]["points"][0]["device_vwc"], 33.0);
  // The signal strength was set above but is left out of the document, whereas the missing
  // measurements checked below are sent as null.
  EXPECT_FALSE(doc["data"]["points"][0].contains("rssi"));
  EXPECT_EQ(doc["data"]["points"][1]["seconds_in_past"], 10);
  // The mark 2 identifies b, so of two readings in one bucket the first in the list, here also the
  // younger, is the one kept.
  EXPECT_EQ(doc["data"]["points"][1]["air_temp"], 2.0);
  // Compared as raw text, because parsing would hide the order of the keys.
  EXPECT_EQ(requests[0].body.substr(0, 61), R"({"data":{"location":"desktop-ble-sync","points":[{"air_temp":)");
  EXPECT_NE(requests[0].body.find(R"(],"serialNumber":"00A1B2C3","upTime":0}})"), std::string::npos);
  EXPECT_NE(requests[0].body.find(R"("raw_vwc":null,"seconds_in_past":0,"soil_temp":null,"vpd":null})"),
            std::string::npos);
}

TEST_F(BulkUploadTest, CloudAnswers) {
  // An error member means rejection even with status 200. Its message is quoted only when error is
  // an object; a bare string is reported as unknown error.
  const std::pair<ScriptedPeer::Answer, std::string> cases[] = {
      {{200, R"({"error":"quota"})"}, "cloud upload rejected the batch: unknown error"},
      {{200, R"({"error":{"message":"quota"}})"}, "cloud upload rejected the batch: quota"},
      {{500, "<html>oops</html>", "text/html"}, "cloud upload returned an unreadable response: "},
      {{502, R"({"detail":1})"}, "cloud upload failed with HTTP 502"},
  };
  for (const auto& [answer, error] : cases) {
    peer.script({answer});
    UploadTarget cloud;
    cloud.kind = UploadTarget::Kind::Cloud;
    cloud.url = peer.url("/fn");
    cloud.access_token = "t";
    auto result = post(cloud, readings(5, {1}));
    ASSERT_FALSE(result) << error;
    // A prefix comparison, because the unreadable case goes on with details that are not pinned.
    EXPECT_EQ(result.error().substr(0, error.size()), error);
  }
}

TEST_F(BulkUploadTest, CloudAnswersAreBoundedAndTheTokenStaysOnAFunctionAddress) {
  UploadTarget cloud;
  cloud.kind = UploadTarget::Kind::Cloud;
  cloud.url = peer.url("/fn");
  cloud.access_token = "t";

  // A long rejection is cut to 512 bytes, before the two-byte letter that would cross the cut.
  std::string message = "x";
  // Gives 1 + 300 * 2 = 601 bytes. After the leading x every letter starts at an odd offset, so
  // the one at 511 would be split by a cut at 512, and 511 bytes remain.
  for (int i = 0; i < 300; ++i) message += "\u00e9";
  peer.script({{200, json{{"error", {{"message", message}}}}.dump()}});
  auto rejected = post(cloud, readings(5, {1}));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "cloud upload rejected the batch: " + message.substr(0, 511));

  // An answer past 64 KiB is not read to its end.
  peer.script({{200, json{{"padding", std::string(70 * 1024, 'a')}}.dump()}});
  auto oversized = post(cloud, readings(5, {1}));
  // Looks at the error only when there is one, as reading it from a successful result is
  // undefined. An accepted answer shows up as a readable mismatch instead.
  EXPECT_EQ(oversized ? std::string("accepted") : oversized.error().substr(0, 29), "cloud upload request failed: ");

  // Never to a host in plain text, nor with user-info in the address.
  const auto sent = peer.requests().size();
  // The first host merely begins like a loopback address but is a DNS name, so a check by prefix
  // would let it through. The third uses HTTPS and is refused for its user-info alone.
  for (const char* url : {"http://127.evil.example/fn", "http://example.com/fn", "https://u:p@example.com/fn"}) {
    cloud.url = url;
    auto refused = post(cloud, readings(5, {1}));
    EXPECT_EQ(refused ? std::string("accepted") : refused.error().substr(0, 23), "cloud function URL must") << url;
  }
  EXPECT_EQ(peer.requests().size(), sent);
}

}  // namespace bulk_upload_test
}  // namespace vellmor::sensor_sync
