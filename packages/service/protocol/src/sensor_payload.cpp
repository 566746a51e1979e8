/*
 * Decodes the binary uplinks of sensors into physical values and tells controllers from other
 * devices by name. The port selects the byte layout and the minimum length, and the length is
 * checked before any byte is read. Battery, temperature and humidity sit at the same place on
 * every supported port, and the vapour pressure deficit is computed from the last two with a
 * table. The name check is independent of this: it trims and uppercases the name, then looks for a
 * marker or an id within it.
 */
#include "vellmor/protocol/sensor_payload.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

namespace vellmor::protocol {

// Entry i belongs to 50 + i degrees Fahrenheit, in pascals. The order and the count of 66 must
// agree with kSaturationFirstFahrenheit and kSaturationLastFahrenheit, because vpd_from_fahrenheit
// checks its index against those and not against the array.
const std::array<std::uint16_t, 66> kSaturationPressurePa = {
    1228, 1274, 1322, 1372, 1423, 1476, 1530, 1587, 1645, 1705, 1767,   // 50-60 F
    1831, 1897, 1965, 2035, 2107, 2182, 2259, 2338, 2419, 2503, 2590,   // 61-71 F
    2679, 2771, 2866, 2963, 3064, 3167, 3273, 3383, 3495, 3611, 3730,   // 72-82 F
    3853, 3979, 4109, 4242, 4379, 4520, 4665, 4814, 4967, 5124, 5285,   // 83-93 F
    5451, 5621, 5796, 5976, 6160, 6350, 6544, 6743, 6948, 7158, 7374,   // 94-104 F
    7595, 7822, 8054, 8293, 8538, 8789, 9046, 9310, 9580, 9857, 10141,  // 105-115 F
};

namespace {

// Port 33 reads as far as payload[10]. Port 35 stops at payload[9] but shares the limit.
constexpr std::size_t kSoilPayloadMinimum = 11;  // ports 33 and 35
constexpr std::size_t kClimatePayloadMinimum = 5;  // port 34

// Low byte first: 0x34 0x12 gives 4660. There is no bounds check, so the caller must have verified
// the length.
double u16_le(std::span<const std::uint8_t> payload, std::size_t at) {
  return static_cast<double>(static_cast<unsigned>(payload[at]) | (static_cast<unsigned>(payload[at + 1]) << 8));
}

// Port 35 marks an unmeasured conductivity with 0xFFFF.
std::optional<double> hundredths_or_absent(std::span<const std::uint8_t> payload, std::size_t at) {
  const double raw = u16_le(payload, at);
  // The exact comparison is sound, since a double holds every 16-bit integer exactly.
  if (raw == 65535.0) return std::nullopt;
  return raw / 100.0;
}

// One decoded code point of UTF-8 text and where it sits; an invalid byte counts as a code point
// of its own that is never white space.
struct CodePoint {
  char32_t value;
  std::size_t begin;
  std::size_t end;
};

// Lies above the last code point, 0x10FFFF, so it cannot collide with decoded text.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The lead byte sets the length and the smallest value that length may encode, and each
// continuation byte adds six bits. The minimum rejects overlong forms: 0xC0 0xA0 works out to
// 0x20, a space, but is below 0x80 and so counts as invalid.
std::vector<CodePoint> decode_utf8(std::string_view text) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
      minimum = 0x10000;
    }
    // The length is still 0 for a stray continuation byte or a lead of 0xF8 and up; the second
    // test catches a sequence cut off by the end of the text.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
      } else {
        value = (value << 6) | (next & 0x3F);
      }
    }
    if (valid && (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) valid = false;
    if (!valid) {
      // Only one byte is consumed, so decoding resumes at the very next one and a valid character
      // after a broken lead is not lost.
      out.push_back({kInvalid, i, i + 1});
      ++i;
    } else {
      out.push_back({value, i, i + length});
      i += length;
    }
  }
  return out;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // Trimming works on code points, not bytes: the last byte of "à" is 0xA0, which on its own would
  // look like a no-break space.
  const auto points = decode_utf8(text);
  std::size_t first = 0;
  while (first < points.size() && is_white_space(points[first].value)) ++first;
  std::size_t last = points.size();
  while (last > first && is_white_space(points[last - 1].value)) --last;
  if (first == last) return {};
  return text.substr(points[first].begin, points[last - 1].end - points[first].begin);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A controller's own id as it appears in device names: F1 and six more hexadecimal digits.
