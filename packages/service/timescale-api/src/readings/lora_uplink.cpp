/*
 * Turns one LoRa uplink event, received as JSON, into a row of vellmor_data. decode_lora_uplink
 * passes the parsed body and the current time to lora_uplink_row, which decodes the base64
 * payload, takes the serial number from the device name and reads the bytes according to the port.
 * A missing or malformed required part ends that path with no row, while optional parts fall back:
 * signal figures stay unset and the time becomes the arrival time. The helpers keep no state of
 * their own, and only the handler touches the database.
 */
#include "vellmor/timescale_api/readings/lora_uplink.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "vellmor/http/percent.hpp"
#include "vellmor/protocol/sensor_payload.hpp"
#include "vellmor/timescale_api/spine/app_error.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/readings/delete_readings.hpp"
#include "vellmor/timescale_api/readings/insert_failures.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {
namespace {

// After the first three parameters the handler binds the measurements in index order, so this
// column list has to follow the order of kMeasurementKeys. A second uplink with the same serial
// number and time leaves the stored row as it was.
constexpr std::string_view kInsertUplink =
    "INSERT INTO vellmor_data (serial_number,time,source,air_temp,humidity,vpd,cal_vwc,cal_ec,raw_vwc,raw_ec,"
    "battery_level,soil_vwc,bulk_ec,pore_ec,soil_temp,rssi,snr,co2) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18) ON CONFLICT (serial_number,time) DO NOTHING";
constexpr std::string_view kNotDecodable = "not a decodable uplink";
constexpr std::string_view kUplinkSource = "lora";

// Runs at compile time to turn a key into its index in Measurements. An unknown key gives the
// array size, one past the last valid index, which the static_assert below relies on.
constexpr std::size_t measurement(std::string_view key) {
  for (std::size_t i = 0; i < kMeasurementKeys.size(); ++i) {
    if (kMeasurementKeys[i] == key) return i;
  }
  return kMeasurementKeys.size();
}

constexpr std::size_t kAirTemp = measurement("air_temp");
constexpr std::size_t kHumidity = measurement("humidity");
constexpr std::size_t kVpd = measurement("vpd");
constexpr std::size_t kCalVwc = measurement("cal_vwc");
constexpr std::size_t kCalEc = measurement("cal_ec");
constexpr std::size_t kRawVwc = measurement("raw_vwc");
constexpr std::size_t kRawEc = measurement("raw_ec");
constexpr std::size_t kBatteryLevel = measurement("battery_level");
constexpr std::size_t kSoilVwc = measurement("soil_vwc");
constexpr std::size_t kBulkEc = measurement("bulk_ec");
constexpr std::size_t kPoreEc = measurement("pore_ec");
constexpr std::size_t kSoilTemp = measurement("soil_temp");
constexpr std::size_t kRssi = measurement("rssi");
constexpr std::size_t kSnr = measurement("snr");
constexpr std::size_t kCo2 = measurement("co2");
// A key renamed or dropped from kMeasurementKeys stops the build here; without this check its
// constant would index past the end of Measurements.
static_assert(kAirTemp < kMeasurementCount && kHumidity < kMeasurementCount && kVpd < kMeasurementCount &&
              kCalVwc < kMeasurementCount && kCalEc < kMeasurementCount && kRawVwc < kMeasurementCount &&
              kRawEc < kMeasurementCount && kBatteryLevel < kMeasurementCount && kSoilVwc < kMeasurementCount &&
              kBulkEc < kMeasurementCount && kPoreEc < kMeasurementCount && kSoilTemp < kMeasurementCount &&
              kRssi < kMeasurementCount && kSnr < kMeasurementCount && kCo2 < kMeasurementCount);

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Knows the standard alphabet only: '-' and '_' give -1, so lenient_base64_decode maps them to '+'
// and '/' first.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The last `count` UTF-16 code units of the text, back as UTF-8; cutting a surrogate pair leaves
// its low half alone, which becomes U+FFFD.
std::string last_utf16_units(std::string_view text, std::size_t count) {
  // Invalid bytes are replaced before the loop, which trusts each lead byte to tell the sequence
  // length.
  const std::string valid = utf8_lossy(std::string(text));
  std::vector<char16_t> units;
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length && i + k < valid.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    }
    i += length;
    if (cp >= 0x10000) {
      // A code point above U+FFFF takes two units. U+1F600 less 0x10000 is 0xF600: its top ten
      // bits 0x3D give 0xD83D, its low ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  // A text with no more than `count` units is kept whole; the test also keeps the unsigned
  // subtraction from wrapping.
  const std::size_t first = units.size() > count ? units.size() - count : 0;
  std::string bytes;
  for (std::size_t i = first; i < units.size(); ++i) {
    // Each unit is laid out low byte first for utf16_to_text.
    bytes.push_back(static_cast<char>(units[i] & 0xFF));
    bytes.push_back(static_cast<char>(units[i] >> 8));
  }
  return utf16_to_text(bytes, false).value_or(std::string());
}

// The second "-" piece of the device name, its last eight UTF-16 units, their leading
// hexadecimal digits in base 16.
std::optional<std::int64_t> serial_from_device_name(std::string_view name) {
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view piece = name.substr(dash + 1);
  // With no second dash, find gives npos and the piece runs to the end of the name.
  piece = piece.substr(0, piece.find('-'));
  // Eight units hold at most eight hexadecimal digits, so the serial cannot exceed 0xFFFFFFFF and
  // the sum below cannot overflow.
  const std::string tail = last_utf16_units(piece, 8);
  std::int64_t serial = 0;
  std::size_t digits = 0;
  for (const char c : tail) {
    const int digit = http::hex_digit_value(c);
    // Stops at the first other character and keeps what came before: "node-12ABG-7" has the piece
    // "12ABG", whose digits 12AB give 4779.
    if (digit < 0) break;
    serial = serial * 16 + digit;
    ++digits;
  }
  // Tells a piece with no leading digit, such as "xyz", from a real serial of 0.
  if (digits == 0) return std::nullopt;
  return serial;
}

std::optional<std::uint8_t> uplink_port(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double port = value->as_number().value;
  // Whole numbers from 1 to 255 pass, so the cast below loses nothing; 33.5 or 300 gives no port.
  if (!std::isfinite(port) || std::floor(port) != port || port < 1 || port > 255) return std::nullopt;
  return static_cast<std::uint8_t>(port);
}

std::optional<double> finite_uplink_number(const json::Value* value) {
  if (value == nullptr || !value->is_number() || !std::isfinite(value->as_number().value)) return std::nullopt;
  return value->as_number().value;
}

// Returns a pointer into the JSON value, so the event must outlive its use. Absent, of another
// type and empty all come back as nullptr.
const std::string* non_empty_text(const json::Value* value) {
  if (value == nullptr || !value->is_string() || value->as_string().empty()) return nullptr;
  return &value->as_string();
}

// Reads exactly `width` ASCII digits.
std::optional<int> digits_at(std::string_view text, std::size_t& at, std::size_t width) {
  // `at` moves only when all digits were read, so a failed call leaves the position where it was.
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += width;
  return value;
}

bool literal_at(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), "t", "z" or a blank allowed for the letters'
// places; the fraction is cut to microseconds. A leap second 60 runs into the next minute.
std::optional<pg::Timestamp> parse_uplink_time(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  const auto year = digits_at(text, at, 4);
  if (!year || !literal_at(text, at, '-')) return std::nullopt;
  const auto month = digits_at(text, at, 2);
  if (!month || !literal_at(text, at, '-')) return std::nullopt;
  const auto day = digits_at(text, at, 2);
  if (!day || at >= text.size()) return std::nullopt;
  if (text[at] != 'T' && text[at] != 't' && text[at] != ' ') return std::nullopt;
  ++at;
  const auto hour = digits_at(text, at, 2);
  if (!hour || !literal_at(text, at, ':')) return std::nullopt;
  const auto minute = digits_at(text, at, 2);
  if (!minute || !literal_at(text, at, ':')) return std::nullopt;
  const auto second = digits_at(text, at, 2);
  if (!second) return std::nullopt;
  std::int64_t micros = 0;
  // The fraction is optional, but a dot needs at least one digit after it.
  if (literal_at(text, at, '.')) {
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the sixth are consumed but not counted in, so ".1234567" gives 123456.
      if (count < 6) micros = micros * 10 + (text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to microseconds: ".5" reads as 5 and five more zeros make it
    // 500000.
    for (; count < 6; ++count) micros *= 10;
  }
  if (at >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    const auto offset_hours = digits_at(text, at, 2);
    if (!offset_hours || !literal_at(text, at, ':')) return std::nullopt;
    const auto offset_mins = digits_at(text, at, 2);
    if (!offset_mins || *offset_hours > 23 || *offset_mins > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" is -330, not -270.
    offset_minutes = sign * (*offset_hours * 60 + *offset_mins);
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (at != text.size()) return std::nullopt;

  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // digits_at checks only that the characters are digits; ok() refuses dates such as February 30.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00.
  return pg::Timestamp(sys_days(date)) + hours(*hour) + minutes(*minute) + seconds(*second) +
         microseconds(micros) - minutes(offset_minutes);
}

// The route's reading of the payload: a field is filled only when all of its bytes are there.
std::optional<Measurements> decode_route_payload(std::uint8_t port, std::span<const std::uint8_t> payload) {
  // Each of these ports has its own layout after the first three bytes; any other port yields no
  // row.
  if (port != 33 && port != 34 && port != 35) return std::nullopt;
  const auto byte = [&](std::size_t at) -> std::optional<double> {
    if (at >= payload.size()) return std::nullopt;
    return static_cast<double>(payload[at]);
  };
  const auto word = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 1 >= payload.size()) return std::nullopt;
    // Words are little-endian: bytes 0x1C 0x0C give 0x0C1C, which is 3100.
    return static_cast<unsigned>(payload[at]) | (static_cast<unsigned>(payload[at + 1]) << 8);
  };
  // Port 35 marks an unmeasured conductivity with 0xFFFF.
  const auto conductivity = [&](std::size_t at) -> std::optional<double> {
    const auto raw = word(at);
    if (!raw || *raw == 0xFFFF) return std::nullopt;
    return *raw / 100.0;
  };

  Measurements values{};
  // Read without a length check, so the payload must not be empty; lora_uplink_row refuses an
  // empty one before calling.
  values[kBatteryLevel] = payload[0] / 10.0;
  values[kAirTemp] = byte(1);
  values[kHumidity] = byte(2);
  // Derived from the two bytes above, so it stays unset when either is missing.
  if (values[kAirTemp] && values[kHumidity]) values[kVpd] = vpd_from_fahrenheit(*values[kAirTemp], *values[kHumidity]);

  if (port == 33) {
    if (const auto v = word(3)) values[kCalVwc] = *v;
    if (const auto v = word(5)) values[kCalEc] = *v;
    values[kSoilTemp] = byte(7);
    // The raw readings are 12 bits each and share byte 10: its low nibble tops byte 8, its high
    // nibble byte 9. Bytes 0x34, 0x10, 0x21 give 0x134 = 308 for raw_vwc and 0x210 = 528 for
    // raw_ec. Without byte 10 neither is complete, so both stay unset.
    if (payload.size() > 10) {
      const unsigned high = payload[10];
      values[kRawVwc] = static_cast<double>(payload[8] + 256u * (high & 0x0Fu));
      values[kRawEc] = static_cast<double>(payload[9] + 256u * (high >> 4));
    }
    // Set to 0 whatever the payload length, whereas port 34 leaves these fields unset.
    values[kSoilVwc] = 0.0;
    values[kBulkEc] = 0.0;
    values[kPoreEc] = 0.0;
  } else if (port == 34) {
    if (const auto v = word(3)) values[kCo2] = *v;
  } else {
    if (const auto v = word(3)) values[kSoilVwc] = *v / 100.0;
    values[kPoreEc] = conductivity(5);
    values[kBulkEc] = conductivity(7);
    values[kSoilTemp] = byte(9);
    values[kCalVwc] = 0.0;
    values[kCalEc] = 0.0;
  }
  return values;
}

}  // namespace

std::string filter_base64_text(std::string_view data) {
  // Everything from the first '=' on is dropped, even if more base64 text follows it; with no '='
  // the whole text is kept.
  data = data.substr(0, data.find('='));
  std::string out;
  out.reserve(data.size());
  for (const char c : data) {
    if (is_ascii_alnum(c) || c == '+' || c == '/' || c == '-' || c == '_') out.push_back(c);
  }
  return out;
}

std::vector<std::uint8_t> lenient_base64_decode(std::string_view data) {
  std::string text = filter_base64_text(data);
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // A single character left over after groups of four carries six bits, too few for a byte, so it
  // is dropped.
  if (text.size() % 4 == 1) text.pop_back();

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    // The filter and the replacements above leave only characters base64_value knows; a -1 here
    // would set every bit.
    bits = (bits << 6) | static_cast<std::uint32_t>(base64_value(c));
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
      // Keeps just the bits not yet written. "QUI" (16, 20, 8) yields 65 with 4 held over, then 66
      // with 0 held over.
      bits &= (1u << held) - 1;
    }
  }
  // Bits left over after the last byte must be zero, as a strict decoder demands.
  if (bits != 0) return {};
  return out;
}

