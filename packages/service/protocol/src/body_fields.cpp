/*
 * Reads typed fields out of JSON objects and appends integers and short texts to byte bodies. The
 * readers build on one another: find_key looks the member up, field_required refuses absent or
 * null, and the typed readers check the JSON type and, for the sized integers, the range. Numbers
 * go through double on the way, so 3 and 3.0 are treated alike. A refusal is a full sentence built
 * from the caller's context and the key. The put_ functions check nothing, so limits must be
 * enforced before they are called.
 */
#include "vellmor/protocol/body_fields.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "vellmor/json/number_text.hpp"

namespace vellmor::protocol {
namespace {

// 2^64 exactly; converting a double at or above it to uint64 is undefined.
constexpr double kTwoTo64 = 18446744073709551616.0;
// A double holds this value exactly, so comparing against it needs no rounding allowance.
constexpr double kU32Max = 4294967295.0;

std::string must_be(std::string_view ctx, std::string_view key, std::string_view what) {
  return fmt::format("{} field '{}' must be {}", ctx, key, what);
}

// Bounds the value by the range of T before narrowing, so the cast cannot drop bits: 300 read as a
// u8 is refused as above the maximum 255 and does not become 44.
template <typename T>
expected<T, std::string> field_fixed(std::string_view ctx, const nlohmann::json& obj, std::string_view key) {
  auto value = field_uint(ctx, obj, key);
  if (!value) return make_unexpected(value.error());
  auto fitted = field_max(ctx, key, *value, std::numeric_limits<T>::max());
  if (!fitted) return make_unexpected(fitted.error());
  return static_cast<T>(*fitted);
}

}  // namespace

const nlohmann::json* find_key(const nlohmann::json& obj, std::string_view key) {
  // A value that is not an object is treated as one without the key, so readers built on this
  // report a missing field.
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  // The pointer refers into `obj` and is valid only while that object lives unchanged. A null
  // member is returned as a real pointer, which lets callers tell null from absent.
  return it == obj.end() ? nullptr : &*it;
}

// Unlike find_key, this counts a null member as not present.
bool field_present(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* value = find_key(obj, key);
  return value != nullptr && !value->is_null();
}

expected<const nlohmann::json*, std::string> field_required(std::string_view ctx, const nlohmann::json& obj,
                                                            std::string_view key) {
  const nlohmann::json* value = find_key(obj, key);
  // Absent and null share one sentence, so callers past this point never see a null value.
  if (value == nullptr || value->is_null()) return make_unexpected(fmt::format("{} is missing '{}'", ctx, key));
  return value;
}

// Hands the same value back as a pointer, not a copy, so the caller must keep it alive.
expected<const nlohmann::json*, std::string> field_object(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return make_unexpected(fmt::format("{} must be an object", name));
  return &value;
}

expected<double, std::string> field_number(std::string_view ctx, const nlohmann::json& obj, std::string_view key) {
  auto value = field_required(ctx, obj, key);
  if (!value) return make_unexpected(value.error());
  const nlohmann::json& v = **value;
  // The JSON library stores unsigned, signed and floating numbers as separate types, so each needs
  // its own typed read before becoming a double. Numeric text such as "5" falls to the default and
  // is refused.
  switch (v.type()) {
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<double>(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return static_cast<double>(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    default:
      return make_unexpected(must_be(ctx, key, "a number"));
  }
}

// Accepts whole numbers in any JSON spelling: 3.0 gives 3, while 3.5 and -1 are refused with the
// value quoted.
expected<std::uint64_t, std::string> field_uint(std::string_view ctx, const nlohmann::json& obj,
                                                std::string_view key) {
  auto number = field_number(ctx, obj, key);
  if (!number) return make_unexpected(number.error());
  const double d = *number;
  // Written so that NaN fails every comparison and is refused.
  if (!(d >= 0.0 && std::trunc(d) == d && d <= kTwoTo64))
    return make_unexpected(fmt::format("{} field '{}' must be a non-negative integer, got {}", ctx, key,
                                       number_text(d)));
  // 2^64 itself passes the test above but does not fit, so it saturates here before the cast. The
  // largest 64-bit integer also lands here, because converting it to double rounds it up to 2^64.
  if (d >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

// The bound is inclusive, and the value comes back unchanged so that calls can be chained.
expected<std::uint64_t, std::string> field_max(std::string_view ctx, std::string_view key, std::uint64_t value,
                                               std::uint64_t max) {
  if (value > max)
    return make_unexpected(fmt::format("{} field '{}' is {}, above the maximum {}", ctx, key, value, max));
  return value;
}

expected<std::uint32_t, std::string> field_u32(std::string_view ctx, const nlohmann::json& obj, std::string_view key) {
  return field_fixed<std::uint32_t>(ctx, obj, key);
}

expected<std::uint16_t, std::string> field_u16(std::string_view ctx, const nlohmann::json& obj, std::string_view key) {
  return field_fixed<std::uint16_t>(ctx, obj, key);
}

expected<std::uint8_t, std::string> field_u8(std::string_view ctx, const nlohmann::json& obj, std::string_view key) {
  return field_fixed<std::uint8_t>(ctx, obj, key);
}

expected<bool, std::string> field_bool(std::string_view ctx, const nlohmann::json& obj, std::string_view key) {
  auto value = field_required(ctx, obj, key);
  if (!value) return make_unexpected(value.error());
  // Only JSON true and false pass; 0, 1 and "true" are refused.
  if (!(*value)->is_boolean()) return make_unexpected(must_be(ctx, key, "a boolean"));
  return (*value)->get<bool>();
}

expected<std::string, std::string> field_string(std::string_view ctx, const nlohmann::json& obj,
                                                std::string_view key) {
  auto value = field_required(ctx, obj, key);
  if (!value) return make_unexpected(value.error());
  if (!(*value)->is_string()) return make_unexpected(must_be(ctx, key, "a string"));
  // The text is copied into the result, so it does not depend on the JSON object afterwards.
  return (*value)->get_ref<const std::string&>();
}

expected<std::optional<std::string>, std::string> field_string_opt(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* value = find_key(obj, key);
  // Only an absent key gives the empty optional. A null member goes on to the type check and is
  // refused, unlike in the readers that use field_required.
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return make_unexpected(must_be("config_set", key, "a string"));
  return std::optional<std::string>(value->get_ref<const std::string&>());
}

expected<const nlohmann::json*, std::string> field_array(std::string_view ctx, const nlohmann::json& obj,
                                                         std::string_view key) {
  auto value = field_required(ctx, obj, key);
  if (!value) return make_unexpected(value.error());
  if (!(*value)->is_array()) return make_unexpected(must_be(ctx, key, "an array"));
  return *value;
}

expected<std::string_view, std::string> check_utf8_len(std::string_view ctx, std::string_view key,
                                                       std::string_view text, std::size_t max) {
  // Counts bytes, not characters: "é" takes two. Only the length is examined, and the returned
  // view still borrows the caller's text.
  if (text.size() > max)
    return make_unexpected(
        fmt::format("{} field '{}' is {} UTF-8 bytes, above the maximum {}", ctx, key, text.size(), max));
  return text;
}

expected<std::uint32_t, std::string> field_epoch_seconds(std::string_view ctx, const nlohmann::json& obj) {
  constexpr std::string_view key = "updated_at";
  auto millis = field_number(ctx, obj, key);
  if (!millis) return make_unexpected(millis.error());
  // Milliseconds are rounded down to whole seconds before the range check: 1999 gives 1, and -1
  // gives -1 and is refused. NaN fails the comparison below as well.
  const double seconds = std::floor(*millis / 1000.0);
  if (!(seconds >= 0.0 && seconds <= kU32Max))
    return make_unexpected(fmt::format("{} field '{}' ({} ms) is outside the u32 epoch-seconds range", ctx, key,
                                       number_text(*millis)));
  return static_cast<std::uint32_t>(seconds);
}

expected<std::uint8_t, std::string> count_byte(std::string_view ctx, std::size_t count, std::string_view name) {
  // 255 still passes; 256 would wrap to 0 in the byte, so it is refused.
  if (count > std::numeric_limits<std::uint8_t>::max())
    return make_unexpected(
        fmt::format("{} has {} {}, more than the one-byte count field holds (255)", ctx, count, name));
  return static_cast<std::uint8_t>(count);
}

void put_short_text(std::vector<std::uint8_t>& out, std::string_view text) {
  // The text must be at most 255 bytes. A longer one would get a length byte holding only the low
  // 8 bits of its size, while all its bytes would still follow.
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

void put_u16_le(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Low byte first: 0x0001A2B3 is appended as B3 A2 01 00.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Writes a number for refusal sentences in plain decimal, without an exponent, from its shortest
// digits and the decimal exponent of the first digit. Large values therefore get long: 1e300 is a
// 1 and 300 zeros.
std::string number_text(double value) {
  // NaN and the infinities have no digits to lay out, so they are handled before the digits are
  // requested.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const json::ShortestDigits s = json::shortest_digits(value);
  const int digits = static_cast<int>(s.digits.size());
  std::string out = s.negative ? "-" : "";
  if (s.exponent < 0) {
    out += "0.";
    // The zeros between the point and the first digit: 0.05 has digits "5" and exponent -2, so one
    // zero is added.
    out.append(static_cast<std::size_t>(-s.exponent - 1), '0');
    out += s.digits;
  } else if (s.exponent + 1 >= digits) {
    out += s.digits;
    // A whole number whose trailing zeros are not among the digits: 1500 has digits "15" and
    // exponent 3, so two zeros are added. No decimal point is written.
    out.append(static_cast<std::size_t>(s.exponent + 1 - digits), '0');
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and exponent 1, so two digits go
    // before it.
    const auto point = static_cast<std::size_t>(s.exponent + 1);
    out.append(s.digits, 0, point);
    out += '.';
    out.append(s.digits, point);
  }
  return out;
}

}  // namespace vellmor::protocol
