#pragma once

// Delivering a firmware image to a connected, authorized Kyz controller over its OTA
// characteristics: BEGIN, the bank erase, the image in numbered chunks acknowledged a window at
// a time, reconnecting and resuming when the link drops, END with the CRC-32 and the signature,
// and ABORT when the update fails after BEGIN so the controller leaves its exclusive mode.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/central.hpp"
#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/error.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::ble {

// How every update paces and frames its image.
struct KyzBleOtaOptions {
  std::chrono::milliseconds pacing{22};  // between two DATA writes
  std::uint32_t chunk_size = 96;         // image bytes in one DATA frame
  std::uint32_t window = 8;              // DATA frames between two acknowledgements
  bool acknowledged_data = true;         // DATA written with response
  std::uint8_t bank = 254;
};

// The waits and the reconnection's search of one update. The defaults are the product's; tests
// shrink them.
struct KyzOtaTimings {
  std::chrono::milliseconds erase_wait{120'000};
  std::chrono::milliseconds verify_wait{120'000};
  std::chrono::milliseconds data_ack_wait{20'000};
  std::chrono::milliseconds abort_bound{5'000};
  std::chrono::milliseconds reconnect_scan_window{6'000};
  std::uint32_t reconnect_scan_windows = 4;
  std::uint32_t reconnect_attempts = 4;
  std::chrono::milliseconds reconnect_settle{3'000};
  std::chrono::milliseconds security_ack{100};
};

inline constexpr std::uint32_t kyz_ota_bank_bytes = 1'572'864;
inline constexpr std::size_t kyz_ota_signature_bytes = 64;
inline constexpr std::uint32_t kyz_ota_max_reconnects = 40;
// Windows acknowledged in a row without the controller holding more before the update is given up.
inline constexpr std::uint32_t kyz_ota_stalled_windows = 8;

// "OK", "ERR_STATE", … "ERR_TRIAL", "ERR_UNKNOWN" for any other status.
std::string kyz_ota_status_name(std::uint8_t status);

// The header, size, signature and option checks that come before anything is written.
expected<void, BleError> check_kyz_ota_image(const Bytes& image, const Bytes& signature,
                                             const KyzBleOtaOptions& options);

struct KyzOtaCharacteristics {
  Characteristic control;
  Characteristic data;
};
expected<KyzOtaCharacteristics, BleError> find_ota_characteristics(const PeripheralHandle& peripheral);

// (bytes the controller confirmed, image size).
using KyzOtaProgress = std::function<void(std::uint32_t sent, std::uint32_t total)>;

struct KyzOtaRequest {
  std::uint32_t serial = 0;
  Bytes image;
  Bytes signature;
  std::uint32_t image_id = 1;
  KyzBleOtaOptions options{};
  KyzOtaTimings timings{};
  BleTimings adapter_timings{};  // for the adapter a reconnection searches with
};

// The delivery to `peripheral`, connected and authorized. A reconnection replaces `peripheral`
// with the new connection, which the caller disconnects afterwards as it would the first.
boost::asio::awaitable<expected<void, BleError>> run_ble_ota(PeripheralHandle& peripheral, const KyzOtaRequest& request,
                                                             KyzOtaProgress progress);

}  // namespace vellmor::ble
