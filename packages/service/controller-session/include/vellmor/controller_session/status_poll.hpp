#pragma once

// The status poll's read: the controller's status block (Modbus) or its configured points
// (BACnet) as a telemetry snapshot.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/controller_link/telemetry.hpp"
#include "vellmor/controller_session/link_connection.hpp"

namespace vellmor::controller_session {

using controller_link::TelemetrySnapshot;

// Stores one point under its normalised key and fills the field that key names (vbus_mv,
// vboost_mv, board_temp, board_temp_c, board_temp_c_x10, ch<d>?<field>).
void apply_status_point(TelemetrySnapshot& snapshot, std::string_view normalised_key, const BacnetValue& value);

// Modbus: input registers 0..79. BACnet: every configured point in order. A failed read (an
// unknown object type name included) fails the poll.
boost::asio::awaitable<expected<TelemetrySnapshot, LinkError>> read_status(const KyzLinkConfig& link,
                                                                           LinkConnection& connection,
                                                                           const controller_link::WallClock& clock);

}  // namespace vellmor::controller_session
