#include "vellmor/proto/cobs.hpp"

#include <bit>
#include <cstring>

namespace vellmor::proto {
namespace {

constexpr std::size_t kMaxRun = 254;

// 0x80 in the lowest zero byte of v (and possibly in bytes above it), 0 when v has none.
inline std::uint64_t zero_byte_mask(std::uint64_t v) {
  return (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Copies of runs go through memmove on purpose: with a size known to be at most 254, GCC
// expands memcpy inline as rep movsq, which measured two to three times slower here than the
// library call. The regions never overlap.
inline void copy_run(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) { std::memmove(dst, src, n); }

}  // namespace

// Frames are mostly ciphertext, with a zero roughly every 256 bytes: each zero is found with
// one memchr over the rest of the input and the bytes before it are copied in bulk, instead of
// branching on every byte.
expected<std::size_t, WireError> cobs_encode(Bytes input, MutableBytes output) {
  const std::uint8_t* in = input.data();
  const std::size_t n = input.size();
  std::uint8_t* out = output.data();
  const std::size_t cap = output.size();
  std::size_t i = 0;
  std::size_t o = 0;
  for (;;) {
    // Headers are full of zeros: a zero within the next 8 bytes is found and copied without
    // library calls. The 8-byte store lands only on positions later bytes overwrite.
    if (n - i >= 8 && cap - o >= 9) {
      if (const std::uint64_t m = zero_byte_mask(load_le64(in + i))) {
        const std::size_t run = static_cast<std::size_t>(std::countr_zero(m)) / 8;
        out[o] = static_cast<std::uint8_t>(run + 1);
        std::memcpy(out + o + 1, in + i, 8);
        o += run + 1;
        i += run + 1;
        continue;
      }
    }
    const void* zero = i < n ? std::memchr(in + i, 0, n - i) : nullptr;
    const std::size_t stop = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - in) : n;
    // A run that reaches 254 bytes is closed with 0xFF; no zero is implied after it.
    while (stop - i >= kMaxRun) {
      if (cap - o < kMaxRun + 1) return make_unexpected(WireError::output_too_small(o, kMaxRun + 1, cap - o));
      out[o] = 0xFF;
      copy_run(out + o + 1, in + i, kMaxRun);
      o += kMaxRun + 1;
      i += kMaxRun;
    }
    const std::size_t run = stop - i;
    if (cap - o < run + 1) return make_unexpected(WireError::output_too_small(o, run + 1, cap - o));
    out[o] = static_cast<std::uint8_t>(run + 1);
    if (run) copy_run(out + o + 1, in + i, run);
    o += run + 1;
    if (!zero) return o;
    i = stop + 1;  // the zero is implied by the code; a run, maybe empty, always follows it
  }
}

expected<std::size_t, WireError> cobs_decode(Bytes input, MutableBytes output) {
  const std::uint8_t* in = input.data();
  const std::size_t n = input.size();
  std::uint8_t* out = output.data();
  const std::size_t cap = output.size();
  std::size_t i = 0;
  std::size_t o = 0;
  while (i < n) {
    const std::size_t code = in[i];
    if (code == 0 || code > n - i) return make_unexpected(WireError::invalid_value());
    const std::size_t run = code - 1;
    if (cap - o < run) return make_unexpected(WireError::output_too_small(o, run, cap - o));
    if (run <= 8 && n - i > 8 && cap - o >= 8) {
      // Short runs (header fields) as one fixed 8-byte copy; the excess is overwritten next.
      std::memcpy(out + o, in + i + 1, 8);
    } else if (run) {
      copy_run(out + o, in + i + 1, run);
    }
    o += run;
    i += code;
    if (code != 0xFF && i < n) {
      if (o == cap) return make_unexpected(WireError::output_too_small(o, 1, 0));
      out[o++] = 0;
    }
  }
  return o;
}

}  // namespace vellmor::proto
