/*
 * Parses an uplink event from JSON and checks the type of each member it uses, returning either a
 * filled ChirpStackUplink or a text naming the first problem and, for a member, its path. The
 * event, its device info and each gateway entry may be written as an object with named members or
 * as an array by position. The top-level reader locates the members, then passes each to a helper
 * that receives the value and its path. An absent member and an explicit null both become an empty
 * optional. Members are checked in a fixed order, so that order decides which of several errors is
 * reported.
 */
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vellmor/bridge_core/uplink_event.hpp"
#include "vellmor/json/strict_reader.hpp"

namespace vellmor::bridge_core {
namespace uplink_members {
namespace {

// Long texts are clipped: the description goes into log lines.
constexpr std::size_t kQuotedTextLimit = 64;

// Dumping as JSON adds the quotes and escapes control characters, so a line feed in the text
// cannot split a log line.
std::string quoted(const std::string& text) {
  const bool clipped = text.size() > kQuotedTextLimit;
  const Json value = clipped ? text.substr(0, kQuotedTextLimit) : text;
  // A clip inside a UTF-8 sequence is replaced rather than refused.
  std::string out = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Goes in before the closing quote: 70 letters give an opening quote, 64 letters, three dots and
  // the closing quote.
  if (clipped) out.insert(out.size() - 1, "...");
  return out;
}

// Scalars are shown with their value, but arrays and objects only by kind, which keeps a large
// payload out of the message.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return "string " + quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string located(std::string text, std::string_view at) {
  if (!at.empty()) {
    text += " at ";
    text += at;
  }
  return text;
}

std::string member_path(std::string_view at, std::string_view key) {
  return at.empty() ? std::string(key) : fmt::format("{}.{}", at, key);
}

// Returns a shared null when the key is absent, so callers handle absent and null alike. It is
// static because the caller keeps a reference to it.
const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

UplinkReadError invalid_length(std::size_t got, std::string_view record, std::size_t members, std::string_view at) {
  return UplinkReadError{located(fmt::format("invalid length {}, expected struct {} with {} element{}", got, record,
                                             members, members == 1 ? "" : "s"),
                                 at)};
}

template <class T>
expected<T, UplinkReadError> fail(UplinkReadError error) {
  return make_unexpected(std::move(error));
}

// Empty text is refused, so a pointer ending in "/rxInfo/" is not taken for a gateway entry.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The objects read as records: the event, its device info and each gateway's entry.
bool is_record(std::string_view pointer, bool array_form) {
  // The empty pointer is the document itself, here the event.
  if (pointer.empty()) return true;
  // In array form, members are addressed by position: deviceInfo is the third (index 2) and rxInfo
  // the fourth (index 3).
  const std::string_view device_info = array_form ? "/2" : "/deviceInfo";
  const std::string_view rx_entry = array_form ? "/3/" : "/rxInfo/";
  if (pointer == device_info) return true;
  // "/rxInfo/0" is a record but "/rxInfo/0/x" is not, because the rest must be digits only.
  return pointer.substr(0, rx_entry.size()) == rx_entry && all_digits(pointer.substr(rx_entry.size()));
}

}  // namespace

expected<Json, UplinkReadError> parse_event_json(std::string_view payload) {
  // The form must be known before parsing, since the duplicate-key rule depends on it, so the
  // first byte that is not JSON whitespace is examined here.
  const auto first = payload.find_first_not_of(" \t\r\n");
  const bool array_form = first != std::string_view::npos && payload[first] == '[';
  json::StrictOptions options;
  options.refuse_duplicates_in = [array_form](std::string_view pointer) { return is_record(pointer, array_form); };
  auto parsed = json::parse_strict(payload, options);
  if (!parsed) return make_unexpected(UplinkReadError{parsed.error().to_string()});
  return std::move(*parsed);
}

UplinkReadError invalid_type(const Json& value, std::string_view expected, std::string_view at) {
  return UplinkReadError{located(fmt::format("invalid type: {}, expected {}", describe(value), expected), at)};
}

expected<std::optional<std::string>, UplinkReadError> read_text(const Json& value, std::string_view at) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail<std::optional<std::string>>(invalid_type(value, "a string", at));
  return std::optional<std::string>(value.get<std::string>());
}

// Separates a wrong range from a wrong type: 256 and -1 are integers and give "invalid value",
// while 1.5 or a string gives "invalid type".
expected<std::optional<std::uint8_t>, UplinkReadError> read_port(const Json& value, std::string_view at) {
  using Result = std::optional<std::uint8_t>;
  if (value.is_null()) return Result();
  if (value.is_number_unsigned()) {
    const auto port = value.get<std::uint64_t>();
    if (port <= 255) return Result(static_cast<std::uint8_t>(port));
  } else if (!value.is_number_integer()) {
    return fail<Result>(invalid_type(value, "u8", at));
  }
  return fail<Result>(UplinkReadError{located(fmt::format("invalid value: {}, expected u8", describe(value)), at)});
}

// Integers are accepted as well and converted to double.
expected<std::optional<double>, UplinkReadError> read_number(const Json& value, std::string_view at) {
  if (value.is_null()) return std::optional<double>();
  if (!value.is_number()) return fail<std::optional<double>>(invalid_type(value, "f64", at));
  return std::optional<double>(value.get<double>());
}