double vpd_from_fahrenheit(double air_temp, double humidity) {
  // Comes first because NaN passes both range comparisons below and has no valid conversion to an
  // index.
  if (std::isnan(air_temp)) return std::numeric_limits<double>::quiet_NaN();
  // The table lookup needs a temperature within its range; outside it the result is 0, not unset.
  if (air_temp < protocol::kSaturationFirstFahrenheit || air_temp > protocol::kSaturationLastFahrenheit) return 0.0;
  const auto index = static_cast<std::size_t>(std::floor(air_temp) - protocol::kSaturationFirstFahrenheit);
  // The table has one entry per whole degree, so 72.9 uses the one for 72. Pascals become
  // kilopascals: at 40 % humidity an entry of 2500 gives 0.6 * 2.5 = 1.50.
  const double v = (1.0 - humidity / 100.0) * (protocol::kSaturationPressurePa[index] / 1000.0);
  // Two decimals of the exact binary value, as the route has always written and read it back.
  const std::string text = fmt::format("{:.2f}", v);
  double out = std::numeric_limits<double>::quiet_NaN();
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

std::optional<SensorRow> lora_uplink_row(const json::Value& event, pg::Timestamp now) {
  if (!event.is_object()) return std::nullopt;
  const std::string* data = non_empty_text(event.find("data"));
  const json::Value* device_info = event.find("deviceInfo");
  if (data == nullptr || device_info == nullptr || !device_info->is_object()) return std::nullopt;
  const std::string* device_name = non_empty_text(device_info->find("deviceName"));
  if (device_name == nullptr) return std::nullopt;

  const std::vector<std::uint8_t> payload = lenient_base64_decode(*data);
  const auto port = uplink_port(event.find("fPort"));
  // An empty payload also covers text the decoder refused, and decode_route_payload depends on
  // this check.
  if (!port || payload.empty()) return std::nullopt;
  // A controller's port-35 uplinks are relayed fragments, not readings.
  if (*port == 35 && protocol::is_controller_device_name(*device_name)) return std::nullopt;
  const auto serial = serial_from_device_name(*device_name);
  if (!serial) return std::nullopt;
  auto values = decode_route_payload(*port, payload);
  if (!values) return std::nullopt;

  // Only the first rxInfo entry counts. A missing list, or a first entry that is no object, leaves
  // rssi and snr unset without losing the reading.
  if (const json::Value* rx_info = event.find("rxInfo"); rx_info != nullptr && rx_info->is_array()) {
    if (!rx_info->as_array().empty() && rx_info->as_array().front().is_object()) {
      const json::Value& first = rx_info->as_array().front();
      (*values)[kRssi] = finite_uplink_number(first.find("rssi"));
      (*values)[kSnr] = finite_uplink_number(first.find("snr"));
    }
  }
  // A value that is not finite is never stored.
  for (auto& value : *values) {
    if (value && !std::isfinite(*value)) value.reset();
  }

  SensorRow row;
  row.serial_number = *serial;
  // Stays in place when the event has no time text or parse_uplink_time refuses it.
  row.time = now;
  if (const json::Value* time = event.find("time"); time != nullptr && time->is_string()) {
    if (const auto instant = parse_uplink_time(time->as_string())) row.time = *instant;
  }
  row.source = std::string(kUplinkSource);
  row.values = *values;
  return row;
}

boost::asio::awaitable<http::Response> decode_lora_uplink(std::shared_ptr<AppState> state, http::Request request) {
  const json::Value event = take_parsed_json(request);
  // Cut to microseconds, the same precision parse_uplink_time keeps.
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  const std::optional<SensorRow> row = lora_uplink_row(event, pg::Timestamp(now));
  // An undecodable uplink is answered with a 2xx status and never reaches the database.
  if (!row) co_return error_response(202, kNotDecodable);

  pg::Params params;
  params.int8(row->serial_number).timestamptz(row->time).text(row->source);
  for (const auto& value : row->values) params.float8(value);
  auto stored = co_await execute_statement(state->pool, std::string(kInsertUplink), std::move(params));
  // A conflict is not an error and the row count is not looked at, so a repeated uplink also gets
  // 201.
  if (!stored) {
    // Must run before the next statement, which moves the error out of `stored`.
    note_insert_failure(state, stored.error());
    co_return error_response_or_default(500, db_error_text(AppError(std::move(stored.error()))), "ingest failed");
  }

  json::Value reply = json::Value::object();
  reply.set("success", true);
  reply.set("serial_number", json::Value::number(row->serial_number));
  co_return json_response(201, reply);
}

}  // namespace vellmor::timescale_api
