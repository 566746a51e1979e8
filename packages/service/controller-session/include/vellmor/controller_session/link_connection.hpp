#pragma once

// What the steps of a session share: the open connection of either transport, the step's verdict
// and the reading of BACnet points as numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "vellmor/controller_link/bacnet.hpp"
#include "vellmor/controller_link/connection.hpp"
#include "vellmor/edge_config/service_config.hpp"

namespace vellmor::controller_session {

using controller_link::BacnetConnection;
using controller_link::BacnetValue;
using controller_link::ModbusConnection;
using edge::KyzBacnetPoint;
using edge::KyzLinkConfig;
using edge::LinkError;

using LinkConnection = std::variant<ModbusConnection, BacnetConnection>;

// What a step tells its session: go on, switch this step off until the session ends, or reconnect.
enum class StepResult : std::uint8_t { Continue, Disable, Reconnect };

inline constexpr std::string_view kPollerTarget = "vellmor_controller_link::poller";

// The firmware answers for a register block or object it does not have: Modbus exception 2
// (illegal data address) or BACnet error class object / unknown-object.
bool lacks_surface(const LinkError& error);

// Bool as 1 or 0, Unsigned, Enumerated and Real by value; Null is no number.
std::optional<double> point_number(const BacnetValue& value);

// Every "-" replaced with "_".
std::string normalise_point_key(std::string_view key);

// The present value of a configured point; an unknown object type name is the Config error.
boost::asio::awaitable<expected<BacnetValue, LinkError>> read_point(BacnetConnection& connection,
                                                                    const KyzBacnetPoint& point);

}  // namespace vellmor::controller_session
