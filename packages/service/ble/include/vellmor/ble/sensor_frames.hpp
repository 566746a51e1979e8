/*
 * Declares the value types for a sensor's live frame, its log description and one log record, with
 * the functions that turn raw bytes into them or check short answers. The parsers and checks
 * return expected, so a caller has to test for a BleError before using a result. A log record
 * carries no time of its own, so reading_from_log_record takes the reference time, interval and
 * index alongside it.
 */
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vellmor/ble/error.hpp"
#include "vellmor/ble/sensor_reading.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::ble {

using ByteView = std::span<const std::uint8_t>;

// The measurements that the live frame and a log record carry in the same order.
struct SensorMeasurements {
  std::uint8_t battery_level = 0;
  std::uint8_t air_temp = 0;
  std::uint8_t humidity = 0;
  double vpd = 0;
  std::uint16_t cal_vwc = 0;
  std::uint16_t co2 = 0;  // the same two bytes as cal_vwc
  std::uint16_t cal_ec = 0;
  std::uint8_t soil_temp = 0;
  std::uint8_t soil_vwc = 0;
  double bulk_ec = 0;

  // Compares the doubles exactly, with no tolerance, so two values are equal only when their
  // decoded numbers match.
  friend bool operator==(const SensorMeasurements&, const SensorMeasurements&) = default;
};

struct LiveEnvironment : SensorMeasurements {
  std::uint8_t spare = 0;
  std::uint16_t raw_vwc = 0;
  std::uint16_t raw_ec = 0;

  // The base part takes part in this comparison along with the three fields added here.
  friend bool operator==(const LiveEnvironment&, const LiveEnvironment&) = default;
};

struct SyncDescription {
  std::uint32_t point_count = 0;
  std::uint16_t interval = 0;
  std::uint32_t up_time = 0;
  friend bool operator==(const SyncDescription&, const SyncDescription&) = default;
};

struct SensorLogRecord : SensorMeasurements {
  std::uint8_t kind = 0;  // 4 marks the end of the log
  std::uint8_t spare = 0;
  friend bool operator==(const SensorLogRecord&, const SensorLogRecord&) = default;
};

inline constexpr std::size_t live_environment_length = 18;
inline constexpr std::size_t sync_description_length = 12;
inline constexpr std::size_t log_record_length = 15;
// For an index below this bound, even the longest 16-bit interval gives less than 65535 × 50000 =
// 3,276,750,000 seconds, which still fits an unsigned 32-bit product.
inline constexpr std::uint32_t max_declared_points = 50000;
inline constexpr std::uint8_t log_erase_byte = 0x47;
inline constexpr std::uint8_t calibration_ack_byte = 0x47;
inline constexpr std::size_t pairing_answer_length = 20;

// ⌊(raw + 5) / 10⌋ / 100
double rounded_centi(std::uint16_t raw);

expected<LiveEnvironment, BleError> parse_live_environment(ByteView bytes);
expected<SyncDescription, BleError> parse_sync_description(ByteView bytes);
// The offset selects a record inside a larger packet: with records packed back to back from the
// start, the third begins at 2 × 15 = 30.
expected<SensorLogRecord, BleError> parse_log_record(ByteView packet, std::size_t offset);

// The reading of the index-th record of a download: dated interval × index seconds before the
// reference time.
SensorReading reading_from_log_record(const SensorLogRecord& record, std::int64_t serial_number,
                                      std::chrono::sys_time<std::chrono::nanoseconds> reference_time,
                                      std::uint16_t interval, std::uint32_t index, std::int32_t ec_correction,
                                      std::int32_t vwc_correction, const std::string& source);

expected<void, BleError> check_declared_point_count(std::uint32_t point_count);
std::vector<std::uint8_t> log_erase_command();
expected<void, BleError> check_calibration_ack(ByteView answer);
expected<std::array<std::uint8_t, 16>, BleError> parse_pairing_token_response(ByteView answer);

}  // namespace vellmor::ble
