#pragma once

// One Modbus request and its reply on a link's connection, in Modbus TCP or RTU framing, and the
// two function codes the link uses. Every reply is checked against its request before use.

#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/controller_link/connection.hpp"

namespace vellmor::controller_link {

using Octets = std::vector<std::uint8_t>;

// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR.
std::uint16_t modbus_crc16(std::span<const std::uint8_t> data);

// Sends `request_pdu` (function code first) and returns the reply PDU. One deadline of the
// connection's time-out covers the write and every read. Bytes already waiting on the socket
// (a late reply to an earlier request) are thrown away first.
boost::asio::awaitable<expected<Octets, LinkError>> modbus_transaction(ModbusConnection& connection,
                                                                        std::span<const std::uint8_t> request_pdu);

// Function 0x04: exactly `count` registers in order.
boost::asio::awaitable<expected<std::vector<std::uint16_t>, LinkError>> read_input_registers(
    ModbusConnection& connection, std::uint16_t start, std::uint16_t count);

// Function 0x06; the reply must echo the request.
boost::asio::awaitable<expected<void, LinkError>> write_single_register(ModbusConnection& connection,
                                                                        std::uint16_t address, std::uint16_t value);

}  // namespace vellmor::controller_link
