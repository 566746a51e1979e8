/*
 * Checks how a reply's content coding is negotiated and applied, and in what order layers wrap a
 * handler. One table feeds Accept-Encoding values straight to the chooser. A second sends real
 * requests through curl to a test server whose handler builds the reply described by the URL path,
 * then decodes the body and compares it with the same generated text. The last test tags requests
 * and replies on their way through two nested layers.
 */
#include "vellmor/http/compression.hpp"

#include <brotli/decode.h>

#include <charconv>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "curl_client.hpp"
#include "test_server.hpp"
#include "vellmor/http/decompression.hpp"

namespace vellmor::http {
namespace {

using boost::asio::awaitable;
using testing::CurlRequest;

struct PreferenceCase {
  std::string_view accept_encoding;
  ContentCoding expected;
};

class PreferredCoding : public ::testing::TestWithParam<PreferenceCase> {};

TEST_P(PreferredCoding, FollowsWeightsThenBrGzipDeflate) {
  EXPECT_EQ(preferred_coding(GetParam().accept_encoding), GetParam().expected) << GetParam().accept_encoding;
}

// Equal weights fall back to the order br, gzip, deflate, with identity behind them, so "gzip,
// identity" gives gzip. An entry with a malformed or out-of-range weight is passed over: in
// "gzip;q=0.5x, deflate;q=0.1" deflate wins despite its low weight. Unknown codings and "*" select
// nothing themselves.
INSTANTIATE_TEST_SUITE_P(
    Table, PreferredCoding,
    ::testing::Values(PreferenceCase{"", ContentCoding::Identity}, PreferenceCase{"identity", ContentCoding::Identity},
                      PreferenceCase{"gzip", ContentCoding::Gzip}, PreferenceCase{"GZip", ContentCoding::Gzip},
                      PreferenceCase{"gzip, br", ContentCoding::Br}, PreferenceCase{"deflate, gzip", ContentCoding::Gzip},
                      PreferenceCase{"gzip, br;q=0", ContentCoding::Gzip},
                      PreferenceCase{"gzip;q=0", ContentCoding::Identity},
                      PreferenceCase{"gzip;q=0.5, deflate", ContentCoding::Deflate},
                      PreferenceCase{"br;q=0.8, gzip;q=0.8, deflate;q=0.8", ContentCoding::Br},
                      PreferenceCase{"deflate;q=0.001", ContentCoding::Deflate},
                      PreferenceCase{"gzip ; Q=0.25 , deflate;q=0.2", ContentCoding::Gzip},
                      PreferenceCase{"identity;q=1, gzip;q=0.9", ContentCoding::Identity},
                      PreferenceCase{"gzip, identity", ContentCoding::Gzip},
                      PreferenceCase{"gzip;q=1.5", ContentCoding::Identity},
                      PreferenceCase{"gzip;q=0.5x, deflate;q=0.1", ContentCoding::Deflate},
                      PreferenceCase{"zstd, *, gzip;q=0.1", ContentCoding::Gzip}));

std::string brotli_decode(const std::string& data) {
  std::string out(1 << 20, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes decoded, hence the
  // resize below. Output above 1,048,576 bytes counts as an error.
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // Generated bodies hold only the letters a to g, so this marker can't match one and the
  // comparison fails visibly.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return "<brotli error>";
  out.resize(size);
  return out;
}

std::string decode(std::string_view coding, const std::string& body) {
  if (coding == "br") return brotli_decode(body);
  if (coding == "gzip") return gunzip(body, 1 << 20).value_or("<gzip error>");
  if (coding == "deflate") return inflate_zlib(body, 1 << 20).value_or("<zlib error>");
  // An empty or unrecognised coding leaves the body as it is, which lets uncompressed replies go
  // through the same check.
  return body;
}

// Repeats "abcdefg" up to the requested length, so size 9 gives "abcdefgab". Handler and test both
// call it, so the expected body never has to be sent separately.
std::string body_of_size(std::size_t size) {
  std::string body;
  for (std::size_t i = 0; body.size() < size; ++i) body += static_cast<char>('a' + i % 7);
  return body;
}

struct ReplyCase {
  // Becomes the suffix of the test's name, so it must be unique within the table and use only
  // characters GoogleTest accepts.
  const char* name;
  const char* accept_encoding;  // nullptr: no header
  std::size_t size;
  const char* content_type;
  bool size_unknown;
  std::string_view expected;  // Content-Encoding, empty for none
};

class CompressionLayer : public ::testing::TestWithParam<ReplyCase> {};

// The handler's reply is decided by the request's path: /<size>/<unknown 0|1>/<content type>.
Handler sized_reply_handler() {
  return with_layers({compression_layer()}, [](Request request) -> awaitable<Response> {
    const std::string_view path = request.path();
    const auto second = path.find('/', 1);
    // For "/31/0/text/plain" the slashes found are at 3 and 5, giving size 31, flag "0" and type
    // "text/plain". Everything after the third slash is the type, so its own slash survives.
    const auto third = path.find('/', second + 1);
    std::size_t size = 0;
    std::from_chars(path.data() + 1, path.data() + second, size);
    Response response(200, std::string(path.substr(third + 1)), body_of_size(size));
    response.body_size_unknown = path.substr(second + 1, third - second - 1) == "1";
    co_return response;
  });
}

TEST_P(CompressionLayer, CompressesWhenAskedAndWorthIt) {
  const auto& c = GetParam();
  testing::TestServer server(sized_reply_handler());
  auto request = CurlRequest::to(server.url(fmt::format("/{}/{}/{}", c.size, c.size_unknown ? 1 : 0, c.content_type)));
  if (c.accept_encoding != nullptr) request.header(fmt::format("Accept-Encoding: {}", c.accept_encoding));
  const auto reply = testing::curl_perform(request);
  // Stops here on a failed transfer, as the header and body checks would mean nothing.
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  const std::string coding(reply.headers.get("content-encoding").value_or(""));
  EXPECT_EQ(coding, c.expected);
  EXPECT_EQ(reply.headers.get("vary").value_or(""), c.expected.empty() ? "" : "accept-encoding");
  EXPECT_EQ(decode(coding, reply.body), body_of_size(c.size));
  // Content-Length must count the compressed bytes, not the original ones. Replies of unknown size
  // are left out of this check.
  if (!c.expected.empty() && !c.size_unknown) {
    EXPECT_EQ(reply.headers.get("content-length").value_or(""), std::to_string(reply.body.size()));
  }
}

// Sizes 31 and 32 sit on either side of the smallest body that gets compressed. With the size
// unknown that limit doesn't apply, so even 5 bytes come back as gzip. SVG is compressed although
// PNG is not.
INSTANTIATE_TEST_SUITE_P(
    Table, CompressionLayer,
    ::testing::Values(ReplyCase{"Bytes31", "gzip, br", 31, "text/plain", false, ""},
                      ReplyCase{"Bytes32", "gzip, br", 32, "text/plain", false, "br"},
                      ReplyCase{"BrRefused", "gzip, br;q=0", 32, "text/plain", false, "gzip"},
                      ReplyCase{"IdentityOnly", "identity", 500, "text/plain", false, ""},
                      ReplyCase{"NoHeader", nullptr, 500, "text/plain", false, ""},
                      ReplyCase{"Deflate", "deflate", 500, "application/json", false, "deflate"},
                      ReplyCase{"Grpc", "gzip", 500, "application/grpc", false, ""},
                      ReplyCase{"EventStream", "gzip", 500, "text/event-stream", false, ""},
                      ReplyCase{"Png", "gzip", 500, "image/png", false, ""},
                      ReplyCase{"Svg", "gzip", 500, "image/svg+xml", false, "gzip"},
                      ReplyCase{"SmallOfUnknownSize", "gzip", 5, "text/plain", true, "gzip"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Layers, RunOutermostFirstAndRepliesPassBackInReverse) {
  auto tagging = [](std::string tag) -> Layer {
    // The tag lives in the closure, not in the coroutine's frame, so the layer object must outlive
    // any call suspended in it.
    return [tag](Request request, const Handler& next) -> awaitable<Response> {
      // Has to come before the call to next, which moves the request away.
      request.headers.add("x-path", tag);
      Response response = co_await next(std::move(request));
      response.headers.add("x-back", tag);
      co_return response;
    };
  };
  const Handler chain = with_layers({tagging("outer"), tagging("inner")}, [](Request request) -> awaitable<Response> {
    std::string seen;
    for (const auto value : request.headers.get_all("x-path")) fmt::format_to(std::back_inserter(seen), "{},", value);
    co_return Response(200, "text/plain", seen);
  });
  testing::TestServer server(chain);
  const auto reply = testing::curl_perform(CurlRequest::to(server.url("/")));
  EXPECT_EQ(reply.body, "outer,inner,");
  // The inner layer resumes first once the handler returns, so its reply tag is added before the
  // outer one.
  EXPECT_EQ(reply.headers.get_all("x-back"), (std::vector<std::string_view>{"inner", "outer"}));
}

}  // namespace
}  // namespace vellmor::http
