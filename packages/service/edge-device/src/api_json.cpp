/*
 * Turns the service's status, device table and events into the JSON text that the HTTP API sends.
 * Small helpers build JSON values, the public functions assemble them, and each result passes
 * through one dump helper, so every answer is compact and handles bad text alike. The ordered JSON
 * type keeps keys in the order they are assigned, so moving an assignment changes the output.
 * Nothing here takes a lock or keeps state: callers must pass data that cannot change during the
 * call.
 */
#include "vellmor/edge_device/api_json.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace vellmor::edge {

namespace {

using Json = nlohmann::ordered_json;

// A plain state is a bare string, while syncing is an object that carries the serial, so readers
// must accept both shapes. Idle gives "idle"; a sync of serial 7 gives
// {"syncing":{"serial_number":7}}.
Json status_value(const ServiceStatus& status) {
  switch (status.state) {
    case ServiceStatus::State::Starting:
      return "starting";
    case ServiceStatus::State::Scanning:
      return "scanning";
    case ServiceStatus::State::Idle:
      return "idle";
    case ServiceStatus::State::Syncing:
      return Json{{"syncing", Json{{"serial_number", static_cast<std::int64_t>(status.serial_number)}}}};
    case ServiceStatus::State::Stopped:
      return "stopped";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, a
  // compiler that checks switches can report a newly added state.
  return "stopped";
}

// JSON has no NaN or infinity, so a non-finite number is written as null.
Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// An absent value and a present but non-finite one both become null, so a reader cannot tell them
// apart. The inner call takes the double overload and does not recurse.
Json number_or_null(const std::optional<double>& value) { return value ? number_or_null(*value) : Json(nullptr); }

// Used both for the device list and for device_discovered events, so a key renamed or dropped here
// changes both. Optional fields keep their key and hold null when empty, which gives every
// advertisement the same set of keys.
Json advertisement_value(const ble::SensorAdvertisement& a) {
  Json j;
  j["serial_number"] = static_cast<std::int64_t>(a.serial_number);
  j["hex_serial_number"] = a.hex_serial_number;
  j["fw_major"] = a.fw_major;
  j["fw_minor"] = a.fw_minor;
  j["derived_fw_version"] = a.derived_fw_version;
  j["battery_level"] = a.battery_level;
  j["air_temp"] = a.air_temp;
  j["humidity"] = a.humidity;
  j["vpd"] = number_or_null(a.vpd);
  j["cal_vwc"] = a.cal_vwc;
  j["cal_ec"] = a.cal_ec;
  j["soil_temp"] = a.soil_temp;
  j["soil_vwc"] = a.soil_vwc;
  j["co2"] = a.co2;
  j["lora_region_byte"] = a.lora_region_byte;
  j["lora_region"] = a.lora_region;
  j["lora_sub_band"] = a.lora_sub_band;
  j["lora_interval"] = a.lora_interval;
  j["pair_status"] = a.pair_status;
  j["advertised_grow_medium"] = a.advertised_grow_medium ? Json(*a.advertised_grow_medium) : Json(nullptr);
  j["lora_state"] = a.lora_state;
  j["lora_network"] = a.lora_network;
  j["lora_network_name"] = a.lora_network_name;
  j["lora_region_name"] = a.lora_region_name;
  j["point_count"] = a.point_count;
  j["pore_ec"] = number_or_null(a.pore_ec);
  j["bulk_ec"] = number_or_null(a.bulk_ec);
  j["bond_gen"] = a.bond_gen ? Json(*a.bond_gen) : Json(nullptr);
  j["supports_multi_point"] = a.supports_multi_point;
  j["supports_mtu_negotiation"] = a.supports_mtu_negotiation;
  j["supports_delete_command"] = a.supports_delete_command;
  return j;
}

// Invalid UTF-8 from a radio frame must not fail the whole answer.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The signed 64-bit type holds a full unsigned 32-bit serial, so 4294967295 stays positive.
Json serial_value(std::int64_t serial) { return serial; }

}  // namespace

std::string status_json(const ServiceStatus& status) { return dump(status_value(status)); }

std::string advertisement_json(const ble::SensorAdvertisement& advertising) {
  return dump(advertisement_value(advertising));
}

std::string device_list_json(const std::vector<DiscoveredDevice>& devices) {
  // Started as an array, because a default Json is null: an empty table must give [] and not null.
  Json list = Json::array();
  for (const auto& device : devices) {
    list.push_back(Json{{"advertising", advertisement_value(device.advertising)}, {"peripheral_id", device.peripheral_id}});
  }
  return dump(list);
}

std::string status_reply_json(const ServiceStatus& status, const ServiceStats& stats,
                              const std::vector<std::uint32_t>& syncing, std::size_t discovered_count) {
  // An explicit array again, so that no running sync gives [] for syncing_devices.
  Json serials = Json::array();
  for (const auto serial : syncing) serials.push_back(serial_value(serial));
  Json reply;
  reply["status"] = status_value(status);
  reply["stats"] = Json{{"total_scans", stats.total_scans},
                        {"total_devices_discovered", stats.total_devices_discovered},
                        {"total_syncs_completed", stats.total_syncs_completed},
                        {"total_syncs_failed", stats.total_syncs_failed},
                        {"total_points_synced", stats.total_points_synced}};
  reply["syncing_devices"] = std::move(serials);
  reply["discovered_count"] = discovered_count;
  return dump(reply);
}

// Returns the event's name next to its text, so the caller can use the name outside the JSON as
// well. The name is a view of a string literal in each branch and therefore stays valid after the
// call.
std::pair<std::string_view, std::string> event_json(const ServiceEvent& event) {
  return std::visit(
      [](const auto& e) -> std::pair<std::string_view, std::string> {
        using E = std::decay_t<decltype(e)>;
        const auto typed = [](std::string_view name, Json data) {
          Json j;
          j["type"] = name;
          // A discarded value stands for "no data" and leaves the key out altogether: ScanStarted
          // gives {"type":"scan_started"}, without a null.
          if (!data.is_discarded()) j["data"] = std::move(data);
          return std::pair<std::string_view, std::string>(name, dump(j));
        };
        if constexpr (std::is_same_v<E, event::ScanStarted>) {
          return typed("scan_started", Json(Json::value_t::discarded));
        } else if constexpr (std::is_same_v<E, event::DeviceDiscovered>) {
          return typed("device_discovered", advertisement_value(e.device.advertising));
        } else if constexpr (std::is_same_v<E, event::ScanCompleted>) {
          return typed("scan_completed", Json{{"device_count", e.device_count}});
        } else if constexpr (std::is_same_v<E, event::SyncStarted>) {
          return typed("sync_started", Json{{"serial_number", serial_value(e.serial_number)}});
        } else if constexpr (std::is_same_v<E, event::SyncProgress>) {
          // For serial 7 with 50 of 200 points this gives
          // {"type":"sync_progress","data":{"serial_number":7,"received":50,"total":200}}.
          return typed("sync_progress",
                       Json{{"serial_number", serial_value(e.serial_number)}, {"received", e.received}, {"total", e.total}});
        } else if constexpr (std::is_same_v<E, event::SyncCompleted>) {
          return typed("sync_completed", Json{{"serial_number", serial_value(e.serial_number)}, {"points_synced", e.points}});
        } else if constexpr (std::is_same_v<E, event::SyncFailed>) {
          return typed("sync_failed", Json{{"serial_number", serial_value(e.serial_number)}, {"error", e.error}});
        } else if constexpr (std::is_same_v<E, event::StorageWriteCompleted>) {
          return typed("storage_write_completed", Json{{"serial_number", serial_value(e.serial_number)}, {"count", e.count}});
        } else {
          // The fallback takes whatever alternative has no branch above and reads its status. A
          // new event type without such a member fails to compile here; one that has it would go
          // out as status_changed, so give it its own branch.
          return typed("status_changed", status_value(e.status));
        }
      },
      event);
}

}  // namespace vellmor::edge
