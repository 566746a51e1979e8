/*
 * Runs Modbus requests over one TCP connection, framed either as Modbus TCP with an MBAP header or
 * as RTU with a CRC. The public calls build a PDU and pass it to modbus_transaction, which empties
 * the socket of old input, arms a timer and runs the exchange for the connection's framing. Both
 * exchanges return the bare reply PDU, so the function check and the decoding after them are
 * shared. The exchange and the timer's handler work together through a DeadlineState. Replies are
 * matched to requests by order, so a connection must not run two transactions at once.
 */
#include "vellmor/controller_link/modbus.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "link_errors.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::controller_link {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "vellmor_controller_link::modbus";
constexpr std::uint8_t kReadInputRegisters = 0x04;
constexpr std::uint8_t kWriteSingleRegister = 0x06;
// Set in the function byte of an exception reply: a refused 0x04 comes back as 0x84.
constexpr std::uint8_t kExceptionBit = 0x80;

LinkError modbus_protocol(std::string text) { return link_error(LinkError::Kind::ModbusProtocol, std::move(text)); }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void put_be16(Octets& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// The deadline of one exchange. Its timer cancels the socket's operation in flight; an
// operation that would start after it expired does not start.
struct DeadlineState {
  // Set once the exchange is over, so that a timer handler already queued by then does not cancel
  // operations of a later request.
  bool ended = false;
  // Set before the cancel, which lets modbus_transaction tell its own time-out from another socket
  // error.
  bool expired = false;
};

// Cancelling reaches operations in flight and nothing else. If the timer fires between two of
// them, the next would start with no timer left to end it, so each read and write asks here first.
// The error made here is replaced by a time-out in modbus_transaction.
expected<void, LinkError> check_deadline(const DeadlineState& deadline) {
  if (deadline.expired) return make_unexpected(io_error(asio::error::operation_aborted));
  return {};
}

// Throws away whatever the peer sent since the last exchange, without waiting.
void drain_stale_input(ModbusConnection& connection) {
  auto& socket = connection.socket;
  boost::system::error_code ec;
  // Makes read_some report "would block" once the buffer is empty; that error is the normal way
  // out of the loop. A closed connection also ends it, and the exchange that follows meets the
  // closure itself.
  socket.non_blocking(true, ec);
  if (ec) return;
  std::size_t discarded = 0;
  std::array<std::uint8_t, 256> chunk{};
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec || n == 0) break;
    discarded += n;
  }
  socket.non_blocking(false, ec);
  if (discarded > 0) {
    log::warn(kTarget, "discarded stale Modbus bytes before a new request",
              {{"unit_id", connection.unit_id}, {"discarded", discarded}});
  }
}

asio::awaitable<expected<void, LinkError>> read_exact(ModbusConnection& connection, const DeadlineState& deadline,
                                                      std::uint8_t* data, std::size_t size) {
  if (auto open = check_deadline(deadline); !open) co_return open;
  auto [ec, n] = co_await asio::async_read(connection.socket, asio::buffer(data, size), use_tuple);
  (void)n;
  if (ec) co_return make_unexpected(io_error(ec));
  co_return expected<void, LinkError>{};
}

asio::awaitable<expected<void, LinkError>> read_appending(ModbusConnection& connection, const DeadlineState& deadline,
                                                          Octets& data, std::size_t n) {
  const std::size_t at = data.size();
  data.resize(at + n);
  // The address is taken after the resize, which may have moved the buffer. The new bytes are
  // zeros until the read succeeds.
  co_return co_await read_exact(connection, deadline, data.data() + at, n);
}

asio::awaitable<expected<void, LinkError>> write_all(ModbusConnection& connection, const DeadlineState& deadline,
                                                     const Octets& frame) {
  if (auto open = check_deadline(deadline); !open) co_return open;
  auto [ec, n] = co_await asio::async_write(connection.socket, asio::buffer(frame), use_tuple);
  (void)n;
  if (ec) co_return make_unexpected(io_error(ec));
  co_return expected<void, LinkError>{};
}

