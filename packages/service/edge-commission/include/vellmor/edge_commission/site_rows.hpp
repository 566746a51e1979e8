#pragma once

// The records exchanged with the site database's gateway, and how they are read: keys not
// listed are ignored; a missing required key, a repeated key or a value of another JSON type
// makes the whole answer invalid; an optional key that is missing or null is absent; texts are
// kept exactly as sent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::edge {

// The gateway's current user.
struct EdgeUser {
  std::string id;
  std::optional<std::string> email;
};

// The object that edge_link_sensor_to_user returns.
struct EdgeSensorLink {
  std::string status;
  std::optional<std::string> name;
  std::optional<std::string> owner_user_id;
  std::optional<std::string> organization_id;
};

// One kyz_devices row as the inventory selects it.
struct ExistingInventoryRow {
  std::string device_id;
  std::string serial;
  std::optional<std::string> lora_dev_eui;
  std::optional<std::string> org_id;
  std::optional<std::string> site_id;
};

// The error texts say what is wrong, e.g. "missing field 'id'".
expected<EdgeUser, std::string> read_edge_user(std::string_view body);
expected<EdgeSensorLink, std::string> read_edge_sensor_link(std::string_view body);
// A JSON array of rows.
expected<std::vector<ExistingInventoryRow>, std::string> read_inventory_rows(std::string_view body);

// The kyz_devices row the inventory inserts, compact JSON with its keys in this order:
// device_id, firmware_version "0.0.0", hardware_rev "RevA", lora_dev_eui, mode "unknown", serial.
std::string inventory_body(std::string_view device_id, std::string_view serial, std::string_view lora_dev_eui);

}  // namespace vellmor::edge
