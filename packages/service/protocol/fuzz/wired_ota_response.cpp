/*
 * Feeds arbitrary bytes to the wired OTA response decoder and aborts when an accepted answer holds
 * an out-of-range field or does not re-encode to the same bytes. Input the decoder refuses ends
 * the run normally.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "vellmor/protocol/wired_ota.hpp"

using namespace vellmor::protocol;

// A decoded answer, written back, must give exactly the input bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = decode_wired_ota_response(vellmor::proto::Bytes(data, size));
  if (!decoded) return 0;
  std::uint8_t again[6] = {};
  std::size_t length = 0;
  if (const auto* control = std::get_if<WiredOtaControlAnswer>(&*decoded)) {
    if (control->operation < 1 || control->operation > 3 || control->status > kWiredOtaMaxStatus) std::abort();
    again[0] = control->operation;
    again[1] = control->status;
    length = 2;
  } else {
    const auto& answer = std::get<WiredOtaDataAnswer>(*decoded);
    if (answer.status > kWiredOtaMaxStatus) std::abort();
    again[0] = kWiredOtaDataAnswerKind;
    again[1] = answer.status;
    vellmor::proto::put_u32_le(&again[2], answer.bytes_received);
    length = 6;
  }
  // The lengths are compared first, so memcmp runs only when `size` is 2 or 6 and stays within
  // `again`.
  if (length != size || std::memcmp(again, data, size) != 0) std::abort();
  return 0;
}