asio::awaitable<expected<Octets, LinkError>> tcp_exchange(ModbusConnection& connection, const DeadlineState& deadline,
                                                          Octets pdu) {
  // Kept in 16 bits, so 65535 is followed by 0.
  const std::uint16_t tid = ++connection.transaction_id;
  Octets frame;
  frame.reserve(7 + pdu.size());
  put_be16(frame, tid);
  put_be16(frame, 0);
  // The MBAP length counts the unit id and the PDU. A read request has a 5-byte PDU, so the field
  // is 6 and the frame 12 bytes: 00 01 00 00 00 06 01 04 00 00 00 02 for two registers from
  // address 0 of unit 1.
  put_be16(frame, static_cast<std::uint16_t>(pdu.size() + 1));
  frame.push_back(connection.unit_id);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  if (auto written = co_await write_all(connection, deadline, frame); !written) co_return make_unexpected(written.error());

  std::array<std::uint8_t, 7> header{};
  if (auto read = co_await read_exact(connection, deadline, header.data(), header.size()); !read) {
    co_return make_unexpected(read.error());
  }
  auto length = check_mbap_reply_header(header, tid, connection.unit_id);
  if (!length) co_return make_unexpected(std::move(length.error()));
  // The unit id was read with the header, so what is still to come is one byte less than the
  // length field says.
  Octets reply(*length);
  if (auto read = co_await read_exact(connection, deadline, reply.data(), reply.size()); !read) {
    co_return make_unexpected(read.error());
  }
  co_return reply;
}

asio::awaitable<expected<Octets, LinkError>> rtu_exchange(ModbusConnection& connection, const DeadlineState& deadline,
                                                          Octets pdu) {
  Octets frame;
  frame.reserve(pdu.size() + 3);
  frame.push_back(connection.unit_id);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  const std::uint16_t crc = modbus_crc16(frame);
  // The CRC goes out low byte first, unlike the other 16-bit fields. For 01 04 00 00 00 02 it is
  // 0xCB71, sent as 71 CB.
  frame.push_back(static_cast<std::uint8_t>(crc));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  if (auto written = co_await write_all(connection, deadline, frame); !written) co_return make_unexpected(written.error());

  // Address and function byte, the part that all replies share. The address is not compared until
  // check_rtu_reply_frame has the whole frame.
  Octets reply(2);
  if (auto read = co_await read_exact(connection, deadline, reply.data(), 2); !read) co_return make_unexpected(read.error());
  const std::uint8_t function = reply[1];
  // The rest of the frame follows from the function byte; an RTU frame has no length field.
  expected<void, LinkError> rest;
  if ((function & kExceptionBit) != 0) {
    // One byte of exception code and two of CRC.
    rest = co_await read_appending(connection, deadline, reply, 3);
  } else if (function == kReadInputRegisters) {
    rest = co_await read_appending(connection, deadline, reply, 1);
    // reply[2] is the byte count just read. Two registers give 4, so 6 more bytes follow with the
    // CRC and the frame is 9 long.
    if (rest) rest = co_await read_appending(connection, deadline, reply, reply[2] + 2u);
  } else if (function == kWriteSingleRegister) {
    // A write reply repeats address and value, two bytes each, before the CRC.
    rest = co_await read_appending(connection, deadline, reply, 6);
  } else {
    co_return make_unexpected(modbus_protocol(fmt::format("unsupported RTU response function 0x{:02X}", function)));
  }
  if (!rest) co_return make_unexpected(rest.error());

  co_return check_rtu_reply_frame(reply, connection.unit_id);
}

}  // namespace

