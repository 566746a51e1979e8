// COBS decoding of arbitrary input; whatever decodes must survive a stuff/unstuff round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vellmor/proto/cobs.hpp"

using namespace vellmor::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);

  // A frame-sized output exercises the capacity checks; output never exceeds the input size.
  std::uint8_t small[1060];
  (void)cobs_decode(input, MutableBytes(small, sizeof small));

  std::vector<std::uint8_t> decoded(size);
  auto n = cobs_decode(input, decoded);
  if (!n) return 0;
  if (*n > size) std::abort();
  decoded.resize(*n);

  std::vector<std::uint8_t> stuffed(cobs_max_encoded_size(decoded.size()));
  auto m = cobs_encode(decoded, stuffed);
  if (!m) std::abort();
  stuffed.resize(*m);
  for (auto b : stuffed)
    if (b == 0) std::abort();

  // Room for exactly the encoding gives the same bytes; one byte less is refused.
  std::vector<std::uint8_t> exact(stuffed.size());
  auto e = cobs_encode(decoded, exact);
  if (!e || exact != stuffed) std::abort();
  std::vector<std::uint8_t> short_out(stuffed.size() - 1);
  auto s = cobs_encode(decoded, short_out);
  if (s || s.error().kind != WireErrorKind::OutputTooSmall) std::abort();

  std::vector<std::uint8_t> again(decoded.size());
  auto k = cobs_decode(stuffed, again);
  if (!k || *k != decoded.size() || (!decoded.empty() && std::memcmp(again.data(), decoded.data(), *k) != 0))
    std::abort();
  return 0;
}
