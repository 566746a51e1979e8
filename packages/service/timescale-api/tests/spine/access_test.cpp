/*
 * Runs the API's access layer as a whole and then tests the functions it is built from one by one.
 * The whole-layer tests pair settings with a request and pass them to a helper that wraps the
 * layer around a recording inner handler, runs the coroutine to its end on a private event loop
 * and returns the finished reply. The assertions then compare that reply with what the handler
 * recorded, because a request is either answered by the layer or handed on. Two parameter tables
 * hold most of the key, route and client-address cases. The log tests replace the process-wide
 * logger, so their capture object has to exist before the request is sent.
 */
#include "vellmor/timescale_api/spine/access.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vellmor/log/logger.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {
namespace access_test {

namespace asio = boost::asio;
using Header = std::pair<std::string, std::string>;

// The six key texts all differ, so under all_keys() each one resolves to a single role. The table
// row "key of another length" uses this text without its last digit, which shows that a matching
// prefix is not enough.
constexpr const char* kMaster = "master-key-0001";
constexpr const char* kWeb = "web-key-0002";
constexpr const char* kFunctions = "functions-key-0003";
constexpr const char* kIngest = "ingest-key-0004";
constexpr const char* kModbus = "modbus-key-0005";
constexpr const char* kBacnet = "bacnet-key-0006";

// The last three values (no addresses, not enforced, no hops) switch address checking off, so a
// refusal under these settings comes from the key or the route. AllowList starts from this object
// and overrides just those three fields.
AccessSettings all_keys() {
  return AccessSettings{kMaster,
                        {{kWeb, ApiScope::Web},
                         {kFunctions, ApiScope::Functions},
                         {kIngest, ApiScope::Ingest},
                         {kModbus, ApiScope::Modbus},
                         {kBacnet, ApiScope::Bacnet}},
                        {},
                        false,
                        std::nullopt};
}

// Accepts IPv4 and IPv6 text; make_address throws on malformed input, which fails the test at
// once. The port is arbitrary but nonzero, so a peer text that wrongly included it would show up.
asio::ip::tcp::endpoint endpoint(const char* address) {
  return asio::ip::tcp::endpoint(asio::ip::make_address(address), 40000);
}

// Headers are added in the order given and a name may occur twice; the rows about repeated headers
// depend on that order. The vector is taken by value, so its strings can be moved out without
// touching the caller's table row.
http::Request make_request(std::string method, std::string target, std::vector<Header> headers = {},
                           const char* peer = "127.0.0.1") {
  http::Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  for (auto& [name, value] : headers) request.headers.add(std::move(name), std::move(value));
  request.peer = endpoint(peer);
  return request;
}

// What the inner handler saw of the requests that got through.
struct Seen {
  // Stays 0 when the layer answers by itself, which is how the tests tell a refusal from a request
  // handed on.
  int calls = 0;
  std::string method;
  std::string target;
  std::string body;
  // Remains empty if the handler did not run or the request carried no OriginalRequest extension.
  std::optional<OriginalRequest> original;
};

// Runs one request synchronously. Pass seen to inspect what reached the handler; without it the
// record goes to a local and is dropped. Settings are taken per call, so no state carries over
// between two sends.
http::Response send(const AccessSettings& settings, http::Request request, Seen* seen = nullptr) {
  Seen local;
  Seen& record = seen != nullptr ? *seen : local;
  // The coroutine writes through a captured reference, so the record must outlive io.run(). It
  // does: it is either a local of this function or owned by the caller, and the loop has finished
  // before the function returns.
  const http::Handler inner = [&record](http::Request r) -> asio::awaitable<http::Response> {
    ++record.calls;
    record.method = r.method;
    record.target = r.target;
    record.body = r.body;
    // The pointer refers into the request, which dies with the coroutine frame, so the value is
    // copied out here.
    if (const auto* original = r.extensions.get<OriginalRequest>()) record.original = *original;
    // Echoing the target puts the rewritten URI into the reply body too, giving the tests a
    // nonempty body whose length and etag can be checked.
    json::Value body = json::Value::object();
    body.set("success", true);
    body.set("target", r.target);
    co_return json_response(200, body);
  };
  // Declared before io on purpose: locals are destroyed in reverse order, so the handlers outlive
  // the loop and any coroutine frame it still holds.
  const http::Handler chain = http::with_layers({require_api_key(settings)}, inner);
  asio::io_context io;
  std::optional<http::Response> reply;
  std::exception_ptr failure;
  // The handler runs inside io.run() on this thread, so plain locals are enough to carry the
  // result out. If the coroutine throws, the exception pointer is set and the response is merely a
  // default one.
  asio::co_spawn(io, chain(std::move(request)), [&](std::exception_ptr e, http::Response r) {
    failure = e;
    reply = std::move(r);
  });
  io.run();
  // Must come before reply is used: after a throw, reply holds a default response that would
  // otherwise look like a real answer. Rethrowing makes the test fail with the original exception.
  if (failure) std::rethrow_exception(failure);
  return std::move(*reply);
}

// Cuts out the text between the tags; 5 is the length of "<pre>". A body of "<pre>Cannot GET
// /nowhere</pre>" yields "Cannot GET /nowhere". If either tag is absent the marker text is
// returned, which matches no expected line and so fails readably.
std::string page_line(const http::Response& reply) {
  const auto from = reply.body.find("<pre>");
  const auto to = reply.body.find("</pre>");
  if (from == std::string::npos || to == std::string::npos) return "<no page>";
  return reply.body.substr(from + 5, to - from - 5);
}

// One row of the table. The status also decides how expect is read: for 404 it is the page's line,
// for 200 the target the handler received, and for the other refusals the exact body. OPTIONS with
// 200 is the exception, since there expect is the allow text in the body.
struct LayerCase {
  const char* name;
  AccessSettings settings;
  std::string method;
  std::string target;
  std::vector<Header> headers;
  unsigned status;
  std::string expect;  // the body, the 404 page's line, or the target the handler saw
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name on
// failure. The generated test names are plain indices, because names with spaces and commas are
// not valid there.
void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

class RequireApiKey : public ::testing::TestWithParam<LayerCase> {};

TEST_P(RequireApiKey, AnswersOrHandsOn) {
  const auto& c = GetParam();
  Seen seen;
  const http::Response reply = send(c.settings, make_request(c.method, c.target, c.headers), &seen);
  EXPECT_EQ(reply.status, c.status);
  // A 200 for OPTIONS comes from the layer itself, so it belongs in the other branch, where the
  // handler must not have been called.
  if (c.status == 200 && c.method != "OPTIONS") {
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.target, c.expect);
  } else {
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(c.status == 404 ? page_line(reply) : reply.body, c.expect);
  }
  // Every reply leaves through the server headers and the finishing step.
  EXPECT_EQ(reply.headers.get("x-powered-by"), "Express");
  EXPECT_EQ(reply.headers.get("vary"), "Accept-Encoding");
  // Holds because no row uses HEAD, whose reply announces a length while carrying no body. HEAD
  // has its own tests below.
  EXPECT_EQ(reply.headers.get("content-length"), std::to_string(reply.body.size()));

