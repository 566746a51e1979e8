/*
 * Fixes the exact bytes of the replies the service builds: JSON envelopes, the HTML page for
 * unknown routes, transport errors and the JSON fields of database rows. A builder makes the
 * status, the body and a plain content type; finalize_response then adds the length and, for JSON,
 * the charset and a weak ETag computed from the body. Database errors take one more step, in which
 * the message text selects an error code. Bodies are compared as strings, so key order, escaping
 * and number format all count as part of the contract.
 */
#include "vellmor/timescale_api/spine/reply.hpp"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellmor/json/stringify.hpp"

namespace vellmor::timescale_api {
namespace {

using std::chrono::microseconds;

std::size_t header_count(const http::Response& reply) { return reply.headers.size(); }

// The reply is built while the table is being filled, so a row holds a finished result and the
// loop has only to compare.
struct EnvelopeCase {
  const char* name;
  http::Response reply;
  unsigned status;
  std::string body;
};

// The escaping row shows that quotes, backslashes and line feeds are escaped, while "/" and UTF-8
// bytes pass through unchanged. The default text replaces an empty message only. In the last row
// the message keeps its capitals although the code was found without regard to case.
TEST(Envelope, BodiesAreExactBytes) {
  json::Value data = json::Value::object();
  data.set("serial_number", "123");
  data.set("value", json::Value::number(1.5));
  const std::vector<EnvelopeCase> cases = {
      {"error", error_response(400, "readings must be an array"), 400,
       R"({"success":false,"error":"readings must be an array"})"},
      {"error escapes", error_response(400, "a\"b\\c\n/\xC3\xA9"), 400,
       "{\"success\":false,\"error\":\"a\\\"b\\\\c\\n/\xC3\xA9\"}"},
      {"default used", error_response_or_default(500, "", "Query failed"), 500,
       R"({"success":false,"error":"Query failed"})"},
      {"default unused", error_response_or_default(500, "relation missing", "Query failed"), 500,
       R"({"success":false,"error":"relation missing"})"},
      {"internal", internal_error_response(ErrorBody{"Internal server error", "INTERNAL_ERROR"}), 500,
       R"({"success":false,"error":"Internal server error","errorCode":"INTERNAL_ERROR"})"},
      {"auth", auth_error_response(401, "Missing API key"), 401, R"({"error":"Missing API key"})"},
      {"data", data_response(201, true, data), 201,
       R"({"success":true,"data":{"serial_number":"123","value":1.5}})"},
      {"data failure flag", data_response(200, false, nullptr), 200, R"({"success":false,"data":null})"},
      {"count", count_response(3), 201, R"({"success":true,"count":3})"},
      {"classified", classify_db_error("Duplicate KEY \"A\""), 500,
       R"({"success":false,"error":"Duplicate KEY \"A\"","errorCode":"DUPLICATE_KEY"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, c.status);
    EXPECT_EQ(c.reply.body, c.body);
    // One header at this stage: a length or an ETag here would mean that a builder had done part
    // of finalize_response's work.
    EXPECT_EQ(header_count(c.reply), 1u);
    EXPECT_EQ(c.reply.headers.get("content-type"), "application/json");
  }
}

// A missing error code leaves its key out altogether; it is not written as null.
TEST(Envelope, KeysKeepInsertionOrder) {
  EXPECT_EQ(internal_error_response(ErrorBody{"x", "TIMEOUT"}).body,
            R"({"success":false,"error":"x","errorCode":"TIMEOUT"})");
  EXPECT_EQ(json::json_stringify(ErrorBody{"x", std::nullopt}.to_json()), R"({"success":false,"error":"x"})");
}

TEST(Finalize, CountReplyGetsCharsetLengthAndWeakEtag) {
  http::Response reply = count_response(3);
  finalize_response(reply);
  EXPECT_EQ(reply.status, 201u);
  EXPECT_EQ(reply.body, R"({"success":true,"count":3})");
  EXPECT_EQ(reply.headers.get("content-type"), "application/json; charset=utf-8");
  // The body is 26 bytes long, and 26 is 1a in hexadecimal, the number that opens the ETag below.
  EXPECT_EQ(reply.headers.get("content-length"), "26");
  EXPECT_EQ(reply.headers.get("etag"), "W/\"1a-gKUYskN5OwTR1asPYdDAKdN91o4\"");
  // The content type must be replaced and not added a second time, which get alone would not
  // reveal.
  EXPECT_EQ(reply.headers.get_all("content-type").size(), 1u);
}

// A 204 reply passes through whole: the body, the type and the unrelated header stay, and no
// length or ETag appears, although the JSON type would earn both at another status.
TEST(Finalize, NoContentIsLeftUntouched) {
  http::Response reply(204);
  reply.headers.add("content-type", "application/json");
  reply.headers.add("x-kept", "1");
  reply.body = "leftover";
  finalize_response(reply);
  EXPECT_EQ(reply.status, 204u);
  EXPECT_EQ(reply.body, "leftover");
  EXPECT_EQ(reply.headers.size(), 2u);
  EXPECT_EQ(reply.headers.get("content-type"), "application/json");
  EXPECT_FALSE(reply.headers.contains("content-length"));
  EXPECT_FALSE(reply.headers.contains("etag"));
}

// One row gives the content type lines put on a reply and what finalize_response must make of
// them. No final type means that the header stays absent.
struct ContentTypeCase {
  std::vector<std::string> content_types;  // in header order; empty: none
  std::optional<std::string> final_type;
  bool etag;
};

// GoogleTest finds this overload through the namespace of its argument and uses it to show the
// parameter. The brackets make an empty list, and the bounds between several values, visible.
void PrintTo(const ContentTypeCase& c, std::ostream* os) {
  for (const auto& t : c.content_types) *os << '[' << t << ']';
}

class FinalizeContentType : public ::testing::TestWithParam<ContentTypeCase> {};

// The type test is a case-sensitive prefix match on the first content type line:
// "application/json-seq" counts as JSON, "Application/JSON" does not, and "text/plain" ahead of a
// JSON line wins. A JSON value that contains a control character or a byte outside ASCII is left
// as it is.
TEST_P(FinalizeContentType, JsonGetsCharsetAndEtagOthersOnlyLength) {
  const auto& c = GetParam();
  http::Response reply(200);
  for (const auto& t : c.content_types) reply.headers.add("content-type", t);
  reply.body = "<p>hello</p>";
  // Set so that the test can see it cleared: once the 12-byte length is written, the size is
  // known.
  reply.body_size_unknown = true;
  finalize_response(reply);
  EXPECT_EQ(reply.headers.get("content-type"), c.final_type);
  EXPECT_EQ(reply.headers.get("content-length"), "12");
  EXPECT_FALSE(reply.body_size_unknown);
  EXPECT_EQ(reply.body, "<p>hello</p>");
  if (c.etag) {
    // Compared with weak_etag itself, whose exact output has tests of its own below.
    EXPECT_EQ(reply.headers.get("etag"), weak_etag(reply.body));
  } else {
    EXPECT_FALSE(reply.headers.contains("etag"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FinalizeContentType,
    ::testing::Values(
        ContentTypeCase{{"application/json"}, "application/json; charset=utf-8", true},
        ContentTypeCase{{"application/json; charset=utf-8"}, "application/json; charset=utf-8", true},
        ContentTypeCase{{"application/json-seq"}, "application/json; charset=utf-8", true},
        ContentTypeCase{{"text/html; charset=utf-8"}, "text/html; charset=utf-8", false},
        ContentTypeCase{{"Application/JSON"}, "Application/JSON", false},
        ContentTypeCase{{"application/json\x01"}, "application/json\x01", false},
        ContentTypeCase{{"application/json;\xC3\xA9"}, "application/json;\xC3\xA9", false},
        ContentTypeCase{{"text/plain", "application/json"}, "text/plain", false},
        ContentTypeCase{{}, std::nullopt, false}));

// The tag is the byte length in hexadecimal, a dash and the hash. "POST,DELETE" has 11 bytes,
// hence the "b".
TEST(WeakEtag, LengthInHexAndUnpaddedBase64OfSha1) {
  EXPECT_EQ(weak_etag(""), "W/\"0-2jmj7l5rSw0yVb/vlWAYkK/YBwk\"");
  EXPECT_EQ(weak_etag("abc"), "W/\"3-qZk+NkcGgWq6PiVxeFDCbJzQ2J0\"");
  EXPECT_EQ(weak_etag("POST,DELETE"), "W/\"b-+c9Iq3D6LQiL5M7590R2hZhdDPo\"");
  // 4096 is 1000 in hexadecimal, so the part up to the dash is 8 characters. A SHA-1 hash of 20
  // bytes takes 28 Base64 characters including one "=", thus 27 without it, and the closing quote
  // makes 36 in all.
  const std::string big(4096, 'a');
  const std::string tag = weak_etag(big);
  EXPECT_EQ(tag.substr(0, 8), "W/\"1000-");
  EXPECT_EQ(tag.size(), 8u + 27u + 1u);
}

// These replies come back complete, with charset, length and server header, so the caller need not
// pass them through finalize_response or add_server_headers.
TEST(TransportError, EnvelopeWithTheStandardPhraseFinished) {
  const std::pair<unsigned, std::string> cases[] = {
      {400, R"({"success":false,"error":"Bad Request"})"},
      {413, R"({"success":false,"error":"Payload Too Large"})"},
      {431, R"({"success":false,"error":"Request Header Fields Too Large"})"},
  };
  for (const auto& [status, body] : cases) {
    const http::Response reply = transport_error_response(status);
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(reply.headers.get("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.headers.get("content-length"), std::to_string(body.size()));
    EXPECT_EQ(reply.headers.get("x-powered-by"), "Express");
  }
}

// Header names are matched without regard to case, so the lines "Vary" and "vary" both go and a
// single new value takes their place. Values set earlier, here Origin and Cookie, are not merged
// in.
TEST(ServerHeaders, ReplaceExistingValues) {
  http::Response reply(200);
  reply.headers.add("x-powered-by", "PHP");
  reply.headers.add("Vary", "Origin");
  reply.headers.add("vary", "Cookie");
  add_server_headers(reply);
  EXPECT_EQ(reply.headers.get_all("x-powered-by"), (std::vector<std::string_view>{"Express"}));
  EXPECT_EQ(reply.headers.get_all("vary"), (std::vector<std::string_view>{"Accept-Encoding"}));
}

// Pairs a database message with the code expected for it.
struct ClassifyCase {
  std::string message;
  std::string_view code;
};

void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.message; }

class ClassifyDbError : public ::testing::TestWithParam<ClassifyCase> {};

// The groups overlap, so their order decides. The first table row contains both "duplicate key"
// and "constraint" and must be DUPLICATE_KEY; "pool timed out while waiting for an open
// connection" must be TIMEOUT and not CONNECTION_ERROR.
TEST_P(ClassifyDbError, FirstMatchingGroupGivesTheCode) {
  const auto& c = GetParam();
  EXPECT_EQ(db_error_code(c.message), c.code);
  const http::Response reply = classify_db_error(c.message);
  EXPECT_EQ(reply.status, 500u);
  // The message goes into the body exactly as it came, even where letter case was ignored to find
  // the code.
  EXPECT_EQ(reply.body, json::json_stringify(ErrorBody{c.message, std::string(c.code)}.to_json()));
}

// Words match in either case, and SQLSTATE numbers match inside the text. BULK_INSERT_FAILED is
// the fallback for a message that fits no group, which includes the empty one and "time out"
// written as two words.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyDbError,
    ::testing::Values(
        ClassifyCase{"duplicate key value violates unique constraint \"sensor_data_pkey\"", "DUPLICATE_KEY"},
        ClassifyCase{"pool timed out while waiting for an open connection", "TIMEOUT"},
        ClassifyCase{"null value in column \"value\" of relation \"sensor_data\" violates not-null constraint",
                     "CONSTRAINT_VIOLATION"},
        ClassifyCase{"syntax error at or near \"SELEC\"", "BULK_INSERT_FAILED"},
        ClassifyCase{"DUPLICATE KEY", "DUPLICATE_KEY"}, ClassifyCase{"SQLSTATE 23505", "DUPLICATE_KEY"},
        ClassifyCase{"Statement TIMEOUT", "TIMEOUT"}, ClassifyCase{"connect ETIMEDOUT 10.0.0.1:5432", "TIMEOUT"},
        ClassifyCase{"Connection refused", "CONNECTION_ERROR"},
        ClassifyCase{"connect ECONNREFUSED 127.0.0.1:5432", "CONNECTION_ERROR"},
        ClassifyCase{"check CONSTRAINT failed", "CONSTRAINT_VIOLATION"},
        ClassifyCase{"error 23514", "CONSTRAINT_VIOLATION"}, ClassifyCase{"error 23503", "CONSTRAINT_VIOLATION"},
        ClassifyCase{"error 23502", "CONSTRAINT_VIOLATION"}, ClassifyCase{"", "BULK_INSERT_FAILED"},
        ClassifyCase{"time out", "BULK_INSERT_FAILED"}));

// The original request is optional: when it is set, it must win over the method and target of the
// request itself.
struct NotFoundCase {
  const char* name;
  std::string method;
  std::string target;
  std::optional<OriginalRequest> original;
  std::string line;  // line 8 of the page
};

// The page names what the client sent. In the third row the request holds "GET /api/v1/data", but
// the page must say "HEAD /API/v1/Data/" from the original. Both method and path go into HTML, so
// both are escaped, quotes included.
TEST(NotFoundPage, EscapesPathAndMethodAndPrefersTheOriginalRequest) {
  const std::vector<NotFoundCase> cases = {
      {"path escaped", "GET", "/x", OriginalRequest{"/a<b>&'x\"", "GET"},
       "<pre>Cannot GET /a&lt;b&gt;&amp;&#39;x&quot;</pre>"},
      {"method escaped", "GET", "/x", OriginalRequest{"/", "<B>&\"'"}, "<pre>Cannot &lt;B&gt;&amp;&quot;&#39; /</pre>"},
      {"original wins", "GET", "/api/v1/data", OriginalRequest{"/API/v1/Data/", "HEAD"},
       "<pre>Cannot HEAD /API/v1/Data/</pre>"},
      {"from request, query dropped", "PUT", "/Foo?x=<1>", std::nullopt, "<pre>Cannot PUT /Foo</pre>"},
      {"from request, empty path", "GET", "?q=1", std::nullopt, "<pre>Cannot GET /</pre>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.method = c.method;
    request.target = c.target;
    // Without this extension the page falls back to the request's own target up to the "?", so
    // "/Foo?x=<1>" is shown as "/Foo", and an empty path as "/".
    if (c.original) request.extensions.insert(*c.original);
    const http::Response reply = not_found_page(request);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body,
              "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error</title>\n"
              "</head>\n<body>\n" +
                  c.line + "\n</body>\n</html>\n");
    EXPECT_EQ(reply.headers.get("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.headers.get("content-security-policy"), "default-src 'none'");
    EXPECT_EQ(reply.headers.get("x-content-type-options"), "nosniff");
    // Three headers and no length yet: the page, like the JSON envelopes, is built without the
    // finishing step.
    EXPECT_EQ(reply.headers.size(), 3u);
  }
}

TEST(DbErrorText, ServerMessageForServerErrorsElseDisplayText) {
  // The state and the detail are filled in so that the comparison fails if either finds its way
  // into the text. Just the message of a server error is expected.
  pg::Error server = pg::Error::make(pg::ErrorKind::Server, "duplicate key value violates unique constraint \"k\"");
  server.sqlstate = "23505";
  server.detail = "Key (id)=(1) already exists.";
  struct Case {
    AppError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {AppError(server), "duplicate key value violates unique constraint \"k\""},
      {AppError(pg::Error::make(pg::ErrorKind::PoolTimeout, std::string(pg::kPoolTimeoutMessage))),
       std::string(pg::kPoolTimeoutMessage)},
      {AppError(redis::Error{redis::ErrorKind::Timeout, "GET"}), redis::Error{redis::ErrorKind::Timeout, "GET"}.to_string()},
      {AppError::config("invalid TRUSTED_PROXY_HOPS: x"), "invalid TRUSTED_PROXY_HOPS: x"},
      {AppError::invalid("value is not a valid bigint"), "value is not a valid bigint"},
      {AppError::upstream("prediction engine answered 502"), "prediction engine answered 502"},
      {AppError::other(""), ""},
  };
  for (const auto& c : cases) {
    // Both functions must give the same text for every row, whatever the source of the error.
    EXPECT_EQ(db_error_text(c.error), c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
  EXPECT_EQ(AppError(server).kind(), AppError::Kind::Database);
  EXPECT_EQ(AppError::invalid("x").kind(), AppError::Kind::Invalid);
  // database_error is a null pointer for an error that did not come from the database, so callers
  // have to test it before use.
  EXPECT_EQ(AppError::invalid("x").database_error(), nullptr);
  // An empty text lets the handler fall back to its default.
  EXPECT_EQ(error_response_or_default(500, db_error_text(AppError::other("")), "Delete failed").body,
            R"({"success":false,"error":"Delete failed"})");
}

// Microseconds since the Unix epoch: the table below expects 0 to be the start of 1970.
pg::Timestamp at_us(std::int64_t us) { return pg::Timestamp(microseconds(us)); }

// Digits are cut towards the past and not towards zero: one microsecond before the epoch is
// 23:59:59.999 of the day before. Cutting towards zero would give midnight of 1970-01-01. Years
// outside 0000 to 9999 are written with a sign and six digits.
TEST(TimeText, MillisecondsTruncatedInUtc) {
  struct Case {
    std::int64_t us;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1714564800123456, "2024-05-01T12:00:00.123Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951868799999999, "2000-02-29T23:59:59.999Z"},
      {253402300799999999, "9999-12-31T23:59:59.999Z"},
      {253402300800000000, "+010000-01-01T00:00:00.000Z"},
      {-62135596800000001, "0000-12-31T23:59:59.999Z"},
      {-62167219200000001, "-000001-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_instant_millis(at_us(c.us)), c.text) << c.us;
  EXPECT_EQ(optional_time_to_json(std::nullopt), json::Value());
}

// The writers differ in how they render numbers. Generation time, expiry and uptime are written as
// strings, while the 32-bit, count and floating-point entries are JSON numbers. Absent values
// still write their key, with null.
TEST(RowWriters, WriteTheirKeysByColumnType) {
  json::Value row = json::Value::object();
  put_generated_at(row, 42);
  put_expires_at(row, -7);
  put_uptime_secs(row, std::nullopt);
  put_i32_entry(row, "device_id", -3);
  put_optional_i32_entry(row, "map_version", std::nullopt);
  put_optional_i32_entry(row, "ai_count", 4);
  // The largest unsigned 64-bit value, 18446744073709551615, is expected as 18446744073709552000:
  // it is written with the precision of a double. Large counts are therefore not exact in the
  // output.
  put_u64_entry(row, "hits", std::numeric_limits<std::uint64_t>::max());
  put_count_entry(row, "queued", 2);
  // JSON has no notation for NaN, so it becomes null, as does infinity in the next test.
  put_f64_entry(row, "y", std::nan(""));
  put_f64_entry(row, "serial_number", 1.5);
  put_updated_at(row, std::nullopt);
  put_last_heartbeat(row, at_us(1714564800123456));
  put_stale_devices(row, std::nullopt);
  json::Value zone = json::Value::object();
  zone.set("id", json::Value::number(std::int64_t{1}));
  put_json_array_entry(row, "zones", {zone, "raw"});
  put_threshold_times(row, std::nullopt);
  EXPECT_EQ(json::json_stringify(row),
            R"({"generated_at":"42","expires_at":"-7","uptime_secs":null,"device_id":-3,"map_version":null,)"
            R"("ai_count":4,"hits":18446744073709552000,"queued":2,"y":null,"serial_number":1.5,)"
            R"("updated_at":null,"last_heartbeat":"2024-05-01T12:00:00.123Z","stale_devices":null,)"
            R"("zones":[{"id":1},"raw"],"threshold_times":null})");
}

TEST(RowWriters, PresentValues) {
  json::Value row = json::Value::object();
  put_uptime_secs(row, -5);
  put_f64_entry(row, "y", -std::numeric_limits<double>::infinity());
  const std::vector<std::string> stale = {"dev-1", "dev-2"};
  put_stale_devices(row, stale);
  json::Value thresholds = json::Value::object();
  thresholds.set("dry", json::Value::number(std::int64_t{1700000000000}));
  put_threshold_times(row, thresholds);
  EXPECT_EQ(json::json_stringify(row),
            R"({"uptime_secs":"-5","y":null,"stale_devices":["dev-1","dev-2"],"threshold_times":{"dry":1700000000000}})");

  json::Value other = json::Value::object();
  // An empty list is written as [], which a client can tell from the null that put_stale_devices
  // writes for an absent list.
  put_optional_stale_devices(other, {});
  EXPECT_EQ(json::json_stringify(other), R"({"stale_devices":[]})");

  // The values show why identifiers go out as strings. 9007199254740993 is 2^53 + 1 and would turn
  // into ...992 as a double, and the smallest 64-bit value has no positive counterpart, so code
  // that negates before printing would overflow.
  const std::vector<std::int64_t> ids = {1, std::numeric_limits<std::int64_t>::min(), 9007199254740993};
  EXPECT_EQ(json::json_stringify(bigints_to_strings(ids)), R"(["1","-9223372036854775808","9007199254740993"])");
}

}  // namespace
}  // namespace vellmor::timescale_api