// Null gives an empty result, while an object without deviceName gives a DeviceInfo whose name is
// empty, so callers must test both levels.
expected<std::optional<DeviceInfo>, UplinkReadError> read_device_info(const Json& value, std::string_view at) {
  using Result = std::optional<DeviceInfo>;
  if (value.is_null()) return Result();
  const Json* name = nullptr;
  if (value.is_object()) {
    name = &member(value, "deviceName");
  } else if (value.is_array()) {
    // The array form has no way to leave a member out, so its length must match exactly; an
    // unknown value is written as null.
    if (value.size() != 1) return fail<Result>(invalid_length(value.size(), "DeviceInfo", 1, at));
    name = &value[0];
  } else {
    return fail<Result>(invalid_type(value, "struct DeviceInfo", at));
  }
  // The path uses the member's name even when the value came from an array position.
  auto device_name = read_text(*name, member_path(at, "deviceName"));
  if (!device_name) return fail<Result>(std::move(device_name.error()));
  return Result(DeviceInfo{std::move(*device_name)});
}

expected<RxInfo, UplinkReadError> read_rx_info(const Json& value, std::string_view at) {
  const Json* rssi = nullptr;
  const Json* snr = nullptr;
  if (value.is_object()) {
    rssi = &member(value, "rssi");
    snr = &member(value, "snr");
  } else if (value.is_array()) {
    if (value.size() != 2) return fail<RxInfo>(invalid_length(value.size(), "RxInfo", 2, at));
    rssi = &value[0];
    snr = &value[1];
  } else {
    return fail<RxInfo>(invalid_type(value, "struct RxInfo", at));
  }
  auto rssi_value = read_number(*rssi, member_path(at, "rssi"));
  if (!rssi_value) return fail<RxInfo>(std::move(rssi_value.error()));
  auto snr_value = read_number(*snr, member_path(at, "snr"));
  if (!snr_value) return fail<RxInfo>(std::move(snr_value.error()));
  return RxInfo{*rssi_value, *snr_value};
}

// One bad entry fails the whole list. Its index goes into the path, for example "rxInfo[1].snr".
expected<std::optional<std::vector<RxInfo>>, UplinkReadError> read_rx_info_list(const Json& value,
                                                                                std::string_view at) {
  using Result = std::optional<std::vector<RxInfo>>;
  if (value.is_null()) return Result();
  if (!value.is_array()) return fail<Result>(invalid_type(value, "a sequence", at));
  std::vector<RxInfo> entries;
  entries.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto entry = read_rx_info(value[i], fmt::format("{}[{}]", at, i));
    if (!entry) return fail<Result>(std::move(entry.error()));
    entries.push_back(*entry);
  }
  return Result(std::move(entries));
}

}  // namespace uplink_members

expected<ChirpStackUplink, UplinkReadError> read_chirpstack_uplink(std::string_view payload) {
  using namespace uplink_members;
  auto parsed = parse_event_json(payload);
  if (!parsed) return make_unexpected(std::move(parsed.error()));
  const Json& event = *parsed;

  // Members in declaration order: data, fPort, deviceInfo, rxInfo, object.
  static const Json null_value;
  // Each pointer starts at a shared null, so a member that is not found reads as null. The others
  // point into the parsed event, which must stay alive until the last read.
  const Json* members[5] = {&null_value, &null_value, &null_value, &null_value, &null_value};
  if (event.is_object()) {
    const char* keys[5] = {"data", "fPort", "deviceInfo", "rxInfo", "object"};
    // Keys outside this list are not looked at, so extra members in the event do no harm.
    for (std::size_t i = 0; i < 5; ++i) {
      if (const auto it = event.find(keys[i]); it != event.end()) members[i] = &*it;
    }
  } else if (event.is_array()) {
    if (event.size() != 5) {
      return make_unexpected(UplinkReadError{
          fmt::format("invalid length {}, expected struct ChirpStackUplink with 5 elements", event.size())});
    }
    for (std::size_t i = 0; i < 5; ++i) members[i] = &event[i];
  } else {
    return make_unexpected(invalid_type(event, "struct ChirpStackUplink", ""));
  }

  ChirpStackUplink uplink;
  auto data = read_text(*members[0], "data");
  if (!data) return make_unexpected(std::move(data.error()));
  uplink.data = std::move(*data);
  auto port = read_port(*members[1], "fPort");
  if (!port) return make_unexpected(std::move(port.error()));
  uplink.f_port = *port;
  auto device_info = read_device_info(*members[2], "deviceInfo");
  if (!device_info) return make_unexpected(std::move(device_info.error()));
  uplink.device_info = std::move(*device_info);
  auto rx_info = read_rx_info_list(*members[3], "rxInfo");
  if (!rx_info) return make_unexpected(std::move(rx_info.error()));
  uplink.rx_info = std::move(*rx_info);
  // Kept as it is, whatever its type; process_uplink checks that it is an object before using it.
  // A null leaves the optional empty, the same as an absent member.
  if (!members[4]->is_null()) uplink.object = *members[4];
  return uplink;
}

}  // namespace vellmor::bridge_core
