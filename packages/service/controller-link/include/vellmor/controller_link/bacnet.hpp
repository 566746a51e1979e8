#pragma once

// ReadProperty and WriteProperty of present values on a BACnet/IP controller, over the link's
// connected UDP socket. Tags and items are encoded and decoded by the BACnet stack library.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/controller_link/connection.hpp"

namespace vellmor::controller_link {

using Octets = std::vector<std::uint8_t>;

// One present value: Null, Bool, Unsigned, Real or Enumerated.
struct BacnetValue {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Real, Enumerated };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint32_t unsigned_value = 0;  // Unsigned and Enumerated
  float real = 0;

  static BacnetValue null() { return {}; }
  static BacnetValue of_bool(bool v) { return {Kind::Bool, v, 0, 0}; }
  static BacnetValue of_unsigned(std::uint32_t v) { return {Kind::Unsigned, false, v, 0}; }
  static BacnetValue of_real(float v) { return {Kind::Real, false, 0, v}; }
  static BacnetValue of_enumerated(std::uint32_t v) { return {Kind::Enumerated, false, v, 0}; }

  friend bool operator==(const BacnetValue&, const BacnetValue&) = default;
};

// "Null", "Bool(true)", "Unsigned(300)", "Real(42.5)", "Enumerated(1)".
std::string debug_string(const BacnetValue& value);

inline constexpr std::uint8_t kServiceReadProperty = 12;
inline constexpr std::uint8_t kServiceWriteProperty = 15;

// "analog-input" 0 … "binary-output" 4; otherwise Config "unknown BACnet object type '{}'".
expected<std::uint32_t, LinkError> parse_bacnet_object_type(std::string_view name);

// A whole unicast datagram carrying one unsegmented confirmed request that expects a reply.
Octets encode_bacnet_request(std::uint8_t invoke_id, std::uint8_t service_choice,
                             std::span<const std::uint8_t> service_request);

// Sends `frame` and waits, until the connection's time-out, for the SimpleACK, ComplexACK,
// Error, Reject or Abort carrying `invoke_id`; other datagrams are passed over. The result is
// the APDU of an ACK; the other answers are errors.
boost::asio::awaitable<expected<Octets, LinkError>> bacnet_transaction(BacnetConnection& connection,
                                                                        std::span<const std::uint8_t> frame,
                                                                        std::uint8_t invoke_id);

// One application-tagged value at `position`; the value and the position after it.
expected<std::pair<BacnetValue, std::size_t>, LinkError> decode_application_value(std::span<const std::uint8_t> bytes,
                                                                                 std::size_t position);

// The value of a ReadProperty ComplexACK of present-value answering `invoke_id`.
expected<BacnetValue, LinkError> decode_present_value_ack(std::span<const std::uint8_t> apdu, std::uint8_t invoke_id);

boost::asio::awaitable<expected<BacnetValue, LinkError>> read_present_value(BacnetConnection& connection,
                                                                            std::uint32_t object_type,
                                                                            std::uint32_t instance);

// At priority 8. Null and Bool cannot be written: nothing is sent for them.
boost::asio::awaitable<expected<void, LinkError>> write_present_value(BacnetConnection& connection,
                                                                      std::uint32_t object_type,
                                                                      std::uint32_t instance, BacnetValue value);

}  // namespace vellmor::controller_link
