/*
 * Holds the helpers that status and sensor reads share: reading one configured BACnet point,
 * turning its value into a number, bringing its key to one spelling, and recognising a device that
 * lacks what was asked for.
 */
#include "vellmor/controller_session/link_connection.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vellmor::controller_session {

// True for Modbus exception 2 (illegal data address) and BACnet class 1, code 31 (unknown object):
// the device answered, but has nothing there.
bool lacks_surface(const LinkError& error) {
  if (error.kind == LinkError::Kind::ModbusException) return error.code == 2;
  if (error.kind == LinkError::Kind::BacnetError) return error.error_class == 1 && error.code == 31;
  return false;
}

std::optional<double> point_number(const BacnetValue& value) {
  switch (value.kind) {
    case BacnetValue::Kind::Null:
      return std::nullopt;
    case BacnetValue::Kind::Bool:
      return value.boolean ? 1.0 : 0.0;
    case BacnetValue::Kind::Unsigned:
    case BacnetValue::Kind::Enumerated:
      return static_cast<double>(value.unsigned_value);
    case BacnetValue::Kind::Real: {
      // The shortest decimal text of the float, so that a Real 42.7 counts as 42.7.
      if (!std::isfinite(value.real)) return static_cast<double>(value.real);
      char text[32];
      const auto end = std::to_chars(text, text + sizeof text, value.real).ptr;
      // Starts as the plainly widened float, about 42.70000076 for 42.7, which the parse then
      // replaces with 42.7.
      double number = value.real;
      std::from_chars(text, end, number);
      return number;
    }
  }
  return std::nullopt;
}

// "board-temp-c" and "board_temp_c" both come out as "board_temp_c", so later comparisons need
// only the underscore form.
std::string normalise_point_key(std::string_view key) {
  std::string normal(key);
  std::replace(normal.begin(), normal.end(), '-', '_');
  return normal;
}

boost::asio::awaitable<expected<BacnetValue, LinkError>> read_point(BacnetConnection& connection,
                                                                    const KyzBacnetPoint& point) {
  const auto type = controller_link::parse_bacnet_object_type(point.object_type);
  if (!type) co_return tl::make_unexpected(type.error());
  co_return co_await controller_link::read_present_value(connection, *type, point.instance);
}

}  // namespace vellmor::controller_session
