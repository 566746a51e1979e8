#pragma once

// The controller firmware update over the USB-RS485 session: BEGIN (bank erase), the image in
// sealed DATA requests, END with the CRC-32 and the detached signature, and the restart check
// when the END acknowledgement is lost. Blocks its thread for the whole transfer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "vellmor/wired_session/session.hpp"

namespace vellmor::wired_session {

inline constexpr std::uint32_t wired_ota_max_chunk = 1020;
inline constexpr std::uint32_t wired_ota_default_chunk = 512;

// Product values; tests shrink them.
struct WiredOtaTimings {
  std::chrono::milliseconds begin_timeout{120'000};  // the controller erases its bank
  std::chrono::milliseconds data_timeout{10'000};
  std::chrono::milliseconds end_timeout{120'000};  // the controller verifies the image
  int chunk_attempts = 4;
  std::chrono::milliseconds retry_pause{250};
  std::chrono::milliseconds probe_timeout{750};
  std::chrono::milliseconds restart_window{90'000};
  std::chrono::milliseconds probe_pause{500};
  int unanswered_for_restart = 3;
};

struct WiredOtaImage {
  std::span<const std::uint8_t> image;
  std::span<const std::uint8_t> signature;
  std::uint32_t image_id = 1;
  std::uint32_t chunk_size = wired_ota_default_chunk;
};

// Called after every acknowledged chunk with the bytes the controller holds and the image size.
using WiredOtaProgress = std::function<void(std::uint32_t sent, std::uint32_t total)>;

// Opens its own session (closing a cached one for the same target first, never filling the
// cache) and closes it on every outcome.
Result<void> run_wired_ota(SessionSlot& slot, const UsbRs485Target& target, const WiredOtaImage& image,
                           const SessionSettings& settings, const WiredOtaTimings& timings,
                           const WiredOtaProgress& progress);

// After an END that got no answer: success once the controller stops answering probes (it has
// rebooted into its bootloader), else the deadline's sentence naming `end_error`.
Result<void> verify_device_restart(UsbRs485Session& session, const BleError& end_error, const WiredOtaTimings& timings);

}  // namespace vellmor::wired_session
