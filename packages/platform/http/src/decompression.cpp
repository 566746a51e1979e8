/*
 * Decodes whole gzip, zlib or raw deflate buffers in memory and caps the decoded size. The public
 * functions differ only in the Wrapper they give inflate_all, which chooses zlib's window bits and
 * the format name for errors. inflate_all grows one output string and calls inflate until the data
 * ends, fails or passes the cap. Failures come back as a DecompressError, never as partial output.
 */
#include "vellmor/http/decompression.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace vellmor::http {

std::string DecompressError::to_string() const {
  switch (kind) {
    case Kind::OutputLimit:
      return fmt::format("decoded {} data exceeds {} bytes", format, limit);
    case Kind::InvalidData:
      return fmt::format("invalid {} data: {}", format, detail);
    case Kind::UnexpectedEnd:
      return fmt::format("{} data ends early", format);
  }
  return "decompression failed";
}

namespace {

enum class Wrapper { Gzip, Zlib, Raw };

// Owns the zlib state and ends it only when its setup succeeded. Copying is off because two copies
// would both release the same state.
class Inflater {
 public:
  explicit Inflater(int window_bits) { ok_ = inflateInit2(&stream_, window_bits) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

expected<std::string, DecompressError> inflate_all(std::string_view data, std::size_t max_output, Wrapper wrapper) {
  const char* format = wrapper == Wrapper::Gzip ? "gzip" : wrapper == Wrapper::Zlib ? "zlib" : "deflate";
  const auto fail = [&](DecompressError::Kind kind, std::string detail = {}) {
    return make_unexpected(DecompressError{kind, format, max_output, std::move(detail)});
  };
  // 15 asks for the largest window, 32 KiB; adding 16 makes zlib expect a gzip wrapper, and a
  // negative value means no header or checksum at all.
  Inflater inflater(wrapper == Wrapper::Gzip ? 15 + 16 : wrapper == Wrapper::Zlib ? 15 : -15);
  if (!inflater.ok()) return fail(DecompressError::Kind::InvalidData, "out of memory");
  z_stream& z = inflater.stream();

  // One byte past the limit tells "exactly the limit" from "more than the limit".
  const std::size_t cap = max_output == SIZE_MAX ? max_output : max_output + 1;
  std::string out;
  // A 1,000-byte input starts with 16 KiB of output and a 100,000-byte one with 400,000 bytes,
  // each cut to cap.
  out.resize(std::min(cap, std::max<std::size_t>(data.size() * 4, 16 * 1024)));
  std::size_t produced = 0;
  std::size_t consumed = 0;

  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= cap) return fail(DecompressError::Kind::OutputLimit);
      out.resize(std::min(cap, out.size() * 2));
    }
    // zlib counts in uInt; feed and drain in pieces that fit.
    const std::size_t in_chunk = std::min<std::size_t>(data.size() - consumed, 1U << 30);
    const std::size_t out_chunk = std::min<std::size_t>(out.size() - produced, 1U << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    z.avail_in = static_cast<uInt>(in_chunk);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(out_chunk);
    const int rc = inflate(&z, Z_NO_FLUSH);
    // avail_in and avail_out now hold what was left over, so the differences are the bytes used
    // and written.
    consumed += in_chunk - z.avail_in;
    produced += out_chunk - z.avail_out;

    // With max_output 100 the buffer may grow to 101 bytes: 100 decoded bytes pass, and the 101st
    // fails here.
    if (produced > max_output) return fail(DecompressError::Kind::OutputLimit);
    if (rc == Z_STREAM_END) {
      if (consumed == data.size()) break;
      // Another gzip member may follow; anything after a zlib or raw stream is an error.
      if (wrapper != Wrapper::Gzip) return fail(DecompressError::Kind::InvalidData, "bytes after the end of the stream");
      // The reset keeps the window settings, while consumed and produced carry on, so the next
      // member's output is appended to the last one's and the limit covers their sum.
      if (inflateReset(&z) != Z_OK) return fail(DecompressError::Kind::InvalidData, "cannot restart the decoder");
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      // No progress possible: either the input is used up or the output is full.
      if (z.avail_out == 0) continue;
      // Truncated input gets here on the pass that has nothing left to feed; empty input does so
      // on the first pass.
      return fail(DecompressError::Kind::UnexpectedEnd);
    }
    if (rc == Z_NEED_DICT) return fail(DecompressError::Kind::InvalidData, "preset dictionary required");
    if (rc == Z_MEM_ERROR) return fail(DecompressError::Kind::InvalidData, "out of memory");
    return fail(DecompressError::Kind::InvalidData, z.msg != nullptr ? z.msg : "corrupt data");
  }
  out.resize(produced);
  return out;
}

}  // namespace

expected<std::string, DecompressError> gunzip(std::string_view data, std::size_t max_output) {
  return inflate_all(data, max_output, Wrapper::Gzip);
}

expected<std::string, DecompressError> inflate_zlib(std::string_view data, std::size_t max_output) {
  return inflate_all(data, max_output, Wrapper::Zlib);
}

expected<std::string, DecompressError> inflate_raw(std::string_view data, std::size_t max_output) {
  return inflate_all(data, max_output, Wrapper::Raw);
}

}  // namespace vellmor::http