  // The server's head check, given the head alone, answers exactly what the layer answers itself
  // and lets through what the layer hands on, so no body is read for a request the layer refuses.
  const auto at_head = access_head_check(c.settings)(make_request(c.method, c.target, c.headers));
  // The branch follows what actually happened in send rather than the expected status, so the two
  // code paths are compared with each other even if the row's expectation is wrong.
  if (seen.calls == 1) {
    EXPECT_FALSE(at_head.has_value());
  } else {
    // ASSERT rather than EXPECT, since the lines below dereference the optional.
    ASSERT_TRUE(at_head.has_value());
    EXPECT_EQ(at_head->status, reply.status);
    EXPECT_EQ(at_head->body, reply.body);
    EXPECT_EQ(at_head->headers.get("content-type"), reply.headers.get("content-type"));
  }
}

const AccessSettings kNoKeys{};

// The same text is both master and Web key. The row using it sends DELETE on the data route, which
// the Web scope does not admit, so a 200 proves that the master match wins.
AccessSettings master_is_web_key() {
  return AccessSettings{"shared-key", {{"shared-key", ApiScope::Web}}, {}, false, std::nullopt};
}

// One text listed under two scopes gets the union of both: the timeseries route through Functions,
// the PUT on the BACnet configuration through Web, and neither opens the Modbus configuration. The
// master key is empty, which matches nothing, so the scopes alone decide.
AccessSettings one_key_two_scopes() {
  return AccessSettings{"", {{"both", ApiScope::Web}, {"both", ApiScope::Functions}}, {}, false, std::nullopt};
}

// These bodies are compared byte for byte, so key order and spacing are part of the contract. A
// missing key gives 401, while an unknown key or a wrong scope gives 403.
const std::string kMissing = R"({"error":"Missing API key"})";
const std::string kInvalid = R"({"error":"Invalid API key"})";
const std::string kNotAllowed = R"({"error":"API key not allowed for this route"})";

// Read together, the rows fix the order of decisions. OPTIONS is answered first, then open paths
// skip the key whatever the method, so POST /health without a key reaches the 404 page. After that
// come key presence, key match, scope, and last the route list: /nowhere gives 401 without a key,
// 403 with the web key and 404 with the master key. Open paths are compared as received apart from
// one trailing slash, so /Health needs a key although it is later folded to /health. The 404 line
// shows the original path without its query.
INSTANTIATE_TEST_SUITE_P(
    Table, RequireApiKey,
    ::testing::Values(
        LayerCase{"no keys configured, no header", kNoKeys, "GET", "/api/v1/data/latest", {}, 401, kMissing},
        LayerCase{"no keys configured, any key", kNoKeys, "GET", "/api/v1/data/latest", {{"x-api-key", "x"}}, 403,
                  kInvalid},
        LayerCase{"no keys configured, health", kNoKeys, "GET", "/health", {}, 200, "/health"},
        LayerCase{"no keys configured, ready", kNoKeys, "GET", "/ready", {}, 200, "/ready"},
        LayerCase{"empty key", all_keys(), "GET", "/api/v1/data/latest", {{"x-api-key", ""}}, 401, kMissing},
        LayerCase{"key with a non-ASCII byte", all_keys(), "GET", "/api/v1/data/latest",
                  {{"x-api-key", "web-key-0002\xC3\xA9"}}, 401, kMissing},
        LayerCase{"only the first key header counts", all_keys(), "GET", "/api/v1/data/latest",
                  {{"x-api-key", "nope"}, {"x-api-key", kMaster}}, 403, kInvalid},
        LayerCase{"key of another length", all_keys(), "GET", "/api/v1/data/latest",
                  {{"x-api-key", "master-key-000"}}, 403, kInvalid},
        LayerCase{"master equal to a scoped key opens every route", master_is_web_key(), "DELETE",
                  "/api/v1/data?serial_number=1", {{"x-api-key", "shared-key"}}, 200, "/api/v1/data?serial_number=1"},
        LayerCase{"one text, two scopes: functions route", one_key_two_scopes(), "GET", "/api/v1/data/timeseries",
                  {{"x-api-key", "both"}}, 200, "/api/v1/data/timeseries"},
        LayerCase{"one text, two scopes: web route", one_key_two_scopes(), "PUT", "/api/v1/bacnet/config",
                  {{"x-api-key", "both"}}, 200, "/api/v1/bacnet/config"},
        LayerCase{"one text, two scopes: neither", one_key_two_scopes(), "GET", "/api/v1/modbus/config",
                  {{"x-api-key", "both"}}, 403, kNotAllowed},
        LayerCase{"web key, bulk without mode", all_keys(), "POST", "/api/v1/data/bulk", {{"x-api-key", kWeb}}, 403,
                  kNotAllowed},
        LayerCase{"web key, bulk in user-ingest mode", all_keys(), "POST", "/api/v1/data/bulk",
                  {{"x-api-key", kWeb}, {"x-vellmor-auth-mode", "user-ingest"}}, 200, "/api/v1/data/bulk"},
        LayerCase{"web key, bulk with the mode in capitals", all_keys(), "POST", "/api/v1/data/bulk",
                  {{"x-api-key", kWeb}, {"x-vellmor-auth-mode", "USER-INGEST"}}, 403, kNotAllowed},
        LayerCase{"ingest key, bulk", all_keys(), "POST", "/api/v1/data/bulk", {{"x-api-key", kIngest}}, 200,
                  "/api/v1/data/bulk"},
        LayerCase{"ingest key, master-only route", all_keys(), "DELETE", "/api/v1/data", {{"x-api-key", kIngest}},
                  403, kNotAllowed},
        LayerCase{"bacnet key, its scope", all_keys(), "POST", "/api/v1/bacnet/commands", {{"x-api-key", kBacnet}},
                  200, "/api/v1/bacnet/commands"},
        LayerCase{"modbus key, bacnet route", all_keys(), "GET", "/api/v1/bacnet/config", {{"x-api-key", kModbus}},
                  403, kNotAllowed},
        LayerCase{"functions key, folded path", all_keys(), "GET", "/API/V1/DATA/LATEST/?Serial=AbC",
                  {{"x-api-key", kFunctions}}, 200, "/api/v1/data/latest?Serial=AbC"},
        LayerCase{"master, wrong method", all_keys(), "PATCH", "/api/v1/data", {{"x-api-key", kMaster}}, 404,
                  "Cannot PATCH /api/v1/data"},
        LayerCase{"master, trailing slash on a POST-only path", all_keys(), "GET", "/api/v1/data/",
                  {{"x-api-key", kMaster}}, 404, "Cannot GET /api/v1/data/"},
        LayerCase{"POST to an open path", kNoKeys, "POST", "/health", {}, 404, "Cannot POST /health"},
        LayerCase{"open paths compare as received", all_keys(), "GET", "/Health", {}, 401, kMissing},
        LayerCase{"folded open path with a key", all_keys(), "GET", "/Health", {{"x-api-key", kMaster}}, 200,
                  "/health"},
        LayerCase{"open path with a trailing slash", all_keys(), "GET", "/health/", {}, 200, "/health"},
        LayerCase{"readiness with a trailing slash", all_keys(), "GET", "/ready/", {}, 200, "/ready"},
        LayerCase{"two trailing slashes are not open", all_keys(), "GET", "/health//", {}, 401, kMissing},
        LayerCase{"unlisted, no key", all_keys(), "GET", "/nowhere", {}, 401, kMissing},
        LayerCase{"unlisted, scoped key", all_keys(), "GET", "/nowhere", {{"x-api-key", kWeb}}, 403, kNotAllowed},
        LayerCase{"unlisted, master key", all_keys(), "GET", "/nowhere?a=<b>", {{"x-api-key", kMaster}}, 404,
                  "Cannot GET /nowhere"},
        LayerCase{"OPTIONS of a listed path needs no key", all_keys(), "OPTIONS", "/api/v1/data", {}, 200,
                  "POST,DELETE"},
        LayerCase{"OPTIONS of a path in other case", all_keys(), "OPTIONS", "/API/v1/data", {}, 404,
                  "Cannot OPTIONS /API/v1/data"},
        LayerCase{"OPTIONS of an unlisted path", kNoKeys, "OPTIONS", "/nowhere", {}, 404, "Cannot OPTIONS /nowhere"}),
    [](const ::testing::TestParamInfo<LayerCase>& info) { return "case_" + std::to_string(info.index); });

// A HEAD request is turned into GET before it reaches the handler, and its method survives in
// OriginalRequest. A GET of the same route is sent first to supply the length and etag that HEAD
// must announce.
TEST(RequireApiKeyHead, JudgedAsGetAndAnsweredWithTheGetHeadersWithoutBody) {
  Seen seen;
  const http::Response get = send(all_keys(), make_request("GET", "/api/v1/data/latest", {{"x-api-key", kWeb}}));
  const http::Response head =
      send(all_keys(), make_request("HEAD", "/api/v1/data/latest", {{"x-api-key", kWeb}}), &seen);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.method, "GET");
  ASSERT_TRUE(seen.original.has_value());
  EXPECT_EQ(seen.original->method, "HEAD");
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  // Guards the next checks: with an empty GET body the length comparison would pass without
  // proving that the headers were computed before the body was dropped.
  ASSERT_FALSE(get.body.empty());
  EXPECT_EQ(head.headers.get("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.headers.get("etag"), weak_etag(get.body));
  EXPECT_EQ(head.headers.get("content-type"), "application/json; charset=utf-8");
}

// The bulk path is listed for POST, so HEAD, judged as GET, finds no route even with the master
// key. The announced length is that of the page that was left out, hence not "0".
TEST(RequireApiKeyHead, UnlistedHeadGetsThePageHeadersWithoutBody) {
  const http::Response reply =
      send(all_keys(), make_request("HEAD", "/api/v1/data/bulk", {{"x-api-key", kMaster}}));
  EXPECT_EQ(reply.status, 404u);
  EXPECT_TRUE(reply.body.empty());
  EXPECT_EQ(reply.headers.get("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(reply.headers.get("content-length"), "0");
}

// No key is configured or sent, and the path still gets its answer. The length follows from the
// text: 3 + 1 + 4 + 1 + 4 = 13 characters.
TEST(RequireApiKeyOptions, AllowTextIsHeaderAndBody) {
  const http::Response reply = send(kNoKeys, make_request("OPTIONS", "/api/v1/bacnet/status"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "GET,POST,HEAD");
  EXPECT_EQ(reply.headers.get("allow"), "GET,POST,HEAD");
  EXPECT_EQ(reply.headers.get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.headers.get("etag"), weak_etag("GET,POST,HEAD"));
  EXPECT_EQ(reply.headers.get("content-length"), "13");
}

// Traces one request through both forms of its target: the handler gets the folded path with the
// query intact, while OriginalRequest keeps the received spelling and trailing slash, without the
// query.
TEST(RequireApiKeyServed, HandlerGetsOriginalRequestAndUntouchedBodyAndReplyIsFinished) {
  Seen seen;
  http::Request request = make_request("POST", "/API/v1/Data/Bulk/?X=Y", {{"x-api-key", kIngest}});
  // Deliberately not JSON: the layer must hand the bytes on without parsing or changing them.
  request.body = "\x1f\x8b not json at all";
  const http::Response reply = send(all_keys(), std::move(request), &seen);
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.target, "/api/v1/data/bulk?X=Y");
  EXPECT_EQ(seen.body, "\x1f\x8b not json at all");
  ASSERT_TRUE(seen.original.has_value());
  EXPECT_EQ(seen.original->path, "/API/v1/Data/Bulk/");
  EXPECT_EQ(seen.original->method, "POST");
  EXPECT_EQ(reply.body, R"({"success":true,"target":"/api/v1/data/bulk?X=Y"})");
  EXPECT_EQ(reply.headers.get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.headers.get("etag"), weak_etag(reply.body));
}

// Collects the log lines of one test, then restores the default logger.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so a LogCapture must stay in place for as long as it
  // is installed. Installation replaces the logger for the whole process, so use one capture at a
  // time.
  LogCapture() {
    log::Options options;
    options.format = log::Format::JsonLines;
    options.sink = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      // The view is valid just for the duration of the call, so the line is copied.
      lines_.emplace_back(line);
    };
    log::install(std::move(options));
  }
  // Runs before the members are destroyed, so the sink is replaced while the mutex and the vector
  // still exist. It installs default options, not whatever logger was active before.
  ~LogCapture() { log::install(log::Options{}); }
  // Returns a copy made under the lock, so callers can read it while logging continues.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The request is chosen so that raw and logged values differ: HEAD is logged as GET, and the path
// appears folded and without its query. The key text is also placed in the query, so the final
// check covers a leak through the target as well as through the header.
TEST(RequireApiKeyLog, RefusedScopeIsLoggedWithoutTheKey) {
  LogCapture capture;
  AccessSettings settings = one_key_two_scopes();
  const http::Response reply =
      send(settings, make_request("HEAD", "/API/v1/modbus/config/?k=both", {{"x-api-key", "both"}}));
  EXPECT_EQ(reply.status, 403u);
  const auto lines = capture.lines();
  // Stops the test here if nothing was logged, because lines[0] would then be out of range.
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find(R"("level":"WARN")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("message":"scoped API key refused: route is outside its scope")"), std::string::npos);
  EXPECT_NE(line.find(R"("target":"vellmor_timescale_api::app")"), std::string::npos);
  // The scopes appear in the order in which the key entries are configured.
  EXPECT_NE(line.find(R"("scopes":"web,functions")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("method":"GET")"), std::string::npos);
  EXPECT_NE(line.find(R"("path":"/api/v1/modbus/config")"), std::string::npos);
  EXPECT_EQ(line.find("both"), std::string::npos) << "the key must never be logged";
}

// A missing key and an unknown key are refused silently; the log entry is tied to a known key used
// outside its scope.
TEST(RequireApiKeyLog, OtherRefusalsAreNotLogged) {
  LogCapture capture;
  EXPECT_EQ(send(all_keys(), make_request("GET", "/api/v1/data/latest")).status, 401u);
  EXPECT_EQ(send(all_keys(), make_request("GET", "/api/v1/data/latest", {{"x-api-key", "bad"}})).status, 403u);
  EXPECT_TRUE(capture.lines().empty());
}

// One row of the address table. The master key is added to every request, so the outcome depends
// on the address alone.
struct AllowListCase {
  const char* name;
  std::vector<std::string> allowed;
  bool enforce;
  // Unset and 0 are separate rows on purpose: both mean that the forwarded header is ignored and
  // the peer address counts.
  std::optional<std::uint64_t> hops;
  const char* peer;
  std::vector<Header> headers;  // besides the master key
  std::string target;
  bool admitted;
};

void PrintTo(const AllowListCase& c, std::ostream* os) { *os << c.name; }

class AllowList : public ::testing::TestWithParam<AllowListCase> {};

TEST_P(AllowList, ChecksTheClientAddress) {
  const auto& c = GetParam();
  AccessSettings settings = all_keys();
  settings.allowed_ips = c.allowed;
  settings.enforce_ip_allowlist = c.enforce;
  settings.trusted_proxy_hops = c.hops;
  // The row is const and shared, so the key is appended to a copy.
  auto headers = c.headers;
  headers.emplace_back("x-api-key", kMaster);
  Seen seen;
  const http::Response reply = send(settings, make_request("GET", c.target, headers, c.peer), &seen);
  if (c.admitted) {
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(seen.calls, 1);
  } else {
    EXPECT_EQ(reply.status, 403u);
    // A bad key also gives 403, so the body is what proves that the address check made the
    // refusal.
    EXPECT_EQ(reply.body, R"({"success":false,"error":"Forbidden: IP not allowed"})");
    EXPECT_EQ(seen.calls, 0);
  }
}

// The address the rows match stands second, so a check that stopped at the first entry would fail.
const std::vector<std::string> kTen = {"192.0.2.1", "10.0.0.5"};
constexpr const char* kLatest = "/api/v1/data/latest";

INSTANTIATE_TEST_SUITE_P(
    Table, AllowList,
    ::testing::Values(
        AllowListCase{"peer listed", kTen, true, std::nullopt, "10.0.0.5", {}, kLatest, true},
        AllowListCase{"no hops: the peer, whatever the header says", kTen, true, std::nullopt, "198.51.100.7",
                      {{"x-forwarded-for", "10.0.0.5"}}, kLatest, false},
        AllowListCase{"zero hops: the peer", kTen, true, 0, "198.51.100.7", {{"x-forwarded-for", "10.0.0.5"}},
                      kLatest, false},
        AllowListCase{"one hop: the last piece", kTen, true, 1, "198.51.100.7",
                      {{"x-forwarded-for", "198.51.100.9, 10.0.0.5"}}, kLatest, true},
        AllowListCase{"one hop: the last piece, not the first", kTen, true, 1, "198.51.100.7",
                      {{"x-forwarded-for", "10.0.0.5, 198.51.100.9"}}, kLatest, false},
        AllowListCase{"more hops than pieces: the peer", kTen, true, 3, "10.0.0.5",
                      {{"x-forwarded-for", "198.51.100.9, 198.51.100.8"}}, kLatest, true},
        AllowListCase{"more hops than pieces: unlisted peer", kTen, true, 3, "198.51.100.7",
                      {{"x-forwarded-for", "198.51.100.9, 10.0.0.5"}}, kLatest, false},
        AllowListCase{"mapped IPv4 in the header", kTen, true, 1, "198.51.100.7",
                      {{"x-forwarded-for", "198.51.100.9,::ffff:10.0.0.5"}}, kLatest, true},
        AllowListCase{"mapped IPv4 peer", kTen, true, std::nullopt, "::ffff:10.0.0.5", {}, kLatest, true},
        AllowListCase{"entry with a leading space never matches", {" 10.0.0.5"}, true, 1, "10.0.0.5",
                      {{"x-forwarded-for", "10.0.0.5"}}, kLatest, false},
        AllowListCase{"header with a non-ASCII byte counts as absent", kTen, true, 1, "10.0.0.5",
                      {{"x-forwarded-for", "198.51.100.9\xC3\xA9"}}, kLatest, true},
        AllowListCase{"only the first header counts", kTen, true, 1, "198.51.100.7",
                      {{"x-forwarded-for", "198.51.100.9"}, {"x-forwarded-for", "10.0.0.5"}}, kLatest, false},
        AllowListCase{"enforced without entries: no check", {}, true, std::nullopt, "198.51.100.7", {}, kLatest,
                      true},
        AllowListCase{"not enforced: no check", kTen, false, std::nullopt, "198.51.100.7", {}, kLatest, true},
        AllowListCase{"open path skips the check", kTen, true, std::nullopt, "198.51.100.7", {}, "/ready", true}),
    [](const ::testing::TestParamInfo<AllowListCase>& info) { return "case_" + std::to_string(info.index); });

// Neither request carries a key. A 403 instead of the 401 for a missing key shows that the address
// is judged first, and the 200 for OPTIONS shows that it is answered before either check.
TEST(AllowListOrder, AddressIsCheckedBeforeTheKeyAndOptionsBeforeBoth) {
  AccessSettings settings = all_keys();
  settings.allowed_ips = {"10.0.0.5"};
  settings.enforce_ip_allowlist = true;
  EXPECT_EQ(send(settings, make_request("GET", kLatest, {}, "198.51.100.7")).status, 403u);
  EXPECT_EQ(send(settings, make_request("OPTIONS", kLatest, {}, "198.51.100.7")).status, 200u);
}

// An unset expected value means no address is known, which differs from an empty string: that is a
// piece that was present but blank.
struct ClientIpCase {
  std::optional<std::string_view> forwarded;
  std::optional<std::string_view> peer;
  std::optional<std::uint64_t> hops;
  std::optional<std::string> expected;
};

// Pieces are counted from the right and trimmed of spaces and tabs. Empty pieces count too: "a,,b"
// with two hops gives "", and an empty header is one empty piece, so one hop gives "" rather than
// the peer. When the hops exceed the pieces and there is no peer, the result is unset.
TEST(ClientIp, PicksTheHopFromTheRightOrThePeer) {
  const std::vector<ClientIpCase> cases = {
      {std::nullopt, "p", 1, "p"},
      {"a, b", "p", std::nullopt, "p"},
      {"a, b", "p", 0, "p"},
      {"a, b", "p", 1, "b"},
      {"a, b", "p", 2, "a"},
      {"a, b", "p", 3, "p"},
      {" a ,\tb\t", "p", 2, "a"},
      {"a,,b", "p", 2, ""},
      {"", "p", 1, ""},
      {"a", std::nullopt, 2, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_ip(c.forwarded, c.peer, c.hops), c.expected)
        << c.forwarded.value_or("<none>") << " hops " << c.hops.value_or(99);
  }
}

TEST(PeerIpText, AddressWithoutPortNoneWithoutConnection) {
  EXPECT_EQ(peer_ip_text(endpoint("10.0.0.5")), "10.0.0.5");
  EXPECT_EQ(peer_ip_text(endpoint("::1")), "::1");
  // The mapped form is kept as it is here, although the allow list treats it as equal to the plain
  // IPv4 address. A default endpoint, in the next check, counts as no connection.
  EXPECT_EQ(peer_ip_text(endpoint("::ffff:10.0.0.5")), "::ffff:10.0.0.5");
  EXPECT_EQ(peer_ip_text(asio::ip::tcp::endpoint()), std::nullopt);
}

TEST(KeysEqual, EqualOnlyForSameBytes) {
  EXPECT_TRUE(keys_equal("", ""));
  EXPECT_TRUE(keys_equal("abc", "abc"));
  EXPECT_FALSE(keys_equal("abc", "abd"));
  EXPECT_FALSE(keys_equal("abc", "Abc"));
  EXPECT_FALSE(keys_equal("abc", "abcd"));
  EXPECT_FALSE(keys_equal("", "a"));
  // The explicit lengths keep the bytes after the NUL. The two texts differ only there, so a
  // comparison that stopped at the NUL would call them equal.
  EXPECT_FALSE(keys_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

// A master match returns no scopes, even when the same text is also a scoped key, as "w" shows.
// Otherwise the scopes of all matching entries are collected in list order, so "shared" gives
// Functions and then Bacnet. An empty master key does not stop scoped keys from matching.
TEST(LookupApiKey, MasterThenScopesInOrderElseInvalid) {
  const std::vector<ApiKeyEntry> scoped = {
      {"w", ApiScope::Web}, {"shared", ApiScope::Functions}, {"i", ApiScope::Ingest}, {"shared", ApiScope::Bacnet}};
  using K = KeyMatch::Kind;
  EXPECT_EQ(lookup_api_key("m", "m", scoped), (KeyMatch{K::Master, {}}));
  EXPECT_EQ(lookup_api_key("w", "w", scoped), (KeyMatch{K::Master, {}}));
  EXPECT_EQ(lookup_api_key("shared", "m", scoped), (KeyMatch{K::Scoped, {ApiScope::Functions, ApiScope::Bacnet}}));
  EXPECT_EQ(lookup_api_key("i", "", scoped), (KeyMatch{K::Scoped, {ApiScope::Ingest}}));
  EXPECT_EQ(lookup_api_key("x", "m", scoped), (KeyMatch{K::Invalid, {}}));
  // No master key configured: an empty one never matches.
  EXPECT_EQ(lookup_api_key("", "", {}), (KeyMatch{K::Invalid, {}}));
}

TEST(ListedRoutes, TwentySevenDistinctPairsMatchedExactly) {
  std::set<std::pair<std::string_view, std::string_view>> distinct;
  for (const auto& r : listed_routes) distinct.emplace(r.method, r.path);
  // The set merges duplicates, so this counts distinct method and path pairs. Adding or removing a
  // route means updating this number.
  EXPECT_EQ(distinct.size(), 27u);
  EXPECT_TRUE(route_is_listed("GET", "/api/v1/data/latest"));
  EXPECT_TRUE(route_is_listed("DELETE", "/api/v1/data"));
  EXPECT_TRUE(route_is_listed("GET", "/vision/bay-context"));
  // Matching is exact in case and trailing slash, so the path has to be folded before the lookup.
  // HEAD and OPTIONS are not listed either: HEAD is looked up as GET and OPTIONS is answered from
  // the allow text.
  EXPECT_FALSE(route_is_listed("get", "/api/v1/data/latest"));
  EXPECT_FALSE(route_is_listed("GET", "/api/v1/data/latest/"));
  EXPECT_FALSE(route_is_listed("GET", "/API/v1/data/latest"));
  EXPECT_FALSE(route_is_listed("GET", "/api/v1/data"));
  EXPECT_FALSE(route_is_listed("HEAD", "/health"));
  EXPECT_FALSE(route_is_listed("OPTIONS", "/health"));
  // Every listed path has an OPTIONS answer.
  for (const auto& r : listed_routes) EXPECT_TRUE(allow_text_for_path(r.path).has_value()) << r.path;
}

// Checks the full grid of five scopes, all listed routes and both user-ingest settings. A newly
// listed route is expected to be refused for each scope until it is added to this table.
TEST(ScopeAllowsRoute, EachScopeAdmitsItsRoutesOnly) {
  // The admitted routes per scope; every other listed pair is refused.
  const std::vector<std::pair<ApiScope, std::set<std::pair<std::string_view, std::string_view>>>> admits = {
      {ApiScope::Web,
       {{"GET", "/api/v1/data/latest"}, {"GET", "/api/v1/data/cagg/15min"}, {"PUT", "/api/v1/bacnet/config"}}},
      {ApiScope::Functions,
       {{"GET", "/api/v1/data/latest"},
        {"GET", "/api/v1/data/timeseries"},
        {"GET", "/api/v1/data/cagg/15min"},
        {"GET", "/api/v1/data/cagg/1hour"},
        {"GET", "/api/v1/data/source-aware"},
        {"GET", "/api/v1/predictions"},
        {"POST", "/api/v1/predictions/run"},
        {"POST", "/api/v1/predictions/run-batch"}}},
      {ApiScope::Ingest, {{"POST", "/api/v1/data/bulk"}}},
      {ApiScope::Modbus, {{"GET", "/api/v1/modbus/config"}, {"POST", "/api/v1/modbus/status"}}},
      {ApiScope::Bacnet,
       {{"GET", "/api/v1/bacnet/config"}, {"POST", "/api/v1/bacnet/status"}, {"POST", "/api/v1/bacnet/commands"}}},
  };
  for (const auto& [scope, routes] : admits) {
    const std::vector<ApiScope> one = {scope};
    for (const auto& r : listed_routes) {
      const bool expected = routes.count({r.method, r.path}) > 0;
      EXPECT_EQ(scope_allows_route(one, r.method, r.path, false), expected)
          << scope_name(scope) << " " << r.method << " " << r.path;
      // The user-ingest flag changes one cell of the grid: it lets the Web scope post to the bulk
      // route. For other scopes and routes the result must stay the same.
      const bool bulk_by_web = scope == ApiScope::Web && r.method == "POST" && r.path == "/api/v1/data/bulk";
      EXPECT_EQ(scope_allows_route(one, r.method, r.path, true), expected || bulk_by_web)
          << scope_name(scope) << " user-ingest " << r.method << " " << r.path;
    }
  }
  // Several scopes admit the union of their routes, while an empty list admits nothing, even with
  // the user-ingest flag set.
  const std::vector<ApiScope> two = {ApiScope::Modbus, ApiScope::Ingest};
  EXPECT_TRUE(scope_allows_route(two, "POST", "/api/v1/data/bulk", false));
  EXPECT_TRUE(scope_allows_route(two, "GET", "/api/v1/modbus/config", false));
  EXPECT_FALSE(scope_allows_route(two, "GET", "/api/v1/data/latest", false));
  EXPECT_FALSE(scope_allows_route({}, "GET", "/api/v1/data/latest", true));
}

// In these rows HEAD is appended exactly where GET is allowed. A trailing slash or another case
// gives no text, because the path is looked up without folding.
TEST(AllowText, ByPathAsReceived) {
  const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
      {"/health", "GET,HEAD"},
      {"/vision/bay-context", "GET,HEAD"},
      {"/api/v1/data/lora-uplink", "POST"},
      {"/api/v1/predictions/run-batch", "POST"},
      {"/api/v1/data", "POST,DELETE"},
      {"/api/v1/modbus/config", "GET,PUT,HEAD"},
      {"/api/v1/predictions", "GET,POST,HEAD"},
      {"/api/v1/data/", std::nullopt},
      {"/API/v1/data", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& [path, allow] : cases) EXPECT_EQ(allow_text_for_path(path), allow) << path;
}

// One trailing slash is removed, not all of them: "/a//" becomes "/a/", while "/" stays as it is.
// The query keeps its case and its own slash. Targets that do not start with a slash are left
// alone, and so is a path with non-ASCII bytes, which keeps even its capital letter and trailing
// slash.
TEST(NormalizeRequestUri, FoldsThePathKeepsTheQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/API/V1/Data/?Serial=AbC/", "/api/v1/data?Serial=AbC/"},
      {"/api/v1/data/latest", "/api/v1/data/latest"},
      {"/", "/"},
      {"//", "/"},
      {"/a//", "/a/"},
      {"/A?", "/a?"},
      {"/?X=1", "/?X=1"},
      {"*", "*"},
      {"", ""},
      {"?q=1", "?q=1"},
      {"/Caf\xC3\xA9/", "/Caf\xC3\xA9/"},
  };
  for (const auto& [in, out] : cases) {
    http::Request request;
    request.target = in;
    normalize_request_uri(request);
    EXPECT_EQ(request.target, out) << in;
  }
}

}  // namespace access_test
}  // namespace vellmor::timescale_api
