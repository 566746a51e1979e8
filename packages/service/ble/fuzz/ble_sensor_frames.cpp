// Every frame a sensor answers with: live environment, sync description, log records at any
// offset, calibration and pairing answers. Each is read through the bounds-checked cursor and
// must fail with a value, never read past the frame.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vellmor/ble/sensor_frames.hpp"

using namespace vellmor::ble;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that an overread hits the sanitizer's redzone.
  const std::vector<std::uint8_t> frame(data, data + size);
  const ByteView bytes(frame);

  auto live = parse_live_environment(bytes);
  if (live.has_value() != (size >= live_environment_length)) std::abort();
  auto description = parse_sync_description(bytes);
  if (description.has_value() != (size >= sync_description_length)) std::abort();
  if (description) (void)check_declared_point_count(description->point_count);

  // The first byte picks an offset, also far past the end.
  const std::size_t offset = size == 0 ? 0 : (data[0] < 0xF0 ? data[0] : SIZE_MAX - data[0]);
  auto record = parse_log_record(bytes, offset);
  const bool fits = offset <= SIZE_MAX - log_record_length && offset + log_record_length <= size;
  if (record.has_value() != fits) std::abort();
  if (record) {
    auto reading = reading_from_log_record(*record, 1, {}, record->cal_ec, offset, -static_cast<std::int32_t>(offset),
                                           static_cast<std::int32_t>(size), "fuzz");
    if (!reading.raw_vwc || *reading.raw_vwc < 0 || !reading.raw_ec || *reading.raw_ec < 0) std::abort();
  }

  (void)check_calibration_ack(bytes);
  auto token = parse_pairing_token_response(bytes);
  if (token && size != pairing_answer_length) std::abort();
  return 0;
}
