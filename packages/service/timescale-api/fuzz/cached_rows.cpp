// Cached reply texts come back from Redis: reading one must never crash, and what is read must
// write and read back to the same text (writing keeps whole milliseconds, so the first write may
// drop finer digits; after that the form is fixed).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vellmor/timescale_api/readings/rows.hpp"

using namespace vellmor::timescale_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto rows = read_sensor_rows_json(text)) {
    const std::string written = sensor_rows_json(*rows);
    auto again = read_sensor_rows_json(written);
    if (!again || sensor_rows_json(*again) != written) std::abort();
  }
  if (auto rows = read_cagg_rows_json(text)) {
    const std::string written = cagg_rows_json(*rows);
    auto again = read_cagg_rows_json(written);
    if (!again || cagg_rows_json(*again) != written) std::abort();
  }
  return 0;
}
