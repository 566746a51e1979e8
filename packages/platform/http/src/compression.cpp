/*
 * Picks a content coding from a request's Accept-Encoding fields and encodes the finished reply
 * body with it, in one piece in memory. The layer at the end ties the two halves together: its
 * request step stores the chosen coding in a per-request integer, and its reply step reads it back
 * and rewrites body and headers. Small replies, bodiless statuses, already encoded replies and
 * some content types pass through unchanged. The zlib streams are kept per thread, so compression
 * needs no lock; brotli sets up its encoder anew for each body.
 */
#include "vellmor/http/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <array>
#include <optional>
#include <stdexcept>

namespace vellmor::http {

namespace {

// Strips only spaces and tabs; a string made of nothing else comes back empty.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// A q-value in thousandths: "0", "1", "0.5", "0.125", "1.000".
std::optional<int> parse_qvalue(std::string_view text) {
  // Only 0 or 1 may lead, which also refuses a sign, a bare ".5" and the empty string.
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int value = (text[0] - '0') * 1000;
  if (text.size() == 1) return value;
  // Five characters allow at most three decimals, so the scale is still at least 1 for each digit
  // used. "0.125" adds 100, 20 and 5 to give 125.
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (std::size_t i = 2; i < text.size(); ++i, scale /= 10) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value += (text[i] - '0') * scale;
  }
  // Catches a leading 1 with nonzero decimals: "1.5" adds up to 1500 and is refused, while "1.000"
  // stays at 1000.
  if (value > 1000) return std::nullopt;
  return value;
}

std::optional<ContentCoding> parse_coding(std::string_view token) {
  if (iequals(token, "br")) return ContentCoding::Br;
  if (iequals(token, "gzip")) return ContentCoding::Gzip;
  if (iequals(token, "deflate")) return ContentCoding::Deflate;
  if (iequals(token, "identity")) return ContentCoding::Identity;
  return std::nullopt;
}

// Reuses one zlib stream per thread and format: initialising deflate costs more than
// compressing a short reply.
class Deflater {
 public:
  // The level given here is only the starting one; each run may switch it.
  Deflater(int level, int window_bits) : level_(level) {
    if (deflateInit2(&stream_, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Deflater() { deflateEnd(&stream_); }
  // zlib's internal state points back at its stream, and a copy would also be ended twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::string run(std::string_view data, int level) {
    // Resetting first clears whatever the previous run left, even one that threw, and sets
    // total_out back to zero.
    deflateReset(&stream_);
    // The level is switched while the stream is freshly reset and has no input pending, so nothing
    // is flushed. It also comes before deflateBound, whose answer depends on the current settings.
    if (level != level_) {
      deflateParams(&stream_, level, Z_DEFAULT_STRATEGY);
      level_ = level;
    }
    std::string out;
    out.resize(deflateBound(&stream_, static_cast<uLong>(data.size())));
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    // deflateBound guarantees one call with Z_FINISH completes.
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    out.resize(stream_.total_out);
    return out;
  }

 private:
  // Zeroed so that zlib finds null allocator fields and uses its default ones.
  z_stream stream_{};
  int level_;
};

std::string zlib_compress(std::string_view data, int level, bool gzip) {
  // Adding 16 to the window bits makes zlib write a gzip header and trailer; plain 15 gives the
  // zlib wrapper that HTTP calls deflate.
  thread_local Deflater gzip_deflater(Z_DEFAULT_COMPRESSION, 15 + 16);
  thread_local Deflater zlib_deflater(Z_DEFAULT_COMPRESSION, 15);
  return (gzip ? gzip_deflater : zlib_deflater).run(data, level);
}

std::string brotli_compress(std::string_view data, int quality) {
  std::string out;
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  // The bound is zero when it would not fit in a size_t. Otherwise it goes in as the buffer's
  // capacity, and the encoder overwrites it with the length actually written.
  if (size == 0) throw std::length_error("body too large for brotli");
  out.resize(size);
  if (BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                            reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool exempt_content_type(std::string_view content_type) {
  content_type = trim(content_type);
  // A prefix match, so it also covers subtypes such as application/grpc+proto and any parameters
  // after the type.
  if (starts_with_icase(content_type, "application/grpc")) return true;
  if (starts_with_icase(content_type, "text/event-stream")) return true;
  // Most image formats are compressed already; SVG is XML text and still shrinks well.
  return starts_with_icase(content_type, "image/") && !starts_with_icase(content_type, "image/svg+xml");
}

}  // namespace

std::string_view coding_name(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Identity:
      return "identity";
    case ContentCoding::Deflate:
      return "deflate";
    case ContentCoding::Gzip:
      return "gzip";
    case ContentCoding::Br:
      return "br";
  }
  return "identity";
}

// Walks the list once, keeping the best entry so far. For "gzip;q=0.5, br;q=0.8" gzip is held at
// 500, then br replaces it at 800. An empty list, or one with no usable entry, gives Identity.
ContentCoding preferred_coding(std::string_view accept_encoding) {
  // The enumerators are ordered by preference on equal weight.
  std::optional<ContentCoding> best;
  int best_q = 0;
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    // The rest is cut off before the item is examined, so every continue below still moves the
    // loop forward.
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);

    const auto semicolon = item.find(';');
    const auto coding = parse_coding(trim(item.substr(0, semicolon)));
    if (!coding) continue;
    int q = 1000;
    bool valid = true;
    std::string_view params = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
    while (!params.empty()) {
      const auto next = params.find(';');
      const std::string_view param = trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      const auto eq = param.find('=');
      // Parameters other than q are passed over; if q is repeated, the last one counts.
      if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "q")) continue;
      const auto parsed = parse_qvalue(trim(param.substr(eq + 1)));
      if (!parsed) {
        valid = false;
        break;
      }
      q = *parsed;
    }
    // A malformed weight drops the whole entry instead of counting as 1, and a zero weight means
    // the client refuses that coding.
    if (!valid || q == 0) continue;
    if (!best || q > best_q || (q == best_q && *coding > *best)) {
      best = *coding;
      best_q = q;
    }
  }
  return best.value_or(ContentCoding::Identity);
}

