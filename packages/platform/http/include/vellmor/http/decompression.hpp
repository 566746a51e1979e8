#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::http {

struct DecompressError {
  enum class Kind : std::uint8_t {
    OutputLimit,    // the decoded data would be longer than the limit
    InvalidData,    // not valid data of the format (detail says why)
    UnexpectedEnd,  // the data ends inside the compressed stream
  };
  Kind kind;
  std::string format;  // "gzip", "zlib", "deflate"
  std::size_t limit = 0;
  std::string detail;

  // "decoded gzip data exceeds 10485760 bytes", "invalid zlib data: incorrect header check",
  // "gzip data ends early"
  std::string to_string() const;
};

// Each decodes `data` whole and refuses, without decoding further, as soon as the output would
// exceed `max_output` bytes (exactly `max_output` bytes are fine). Bytes after the end of the
// stream are invalid data, except that gzip reads every member of a multi-member file.
expected<std::string, DecompressError> gunzip(std::string_view data, std::size_t max_output);
// RFC 1950 (zlib header and Adler-32), what HTTP calls "deflate".
expected<std::string, DecompressError> inflate_zlib(std::string_view data, std::size_t max_output);
// RFC 1951 without any wrapper.
expected<std::string, DecompressError> inflate_raw(std::string_view data, std::size_t max_output);

}  // namespace vellmor::http