bool is_controller_id(std::string_view piece) {
  // The prefix test is case-sensitive, so the name has to be uppercased before it gets here.
  if (piece.size() != 8 || !piece.starts_with("F1")) return false;
  for (const char c : piece) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace

std::string UplinkDecodeError::to_string() const {
  if (const auto* port = std::get_if<UnsupportedPort>(&reason)) {
    return fmt::format("unsupported fPort: {}", static_cast<unsigned>(port->port));
  }
  const auto& short_payload = std::get<PayloadTooShort>(reason);
  return fmt::format("payload too short: expected at least {} bytes, got {}", short_payload.expected,
                     short_payload.got);
}

// The temperature is floored to a whole degree, without interpolation. Example: 77.9 F uses the
// entry for 77 F, 3167 Pa; at 60 % humidity that is 0.4 * 3.167 * 100 = 126.68, rounded to 127 and
// returned as 1.27 kPa.
double vpd_from_fahrenheit(double air_temp, double humidity) {
  const double index = std::floor(air_temp) - kSaturationFirstFahrenheit;
  // Outside the table (NaN included) the deficit is a present zero, not absent.
  if (!(index >= 0 && index <= kSaturationLastFahrenheit - kSaturationFirstFahrenheit)) return 0.0;
  const double pressure_kpa = kSaturationPressurePa[static_cast<std::size_t>(index)] / 1000.0;
  const double v = (1.0 - humidity / 100.0) * pressure_kpa * 100.0;
  return std::round(v) / 100.0;
}

expected<DecodedPayload, UplinkDecodeError> decode_sensor_payload(std::uint8_t port,
                                                                  std::span<const std::uint8_t> payload) {
  std::size_t minimum = 0;
  switch (port) {
    case 33:
    case 35: minimum = kSoilPayloadMinimum; break;
    case 34: minimum = kClimatePayloadMinimum; break;
    default: return make_unexpected(UplinkDecodeError{UnsupportedPort{port}});
  }
  // Longer payloads are accepted and their extra bytes ignored.
  if (payload.size() < minimum) {
    return make_unexpected(UplinkDecodeError{PayloadTooShort{minimum, payload.size()}});
  }

  DecodedPayload out;
  out.battery_level = payload[0] / 10.0;
  out.air_temp = static_cast<double>(payload[1]);
  out.humidity = static_cast<double>(payload[2]);
  out.vpd = vpd_from_fahrenheit(*out.air_temp, *out.humidity);

  switch (port) {
    case 33: {
      out.cal_vwc = u16_le(payload, 3);
      out.cal_ec = u16_le(payload, 5);
      out.soil_temp = static_cast<double>(payload[7]);
      // Byte 10 holds the top four bits of both raw values: the low half for raw_vwc, the high
      // half for raw_ec. With bytes 8 to 10 as 0x2C, 0x10, 0x21, raw_vwc is 0x12C = 300 and raw_ec
      // is 0x210 = 528.
      const unsigned high = payload[10];
      out.raw_vwc = static_cast<double>(payload[8] + 256u * (high & 0x0Fu));
      out.raw_ec = static_cast<double>(payload[9] + 256u * (high >> 4));
      // Values this port does not carry are set to a present zero here, not left absent.
      out.soil_vwc = 0.0;
      out.bulk_ec = 0.0;
      out.pore_ec = 0.0;
      break;
    }
    case 34: out.co2 = u16_le(payload, 3); break;
    // Only port 35 can reach this branch, because the first switch has already refused the unknown
    // ports.
    default: {
      out.soil_vwc = u16_le(payload, 3) / 100.0;
      out.pore_ec = hundredths_or_absent(payload, 5);
      out.bulk_ec = hundredths_or_absent(payload, 7);
      out.soil_temp = static_cast<double>(payload[9]);
      out.cal_vwc = 0.0;
      out.cal_ec = 0.0;
      out.raw_vwc = 0.0;
      out.raw_ec = 0.0;
      break;
    }
  }
  return out;
}

bool is_controller_device_name(std::string_view device_name) {
  std::string name(trim_white_space(device_name));
  // Only ASCII letters change, byte by byte, so multi-byte characters stay intact.
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // This matches anywhere, even in the middle of a word; the id below must fill a whole piece
  // between separators.
  if (name.find("KYZ") != std::string::npos) return true;
  std::string_view rest = name;
  while (true) {
    // "pump_f1a2b3c4" is tested as "PUMP" and then as "F1A2B3C4", which matches. Without a further
    // separator, substr takes all that remains, so the last piece is tested before the loop gives
    // up. Empty pieces fail on their size.
    const auto cut = rest.find_first_of("-_ ");
    if (is_controller_id(rest.substr(0, cut))) return true;
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

}  // namespace vellmor::protocol
