/*
 * Reads JSON request bodies ahead of the handlers. The function read_json_body decompresses the
 * body, decodes its charset to UTF-8, drops a byte order mark and stores either PlainBulkRows or
 * ParsedJson in the request's extensions, where take_parsed_json picks up the latter. The order
 * matters: the charset describes the decompressed bytes, and the JSON readers work on UTF-8.
 * Requests of another content type pass through unchanged, and a body that cannot be read gets one
 * common internal error reply.
 */
#include "vellmor/timescale_api/spine/body_layer.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "vellmor/expected.hpp"
#include "vellmor/http/decompression.hpp"
#include "vellmor/http/headers.hpp"
#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/json/utf8.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/timescale_api/readings/plain_bulk.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {

namespace {

constexpr std::string_view kBodyLayerTarget = "vellmor_timescale_api::app";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // U+FEFF

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty() && json::is_json_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && json::is_json_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string lower_header_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Header values with other bytes are treated as absent.
std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name) {
  const auto value = headers.get(name);
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return value;
}

bool is_json_content_type(std::string_view content_type) {
  // Parameters after the first ';' are ignored and case does not matter, so "Application/JSON;
  // charset=utf-16" qualifies.
  return http::iequals(trim_white_space(content_type.substr(0, content_type.find(';'))), "application/json");
}

bool in_range(unsigned value, unsigned low, unsigned high) { return value >= low && value <= high; }

// At an ill-formed position: how many bytes the one U+FFFD replaces (the longest prefix of a
// well-formed sequence, at least one byte).
std::size_t ill_formed_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) -> unsigned {
    // Past the end this yields 0x100, which lies above every range tested below, so a sequence cut
    // off by the end of the text needs no bounds check of its own.
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0x100U;
  };
  const unsigned lead = byte(0);
  std::size_t length = 0;
  // Four lead bytes narrow the range of the second byte: E0 and F0 raise its lower end to exclude
  // overlong forms, ED lowers the upper end to exclude surrogates, and F4 lowers it to stay within
  // U+10FFFF.
  unsigned second_low = 0x80;
  unsigned second_high = 0xBF;
  if (in_range(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (in_range(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 1;
  }
  // For E0 80 the second byte is below A0, so only the lead is replaced. For E2 82 41 the second
  // byte fits and the third does not, so the result is 2 and the 'A' survives.
  if (!in_range(byte(1), second_low, second_high)) return 1;
  std::size_t k = 2;
  while (k < length && in_range(byte(k), 0x80, 0xBF)) ++k;
  return k;
}

http::Response failure_reply() {
  http::Response reply = internal_error_response(ErrorBody{"Internal server error", "INTERNAL_ERROR"});
  add_server_headers(reply);
  finalize_response(reply);
  return reply;
}

struct ReadFailure {
  std::string text;  // logged
};

// The decoded body, or nullopt when it is over the limit (the caller answers without a log).
expected<std::optional<std::string>, ReadFailure> read_body(std::string body, std::string_view coding) {
  // One byte above the limit: a body of exactly kBodyLimit bytes passes, and reaching this bound
  // means it is too long. The decompressors get the same bound for their output.
  constexpr std::size_t kReadBound = kBodyLimit + 1;
  if (coding == "identity") {
    if (body.size() >= kReadBound) return std::optional<std::string>();
    return std::optional<std::string>(std::move(body));
  }
  if (coding != "gzip" && coding != "deflate") return make_unexpected(ReadFailure{"unsupported content encoding"});
  auto decoded = coding == "gzip" ? http::gunzip(body, kReadBound) : http::inflate_zlib(body, kReadBound);
  if (!decoded) {
    // Hitting the output bound is the over-limit case and not a decoding error, so it comes back
    // as an empty optional like the size tests do.
    if (decoded.error().kind == http::DecompressError::Kind::OutputLimit) return std::optional<std::string>();
    return make_unexpected(ReadFailure{decoded.error().to_string()});
  }
  if (decoded->size() >= kReadBound) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*decoded));
}

}  // namespace

