// Every value a smart outlet notifies: the match against the awaited key, the write status and
// the read value. None may read past the value, and a decoded value always fits inside it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vellmor/ble/moko_outlet.hpp"

using namespace vellmor::ble;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that an overread hits the sanitizer's redzone.
  const std::vector<std::uint8_t> value(data, data + size);
  const std::uint8_t key = size > 2 ? value[2] : 0;
  const bool matches = outlet_reply_for(value, key);
  if (matches && (size < 4 || value[0] != outlet_frame_marker || size < 4u + value[3])) std::abort();
  if (outlet_write_accepted(value) && !matches) std::abort();
  auto read = decode_outlet_read_reply(value, key);
  if (read && (!matches || value[1] != outlet_read || read->size() != value[3])) std::abort();
  // Another key never matches what answers this one.
  if (outlet_reply_for(value, static_cast<std::uint8_t>(key + 1))) std::abort();
  // A frame built from the input's bytes is always a whole frame for its key.
  const std::vector<std::uint8_t> payload(value.begin(), value.begin() + std::min<std::size_t>(size, 255));
  if (!outlet_reply_for(build_outlet_frame(outlet_write, key, payload), key)) std::abort();
  return 0;
}
