/*
 * Sends requests through body_layer wrapped around a recording handler, and checks which bodies
 * arrive parsed, which arrive untouched and which are answered with a 500 reply before the handler
 * runs. A row of body_cases() goes through send, which fills a Seen from inside the chain;
 * HandlesTheBody then compares that and the reply with the row's outcome. Log lines go through the
 * global logger, so a CapturedLog has to exist before send is called. The later tests call the
 * charset, UTF-8 and UTF-16 helpers directly, without a chain.
 */
#include "vellmor/timescale_api/spine/body_layer.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vellmor/http/compression.hpp"
#include "vellmor/http/decompression.hpp"
#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/json/stringify.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {
namespace body_layer_test {

namespace asio = boost::asio;

// Refused replies are compared with this text byte for byte, and the expected length and etag are
// computed from it, so key order and spacing matter.
constexpr std::string_view kFailureBody =
    R"({"success":false,"error":"Internal server error","errorCode":"INTERNAL_ERROR"})";

// The value with every number as the text it holds, so "5.0" and "5" stay apart.
std::string held(const json::Value& value) {
  if (value.is_number()) return value.as_number().text();
  if (value.is_array()) {
    std::string out = "[";
    // A size above 1 means an item already follows the opening bracket. For [1,2] the text grows
    // from "[" to "[1.0" to "[1.0,2.0", with no comma before the first item.
    for (const auto& item : value.as_array()) out += (out.size() > 1 ? "," : "") + held(item);
    return out + "]";
  }
  if (value.is_object()) {
    std::string out = "{";
    for (const auto& [key, item] : value.as_object()) {
      if (out.size() > 1) out += ',';
      json::append_json_string(out, key);
      out += ':' + held(item);
    }
    return out + "}";
  }
  return json::json_stringify(value);
}

// What the inner handler received. calls stays 0 when the layer answers by itself, which tells a
// refusal from a reply the handler made.
struct Seen {
  int calls = 0;
  json::Value value;
  bool second_take_null = false;
  std::string body;
  http::Headers headers;
};

// Log lines captured while a test runs; the global logger is put back afterwards.
class CapturedLog {
 public:
  // The sink holds a pointer to this object, so the object must stay where it is while installed.
  // The deleted copy operations also rule out moves.
  CapturedLog() {
    log::Options options;
    options.format = log::Format::JsonLines;
    options.sink = [this](std::string_view line) { lines_.emplace_back(line); };
    log::install(std::move(options));
  }
  // Default options are installed here, not options saved earlier. The destructor body runs before
  // lines_ is destroyed, so the sink is replaced while its target still exists.
  ~CapturedLog() { log::install(log::Options{}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Runs one request to completion on its own io_context. The lambdas capture by reference and a
// coroutine lambda reads its captures through the lambda object, so inner, chain, reply and
// failure must all live until io.run() returns.
http::Response send(http::Request request, Seen& seen) {
  const http::Handler inner = [&seen](http::Request r) -> asio::awaitable<http::Response> {
    ++seen.calls;
    seen.body = r.body;
    seen.headers = r.headers;
    seen.value = take_parsed_json(r);
    // The value is taken twice from the same request: the first take must remove it, so the second
    // has to give null.
    seen.second_take_null = take_parsed_json(r).is_null();
    co_return json_response(200, json::Value::object());
  };
  const http::Handler chain = http::with_layers({body_layer()}, inner);
  asio::io_context io;
  std::optional<http::Response> reply;
  std::exception_ptr failure;
  asio::co_spawn(io, chain(std::move(request)), [&](std::exception_ptr e, http::Response r) {
    // An exception from the chain is stored and rethrown after run(), so it reaches the calling
    // test before reply is used.
    failure = e;
    reply = std::move(r);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*reply);
}

// For both optional headers nullopt leaves the header out, while an empty text adds it with an
// empty value. The empty_coding row relies on that difference.
http::Request post(std::string body, std::optional<std::string> content_type = "application/json",
                   std::optional<std::string> content_encoding = std::nullopt) {
  http::Request request;
  request.method = "POST";
  request.target = "/api/v1/data";
  if (content_type) request.headers.add("Content-Type", *content_type);
  if (content_encoding) request.headers.add("Content-Encoding", *content_encoding);
  // The length is that of the bytes as sent, so after any compression, and it must be read before
  // the body is moved away.
  request.headers.add("Content-Length", std::to_string(body.size()));
  request.body = std::move(body);
  return request;
}

// Writes two bytes per unit and adds no byte order mark; rows that want one put it in front.
// U+00E9 gives E9 00 in little-endian and 00 E9 in big-endian order. Characters above U+FFFF are
// already two units in the literal.
std::string utf16(std::u16string_view text, bool big_endian) {
  std::string out;
  for (const char16_t unit : text) {
    const auto high = static_cast<char>(unit >> 8);
    const auto low = static_cast<char>(unit & 0xFF);
    out += big_endian ? high : low;
    out += big_endian ? low : high;
  }
  return out;
}

std::string gzip(std::string_view data) { return http::compress(http::ContentCoding::Gzip, data); }
std::string zlib(std::string_view data) { return http::compress(http::ContentCoding::Deflate, data); }

// nested(3) is [[[]]], valid JSON whose depth equals levels. The table uses it on both sides of
// the depth limit: 127 is parsed, 128 refused.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

enum class Outcome { Parsed, PassedThrough, Refused };

// The name becomes part of the gtest test name, so it must be unique and hold only letters, digits
// and underscores.
struct BodyCase {
  std::string name;
  http::Request request;
  Outcome outcome;
  std::string expect;  // Parsed: the value (numbers as held); Refused: the logged error, "" for none
};

// gtest finds this by argument-dependent lookup. Without it, a failing case would be printed as
// the raw bytes of the struct.
void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

// A trailing byte 0x80 has a different effect in each header: on the content type the body is no
// longer taken as JSON and passes through, while on the coding it makes the coding count as
// identity, so [6] is read uncompressed. A list of codings and an empty coding are both refused as
// unsupported.
std::vector<BodyCase> body_cases() {
  // Twelve bytes keep the fixed ten-byte gzip header whole, so the damage lies in the data behind
  // it.
  const std::string corrupt = gzip(R"({"a":1})").substr(0, 12) + "garbage!";
  // Numbers are held in a normal form: 5 becomes 5.0, 1.50 becomes 1.5 and 1e3 becomes 1000.0,
  // while 1e400, too large for a double, keeps its text. A repeated key takes its last value. An
  // empty or blank body gives {}, also after one byte order mark, but a second mark is refused. At
  // top level a number, text, true or null is refused even though it is valid JSON. The corrupt
  // rows get their expected error by running the decoder on the same bytes.
  std::vector<BodyCase> cases = {
      {"text_plain_passes", post(R"({"a":1})", "text/plain"), Outcome::PassedThrough, ""},
      {"no_content_type_passes", post(R"({"a":1})", std::nullopt), Outcome::PassedThrough, ""},
      {"json_patch_passes", post(R"([])", "application/json-patch+json"), Outcome::PassedThrough, ""},
      {"vendor_json_passes", post(R"({})", "application/vnd.api+json"), Outcome::PassedThrough, ""},
      {"invisible_byte_passes", post(R"({})", "application/json\x80"), Outcome::PassedThrough, ""},
      {"charset_param", post(R"({"a":1})", "application/json;charset=UTF-8"), Outcome::Parsed, R"({"a":1.0})"},
      {"capitals", post(R"({"a":1})", "APPLICATION/JSON"), Outcome::Parsed, R"({"a":1.0})"},
      {"blanks_around_type", post("[]", " application/json ; x=y"), Outcome::Parsed, "[]"},
      {"empty_body", post(""), Outcome::Parsed, "{}"},
      {"blank_body", post(" \r\n\t \n"), Outcome::Parsed, "{}"},
      {"byte_order_mark", post("\xEF\xBB\xBF{\"a\":1}"), Outcome::Parsed, R"({"a":1.0})"},
      {"two_byte_order_marks", post("\xEF\xBB\xBF\xEF\xBB\xBF{}"), Outcome::Refused, ""},
      {"mark_then_blank", post("\xEF\xBB\xBF  "), Outcome::Parsed, "{}"},
      {"bare_number", post("5"), Outcome::Refused, ""},
      {"bare_text", post(R"("x")"), Outcome::Refused, ""},
      {"bare_true", post("true"), Outcome::Refused, ""},
      {"bare_null", post(" null"), Outcome::Refused, ""},
      {"array_of_numbers", post("[1,2]"), Outcome::Parsed, "[1.0,2.0]"},
      {"trailing_text", post(R"({"a":1}x)"), Outcome::Refused, ""},
      {"trailing_blanks", post("{\"a\":1}  \n"), Outcome::Parsed, R"({"a":1.0})"},
      {"syntax_error", post(R"({"a":})"), Outcome::Refused, ""},
      {"repeated_key", post(R"({"a":1,"b":0,"a":2})"), Outcome::Parsed, R"({"a":2.0,"b":0.0})"},
      {"number_texts", post(R"({"a":1.50,"b":1e3,"c":5,"d":-0,"e":12345678901234567890,"f":1e400})"),
       Outcome::Parsed, R"({"a":1.5,"b":1000.0,"c":5.0,"d":-0.0,"e":1.2345678901234567e+19,"f":1e400})"},
      {"invalid_utf8_replaced", post("[\"a\xFF\xE2\x82\"]"), Outcome::Parsed, "[\"a\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"utf16_mark_le", post("\xFF\xFE" + utf16(u"{\"a\":\"\u00e9\"}", false), "application/json; charset=utf-16"),
       Outcome::Parsed, "{\"a\":\"\xC3\xA9\"}"},
      {"utf16_mark_be", post("\xFE\xFF" + utf16(u"[\"\U0001F600\"]", true), "application/json; charset=utf16"),
       Outcome::Parsed, "[\"\xF0\x9F\x98\x80\"]"},
      {"utf16_without_mark", post(utf16(u"[1]", false), "application/json; charset=utf-16"), Outcome::Parsed,
       "[1.0]"},
      {"utf16le_quoted_mixed_case", post("\xFF\xFE" + utf16(u"[2]", false), "Application/Json; Charset=\"UTF-16LE\""),
       Outcome::Parsed, "[2.0]"},
      {"utf16be", post(utf16(u" {}", true), "application/json;charset='utf-16be'"), Outcome::Parsed, "{}"},
      {"utf16_lone_surrogate", post(utf16(u"[\"", false) + std::string("\x00\xD8", 2) + utf16(u"\"]", false),
                                    "application/json; charset=utf-16le"),
       Outcome::Parsed, "[\"\xEF\xBF\xBD\"]"},
      {"utf16_odd_length", post(utf16(u"[1]", false) + "x", "application/json; charset=utf-16le"), Outcome::Refused,
       ""},
      {"latin1", post("[1]", "application/json; charset=latin1"), Outcome::Refused, ""},
      {"gzip", post(gzip(R"({"z":[true]})"), "application/json", "gzip"), Outcome::Parsed, R"({"z":[true]})"},
      {"gzip_capitals_blanks", post(gzip("[3]"), "application/json", " GZIP "), Outcome::Parsed, "[3.0]"},
      {"deflate", post(zlib("[4]"), "application/json", "deflate"), Outcome::Parsed, "[4.0]"},
      {"identity", post("[5]", "application/json", "Identity"), Outcome::Parsed, "[5.0]"},
      {"invisible_coding_is_identity", post("[6]", "application/json", "gzip\x80"), Outcome::Parsed, "[6.0]"},
      {"br", post("[]", "application/json", "br"), Outcome::Refused, "unsupported content encoding"},
      {"coding_list", post(gzip("[]"), "application/json", "gzip, br"), Outcome::Refused,
       "unsupported content encoding"},
      {"empty_coding", post("[]", "application/json", ""), Outcome::Refused, "unsupported content encoding"},
      {"corrupt_gzip", post(corrupt, "application/json", "gzip"), Outcome::Refused,
       http::gunzip(corrupt, kBodyLimit + 1).error().to_string()},
      {"corrupt_deflate", post("[]", "application/json", "deflate"), Outcome::Refused,
       http::inflate_zlib("[]", kBodyLimit + 1).error().to_string()},
      {"nested_127", post(nested(127)), Outcome::Parsed, nested(127)},
      {"nested_128", post(nested(128)), Outcome::Refused, ""},
  };
  // Built outside the table because post() always sets POST. The row shows that a GET with a JSON
  // type has its body parsed too.
  http::Request get = post("[7]");
  get.method = "GET";
  cases.push_back({"get_with_json_type", std::move(get), Outcome::Parsed, "[7.0]"});
  return cases;
}

class BodyLayer : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyLayer, HandlesTheBody) {
  const BodyCase& c = GetParam();
  const std::string original_body = c.request.body;
  CapturedLog log;
  Seen seen;
  // send takes the request by value, so the shared row is copied and stays unchanged.
  const http::Response reply = send(c.request, seen);

  switch (c.outcome) {
    case Outcome::PassedThrough:
      EXPECT_EQ(reply.status, 200U);
      EXPECT_EQ(seen.calls, 1);
      // A null value shows that nothing was attached for the handler to take. The body is
      // unchanged, so its Content-Length must still be present.
      EXPECT_TRUE(seen.value.is_null());
      EXPECT_EQ(seen.body, original_body);
      EXPECT_TRUE(seen.headers.contains("content-length"));
      EXPECT_TRUE(log.lines().empty());
      break;
    case Outcome::Parsed:
      EXPECT_EQ(reply.status, 200U);
      EXPECT_EQ(seen.calls, 1);
      // Comparing text instead of values makes the held number form count: 1 and 1.0 would differ
      // here.
      EXPECT_EQ(held(seen.value), c.expect);
      EXPECT_TRUE(seen.second_take_null);
      EXPECT_EQ(seen.body, "");
      // The raw bytes are gone once parsed, so headers giving their length or coding would
      // describe a body the handler no longer has.
      EXPECT_FALSE(seen.headers.contains("content-length"));
      EXPECT_FALSE(seen.headers.contains("content-encoding"));
      EXPECT_TRUE(log.lines().empty());
      break;
    case Outcome::Refused: {
      // Every refusal gives the same status, body and headers; a client cannot tell the causes
      // apart.
      EXPECT_EQ(seen.calls, 0);
      EXPECT_EQ(reply.status, 500U);
      EXPECT_EQ(reply.body, kFailureBody);
      EXPECT_EQ(reply.headers.get("content-type"), "application/json; charset=utf-8");
      EXPECT_EQ(reply.headers.get("content-length"), std::to_string(kFailureBody.size()));
      EXPECT_EQ(reply.headers.get("x-powered-by"), "Express");
      EXPECT_EQ(reply.headers.get("vary"), "Accept-Encoding");
      EXPECT_EQ(reply.headers.get("etag"), weak_etag(kFailureBody));
      // Only rows about content coding name an error. Syntax errors, unknown charsets and excess
      // depth must leave the log empty, and the break then skips the checks of the log line.
      if (c.expect.empty()) {
        EXPECT_TRUE(log.lines().empty());
        break;
      }
      // This has to stop the test on failure, because the next lines read the first log line and
      // an empty vector has none.
      ASSERT_EQ(log.lines().size(), 1U);
      const auto line = json::parse_lenient(log.lines()[0]);
      ASSERT_TRUE(line) << log.lines()[0];
      EXPECT_EQ(json::json_stringify(*line->find("level")), R"("WARN")");
      EXPECT_EQ(json::json_stringify(*line->find("target")), R"("vellmor_timescale_api::app")");
      const json::Value* fields = line->find("fields");
      ASSERT_TRUE(fields != nullptr && fields->find("message") && fields->find("error")) << log.lines()[0];
      EXPECT_EQ(fields->find("message")->as_string(), "Firebase-compatible JSON body limit rejection");
      EXPECT_EQ(fields->find("error")->as_string(), c.expect);
      break;
    }
  }
}

// gtest evaluates body_cases() while registering the tests, before the first test body runs, so
// the compression calls in the table happen with no CapturedLog alive.
INSTANTIATE_TEST_SUITE_P(Table, BodyLayer, ::testing::ValuesIn(body_cases()),
                         [](const ::testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

TEST(BodyLayerLimit, CountsDecodedBytes) {
  // The frame {"a":""} takes 8 bytes, so size - 8 letters make a body of exactly size bytes. A
  // size below 8 would wrap around, as the subtraction is unsigned.
  const auto body_of_size = [](std::size_t size) { return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}"; };
  // Compressed rows mirror the plain ones to show that the limit applies after decoding. 11 << 20
  // is 11534336 blanks; with the brackets that is still the valid JSON [], so only its decoded
  // size can get it refused.
  const struct {
    const char* name;
    http::Request request;
    bool accepted;
  } cases[] = {
      {"exactly the limit", post(body_of_size(kBodyLimit)), true},
      {"one byte more", post(body_of_size(kBodyLimit + 1)), false},
      {"gzip to exactly the limit", post(gzip(body_of_size(kBodyLimit)), "application/json", "gzip"), true},
      {"gzip to one byte more", post(gzip(body_of_size(kBodyLimit + 1)), "application/json", "gzip"), false},
      {"small gzip to 11 MB", post(gzip("[" + std::string(11 << 20, ' ') + "]"), "application/json", "gzip"), false},
      {"deflate to 11 MB", post(zlib("[" + std::string(11 << 20, ' ') + "]"), "application/json", "deflate"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    Seen seen;
    const http::Response reply = send(c.request, seen);
    EXPECT_EQ(reply.status, c.accepted ? 200U : 500U);
    EXPECT_EQ(seen.calls, c.accepted ? 1 : 0);
    if (c.accepted) {
      ASSERT_TRUE(seen.value.find("a") != nullptr);
      // The full count of letters must arrive, which shows that a body at the limit is not cut
      // short.
      EXPECT_EQ(seen.value.find("a")->as_string().size(), kBodyLimit - 8);
    } else {
      EXPECT_EQ(reply.body, kFailureBody);
    }
    // Going over the limit is refused without a log line, unlike a corrupt or unsupported coding.
    EXPECT_TRUE(log.lines().empty());
  }
  // Shows that the bytes sent for the 11 MB gzip row are few, so the refusal comes from what they
  // unpack to.
  EXPECT_LT(gzip("[" + std::string(11 << 20, ' ') + "]").size(), 20'000U);
}

TEST(TakeParsedJson, NullWithoutTheExtension) {
  http::Request request = post(R"({"a":1})", "text/plain");
  // The body holds valid JSON, yet the result is null: the function looks only at the attached
  // extension and never parses the body itself.
  EXPECT_TRUE(take_parsed_json(request).is_null());
  request.extensions.insert(ParsedJson{json::Value("x")});
  EXPECT_EQ(take_parsed_json(request), json::Value("x"));
  EXPECT_TRUE(take_parsed_json(request).is_null());
}

TEST(BodyCharset, Table) {
  // The name comes back in lower case, with surrounding quotes of both kinds removed, even when
  // doubled. The first charset with an equals sign wins, so utf-16 beats a later latin1, and a
  // bare charset is skipped. A missing parameter gives utf-8, but an empty value stays empty. The
  // value begins after the first equals sign, so charset=a=b gives a=b.
  const struct {
    const char* content_type;
    const char* charset;
  } cases[] = {
      {"application/json", "utf-8"},
      {"Application/JSON; Charset=\"UTF-16LE\"", "utf-16le"},
      {"application/json; foo=bar; charset='utf-16'", "utf-16"},
      {"application/json;charset=\"'UTF8'\"", "utf8"},
      {"application/json;charset=\"\"utf-8\"\"", "utf-8"},
      {"application/json; charset; charset=utf-16be", "utf-16be"},
      {"application/json; charset=utf-16; charset=latin1", "utf-16"},
      {"application/json ; CHARSET = Latin1 ", "latin1"},
      {"application/json; charset=", ""},
      {"application/json; char set=utf-16", "utf-8"},
      {"application/json; charset=a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_charset(c.content_type), c.charset) << c.content_type;
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  // EF BF BD is U+FFFD, written once per longest piece that could begin a valid sequence. E2 82 is
  // a good start cut short, so it gives one. In F0 80 80 the byte 80 may not follow F0, so each
  // byte gives its own, three in all. The same holds for ED A0 80, a surrogate, and F4 90 80 80,
  // which lies above U+10FFFF.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},
      {"\xE2\x82z", "\xEF\xBF\xBDz"},
      {"\xF0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
}

// ASCII is skipped eight bytes at a time: a bad or a multi-byte sequence at any place of a long
// run must still be found, and nothing past the end read.
TEST(Utf8Lossy, FindsEverySequenceInLongAsciiRuns) {
  // Positions 0 to 20 put the sequence at each offset within an eight-byte step, and in different
  // steps. The third check has nothing after the cut sequence, so the input ends in the middle of
  // a character.
  for (std::size_t at = 0; at <= 20; ++at) {
    const std::string before(at, 'a');
    const std::string after(20 - at, 'b');
    EXPECT_EQ(utf8_lossy(before + "\xFF" + after), before + "\xEF\xBF\xBD" + after) << at;
    EXPECT_EQ(utf8_lossy(before + "\xC3\xA9" + after), before + "\xC3\xA9" + after) << at;
    EXPECT_EQ(utf8_lossy(before + "\xE2\x82"), before + "\xEF\xBF\xBD") << at;
  }
}

TEST(Utf16ToText, Table) {
  EXPECT_EQ(utf16_to_text(utf16(u"a\u00e9\u20ac", false), false), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(utf16_to_text(utf16(u"a\U0001F600", true), true), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_text(std::string("\x3D\xD8", 2), false), "\xEF\xBF\xBD");                 // high at the end
  // The explicit length is needed because the literal contains zero bytes, which would otherwise
  // end the text early.
  EXPECT_EQ(utf16_to_text(std::string("\x00\xDEx\x00", 4), false), "\xEF\xBF\xBDx");           // lone low
  EXPECT_EQ(utf16_to_text(std::string("\x3D\xD8x\x00", 4), false), "\xEF\xBF\xBDx");           // high, no low
  // The first D83D has no low half after it and becomes U+FFFD; the second pairs with DE00 and
  // gives U+1F600.
  EXPECT_EQ(utf16_to_text(std::string("\x3D\xD8\x3D\xD8\x00\xDE", 6), false), "\xEF\xBF\xBD\xF0\x9F\x98\x80");
  // Three bytes cannot form whole units, so the entire text is refused instead of being decoded up
  // to the odd byte.
  EXPECT_EQ(utf16_to_text("abc", false), std::nullopt);
  EXPECT_EQ(utf16_to_text("", true), "");
  // The literal is split because the letter a is a hex digit and would be read as part of the
  // escape before it.
  EXPECT_EQ(decode_body_text("\xFF\xFE" "a", "utf-16"), std::nullopt);
  EXPECT_EQ(decode_body_text("\xFE\xFF", "utf-16"), "");
  // With utf-16 a mark selects the byte order and is dropped, but with utf-16le it is decoded as a
  // character, EF BB BF in UTF-8. The layer still parses such a body, as the
  // utf16le_quoted_mixed_case row shows.
  EXPECT_EQ(decode_body_text(std::string("\xFF\xFE\x61\x00", 4), "utf-16le"), "\xEF\xBB\xBF" "a");
  EXPECT_EQ(decode_body_text("x", "UTF-8"), std::nullopt);  // the caller lower-cases
}

}  // namespace body_layer_test
}  // namespace vellmor::timescale_api