std::string utf8_lossy(std::string bytes) {
  std::size_t i = 0;
  // Most bodies are valid, and most of their bytes ASCII: skip those eight at a time, and only
  // copy once something has to be replaced.
  for (;;) {
    // The mask tests the top bit of eight bytes at once, and memcpy avoids an unaligned read. A
    // word with a non-ASCII byte, or a tail under eight bytes, is handed to the sequence check
    // below, which advances by one character before the fast loop resumes.
    for (std::uint64_t word = 0; i + 8 <= bytes.size(); i += 8) {
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
    }
    const std::size_t length = json::utf8_sequence_length(bytes, i);
    if (length == 0) break;
    i += length;
  }
  // A zero length ends the loop both at an ill-formed byte and at the end of the text; this test
  // tells the two apart, and valid input is returned without building a second string.
  if (i == bytes.size()) return bytes;
  std::string out(bytes, 0, i);
  // A replaced byte can grow to three, so a little spare room saves a reallocation when there are
  // few of them.
  out.reserve(bytes.size() + 16);
  while (i < bytes.size()) {
    if (const std::size_t length = json::utf8_sequence_length(bytes, i)) {
      out.append(bytes, i, length);
      i += length;
    } else {
      out += kReplacement;
      i += ill_formed_length(bytes, i);
    }
  }
  return out;
}

std::optional<std::string> utf16_to_text(std::string_view bytes, bool big_endian) {
  // An odd byte count cannot be whole 16-bit units, and the entire text is refused instead of
  // losing its last byte.
  if (bytes.size() % 2 != 0) return std::nullopt;
  const auto unit_at = [&](std::size_t k) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * k]);
    const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return big_endian ? (std::uint32_t{a} << 8) | b : (std::uint32_t{b} << 8) | a;
  };
  const std::size_t units = bytes.size() / 2;
  std::string out;
  out.reserve(units);
  for (std::size_t k = 0; k < units; ++k) {
    const std::uint32_t unit = unit_at(k);
    // A high half followed by a low half forms one character: D83D DE00 gives U+1F600. The extra
    // increment skips the low half, which would otherwise be replaced as a stray one.
    if (json::is_high_surrogate(unit) && k + 1 < units) {
      const std::uint32_t low = unit_at(k + 1);
      if (json::is_low_surrogate(low)) {
        json::append_utf8(out, json::combine_surrogates(unit, low));
        ++k;
        continue;
      }
    }
    // A half without its partner becomes U+FFFD, and the unit after it is still read on its own.
    if (json::is_high_surrogate(unit) || json::is_low_surrogate(unit)) {
      out += kReplacement;
    } else {
      json::append_utf8(out, unit);
    }
  }
  return out;
}

// The charset must already be lower-case, as body_charset returns it. An unknown name gives
// nullopt, which the layer answers with the failure reply.
std::optional<std::string> decode_body_text(std::string bytes, std::string_view charset) {
  if (charset == "utf-8" || charset == "utf8") return utf8_lossy(std::move(bytes));
  if (charset == "utf-16" || charset == "utf16") {
    const std::string_view view(bytes);
    // Plain "utf-16" lets the byte order mark choose the order and falls back to little-endian.
    // The explicit le and be names keep a mark in the text, and read_json_body strips it later in
    // its UTF-8 form.
    if (view.substr(0, 2) == "\xFE\xFF") return utf16_to_text(view.substr(2), true);
    if (view.substr(0, 2) == "\xFF\xFE") return utf16_to_text(view.substr(2), false);
    return utf16_to_text(view, false);
  }
  if (charset == "utf-16le" || charset == "utf16le") return utf16_to_text(bytes, false);
  if (charset == "utf-16be" || charset == "utf16be") return utf16_to_text(bytes, true);
  return std::nullopt;
}

