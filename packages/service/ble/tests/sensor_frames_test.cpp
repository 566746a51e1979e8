/*
 * Checks the decoders that turn raw sensor frames into values, and the conversion of a log record
 * into a reading. Most cases write a frame byte by byte, with multi-byte fields in little-endian
 * order, parse it and compare each field or the exact error text. Lengths and offsets are tried
 * right at their limits, one step inside and one step outside. No adapter or bus is needed; a log
 * capture serves where an event is part of the behaviour.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "vellmor/ble/sensor_frames.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::ble {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes 3 and 4, E8 03, are 0x03E8 = 1000 and give a vpd of 1.0. Bytes 5 and 6 hold 100 and fill
// both cal_vwc and co2. Bytes 11 and 12, D2 04, are 1234 and give a bulk_ec of 1.23, rounded to
// two decimals.
TEST(LiveEnvironment, DecodesAndRounds) {
  Bytes raw = {80, 21, 60, 0xE8, 0x03, 0x64, 0x00, 0xC8, 0x00, 18, 30, 0xD2, 0x04, 0xAA, 0x78, 0x00, 0xF4, 0x01};
  auto live = parse_live_environment(raw);
  ASSERT_TRUE(live) << live.error().to_string();
  EXPECT_EQ(live->battery_level, 80);
  EXPECT_EQ(live->air_temp, 21);
  EXPECT_EQ(live->humidity, 60);
  EXPECT_DOUBLE_EQ(live->vpd, 1.0);
  EXPECT_EQ(live->cal_vwc, 100);
  EXPECT_EQ(live->co2, 100);
  EXPECT_EQ(live->cal_ec, 200);
  EXPECT_EQ(live->soil_temp, 18);
  EXPECT_EQ(live->soil_vwc, 30);
  EXPECT_DOUBLE_EQ(live->bulk_ec, 1.23);
  EXPECT_EQ(live->spare, 0xAA);
  EXPECT_EQ(live->raw_vwc, 120);
  EXPECT_EQ(live->raw_ec, 500);

  raw[11] = 0xD3;  // raw 1235 rounds up
  EXPECT_DOUBLE_EQ(parse_live_environment(raw)->bulk_ec, 1.24);
  raw.push_back(1);  // longer frames are read up to the layout
  EXPECT_TRUE(parse_live_environment(raw));

  // The frame had grown to 19 bytes; 17 is one short of the 18-byte layout.
  raw.resize(17);
  auto short_frame = parse_live_environment(raw);
  ASSERT_FALSE(short_frame);
  // The prefix appears twice because to_string puts the name of the error kind before a text that
  // already starts with the same words. text() gives it once, as the next test shows.
  EXPECT_EQ(short_frame.error().to_string(), "invalid packet: invalid packet: live environment too short: 17 bytes (need 18)");
}

// The first two bytes are set to FE FF so that a parser starting at byte 0 would give other
// numbers. From byte 2 on, 10 27 is 0x2710 = 10000, 3C is 60 and 64 is 100.
TEST(SyncDescription, ReadsFromByteTwo) {
  Bytes raw = {0xFE, 0xFF, 0x10, 0x27, 0x00, 0x00, 0x3C, 0x00, 0x64, 0x00, 0x00, 0x00};
  auto description = parse_sync_description(raw);
  ASSERT_TRUE(description);
  EXPECT_EQ(*description, (SyncDescription{10000, 60, 100}));

  raw.pop_back();
  auto short_frame = parse_sync_description(raw);
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error().kind(), BleError::Kind::InvalidPacket);
  EXPECT_EQ(short_frame.error().text(), "invalid packet: sync description too short: 11 bytes (need 12)");
}

// A record is 15 bytes long and the packet 26, so offset 11 is the last that fits (11 + 15 = 26)
// and offset 12 would need 27. Within the record, bytes 7 and 8 hold 0x0190 = 400 for both cal_vwc
// and co2, and bytes 13 and 14 hold 1234, which becomes 1.23.
TEST(SensorLogRecord, BoundsOfTheOffset) {
  Bytes packet(26, 0);
  packet[6] = 4;
  packet[6 + 7] = 0x90;
  packet[6 + 8] = 0x01;
  packet[6 + 13] = 0xD2;
  packet[6 + 14] = 0x04;
  auto record = parse_log_record(packet, 6);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kind, 4);
  EXPECT_EQ(record->cal_vwc, 400);
  EXPECT_EQ(record->co2, 400);
  EXPECT_DOUBLE_EQ(record->bulk_ec, 1.23);
  EXPECT_TRUE(parse_log_record(packet, 11));

  // Adding 15 to the largest size_t minus 14 wraps around to 0, so an unchecked sum would pass the
  // length test and read far outside the packet. With minus 15 the sum is exactly the maximum: it
  // does not wrap and fails as too long.
  const struct {
    std::size_t offset;
    const char* text;
  } failures[] = {
      {12, "invalid packet: historical point too short at offset 12: 26 bytes (need 15)"},
      {std::numeric_limits<std::size_t>::max() - 14, "invalid packet: historical offset overflow"},
      {std::numeric_limits<std::size_t>::max(), "invalid packet: historical offset overflow"},
  };
  for (const auto& f : failures) {
    auto r = parse_log_record(packet, f.offset);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), f.text);
  }
  // The largest offset that does not overflow is still past the end.
  EXPECT_FALSE(parse_log_record(packet, std::numeric_limits<std::size_t>::max() - 15));
}

TEST(SensorLogRecord, BecomesAReading) {
  SensorLogRecord record;
  record.battery_level = 90;
  record.air_temp = 24;
  record.humidity = 50;
  record.vpd = 1.5;
  record.cal_vwc = 100;
  record.co2 = 100;
  record.cal_ec = 300;
  record.soil_temp = 20;
  record.soil_vwc = 40;
  record.bulk_ec = 2.0;
  const auto reference = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(12);

  // Record 3 at an interval of 60 s is 180 s older than the reference. The two offsets are added
  // to the calibrated values: 300 + 5 gives a raw_ec of 305, while 100 - 150 would be -50 and is
  // held at 0.
  auto reading = reading_from_log_record(record, 0xA1000001, reference, 60, 3, 5, -150, "ble-desktop");
  EXPECT_EQ(reading.serial_number, 0xA1000001);
  EXPECT_EQ(reading.time, ReadingTime::from(reference - std::chrono::seconds(180)));
  EXPECT_EQ(reading.source, "ble-desktop");
  EXPECT_EQ(reading.air_temp, 24.0);
  EXPECT_EQ(reading.humidity, 50.0);
  EXPECT_EQ(reading.vpd, 1.5);
  EXPECT_EQ(reading.cal_vwc, 100.0);
  EXPECT_EQ(reading.cal_ec, 300.0);
  EXPECT_EQ(reading.soil_temp, 20.0);
  EXPECT_EQ(reading.battery_level, 90.0);
  EXPECT_EQ(reading.raw_vwc, 0.0);
  EXPECT_EQ(reading.raw_ec, 305.0);
  EXPECT_EQ(reading.co2, 100.0);
  // The record does carry soil_vwc and bulk_ec, 40 and 2.0, but the reading leaves them empty, as
  // it does the radio values.
  EXPECT_FALSE(reading.soil_vwc || reading.bulk_ec || reading.pore_ec || reading.rssi || reading.snr);

  auto newest = reading_from_log_record(record, 1, reference, 60, 0, 0, 20, "ble-desktop");
  EXPECT_EQ(newest.time, ReadingTime::from(reference));
  EXPECT_EQ(newest.raw_vwc, 120.0);

  // The same zero is treated in two ways: it stays a measured value for cal_vwc but means no value
  // for co2.
  record.cal_vwc = 0;
  record.co2 = 0;
  auto no_co2 = reading_from_log_record(record, 1, reference, 60, 0, 0, 0, "x");
  EXPECT_EQ(no_co2.cal_vwc, 0.0);
  EXPECT_FALSE(no_co2.co2);
  EXPECT_EQ(no_co2.raw_vwc, 0.0);

  // The largest age the point limit allows stays exact.
  auto oldest = reading_from_log_record(record, 1, reference, 65535, 50100, 0, 0, "x");
  // 65535 times 50100 is 3283303500 seconds, more than a signed 32-bit integer holds, so the
  // product has to be formed in 64 bits, here through the LL suffix.
  EXPECT_EQ(oldest.time, ReadingTime::from(reference - std::chrono::seconds(65535LL * 50100LL)));
}

TEST(SensorFrames, PointLimitEraseAndCalibration) {
  EXPECT_TRUE(check_declared_point_count(50000));
  auto over = check_declared_point_count(50001);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "invalid packet: historical sync declared 50001 points, above the 50000 point safety limit");
  EXPECT_EQ(log_erase_command(), Bytes{0x47});

  EXPECT_TRUE(check_calibration_ack(Bytes{0x47}));
  // An answer of the wrong length is an invalid packet, while a single byte other than 0x47, the
  // letter G, is a refusal by the device and has the kind Ble. The received byte is printed as two
  // upper-case hex digits, so 0x0a reads 0x0A.
  const struct {
    Bytes answer;
    BleError::Kind kind;
    const char* text;
  } cases[] = {
      {{}, BleError::Kind::InvalidPacket, "calibration response was empty"},
      {{0x47, 0x47}, BleError::Kind::InvalidPacket, "calibration response must contain exactly one byte, received 2"},
      {{0x4E}, BleError::Kind::Ble, "calibration failed: expected ACK 'G', received 0x4E"},
      {{0x0a}, BleError::Kind::Ble, "calibration failed: expected ACK 'G', received 0x0A"},
  };
  for (const auto& c : cases) {
    auto r = check_calibration_ack(c.answer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(PairingToken, Answers) {
  fixtures::LogCapture capture;
  // The frames are built from one another. 56 4D followed by zeros means already authenticated; a
  // non-zero third byte turns the same frame into a valid token; a non-zero last byte on top of
  // that breaks the rule that reserved bytes are zero.
  Bytes vm(20, 0);
  vm[0] = 0x56;
  vm[1] = 0x4D;
  Bytes vm_token = vm;
  vm_token[2] = 0x01;
  Bytes reserved = vm_token;
  reserved[19] = 1;
  Bytes sentinel(20, 0);
  sentinel[0] = 0x46;
  sentinel[1] = 0xF3;
  sentinel[2] = 0x01;
  const struct {
    Bytes answer;
    const char* text;
  } failures[] = {
      {Bytes(19, 1), "malformed device response: expected 20 bytes, received 19"},
      {Bytes(21, 1), "malformed device response: expected 20 bytes, received 21"},
      {sentinel, "device rejected pairing credentials"},
      {vm, "device was already authenticated and did not issue a new pairing token"},
      {reserved, "malformed device response: reserved bytes were non-zero"},
      {Bytes(20, 0), "device returned an empty pairing token"},
  };
  for (const auto& f : failures) {
    auto r = parse_pairing_token_response(f.answer);
    ASSERT_FALSE(r) << f.text;
    EXPECT_EQ(r.error().kind(), BleError::Kind::BlePairingFailed);
    EXPECT_EQ(r.error().text(), f.text);
  }
  // Six answers fail, but only the sentinel frame logs this event.
  EXPECT_EQ(capture.events("pair: device returned auth-failed sentinel").size(), 1u);

  auto token = parse_pairing_token_response(vm_token);
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)[0], 0x56);
  EXPECT_EQ((*token)[1], 0x4D);
  EXPECT_EQ((*token)[2], 0x01);
}

}  // namespace
}  // namespace vellmor::ble
