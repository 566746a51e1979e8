#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/expected.hpp"

// The network server's uplink event as published on its MQTT integration, and the reading
// rules every consumer of it applies.
namespace vellmor::bridge_core {

struct DeviceInfo {
  std::optional<std::string> device_name;  // "deviceName"; "" is a name

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// One gateway's reception of the frame.
struct RxInfo {
  std::optional<double> rssi;  // dBm
  std::optional<double> snr;   // dB

  friend bool operator==(const RxInfo&, const RxInfo&) = default;
};

struct ChirpStackUplink {
  std::optional<std::string> data;             // base64 of the application payload
  std::optional<std::uint8_t> f_port;          // "fPort"
  std::optional<DeviceInfo> device_info;       // "deviceInfo"
  std::optional<std::vector<RxInfo>> rx_info;  // "rxInfo", one entry per gateway
  std::optional<nlohmann::json> object;        // what the server's payload codec made of the frame

  friend bool operator==(const ChirpStackUplink&, const ChirpStackUplink&) = default;
};

// Why a message is not an uplink event: the JSON reader's text (with line and column) for text
// that is not JSON, else the member at fault and what was expected of it, e.g.
// "invalid value: integer `300`, expected u8 at fPort".
struct UplinkReadError {
  std::string text;

  const std::string& to_string() const { return text; }
  friend bool operator==(const UplinkReadError&, const UplinkReadError&) = default;
};

// Reads one MQTT payload: exactly one JSON value (white space around it allowed), an object, or
// an array of the five members in declaration order. Keys match exactly; other keys are skipped
// whatever they hold; a key repeated in a record (the event, its device info, a gateway's
// entry), a member of the wrong type, or null where a record is required fails. Inside `object`
// a repeated key keeps its last value. Missing and null members are absent.
expected<ChirpStackUplink, UplinkReadError> read_chirpstack_uplink(std::string_view payload);

// The member readers behind it, for events that carry further members of their own. Each takes
// the member's value (null gives nothing) and the member's place for the error text.
namespace uplink_members {

using Json = nlohmann::json;

// The payload's JSON as the strict reader gives it, except that a repeated key is refused only
// in the records (the event, `deviceInfo`, each `rxInfo` entry); anywhere else, in `object` and
// in members that are skipped, its last value counts.
expected<Json, UplinkReadError> parse_event_json(std::string_view payload);

// The "invalid type: string \"33\", expected u8 at fPort" text for a value that is not `expected`.
UplinkReadError invalid_type(const Json& value, std::string_view expected, std::string_view at);

expected<std::optional<std::string>, UplinkReadError> read_text(const Json& value, std::string_view at);
// An integer literal from 0 to 255; 33.0 is a float and is refused.
expected<std::optional<std::uint8_t>, UplinkReadError> read_port(const Json& value, std::string_view at);
// Integers and fractions alike.
expected<std::optional<double>, UplinkReadError> read_number(const Json& value, std::string_view at);
// An object, or an array of its one member.
expected<std::optional<DeviceInfo>, UplinkReadError> read_device_info(const Json& value, std::string_view at);
// An object, or an array of its two members.
expected<RxInfo, UplinkReadError> read_rx_info(const Json& value, std::string_view at);
expected<std::optional<std::vector<RxInfo>>, UplinkReadError> read_rx_info_list(const Json& value,
                                                                                std::string_view at);

}  // namespace uplink_members

}  // namespace vellmor::bridge_core