std::string body_charset(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    const std::string_view rest = content_type.substr(at + 1);
    const std::size_t end = rest.find(';');
    const std::string_view piece = rest.substr(0, end);
    // The offset end counts from the character after the current ';', so at + 1 + end is the
    // position of the next one in the full header. It is advanced before the continue below, which
    // would otherwise loop on the same piece.
    at = end == std::string_view::npos ? end : at + 1 + end;
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos || !http::iequals(trim_white_space(piece.substr(0, equals)), "charset")) continue;
    // The first charset parameter wins. White space goes first, then double and then single
    // quotes, so charset="UTF-8" yields utf-8.
    return lower_header_text(trim_char(trim_char(trim_white_space(piece.substr(equals + 1)), '"'), '\''));
  }
  return "utf-8";
}

namespace {

std::optional<http::Response> read_json_body(http::Request& request, std::uint32_t&) {
  const auto content_type = visible_header(request.headers, "content-type");
  if (!content_type || !is_json_content_type(*content_type)) return std::nullopt;

  const std::string charset = body_charset(*content_type);
  const auto encoding = visible_header(request.headers, "content-encoding");
  const std::string coding = encoding ? lower_header_text(trim_white_space(*encoding)) : std::string("identity");

  auto read = read_body(std::move(request.body), coding);
  // A moved-from string has an unspecified value; this leaves the body definitely empty for
  // whatever runs next.
  request.body = std::string();
  if (!read) {
    log::warn(kBodyLayerTarget, "Firebase-compatible JSON body limit rejection", {{"error", read.error().text}});
    return failure_reply();
  }
  if (!*read) return failure_reply();

  auto text = decode_body_text(std::move(**read), charset);
  if (!text) return failure_reply();
  std::string_view view(*text);
  // Only the view moves forward; text still owns the bytes and must stay until parsing is done.
  if (view.substr(0, kByteOrderMark.size()) == kByteOrderMark) view.remove_prefix(kByteOrderMark.size());

  // Most bulk bodies have the one plain shape the ingest clients write: read it into rows here.
  std::optional<std::vector<SensorRow>> plain_rows;
  // A body that does not have the plain shape leaves plain_rows empty and goes through the general
  // parser below.
  if (request.method == "POST" && request.path() == kBulkPath) plain_rows = read_plain_bulk_body(view);

  // An empty or blank body counts as an empty object, not as an error.
  json::Value value = json::Value::object();
  const std::string_view content = trim_white_space(view);
  if (!plain_rows && !content.empty()) {
    // Only an object or an array is accepted at the top level; a bare value such as 42 gets the
    // failure reply.
    if (content.front() != '{' && content.front() != '[') return failure_reply();
    auto parsed = json::parse_lenient(view);
    if (!parsed) return failure_reply();
    value = std::move(*parsed);
  }
  // Frees the decoded text before the handler runs. From here on view and content point to
  // released memory and must not be used.
  text.reset();

  // Both headers described the body as it was sent, which has now been decoded and consumed.
  request.headers.erase("content-encoding");
  request.headers.erase("content-length");
  if (plain_rows) {
    request.extensions.insert(PlainBulkRows{std::move(*plain_rows)});
  } else {
    request.extensions.insert(ParsedJson{std::move(value)});
  }
  return std::nullopt;
}

}  // namespace

http::Layer body_layer() { return http::PlainLayer{&read_json_body, nullptr}; }

json::Value take_parsed_json(http::Request& request) {
  // The stored value is already the handlers' value type, so taking it cannot fail.
  if (auto parsed = request.extensions.take<ParsedJson>()) return std::move(parsed->value);
  // Reached when no ParsedJson was stored: the content type was not JSON, or the body went into
  // PlainBulkRows instead.
  return json::Value(nullptr);
}

}  // namespace vellmor::timescale_api
