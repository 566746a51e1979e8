#pragma once

// A controller's identity check and its record in the factory inventory (kyz_devices).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_commission/inventory_error.hpp"
#include "vellmor/edge_commission/site_database.hpp"
#include "vellmor/edge_commission/site_rows.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge {

struct ControllerIdentity {
  std::string device_id;     // the serial as 8 upper-case hex digits
  std::string serial;        // the same text
  std::string lora_dev_eui;  // 16 lower-case hex digits

  friend bool operator==(const ControllerIdentity&, const ControllerIdentity&) = default;
};

enum class InventoryOutcome : std::uint8_t { Created, AlreadyRegistered };

// "Created", "AlreadyRegistered"
const char* to_string(InventoryOutcome outcome);

// The serial must fit 32 bits, be of the controller class and equal 0xF1000000 | the DevEUI's
// last six hex digits. Errors are invalid-identity errors.
expected<ControllerIdentity, InventoryError> check_controller_identity(std::uint64_t serial_number,
                                                                       std::string_view dev_eui);

enum class InventoryPresence : std::uint8_t { Present, Absent };

// Whether the rows found hold exactly this controller, unowned; anything else is an
// identity-conflict error naming what was found.
expected<InventoryPresence, InventoryError> classify_inventory_rows(const ControllerIdentity& identity,
                                                                    const std::vector<ExistingInventoryRow>& rows);

// Looks the controller up and inserts its row when there is none; a row written meanwhile by
// another commission of the same controller counts as registered.
boost::asio::awaitable<expected<InventoryOutcome, InventoryError>> register_controller_inventory(
    const SiteDatabaseSettings& settings, const ControllerIdentity& identity);

}  // namespace vellmor::edge
