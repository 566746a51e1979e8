/*
 * Compares the JSON text for statuses, advertisements, events and API replies with literal
 * strings, so key order, escaping and nulls count as much as the values. One sample advertisement
 * feeds the advertisement, event and device list tests. Where it sits inside a larger document,
 * the expected text is built with advertisement_json itself, so its full layout is spelled out in
 * a single test. The tests share no state and need no server.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "vellmor/edge_device/api_json.hpp"

namespace vellmor::edge {
namespace {

using State = ServiceStatus::State;

TEST(ApiJson, StatusForms) {
  // Syncing is the one state that carries a serial number and becomes an object; the others are
  // bare strings. 0xF1000001 is 4043309057, above the signed 32-bit limit of 2147483647, so a
  // signed conversion on the way would print a negative number.
  const std::vector<std::pair<ServiceStatus, std::string>> cases = {
      {{State::Starting, 0}, R"("starting")"},
      {{State::Scanning, 0}, R"("scanning")"},
      {{State::Idle, 0}, R"("idle")"},
      {{State::Syncing, 42}, R"({"syncing":{"serial_number":42}})"},
      {{State::Syncing, 0xF1000001}, R"({"syncing":{"serial_number":4043309057}})"},
      {{State::Stopped, 0}, R"("stopped")"},
  };
  for (const auto& [status, json] : cases) EXPECT_EQ(status_json(status), json) << to_display(status);
}

// Neighbouring fields in the output have different values, so two swapped neighbours change the
// text. bulk_ec and supports_mtu_negotiation are left unset on purpose: the expected text shows
// them as null and false.
ble::SensorAdvertisement sample_advertisement() {
  ble::SensorAdvertisement a;
  a.serial_number = 0xA10003E8;
  a.hex_serial_number = "A10003E8";
  a.fw_major = 2;
  a.fw_minor = 7;
  a.derived_fw_version = "2.7";
  a.battery_level = 91;
  a.air_temp = 23;
  a.humidity = 55;
  a.vpd = 1.25;
  a.cal_vwc = 300;
  // The largest 16-bit value must come out as a plain number, not as null.
  a.cal_ec = 65535;
  a.soil_temp = 19;
  a.soil_vwc = 40;
  a.co2 = 812;
  a.lora_region_byte = 3;
  a.lora_region = 1;
  a.lora_sub_band = 2;
  a.lora_interval = 15;
  a.pair_status = 1;
  a.advertised_grow_medium = "coco";
  a.lora_state = 4;
  a.lora_network = 5;
  a.lora_network_name = "net";
  a.lora_region_name = "EU868";
  a.point_count = 120;
  a.pore_ec = 0.5;
  a.bond_gen = 9;
  a.supports_multi_point = true;
  a.supports_delete_command = true;
  return a;
}

TEST(ApiJson, AdvertisementHasItsKeysInOrderAndNullsForAbsentOrNonFiniteNumbers) {
  auto a = sample_advertisement();
  EXPECT_EQ(advertisement_json(a),
            R"({"serial_number":2701132776,"hex_serial_number":"A10003E8","fw_major":2,"fw_minor":7,)"
            R"("derived_fw_version":"2.7","battery_level":91,"air_temp":23,"humidity":55,"vpd":1.25,"cal_vwc":300,)"
            R"("cal_ec":65535,"soil_temp":19,"soil_vwc":40,"co2":812,"lora_region_byte":3,"lora_region":1,)"
            R"("lora_sub_band":2,"lora_interval":15,"pair_status":1,"advertised_grow_medium":"coco","lora_state":4,)"
            R"("lora_network":5,"lora_network_name":"net","lora_region_name":"EU868","point_count":120,"pore_ec":0.5,)"
            R"("bulk_ec":null,"bond_gen":9,"supports_multi_point":true,"supports_mtu_negotiation":false,)"
            R"("supports_delete_command":true})");
  // JSON has no form for NaN or infinity, so both must become null, just like an absent optional.
  // The loop changes the same object twice; the second pass merely replaces NaN with infinity.
  for (const double odd : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    a.vpd = odd;
    a.pore_ec = odd;
    a.advertised_grow_medium.reset();
    a.bond_gen.reset();
    const auto json = advertisement_json(a);
    EXPECT_NE(json.find(R"("vpd":null,)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("advertised_grow_medium":null,)"), std::string::npos) << json;
    // The searched text spans three neighbouring keys, so it checks their order too.
    EXPECT_NE(json.find(R"("pore_ec":null,"bulk_ec":null,"bond_gen":null,)"), std::string::npos) << json;
  }
}

TEST(ApiJson, EveryEventHasItsTypeAndData) {
  DiscoveredDevice device{sample_advertisement(), "hci0/dev_01"};
  // Each row holds an event, its name and its JSON, where the name appears again as "type".
  // ScanStarted has no "data" key at all. The SyncFailed rows check that quotes in an error are
  // escaped and that a negative serial number keeps its sign.
  const std::vector<std::tuple<ServiceEvent, std::string, std::string>> cases = {
      {event::ScanStarted{}, "scan_started", R"({"type":"scan_started"})"},
      {event::DeviceDiscovered{device}, "device_discovered",
       R"({"type":"device_discovered","data":)" + advertisement_json(device.advertising) + "}"},
      {event::ScanCompleted{3}, "scan_completed", R"({"type":"scan_completed","data":{"device_count":3}})"},
      {event::SyncStarted{7}, "sync_started", R"({"type":"sync_started","data":{"serial_number":7}})"},
      {event::SyncProgress{7, 20, 100}, "sync_progress",
       R"({"type":"sync_progress","data":{"serial_number":7,"received":20,"total":100}})"},
      {event::SyncCompleted{7, 100}, "sync_completed",
       R"({"type":"sync_completed","data":{"serial_number":7,"points_synced":100}})"},
      {event::SyncFailed{7, "device \"7\" not discovered"}, "sync_failed",
       R"({"type":"sync_failed","data":{"serial_number":7,"error":"device \"7\" not discovered"}})"},
      {event::SyncFailed{-5, "no"}, "sync_failed", R"({"type":"sync_failed","data":{"serial_number":-5,"error":"no"}})"},
      {event::StorageWriteCompleted{7, 99}, "storage_write_completed",
       R"({"type":"storage_write_completed","data":{"serial_number":7,"count":99}})"},
      {event::StatusChanged{{State::Idle, 0}}, "status_changed", R"({"type":"status_changed","data":"idle"})"},
      {event::StatusChanged{{State::Syncing, 42}}, "status_changed",
       R"({"type":"status_changed","data":{"syncing":{"serial_number":42}}})"},
  };
  for (const auto& [event, name, json] : cases) {
    const auto [got_name, got_json] = event_json(event);
    EXPECT_EQ(got_name, name);
    EXPECT_EQ(got_json, json);
  }
}

TEST(ApiJson, StatusReplyAndDeviceList) {
  // The five counters differ, so a swapped pair would show. The syncing serial numbers are given
  // as 42, 9 and must keep that order rather than be sorted.
  ServiceStats stats{1, 2, 3, 4, 5};
  EXPECT_EQ(status_reply_json({State::Syncing, 42}, stats, {42, 9}, 2),
            R"({"status":{"syncing":{"serial_number":42}},"stats":{"total_scans":1,"total_devices_discovered":2,)"
            R"("total_syncs_completed":3,"total_syncs_failed":4,"total_points_synced":5},"syncing_devices":[42,9],)"
            R"("discovered_count":2})");
  EXPECT_EQ(device_list_json({}), "[]");
  DiscoveredDevice device{sample_advertisement(), "hci0/dev_01"};
  EXPECT_EQ(device_list_json({device}),
            R"([{"advertising":)" + advertisement_json(device.advertising) + R"(,"peripheral_id":"hci0/dev_01"}])");
}

}  // namespace
}  // namespace vellmor::edge
