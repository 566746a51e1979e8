#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vellmor/http/handler.hpp"
#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"
#include "vellmor/json/value.hpp"

namespace vellmor::timescale_api {

// The request body as body_layer parsed it; handlers take it with take_parsed_json and never
// read the body themselves.
struct ParsedJson {
  json::Value value;
};

// Decoded bytes a JSON body may have; the read stops one byte past it.
inline constexpr std::size_t kBodyLimit = 10485760;

// For a request whose content type is application/json: undoes the content coding (identity,
// gzip, deflate), enforces kBodyLimit on the decoded bytes, decodes the text by its charset,
// parses it leniently (an empty or blank body is {}, the top must be an object or an array)
// and hands the request on with an empty body and the value as its ParsedJson (a bulk body of the
// plain shape goes on as its rows instead, a PlainBulkRows: see plain_bulk.hpp). Every failure is
// answered 500 {"success":false,"error":"Internal server error","errorCode":"INTERNAL_ERROR"},
// finished here; other requests pass untouched. Runs after the access checks, so only requests
// that passed them cost a decode. The layer keeps no state.
http::Layer body_layer();

// Moves the request's parsed body out; JSON null when the body layer parsed none (no JSON
// content type), whatever the body holds.
json::Value take_parsed_json(http::Request& request);

// The charset parameter of a content type, unquoted and lower-cased; "utf-8" when none is given.
// `content_type` is the whole header value.
std::string body_charset(std::string_view content_type);

// Bytes to UTF-8 text by charset: utf-8 (invalid sequences become U+FFFD), utf-16 (by its
// byte-order mark, little-endian without one), utf-16le, utf-16be (and the spellings without
// "-"). nullopt for another charset or a UTF-16 body of odd length.
std::optional<std::string> decode_body_text(std::string bytes, std::string_view charset);

// UTF-16 of either byte order to UTF-8, an unpaired surrogate giving U+FFFD; nullopt for an
// odd number of bytes.
std::optional<std::string> utf16_to_text(std::string_view bytes, bool big_endian);

// UTF-8 with every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string bytes);

}  // namespace vellmor::timescale_api
