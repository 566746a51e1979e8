#pragma once

// The two kinds of connection a link task holds to its wired controller, and how they are opened.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "vellmor/edge_config/link_error.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::controller_link {

using edge::LinkError;

// Modbus TCP, or Modbus RTU frames carried unchanged over the TCP stream.
struct ModbusConnection {
  boost::asio::ip::tcp::socket socket;
  std::chrono::milliseconds io_timeout{0};
  std::uint16_t transaction_id = 0;  // the first request carries 1
  bool rtu = false;
  std::uint8_t unit_id = 1;  // MBAP unit identifier or RTU slave address, 1..247
};

// BACnet/IP: a UDP socket on a port of the system's choice, connected to the controller.
struct BacnetConnection {
  boost::asio::ip::udp::socket socket;
  std::chrono::milliseconds io_timeout{0};
  std::uint8_t invoke_id = 0;  // the first request carries 1
};

// Errors: Config for a unit id outside 1..247 (nothing is sent); Timeout when resolving and
// connecting take longer than `timeout_ms`; Io otherwise.
boost::asio::awaitable<expected<ModbusConnection, LinkError>> connect_modbus(std::string host, std::uint16_t port,
                                                                             std::uint64_t timeout_ms,
                                                                             std::uint8_t unit_id, bool rtu);

// Sends nothing: an unreachable controller shows in the first exchange. Errors: Config when the
// host has no address, Io otherwise.
boost::asio::awaitable<expected<BacnetConnection, LinkError>> connect_bacnet(std::string host, std::uint16_t port,
                                                                             std::uint64_t timeout_ms);

}  // namespace vellmor::controller_link
