/*
 * Fuzzes the Modbus write encoder with a JSON payload and an optional caller token. Two runs must
 * agree, errors must start with "modbus_write", and the fields of a finished body are read back
 * and checked.
 */
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "vellmor/json/strict_reader.hpp"
#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/protocol/modbus_write.hpp"

// The first byte picks the caller token (0: none, else the byte minus one), the rest is the payload's JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellmor;
  if (size == 0) return 0;
  // Byte 1 gives token 0 and byte 255 gives 254, so a present zero token is tried too.
  const std::optional<std::uint32_t> caller =
      data[0] == 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(data[0] - 1));
  auto payload = json::parse_strict(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!payload) return 0;

  const auto body = protocol::encode_modbus_write_body(*payload, caller);
  const auto again = protocol::encode_modbus_write_body(*payload, caller);
  if (body.has_value() != again.has_value()) std::abort();
  if (!body) {
    if (body.error() != again.error() || !body.error().starts_with("modbus_write")) std::abort();
    return 0;
  }
  if (*body != *again || body->size() != protocol::kModbusWriteBodySize) std::abort();

  const std::uint32_t token = proto::get_u32_le(&(*body)[0]);
  // A body never carries token 0, so a caller token of 0 has to end in an error above.
  if (token == 0 || (caller && token != *caller)) std::abort();
  if (proto::get_u16_le(&(*body)[4]) == 0 || (*body)[7] > 1) std::abort();
  if (caller) {
    const auto raw = protocol::resolve_modbus_raw_value(payload->at("resolved"));
    if (!raw || *raw != proto::get_u32_le(&(*body)[8])) std::abort();
  }
  return 0;
}
