/*
 * Decodes the binary frames a sensor sends and checks its short answers. Each parser compares the
 * length first and then walks the bytes with a little-endian cursor, so the order of the reads is
 * the wire layout and must not change. Live frames and log records share one block of
 * measurements; a decoded log record is then turned into a reading with a time, a source and
 * corrected raw values. The answer checks turn each unexpected reply into an error that says what
 * was wrong.
 */
#include "vellmor/ble/sensor_frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vellmor/log/logger.hpp"
#include "vellmor/proto/byte_cursor.hpp"

namespace vellmor::ble {

namespace {

BleError packet_error(const std::string& detail) { return BleError::invalid_packet("invalid packet: " + detail); }

// Thousandths to units: 1234 becomes 1.234.
double milli(std::uint16_t raw) { return raw / 1000.0; }

// Negative values become 0.0, and the result always holds a value; the optional only matches the
// fields it is assigned to.
std::optional<double> positive_or_zero(std::int32_t value) { return value > 0 ? static_cast<double>(value) : 0.0; }

// The 13 bytes of measurements that the live frame and a log record share, in the same order.
// Lengths were checked by the callers, so value_or only keeps the reads total.
void read_measurements(proto::ByteCursor& cursor, SensorMeasurements& frame) {
  frame.battery_level = cursor.read_u8().value_or(0);
  frame.air_temp = cursor.read_u8().value_or(0);
  frame.humidity = cursor.read_u8().value_or(0);
  frame.vpd = milli(cursor.read_u16_le().value_or(0));
  frame.cal_vwc = cursor.read_u16_le().value_or(0);
  // Has no bytes of its own in the frame: it repeats the two bytes just read as `cal_vwc`, so the
  // cursor must not move for it.
  frame.co2 = frame.cal_vwc;
  frame.cal_ec = cursor.read_u16_le().value_or(0);
  frame.soil_temp = cursor.read_u8().value_or(0);
  frame.soil_vwc = cursor.read_u8().value_or(0);
  frame.bulk_ec = rounded_centi(cursor.read_u16_le().value_or(0));
}

}  // namespace

// Turns thousandths into hundredths, rounding halves up in integers before dividing: 1234 gives
// 123 and then 1.23, while 1235 gives 124 and then 1.24.
double rounded_centi(std::uint16_t raw) {
  return static_cast<double>((static_cast<std::uint32_t>(raw) + 5) / 10) / 100.0;
}

// Reads 18 bytes: the 13 shared ones, a spare byte and two 16-bit raw values. Longer input is
// accepted and the rest ignored. The length check matters because a missing field would otherwise
// read as zero.
expected<LiveEnvironment, BleError> parse_live_environment(ByteView bytes) {
  if (bytes.size() < live_environment_length) {
    return make_unexpected(packet_error(
        fmt::format("live environment too short: {} bytes (need {})", bytes.size(), live_environment_length)));
  }
  proto::ByteCursor cursor(bytes);
  LiveEnvironment live;
  read_measurements(cursor, live);
  live.spare = cursor.read_u8().value_or(0);
  live.raw_vwc = cursor.read_u16_le().value_or(0);
  live.raw_ec = cursor.read_u16_le().value_or(0);
  return live;
}

expected<SyncDescription, BleError> parse_sync_description(ByteView bytes) {
  if (bytes.size() < sync_description_length) {
    return make_unexpected(packet_error(
        fmt::format("sync description too short: {} bytes (need {})", bytes.size(), sync_description_length)));
  }
  proto::ByteCursor cursor(bytes);
  SyncDescription description;
  // Skips two bytes, then reads the count at offset 2, the interval at 6 and the up time at 8, 12
  // bytes in all. The first read that fails skips the later steps, and its error ends up in
  // `fields`.
  auto fields = cursor.take(2)
                    .and_then([&](auto) { return cursor.read_u32_le(); })
                    .and_then([&](std::uint32_t count) {
                      description.point_count = count;
                      return cursor.read_u16_le();
                    })
                    .and_then([&](std::uint16_t interval) {
                      description.interval = interval;
                      return cursor.read_u32_le();
                    });
  if (!fields) return make_unexpected(packet_error("invalid sync description: " + fields.error().to_string()));
  description.up_time = *fields;
  return description;
}

// Decodes the record that starts at `offset`: a kind byte, a spare byte and the 13 shared
// measurement bytes.
expected<SensorLogRecord, BleError> parse_log_record(ByteView packet, std::size_t offset) {
  // Tested before the sum is formed: an offset close to the largest size_t would wrap round to a
  // small number and pass the length check below.
  if (offset > std::numeric_limits<std::size_t>::max() - log_record_length) {
    return make_unexpected(packet_error("historical offset overflow"));
  }
  if (offset + log_record_length > packet.size()) {
    return make_unexpected(packet_error(fmt::format("historical point too short at offset {}: {} bytes (need {})",
                                                    offset, packet.size(), log_record_length)));
  }
  proto::ByteCursor cursor(packet.subspan(offset, log_record_length));
  SensorLogRecord record;
  record.kind = cursor.read_u8().value_or(0);
  record.spare = cursor.read_u8().value_or(0);
  read_measurements(cursor, record);
  return record;
}

// Dates a record by counting back from `reference_time`: index 0 is the reference itself, and with
// an interval of 600 index 3 lies 1800 seconds earlier. Larger indexes are therefore older
// records.
SensorReading reading_from_log_record(const SensorLogRecord& record, std::int64_t serial_number,
                                      std::chrono::sys_time<std::chrono::nanoseconds> reference_time,
                                      std::uint16_t interval, std::uint32_t index, std::int32_t ec_correction,
                                      std::int32_t vwc_correction, const std::string& source) {
  SensorReading reading;
  reading.serial_number = serial_number;
  // Both factors are widened before multiplying, so the product is formed in 64 bits.
  const std::int64_t age = static_cast<std::int64_t>(interval) * static_cast<std::int64_t>(index);
  reading.time = ReadingTime::from(reference_time - std::chrono::seconds(age));
  reading.source = source;
  reading.air_temp = record.air_temp;
  reading.humidity = record.humidity;
  reading.vpd = record.vpd;
  reading.cal_vwc = record.cal_vwc;
  reading.cal_ec = record.cal_ec;
  reading.soil_temp = record.soil_temp;
  reading.battery_level = record.battery_level;
  // The sums are of a 16-bit value and a 32-bit correction; 64 bits cannot overflow, and the
  // result is clamped to what a signed 32-bit sum would give.
  auto sum32 = [](std::uint16_t value, std::int32_t correction) {
    const std::int64_t sum = static_cast<std::int64_t>(value) + correction;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  // The raw values are the calibrated ones plus a correction, with a floor of zero: 1200 with a
  // correction of 50 gives 1250.0, and with -1500 the sum of -300 becomes 0.0.
  reading.raw_vwc = positive_or_zero(sum32(record.cal_vwc, vwc_correction));
  reading.raw_ec = positive_or_zero(sum32(record.cal_ec, ec_correction));
  // Zero counts as no value, so the field stays unset.
  if (record.co2 != 0) reading.co2 = record.co2;
  return reading;
}

// The limit itself is allowed; only a larger count is refused.
expected<void, BleError> check_declared_point_count(std::uint32_t point_count) {
  if (point_count > max_declared_points) {
    return make_unexpected(BleError::invalid_packet(
        fmt::format("historical sync declared {} points, above the 50000 point safety limit", point_count)));
  }
  return {};
}

std::vector<std::uint8_t> log_erase_command() { return {log_erase_byte}; }

// An answer of the wrong length is an invalid packet, while a single byte other than the ACK is
// reported as a failed calibration, with that byte in hex.
expected<void, BleError> check_calibration_ack(ByteView answer) {
  if (answer.empty()) return make_unexpected(BleError::invalid_packet("calibration response was empty"));
  if (answer.size() != 1) {
    return make_unexpected(BleError::invalid_packet(
        fmt::format("calibration response must contain exactly one byte, received {}", answer.size())));
  }
  if (answer[0] == calibration_ack_byte) return {};
  return make_unexpected(
      BleError::ble(fmt::format("calibration failed: expected ACK 'G', received 0x{:02X}", answer[0])));
}

// Splits the 20 bytes into a 16-byte token and 4 reserved bytes. The special answers are tested
// before the general checks, so that they get their own messages.
expected<std::array<std::uint8_t, 16>, BleError> parse_pairing_token_response(ByteView answer) {
  if (answer.size() != pairing_answer_length) {
    return make_unexpected(BleError::pairing_failed(
        fmt::format("malformed device response: expected 20 bytes, received {}", answer.size())));
  }
  proto::ByteCursor cursor(answer);
  auto token = cursor.read_array<16>();
  auto reserved = cursor.read_array<4>();
  if (!token || !reserved) return make_unexpected(BleError::pairing_failed("malformed device response"));
  const auto& t = *token;
  // Three leading bytes are enough for a rejection, whatever follows, so this comes before the
  // test of the reserved bytes.
  if (t[0] == 0x46 && t[1] == 0xF3 && t[2] == 0x01) {
    log::warn("vellmor_core::ble::security", "pair: device returned auth-failed sentinel");
    return make_unexpected(BleError::pairing_failed("device rejected pairing credentials"));
  }
  auto zero = [](std::uint8_t b) { return b == 0; };
  const bool reserved_zero = std::all_of(reserved->begin(), reserved->end(), zero);
  // Here all the other bytes must be zero too; a token that merely begins with 0x56 0x4D is not
  // caught by this test.
  if (t[0] == 0x56 && t[1] == 0x4D && std::all_of(t.begin() + 2, t.end(), zero) && reserved_zero) {
    return make_unexpected(
        BleError::pairing_failed("device was already authenticated and did not issue a new pairing token"));
  }
  if (!reserved_zero) {
    return make_unexpected(BleError::pairing_failed("malformed device response: reserved bytes were non-zero"));
  }
  // Reached only with zero reserved bytes, so an answer of 20 zero bytes ends here instead of
  // being returned as a token.
  if (std::all_of(t.begin(), t.end(), zero)) {
    return make_unexpected(BleError::pairing_failed("device returned an empty pairing token"));
  }
  return t;
}

}  // namespace vellmor::ble
