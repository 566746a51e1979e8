#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/lora/bulk_reading.hpp"
#include "vellmor/lora/uplink.hpp"

// Any message body reads as an event or an error text; an event's time, once read, is written
// in a form that reads back to the same instant.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto uplink = vellmor::lora::read_uplink(body);
  if (!uplink) {
    if (uplink.error().text.empty()) std::abort();
    return 0;
  }
  const std::string_view time_text = uplink->time ? std::string_view(*uplink->time) : body;
  if (const auto time = vellmor::lora::parse_reading_time(time_text)) {
    const auto again = vellmor::lora::parse_reading_time(vellmor::lora::format_reading_time(*time));
    if (!again || *again != *time) std::abort();
  }
  return 0;
}
