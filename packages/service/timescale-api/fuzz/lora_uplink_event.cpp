// The single-uplink route reads whatever a caller posts: the event reader must never crash, and
// a reading it makes never carries a value that is not finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/timescale_api/readings/lora_uplink.hpp"

using namespace vellmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)timescale_api::lenient_base64_decode(text);
  auto event = json::parse_lenient(text);
  if (!event) return 0;
  const pg::Timestamp now{std::chrono::microseconds(1'700'000'000'000'000)};
  if (auto row = timescale_api::lora_uplink_row(*event, now)) {
    if (row->source != "lora") std::abort();
    for (const auto& value : row->values) {
      if (value && !std::isfinite(*value)) std::abort();
    }
  }
  return 0;
}