std::string compress(ContentCoding coding, std::string_view data, const CompressionOptions& options) {
  switch (coding) {
    case ContentCoding::Identity:
      return std::string(data);
    case ContentCoding::Deflate:
      return zlib_compress(data, options.zlib_level, false);
    case ContentCoding::Gzip:
      return zlib_compress(data, options.zlib_level, true);
    case ContentCoding::Br:
      return brotli_compress(data, options.brotli_quality);
  }
  return std::string(data);
}

ContentCoding request_coding(const Headers& headers) {
  const auto values = headers.get_all("accept-encoding");
  // The usual single field is parsed in place; repeated fields are joined with commas first, since
  // together they form one list.
  if (values.size() == 1) return preferred_coding(values.front());
  std::string joined;
  for (const auto v : values) {
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  return preferred_coding(joined);
}

void compress_reply(ContentCoding coding, Response& response, const CompressionOptions& options) {
  if (coding == ContentCoding::Identity) return;
  // These statuses never carry a body, so there is nothing to encode.
  if (response.status < 200 || response.status == 204 || response.status == 304) return;
  if (response.headers.contains("content-encoding")) return;
  // The size threshold applies only when the body's size is known; a body flagged as unknown is
  // encoded however short it is.
  if (!response.body_size_unknown && response.body.size() < options.min_size) return;
  if (const auto type = response.headers.get("content-type"); type && exempt_content_type(*type)) return;
  // The body is encoded before any header changes, so if compression throws, the reply still has
  // its old body and matching headers.
  response.body = compress(coding, response.body, options);
  // The old length described the body before encoding.
  response.headers.erase("content-length");
  response.headers.set("content-encoding", std::string(coding_name(coding)));
  // Tells caches that the stored reply depends on the request's Accept-Encoding; added beside any
  // Vary field already present.
  response.headers.add("vary", "accept-encoding");
}

Layer compression_layer(CompressionOptions options) {
  // The coding is chosen from the request, which the reply's way back no longer holds.
  return PlainLayer{[](Request& request, std::uint32_t& note) -> std::optional<Response> {
                      // Returning no response lets the request go on to the handler; the note is
                      // the only thing passed to the reply step, which casts it back to the enum.
                      note = static_cast<std::uint32_t>(request_coding(request.headers));
                      return std::nullopt;
                    },
                    [options](Response& reply, std::uint32_t note) {
                      compress_reply(static_cast<ContentCoding>(note), reply, options);
                    }};
}

}  // namespace vellmor::http
