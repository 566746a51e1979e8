#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vellmor/timescale_api/spine/body_layer.hpp"

// The first byte picks the charset; whatever the decoder gives must be valid UTF-8 already,
// so decoding it again as UTF-8 changes nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kCharsets[] = {"utf-8", "utf-16", "utf-16le", "utf-16be", "latin1"};
  if (size == 0) return 0;
  const std::string_view charset = kCharsets[data[0] % 5];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto text = vellmor::timescale_api::decode_body_text(bytes, charset);
  if (charset == "latin1") {
    if (text) std::abort();
    return 0;
  }
  if (!text) {
    if (charset == "utf-8" || bytes.size() % 2 == 0) std::abort();
    return 0;
  }
  if (vellmor::timescale_api::utf8_lossy(*text) != *text) std::abort();
  return 0;
}