// Bitwise CRC, lowest bit first, starting from 0xFFFF; empty input returns that start value. Each
// set bit shifted out mixes in 0xA001, so the single byte 0x01 gives 0x807E.
std::uint16_t modbus_crc16(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

expected<std::size_t, LinkError> check_mbap_reply_header(std::span<const std::uint8_t, 7> header, std::uint16_t tid,
                                                         std::uint8_t unit_id) {
  const std::uint16_t reply_tid = be16(&header[0]);
  const std::uint16_t protocol_id = be16(&header[2]);
  const std::uint16_t length = be16(&header[4]);
  const std::uint8_t unit = header[6];
  if (protocol_id != 0) return make_unexpected(modbus_protocol(fmt::format("unexpected protocol id {}", protocol_id)));
  if (reply_tid != tid) {
    return make_unexpected(modbus_protocol(fmt::format("transaction id mismatch: sent {}, got {}", tid, reply_tid)));
  }
  if (unit != unit_id) return make_unexpected(modbus_protocol(fmt::format("unit id mismatch: expected {}, got {}", unit_id, unit)));
  // The least is a unit id and a function byte. With the upper limit, the returned size is between
  // 1 and 255, so a reply buffer is never empty.
  if (length < 2 || length > 256) return make_unexpected(modbus_protocol(fmt::format("invalid MBAP length {}", length)));
  return length - 1u;
}

// Gives back the PDU without address and CRC, the same shape tcp_exchange returns. The smallest
// frame is address, function and two CRC bytes. The address is compared before the CRC, so a
// damaged address byte is reported as a mismatch of addresses.
expected<Octets, LinkError> check_rtu_reply_frame(std::span<const std::uint8_t> frame, std::uint8_t unit_id) {
  if (frame.size() < 4) return make_unexpected(modbus_protocol("RTU frame too short"));
  if (frame[0] != unit_id) {
    return make_unexpected(
        modbus_protocol(fmt::format("RTU slave address mismatch: expected {}, got {}", unit_id, frame[0])));
  }
  const std::uint16_t computed = modbus_crc16(frame.first(frame.size() - 2));
  const std::uint16_t received = static_cast<std::uint16_t>(frame[frame.size() - 2] | (frame[frame.size() - 1] << 8));
  if (computed != received) {
    return make_unexpected(
        modbus_protocol(fmt::format("RTU CRC mismatch: expected 0x{:04X}, got 0x{:04X}", computed, received)));
  }
  return Octets(frame.begin() + 1, frame.end() - 2);
}

expected<Octets, LinkError> check_reply_pdu(Octets reply, std::uint8_t function) {
  if (reply.empty()) return make_unexpected(modbus_protocol("empty reply PDU"));
  const std::uint8_t reply_function = reply[0];
  // The exception bit is left out of the comparison, so an exception to another function is a
  // mismatch too. For a request 0x04, the reply 84 02 passes and becomes an exception with
  // function 4 and code 2.
  if ((reply_function & ~kExceptionBit & 0xFF) != function) {
    return make_unexpected(
        modbus_protocol(fmt::format("function mismatch: expected 0x{:02X}, got 0x{:02X}", function, reply_function)));
  }
  if ((reply_function & kExceptionBit) != 0) {
    LinkError error;
    error.kind = LinkError::Kind::ModbusException;
    error.function = function;
    error.code = reply.size() > 1 ? reply[1] : 0;
    return make_unexpected(std::move(error));
  }
  return reply;
}

expected<std::vector<std::uint16_t>, LinkError> decode_read_registers_reply(std::span<const std::uint8_t> pdu,
                                                                             std::uint16_t count) {
  if (pdu.size() <= 1 || pdu[0] != kReadInputRegisters) return make_unexpected(modbus_protocol("malformed read response"));
  const std::size_t expected_bytes = 2u * count;
  const std::uint8_t byte_count = pdu[1];
  // Both the stated count and the real size must fit, which keeps the loop below inside the PDU.
  // For a count of 2, 04 04 00 0A 01 02 decodes to 10 and 258. The byte count is a single byte, so
  // a count above 127 cannot match.
  if (byte_count != expected_bytes || pdu.size() != byte_count + 2u) {
    return make_unexpected(modbus_protocol(fmt::format("expected {} data bytes, got {}", expected_bytes, byte_count)));
  }
  std::vector<std::uint16_t> registers(count);
  for (std::size_t i = 0; i < count; ++i) registers[i] = be16(pdu.data() + 2 + 2 * i);
  return registers;
}

asio::awaitable<expected<Octets, LinkError>> modbus_transaction(ModbusConnection& connection,
                                                                 std::span<const std::uint8_t> request_pdu) {
  if (request_pdu.empty()) co_return make_unexpected(modbus_protocol("cannot send an empty Modbus PDU"));
  const std::uint8_t function = request_pdu[0];
  // A reply that came after an earlier request had timed out would otherwise be read as the start
  // of this one. RTU replies carry no transaction id that could tell them apart.
  drain_stale_input(connection);

  // The deadline cancels the socket's operations rather than racing the exchange as a task of
  // its own: a poll makes several of these, and the race cost a strand and two coroutines each.
  // The timer's handler runs on the coroutine's executor, where the socket is used; once the
  // exchange has ended it leaves the connection alone.
  auto state = std::make_shared<DeadlineState>();
  asio::steady_timer deadline(co_await asio::this_coro::executor, connection.io_timeout);
  // The handler holds its own share of the state, because a cancelled timer still calls it,
  // possibly after this coroutine has returned. The socket is a plain reference and is touched
  // only while the exchange is running.
  deadline.async_wait([state, &socket = connection.socket](boost::system::error_code ec) {
    if (ec || state->ended) return;
    state->expired = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  Octets pdu(request_pdu.begin(), request_pdu.end());
  auto exchange = connection.rtu ? rtu_exchange(connection, *state, std::move(pdu))
                                 : tcp_exchange(connection, *state, std::move(pdu));
  // The exchange starts at this await, with the timer already armed, so the time limit covers
  // writing as well as reading.
  auto exchanged = co_await std::move(exchange);
  state->ended = true;
  deadline.cancel();
  // Looked at before the result: once the time is up the outcome is a time-out, even if the
  // exchange had just finished or failed with the cancelled operation's error.
  if (state->expired) {
    co_return make_unexpected(timeout_error(static_cast<std::uint64_t>(connection.io_timeout.count())));
  }
  if (!exchanged) co_return make_unexpected(std::move(exchanged.error()));
  // Both framings give at least the function byte.
  co_return check_reply_pdu(std::move(*exchanged), function);
}

asio::awaitable<expected<std::vector<std::uint16_t>, LinkError>> read_input_registers(ModbusConnection& connection,
                                                                                       std::uint16_t start,
                                                                                       std::uint16_t count) {
  // Braces make a list of one byte; parentheses would make that many zero bytes.
  Octets request{kReadInputRegisters};
  put_be16(request, start);
  put_be16(request, count);
  auto reply = co_await modbus_transaction(connection, request);
  if (!reply) co_return make_unexpected(std::move(reply.error()));
  co_return decode_read_registers_reply(*reply, count);
}

asio::awaitable<expected<void, LinkError>> write_single_register(ModbusConnection& connection, std::uint16_t address,
                                                                 std::uint16_t value) {
  Octets request{kWriteSingleRegister};
  put_be16(request, address);
  put_be16(request, value);
  auto reply = co_await modbus_transaction(connection, request);
  if (!reply) co_return make_unexpected(std::move(reply.error()));
  // A device confirms the write by sending the request PDU back, so a different address, value or
  // length counts as a failure.
  if (*reply != request) co_return make_unexpected(modbus_protocol("write-single response did not echo the request"));
  co_return expected<void, LinkError>{};
}

}  // namespace vellmor::controller_link
