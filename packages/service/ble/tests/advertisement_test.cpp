/*
 * Checks how sensor advertisements are decoded: fixed fields, the optional tail, refused lengths,
 * derived names, and the choice of manufacturer entry. Most tests start from base_payload and
 * change single bytes, so its offsets matter throughout. The last test goes through
 * parse_sensor_advertisement and also captures the log.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vellmor/ble/advertisement.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::ble {
namespace {

// A 23-byte payload with every fixed field distinct.
std::vector<std::uint8_t> base_payload() {
  // Multi-byte values are little-endian, so 0x10, 0x27 reads as 0x2710, which is 10000. Several
  // bytes pack two values in their halves: 0x62 holds region 6 and sub-band 2.
  return {0x01, 0x00, 0x00, 0xA1,  // serial A1000001
          3,    0x21,              // firmware 3.1.2
          87,   22,   55,          // battery, air temp, humidity
          0xE8, 0x03,              // vpd 1.0
          0x90, 0x01,              // cal_vwc and co2 400
          0x2C, 0x01,              // cal_ec 300
          19,   33,                // soil temp, soil vwc
          0x62, 15,                // EU868 sub-band 2, interval 15
          0xF2, 0x42,              // pair 2 unconfigured; lora state 4, network VELLMOR
          0x10, 0x27};             // 10000 points
}

TEST(SensorAdvertisement, DecodesTheFixedFields) {
  auto ad = decode_sensor_advertisement(base_payload());
  // Stops the test on a failed decode, before the result is dereferenced below.
  ASSERT_TRUE(ad) << ad.error().to_string();
  EXPECT_EQ(ad->serial_number, 0xA1000001u);
  EXPECT_EQ(ad->hex_serial_number, "A1000001");
  // The second version byte is split with its low half first: 0x21 gives 1, then 2, after the
  // leading 3.
  EXPECT_EQ(ad->derived_fw_version, "3.1.2");
  EXPECT_EQ(ad->battery_level, 87);
  EXPECT_EQ(ad->air_temp, 22);
  EXPECT_EQ(ad->humidity, 55);
  // The raw value 0x03E8 is 1000, so vpd is scaled by 1/1000.
  EXPECT_DOUBLE_EQ(ad->vpd, 1.0);
  // The same two bytes feed both cal_vwc and co2, hence the equal values.
  EXPECT_EQ(ad->cal_vwc, 400);
  EXPECT_EQ(ad->co2, 400);
  EXPECT_EQ(ad->cal_ec, 300);
  EXPECT_EQ(ad->soil_temp, 19);
  EXPECT_EQ(ad->soil_vwc, 33);
  EXPECT_EQ(ad->lora_region, 6);
  EXPECT_EQ(ad->lora_sub_band, 2);
  EXPECT_EQ(ad->lora_region_name, "EU868");
  EXPECT_EQ(ad->lora_interval, 15);
  EXPECT_EQ(ad->pair_status, 2);
  // The upper half of 0xF2 is medium code 15, "unconfigured"; the lower half is the pair status 2.
  EXPECT_EQ(ad->advertised_grow_medium, "unconfigured");
  EXPECT_EQ(ad->lora_state, 4);
  EXPECT_EQ(ad->lora_network, 2);
  EXPECT_EQ(ad->lora_network_name, "VELLMOR");
  EXPECT_EQ(ad->point_count, 10000);
  EXPECT_FALSE(ad->bond_gen);
  EXPECT_FALSE(ad->pore_ec);
  EXPECT_FALSE(ad->bulk_ec);
  EXPECT_FALSE(ad->supports_multi_point || ad->supports_mtu_negotiation || ad->supports_delete_command);
}

// The payload length decides how byte 23 is read: as bond_gen in a 24-byte payload, but as the
// start of pore_ec in one of 27 bytes.
TEST(SensorAdvertisement, OptionalTailByLength) {
  auto p24 = base_payload();
  p24.push_back(7);
  auto ad24 = decode_sensor_advertisement(p24);
  ASSERT_TRUE(ad24);
  EXPECT_EQ(ad24->bond_gen, 7);
  EXPECT_FALSE(ad24->pore_ec);

  auto p27 = base_payload();
  // 0x03E8 is 1000 and gives 10.0, a scale of 1/100. The value 0xFFFF marks a reading as absent,
  // so bulk_ec stays empty.
  p27.insert(p27.end(), {0xE8, 0x03, 0xFF, 0xFF});
  auto ad27 = decode_sensor_advertisement(p27);
  ASSERT_TRUE(ad27);
  EXPECT_EQ(ad27->pore_ec, 10.0);
  EXPECT_FALSE(ad27->bulk_ec);
  EXPECT_FALSE(ad27->bond_gen);

  auto p30 = p27;
  // Replaces the absent marker with 0x0032, which is 50 and gives 0.5. The three extra bytes show
  // that a longer payload is still accepted.
  p30[25] = 0x32;
  p30[26] = 0x00;
  p30.insert(p30.end(), {9, 9, 9});
  auto ad30 = decode_sensor_advertisement(p30);
  ASSERT_TRUE(ad30);
  EXPECT_EQ(ad30->bulk_ec, 0.5);
}

// Below 23 bytes the fixed part is incomplete. Lengths 25 and 26 are refused too, because more
// than 24 bytes calls for the full 27-byte form.
TEST(SensorAdvertisement, RefusedLengths) {
  const struct {
    std::size_t length;
    const char* text;
  } cases[] = {
      {0, "invalid packet: invalid packet: advertising packet too short: 0 bytes (need 23)"},
      {22, "invalid packet: invalid packet: advertising packet too short: 22 bytes (need 23)"},
      {25, "invalid packet: invalid packet: invalid advertising payload: input ended at offset 0: need 27 bytes, have 25"},
      {26, "invalid packet: invalid packet: invalid advertising payload: input ended at offset 0: need 27 bytes, have 26"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> payload(c.length, 0);
    auto ad = decode_sensor_advertisement(payload);
    ASSERT_FALSE(ad) << c.length;
    EXPECT_EQ(ad.error().kind(), BleError::Kind::InvalidPacket);
    EXPECT_EQ(ad.error().to_string(), c.text);
  }
}

TEST(SensorAdvertisement, DerivedNamesAndFlags) {
  auto payload = base_payload();
  // Major version 4 turns on the three feature flags that stay off for 3.1.2 in the first test.
  payload[4] = 4;
  // Medium code 0 has no name, while the pair status in the lower half is still 2.
  payload[19] = 0x02;
  // Region 11 lies just past the last named one checked below, 10, and so must give "UNKNOWN".
  payload[17] = 0xB0;
  payload[20] = 0x07;
  auto ad = decode_sensor_advertisement(payload);
  ASSERT_TRUE(ad);
  EXPECT_TRUE(ad->supports_multi_point && ad->supports_mtu_negotiation && ad->supports_delete_command);
  EXPECT_EQ(ad->pair_status, 2);
  EXPECT_FALSE(ad->advertised_grow_medium);
  EXPECT_EQ(ad->lora_region_name, "UNKNOWN");
  EXPECT_EQ(ad->lora_network_name, "UNKNOWN");

  const char* media[] = {nullptr, "promix", "coco", "rockwool", "mineral", "unknown", "unknown", "unknown",
                         "unknown", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown", "unconfigured"};
  // Covers every value of a four-bit code. Code 0 yields no name at all, which differs from the
  // text "unknown" for codes 5 to 14.
  for (std::uint8_t code = 0; code < 16; ++code) {
    auto name = grow_medium_name(code);
    if (media[code] == nullptr) {
      EXPECT_FALSE(name);
    } else {
      EXPECT_EQ(name, media[code]) << int(code);
    }
  }
  EXPECT_EQ(lora_region_name(1), "AS923");
  EXPECT_EQ(lora_region_name(10), "RU864");
  EXPECT_EQ(lora_region_name(0), "UNKNOWN");
  EXPECT_EQ(lora_network_name(5), "CHIRPSTACK");
  EXPECT_EQ(lora_network_name(6), "OTHER");
  EXPECT_EQ(lora_network_name(0), "UNKNOWN");
}

TEST(SensorAdvertisement, ParseChoosesTheCompanyEntryAndLogsMalformedOnes) {
  fixtures::LogCapture capture;
  AdvertisementProperties other;
  other.local_name = "Vellmor sensor";
  // A payload that would decode well, but under another company id. It must be ignored without a
  // warning, whatever the local name says.
  other.manufacturer_data[0x004C] = base_payload();
  EXPECT_FALSE(parse_sensor_advertisement("AA:BB:CC:DD:EE:FF", other));
  EXPECT_EQ(capture.count_containing("failed to parse"), 0u);

  AdvertisementProperties ours;
  ours.manufacturer_data[vellmor_company_id] = base_payload();
  auto device = parse_sensor_advertisement("AA:BB:CC:DD:EE:01", ours);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->peripheral_id, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(device->advertising.serial_number, 0xA1000001u);

  AdvertisementProperties broken;
  // 26 bytes is one of the refused lengths, so the right company entry is found but fails to
  // decode.
  broken.manufacturer_data[vellmor_company_id] = std::vector<std::uint8_t>(26, 0);
  EXPECT_FALSE(parse_sensor_advertisement("AA:BB:CC:DD:EE:02", broken));
  auto events = capture.events(
      "failed to parse advertising from Vellmor device: invalid packet: invalid packet: invalid advertising payload: "
      "input ended at offset 0: need 27 bytes, have 26");
  // Exactly one event is required before events[0] is read; it also shows that the failure is
  // logged once.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "WARN");
  EXPECT_EQ(events[0]["target"], "vellmor_core::ble::scanner");
}

}  // namespace
}  // namespace vellmor::ble
