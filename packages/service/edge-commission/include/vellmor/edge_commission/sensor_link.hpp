#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_commission/inventory_error.hpp"
#include "vellmor/edge_commission/site_database.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge {

// Links a sensor to the signed-in user of `access_token`: the gateway's current-user call
// proves the token, then edge_link_sensor_to_user records the link. Yields the user's id,
// exactly as the gateway returned it. `name` goes to the function as given (null when none).
boost::asio::awaitable<expected<std::string, InventoryError>> link_sensor_to_user(const SiteDatabaseSettings& settings,
                                                                                  std::string_view access_token,
                                                                                  std::int64_t serial_number,
                                                                                  std::optional<std::string> name);

}  // namespace vellmor::edge
