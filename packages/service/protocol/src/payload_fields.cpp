/*
 * Reads typed fields from a command's JSON and turns each problem into an error text that names
 * the command. A caller first takes the payload out of the managed object, then asks for single
 * fields. The integer readers all go through payload_uint, which settles type and sign, and then
 * narrow its 64-bit result with a range check. Nothing is cached, and payload_of hands out a
 * pointer into the caller's JSON, which must outlive it.
 */
#include "vellmor/protocol/payload_fields.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace vellmor::protocol {
namespace {

constexpr std::uint64_t kIndexMax = 7;

// 2^64 exactly: every double at or above it is beyond uint64, and converting one is undefined.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Null means either that `object` is not a JSON object or that the field is absent; callers cannot
// tell the two apart. A field holding a JSON null is found and gives a valid pointer.
const nlohmann::json* member(const nlohmann::json& object, std::string_view field) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(field);
  return it == object.end() ? nullptr : &*it;
}

std::string not_an_integer(std::string_view command, std::string_view field) {
  return fmt::format("command '{}' payload field '{}' must be a non-negative integer", command, field);
}

}  // namespace

// Only presence is checked. A payload that is a number, say, passes here, and the field readers
// then report their fields as missing or of the wrong type.
expected<const nlohmann::json*, std::string> payload_of(std::string_view command, const nlohmann::json& managed) {
  const nlohmann::json* payload = member(managed, "payload");
  if (payload == nullptr) return make_unexpected(fmt::format("command '{}' has no payload", command));
  return payload;
}

expected<std::string, std::string> payload_string(std::string_view command, const nlohmann::json& payload,
                                                  std::string_view field) {
  const nlohmann::json* value = member(payload, field);
  // An absent field and one of another type share this message. The test also guards get_ref,
  // which throws on a non-string.
  if (value == nullptr || !value->is_string())
    return make_unexpected(fmt::format("command '{}' payload field '{}' must be a string", command, field));
  return value->get_ref<const std::string&>();
}

expected<std::uint64_t, std::string> payload_uint(std::string_view command, const nlohmann::json& payload,
                                                  std::string_view field) {
  const nlohmann::json* value = member(payload, field);
  if (value == nullptr) return make_unexpected(fmt::format("command '{}' payload is missing '{}'", command, field));

  // The JSON library stores a parsed 5 as unsigned, -5 as signed and 5.0 as floating point. All
  // three can arrive, and 5.0 counts as 5 while 5.5 is refused. Strings, booleans and null end in
  // the default case.
  switch (value->type()) {
    case nlohmann::json::value_t::number_unsigned:
      return value->get<std::uint64_t>();
    case nlohmann::json::value_t::number_integer: {
      const auto v = value->get<std::int64_t>();
      // A signed value need not be negative: JSON built in code from an int is stored as signed
      // too.
      if (v < 0) return make_unexpected(not_an_integer(command, field));
      return static_cast<std::uint64_t>(v);
    }
    case nlohmann::json::value_t::number_float: {
      const double d = value->get<double>();
      // NaN and infinity are not whole numbers; !(d >= 0) also catches NaN.
      if (!std::isfinite(d) || !(d >= 0.0) || std::trunc(d) != d) return make_unexpected(not_an_integer(command, field));
      // Must precede the cast. Clamping keeps 1e30 a valid but huge integer, so the narrower
      // readers then refuse it as too large and not as a non-integer.
      if (d >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(d);
    }
    default:
      return make_unexpected(not_an_integer(command, field));
  }
}

expected<std::uint8_t, std::string> fit_u8(std::string_view command, std::uint64_t value, std::string_view field) {
  // Checked before the cast, which would otherwise turn 256 into 0 without a word; 255 is the
  // largest value accepted.
  if (value > std::numeric_limits<std::uint8_t>::max())
    return make_unexpected(fmt::format("command '{}' field '{}' exceeds one byte", command, field));
  return static_cast<std::uint8_t>(value);
}

expected<std::uint16_t, std::string> fit_u16(std::string_view command, std::uint64_t value, std::string_view field) {
  if (value > std::numeric_limits<std::uint16_t>::max())
    return make_unexpected(fmt::format("command '{}' field '{}' exceeds two bytes", command, field));
  return static_cast<std::uint16_t>(value);
}

expected<std::uint8_t, std::string> payload_u8(std::string_view command, const nlohmann::json& payload,
                                               std::string_view field) {
  // and_then runs the narrowing step only on success, so an error from payload_uint reaches the
  // caller unchanged.
  return payload_uint(command, payload, field).and_then([&](std::uint64_t v) { return fit_u8(command, v, field); });
}

expected<std::uint16_t, std::string> payload_u16(std::string_view command, const nlohmann::json& payload,
                                                 std::string_view field) {
  return payload_uint(command, payload, field).and_then([&](std::uint64_t v) { return fit_u16(command, v, field); });
}

expected<std::uint8_t, std::string> payload_index(std::string_view command, const nlohmann::json& payload) {
  auto index = payload_uint(command, payload, "index");
  if (!index) return make_unexpected(index.error());
  // The value is compared at its full 64 bits, so 256 is refused here and cannot wrap to index 0.
  if (*index > kIndexMax)
    return make_unexpected(
        fmt::format("command '{}' payload field 'index' must be 0..{}, got {}", command, kIndexMax, *index));
  return static_cast<std::uint8_t>(*index);
}

}  // namespace vellmor::protocol
