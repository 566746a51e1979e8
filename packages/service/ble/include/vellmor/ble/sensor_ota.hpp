#pragma once

// Moving a GBL image into a sensor over the bootloader's OTA service: the restart into update
// mode, the search for the sensor under its update-mode identity, the upload, and the rules by
// which an advertisement counts as a sensor in update mode.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/advertisement.hpp"
#include "vellmor/ble/central.hpp"
#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/error.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/ble/uuid.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::ble {

// First four bytes of every GBL image, read little-endian.
inline constexpr std::uint32_t gbl_magic = 0x03A617EB;

// The waits and scan bounds of one run. The defaults are the product's; tests shrink them.
struct SensorOtaTimings {
  std::chrono::milliseconds update_mode_search{45'000};
  std::chrono::milliseconds update_mode_window{6'000};
  std::chrono::milliseconds serial_window{20'000};  // the application-mode search, three windows
  std::chrono::milliseconds pre_scan{12'000};
  std::chrono::milliseconds begin_retry_pause{300};
  std::chrono::milliseconds after_begin{200};
  std::chrono::milliseconds write_limit{10'000};
};

struct SensorOtaOptions {
  std::uint32_t pause_ms = 12;  // between chunks
  std::uint32_t reboot_settle_ms = 6'000;
  std::uint32_t end_settle_ms = 12'000;
  std::uint16_t chunk_size = 96;
  std::uint16_t ack_interval = 1;  // every n-th chunk is written with response
  bool recover = false;            // the sensor already waits in update mode
  SensorOtaTimings timings{};
};

// Names of the failure codes, as "sensor BLE OTA failed: {}" shows them.
std::string ota_status_name(std::uint8_t status);

// True for a name with a run of ASCII letters and digits that is exactly "OTA", also inside a
// trailing " [...]"; the bare "Vellmor-OTA" is not one.
bool is_sensor_ota_advert_name(const std::optional<std::string>& name);
bool classify_update_mode_advertisement(const std::optional<std::string>& name, const std::vector<Uuid>& service_uuids,
                                        bool is_sensor, bool live);

// A peripheral has been heard in the window, or the adapter still has a signal strength for it.
bool is_live(const ScanHit& hit, const ScanWindowResult& window);

struct UpdateModeCandidate {
  std::string id;
  std::optional<std::int16_t> rssi;
  friend bool operator==(const UpdateModeCandidate&, const UpdateModeCandidate&) = default;
};

// The window's peripherals that may be ours in update mode, in report order.
std::vector<UpdateModeCandidate> update_mode_candidates(const ScanWindowResult& window,
                                                        const std::vector<std::string>& ours);

struct UpdateModeChoice {
  enum class Kind : std::uint8_t { NoCandidate, Chosen, Ambiguous };
  Kind kind = Kind::NoCandidate;
  std::string id;  // Chosen only
  friend bool operator==(const UpdateModeChoice&, const UpdateModeChoice&) = default;
};

// Ours first (in the order of `ours`); else what is left after `skip`, by signal strength when
// the strongest leads the next by at least 15 dB. Candidates that are all skipped count as none,
// so that a search begun right after the restart waits for our sensor to appear.
UpdateModeChoice choose_update_mode_candidate(const std::vector<UpdateModeCandidate>& candidates,
                                              const std::vector<std::string>& ours,
                                              const std::vector<std::string>& skip);

// Windows of `window` until a candidate can be chosen; fails with "no device advertising SiLabs
// OTA service within {}s" after `timeout` (checked after each empty window) or at once with the
// ambiguity text.
boost::asio::awaitable<expected<PeripheralHandle, BleError>> find_update_mode_sensor(
    BleAdapter adapter, std::chrono::milliseconds timeout, std::vector<std::string> ours, std::vector<std::string> skip,
    std::chrono::milliseconds window = std::chrono::milliseconds(6'000));

struct FirmwareScanSensor {
  DiscoveredDevice device;
  std::optional<std::int16_t> rssi;
};

struct UpdateModeEntry {
  bool is_sensor = false;  // a sensor advertisement (not a controller's) was parsed
  std::uint64_t serial = 0;
  std::string peripheral_id;
  std::optional<std::int16_t> rssi;
  friend bool operator==(const UpdateModeEntry&, const UpdateModeEntry&) = default;
};

struct FirmwareCandidates {
  std::vector<FirmwareScanSensor> sensors;  // one per serial, controllers left out
  std::vector<UpdateModeEntry> update_mode;
  std::size_t known_count = 0;  // peripherals the adapter knew at the window's end
};

FirmwareCandidates firmware_candidates_of(const ScanWindowResult& window);
boost::asio::awaitable<expected<FirmwareCandidates, BleError>> scan_firmware_candidates(BleAdapter adapter,
                                                                                        std::chrono::milliseconds window);

// One write to the OTA service's characteristic `characteristic`, with response when
// `acknowledged`, bounded by `limit`.
boost::asio::awaitable<expected<void, BleError>> write_sensor_ota_characteristic(
    const PeripheralHandle& peripheral, Uuid characteristic, Bytes bytes, bool acknowledged,
    std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));

struct SensorOtaFailure {
  BleError error;
  // The run began in recovery or wrote the restart request: the sensor may have left its
  // application.
  bool requested_update_mode = false;
  std::optional<std::string> update_mode_id;
  // Other devices that the pre-scan saw already in update mode, for a later run to pass over.
  std::vector<std::string> pre_scan_ids;
};

// (bytes sent so far, total bytes), after every chunk written.
using SensorOtaProgress = std::function<void(std::uint32_t sent, std::uint32_t total)>;

// One transfer of `image`; answers the update-mode peripheral id. Every failure leaves the
// sensor disconnected.
boost::asio::awaitable<expected<std::string, SensorOtaFailure>> run_sensor_ota(
    BleAdapter adapter, std::uint32_t serial, const std::vector<std::uint8_t>& image, SensorOtaOptions options,
    std::vector<std::string> ours, std::vector<std::string> skip, SensorOtaProgress progress);

}  // namespace vellmor::ble
