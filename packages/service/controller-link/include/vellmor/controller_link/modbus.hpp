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

// The checks of a reply before use; mismatches are ModbusProtocol errors.
// A Modbus TCP reply header against the request: the number of PDU bytes that follow it.
expected<std::size_t, LinkError> check_mbap_reply_header(std::span<const std::uint8_t, 7> header, std::uint16_t tid,
                                                         std::uint8_t unit_id);
// A whole RTU reply frame (address, PDU, CRC low byte first): its PDU.
expected<Octets, LinkError> check_rtu_reply_frame(std::span<const std::uint8_t> frame, std::uint8_t unit_id);
// A reply PDU against the request's function code: the PDU, or the exception it carries.
expected<Octets, LinkError> check_reply_pdu(Octets reply, std::uint8_t function);
// The registers of a 0x04 reply PDU to a request for `count`.
expected<std::vector<std::uint16_t>, LinkError> decode_read_registers_reply(std::span<const std::uint8_t> pdu,
                                                                             std::uint16_t count);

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
