#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vellmor/http/handler.hpp"

namespace vellmor::http {

enum class ContentCoding : std::uint8_t { Identity, Deflate, Gzip, Br };

// "identity", "deflate", "gzip", "br"
std::string_view coding_name(ContentCoding coding);

// The coding a reply gets from the request's Accept-Encoding (several header fields joined
// with ","): the highest q-value among br, gzip, deflate and identity; q=0 refuses a coding;
// equal weights prefer br, then gzip, then deflate, then identity. Unknown codings, "*" and
// entries with a malformed q-value are ignored. An empty value gives Identity.
ContentCoding preferred_coding(std::string_view accept_encoding);

struct CompressionOptions {
  // Brotli's own default (11) is far too slow for live replies.
  int brotli_quality = 5;
  int zlib_level = 6;  // gzip and deflate
  // Bodies known to be shorter are left alone.
  std::size_t min_size = 32;
};

// Compresses `data` whole; Identity returns it unchanged. deflate is the zlib format.
std::string compress(ContentCoding coding, std::string_view data, const CompressionOptions& options = {});

// The coding a request's Accept-Encoding fields (joined with ",") ask for.
ContentCoding request_coding(const Headers& headers);

// Compresses a reply with `coding` unless it is exempt as compression_layer() says below; for
// replies made outside the layers, such as a head check's.
void compress_reply(ContentCoding coding, Response& response, const CompressionOptions& options = {});

// A layer compressing reply bodies with the coding preferred_coding() picks. A reply is left
// unchanged when it already has a Content-Encoding, when its status allows no body (1xx, 204,
// 304), when its body is known to be shorter than
// min_size, or when its content type is application/grpc, text/event-stream or image/* (except
// image/svg+xml). A compressed reply gets Content-Encoding and "Vary: accept-encoding".
Layer compression_layer(CompressionOptions options = {});

}  // namespace vellmor::http
