// A controller's Modbus reply in either framing: refused with a protocol error or an exception,
// or handed on only as exactly the registers asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vellmor/controller_link/modbus.hpp"

namespace {
using vellmor::controller_link::Octets;
using Kind = vellmor::edge::LinkError::Kind;

void check_pdu(Octets pdu, std::uint16_t count) {
  auto checked = vellmor::controller_link::check_reply_pdu(std::move(pdu), 0x04);
  if (!checked) {
    if (checked.error().kind != Kind::ModbusProtocol && checked.error().kind != Kind::ModbusException) std::abort();
    return;
  }
  auto registers = vellmor::controller_link::decode_read_registers_reply(*checked, count);
  if (registers && registers->size() != count) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t count = data[0] % 128;
  const std::span<const std::uint8_t> reply(data + 1, size - 1);
  if (reply.size() >= 7) {
    auto length = vellmor::controller_link::check_mbap_reply_header(reply.first<7>(), 1, 1);
    if (length && (*length < 1 || *length > 255)) std::abort();
    if (length && reply.size() >= 7 + *length) check_pdu(Octets(reply.begin() + 7, reply.begin() + 7 + *length), count);
  }
  auto pdu = vellmor::controller_link::check_rtu_reply_frame(reply, 1);
  if (pdu) check_pdu(std::move(*pdu), count);
  return 0;
}
