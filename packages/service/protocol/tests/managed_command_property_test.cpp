/*
 * Feeds random valid payloads to the managed command encoder and checks that the resulting frames
 * fit the transport they were made for. A table maps command names to generators, each returning a
 * payload and, for some commands, a separate caller token. The test walks the whole command
 * catalogue against the transport table, skips the pairs that don't resolve, and encodes a fixed
 * number of samples for each remaining pair. Generators have to stay inside what the encoder
 * accepts, because a refusal of a managed command counts as a failure. They all draw from one
 * random engine, so adding or removing a draw shifts every later sample.
 */
#include "vellmor/protocol/managed_command.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vellmor/protocol/command_catalogue.hpp"

namespace vellmor::protocol {
namespace managed_command_property_test {

using nlohmann::json;
using Rng = std::mt19937_64;

constexpr int kCasesPerPair = 200;
// Kept at 64 bits so that products such as kU32Max * 1000 in updated_at don't wrap.
constexpr std::uint64_t kU32Max = 0xFFFFFFFF;

// Both ends are included, and lo must not exceed hi. Drawing in 64 bits also serves byte-sized
// fields, as the standard distribution isn't defined for 8-bit types.
std::uint64_t pick(Rng& rng, std::uint64_t lo, std::uint64_t hi) {
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
}
std::int64_t pick_signed(Rng& rng, std::int64_t lo, std::int64_t hi) {
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}
bool coin(Rng& rng) { return pick(rng, 0, 1) == 1; }

template <std::size_t N>
std::string_view one_of(Rng& rng, const std::array<std::string_view, N>& names) {
  // N must be at least 1, since N - 1 would wrap to a huge index for an empty array.
  return names[pick(rng, 0, N - 1)];
}

// Printable ASCII with some two- and three-byte characters, at most max_bytes UTF-8 bytes.
std::string text(Rng& rng, std::size_t max_bytes) {
  static constexpr std::array<std::string_view, 4> kWide{"\u00e9", "\u20ac", "\u00df", "\u65e5"};
  const std::size_t target = pick(rng, 0, max_bytes);
  std::string out;
  while (out.size() < target) {
    if (pick(rng, 0, 5) == 0) {
      const auto wide = one_of(rng, kWide);
      // Stops instead of splitting a character, so the text may end short of target. With target 4
      // and two bytes written, a three-byte character would reach 5, and the result stays at two
      // bytes. Half a character would be invalid UTF-8, which json's dump() answers with an
      // exception.
      if (out.size() + wide.size() > target) break;
      out += wide;
    } else {
      out += static_cast<char>(pick(rng, 0x21, 0x7E));
    }
  }
  return out;
}

// Six colon-separated bytes, with the case of the hex digits chosen once for the whole address.
// The all-zero address is redrawn, so callers don't have to exclude it.
std::string ble_address(Rng& rng) {
  std::array<std::uint64_t, 6> bytes{};
  do {
    for (auto& b : bytes) b = pick(rng, 0, 255);
  } while (bytes == std::array<std::uint64_t, 6>{});
  const bool upper = coin(rng);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    out += upper ? fmt::format("{:02X}", bytes[i]) : fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::string hex_digits(Rng& rng, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += fmt::format("{:x}", pick(rng, 0, 15));
  return out;
}

// Leaves out 0, which is not a valid token, and the two highest values, 0xFFFFFFFE and 0xFFFFFFFF.
std::uint32_t token(Rng& rng) { return static_cast<std::uint32_t>(pick(rng, 1, 0xFFFFFFFD)); }

// The token travels beside the payload because the encoder takes it as a separate argument. It
// stays empty for commands that are encoded without a caller token.
struct Sample {
  json payload;
  std::optional<std::uint32_t> token;
};

using Generator = std::function<Sample(Rng&)>;

// --- payloads of the control commands -------------------------------------------------------

Sample output_switch(Rng& rng) { return {{{"ch", pick(rng, 0, 3)}}, token(rng)}; }

Sample output_pulse(Rng& rng) {
  static constexpr std::array<std::string_view, 2> kPolarity{"open", "close"};
  return {{{"ch", pick(rng, 0, 3)}, {"ms", pick(rng, 0, 65535)}, {"polarity", one_of(rng, kPolarity)}}, token(rng)};
}

Sample output_level(Rng& rng) { return {{{"ch", pick(rng, 0, 3)}, {"value", pick(rng, 0, 100)}}, token(rng)}; }

Sample mode_set(Rng& rng) {
  static constexpr std::array<std::string_view, 3> kModes{"unknown", "ac", "dc"};
  return {{{"mode", one_of(rng, kModes)}}, token(rng)};
}

// Both ends of the 32-bit range are valid times, so an epoch of 0 can be drawn, unlike a token of
// 0.
Sample set_time(Rng& rng) { return {{{"epoch", pick(rng, 0, kU32Max)}}, token(rng)}; }

Sample rs485_role_set(Rng& rng) {
  static constexpr std::array<std::string_view, 4> kRoles{"modbus_master", "modbus_slave", "bacnet_mstp", "usb_app"};
  return {{{"role", one_of(rng, kRoles)}}, token(rng)};
}

Sample leak_config_set(Rng& rng) { return {{{"enabled", coin(rng)}}, token(rng)}; }

Sample input_config_set(Rng& rng) {
  static constexpr std::array<std::string_view, 4> kKinds{"voltage", "4-20ma", "pulse", "none"};
  return {{{"kind", one_of(rng, kKinds)}, {"port", pick(rng, 0, 3)}}, token(rng)};
}

Sample ble_adv_policy_set(Rng& rng) {
  static constexpr std::array<std::string_view, 2> kPolicies{"button", "always"};
  return {{{"policy", one_of(rng, kPolicies)}}, token(rng)};
}

Sample output_bind_set(Rng& rng) {
  return {{{"ch", pick(rng, 0, 3)}, {"point_id", pick(rng, 0, 65535)}}, token(rng)};
}

Sample local_auto_config_set(Rng& rng) {
  // The coin picks one of the two valid key ranges first, so the gap from 11 to 15 is not drawn.
  // Each range gets half of the samples although the first has seven keys and the second four.
  const std::uint64_t key = coin(rng) ? pick(rng, 4, 10) : pick(rng, 16, 19);
  return {{{"ch", pick(rng, 0, 3)}, {"key", key}, {"value", pick(rng, 0, 65535)}}, token(rng)};
}

Sample outlet_switch(Rng& rng) { return {{{"on", coin(rng)}, {"index", pick(rng, 0, 7)}}, token(rng)}; }

Sample outlet_write(Rng& rng) {
  // Starting from an explicit array matters when no byte is drawn: the payload then holds [] and
  // not null. Two bytes is the most that one control frame has room for.
  json data = json::array();
  for (std::uint64_t n = pick(rng, 0, 2); n > 0; --n) data.push_back(pick(rng, 0, 255));
  return {{{"index", pick(rng, 0, 7)}, {"key", pick(rng, 0, 255)}, {"data", data}}, token(rng)};
}

Sample outlet_read(Rng& rng) { return {{{"index", pick(rng, 0, 7)}}, token(rng)}; }

// --- payloads of the small commands ---------------------------------------------------------

Sample empty_payload(Rng&) { return {json::object(), std::nullopt}; }
Sample factory_reset(Rng&) { return {{{"confirm", true}}, std::nullopt}; }
Sample ble_scan_start(Rng& rng) { return {{{"duration_s", pick(rng, 0, 65535)}}, std::nullopt}; }
// The channel spans a whole byte here, while the output commands above stop at 3.
Sample schedule_clear(Rng& rng) { return {{{"ch", pick(rng, 0, 255)}}, std::nullopt}; }
Sample ble_unpair(Rng& rng) { return {{{"addr", ble_address(rng)}}, std::nullopt}; }

Sample ble_pair(Rng& rng) {
  static constexpr std::array<std::string_view, 3> kKinds{"unknown", "soil", "canopy"};
  return {{{"addr", ble_address(rng)}, {"kind", one_of(rng, kKinds)}}, std::nullopt};
}

Sample radio_mode_set(Rng& rng) {
  static constexpr std::array<std::string_view, 3> kOwners{"sidewalk", "lorawan", "lora_p2p"};
  return {{{"owner", one_of(rng, kOwners)}, {"user_pinned", coin(rng)}}, std::nullopt};
}

Sample lorawan_config_set(Rng& rng) {
  // The version starts at 1, whereas the interval may be 0.
  return {{{"uplink_interval_s", pick(rng, 0, 65535)}, {"version", pick(rng, 1, kU32Max)}}, std::nullopt};
}

Sample lora_p2p_config_set(Rng& rng) {
  // The key is 32 hex digits, which is 16 bytes.
  return {{{"version", pick(rng, 1, 65535)}, {"spreading_factor", pick(rng, 7, 10)}, {"key", hex_digits(rng, 32)}},
          std::nullopt};
}

Sample schedule_set(Rng& rng) {
  static constexpr std::array<std::string_view, 4> kActions{"on", "off", "pulse", "level"};
  const auto action = one_of(rng, kActions);
  // days_mask has seven bits and starts at 1, so at least one day is set.
  json payload{{"ch", pick(rng, 0, 255)},           {"days_mask", pick(rng, 1, 127)},
               {"start_hour", pick(rng, 0, 23)},    {"start_minute", pick(rng, 0, 59)},
               {"duration_s", pick(rng, 0, 65535)}, {"action", action}};
  // level_value goes with the level action alone; the other three actions are sent without it.
  if (action == "level") payload["level_value"] = pick(rng, 0, 255);
  return {payload, std::nullopt};
}

Sample sensor_config_set(Rng& rng) {
  static constexpr std::array<std::string_view, 6> kMedia{"rockwool", "coco", "soil", "peat", "perlite", "custom"};
  // The serial has the same colon-separated form as a BLE address, so the address generator is
  // reused.
  return {{{"sensor_serial", ble_address(rng)},
           {"config",
            {{"reporting_interval_min", pick(rng, 1, 240)},
             {"grow_medium", one_of(rng, kMedia)},
             {"calibration_profile", pick(rng, 0, 255)}}}},
          std::nullopt};
}

Sample modbus_test_read(Rng& rng) {
  static constexpr std::array<std::string_view, 5> kTypes{"u16", "i16", "u32", "i32", "float"};
  static constexpr std::array<std::string_view, 4> kOrders{"ABCD", "CDAB", "BADC", "DCBA"};
  return {{{"type", one_of(rng, kTypes)},
           {"word_order", one_of(rng, kOrders)},
           {"addr", pick(rng, 0, 65535)},
           {"slave_address", pick(rng, 0, 255)},
           {"fc", pick(rng, 0, 255)},
           {"request_id", pick(rng, 0, 255)}},
          std::nullopt};
}

// The count here and the checksum in the commit are drawn freely and match no real entries. That
// is enough because each command is encoded on its own, with no sync session behind it.
Sample schedule_sync_begin(Rng& rng) {
  return {{{"version", pick(rng, 0, 65535)}, {"count", pick(rng, 0, 255)}}, std::nullopt};
}

Sample schedule_sync_commit(Rng& rng) {
  return {{{"version", pick(rng, 0, 65535)}, {"crc16", pick(rng, 0, 65535)}}, std::nullopt};
}

// One of two shapes is chosen by a coin: a plain action with any 16-bit duration, or
// pulse_interval, which adds an interval and an end time that depend on the start and on each
// other.
Sample schedule_sync_entry(Rng& rng) {
  static constexpr std::array<std::string_view, 4> kPlain{"on", "off", "pulse", "level"};
  const std::uint64_t hour = pick(rng, 0, 23);
  const std::uint64_t minute = pick(rng, 0, 59);
  json entry{{"ch", pick(rng, 0, 255)}, {"days_mask", pick(rng, 1, 127)}, {"hour", hour},
             {"minute", minute},        {"level", pick(rng, 0, 255)}};
  if (coin(rng)) {
    entry["action"] = one_of(rng, kPlain);
    entry["duration_s"] = pick(rng, 0, 65535);
  } else {
    // The window may not run past midnight and the duration must fit one interval.
    const std::uint64_t interval = pick(rng, 1, 1440);
    // Works in minutes of the day. A start of 22:30 is 1350, so the end is drawn from 1350 to
    // 1439, and 1439 splits back into 23:59. The end may equal the start.
    const std::uint64_t end = pick(rng, hour * 60 + minute, 23 * 60 + 59);
    entry["action"] = "pulse_interval";
    entry["interval_min"] = interval;
    // An interval of 1 minute allows 1 to 60 seconds. From 1093 minutes on, the product passes
    // 65535 and the 16-bit limit takes over.
    entry["duration_s"] = pick(rng, 1, std::min<std::uint64_t>(interval * 60, 65535));
    entry["end_hour"] = end / 60;
    entry["end_minute"] = end % 60;
  }
  return {{{"index", pick(rng, 0, 255)}, {"entry", entry}}, std::nullopt};
}

// --- payloads of the bulk commands ----------------------------------------------------------

Sample config_set(Rng& rng) {
  static constexpr std::array<std::string_view, 7> kDevices{"unconfigured", "dc_pulse_valve", "solenoid_valve",
                                                            "relay",        "pump",           "fan",
                                                            "light"};
  static constexpr std::array<std::string_view, 4> kValves{"solenoid_24vac", "dc_continuous", "dc_pulse",
                                                           "motorized_ball"};
  static constexpr std::array<std::string_view, 13> kLoads{
      "large_pump",      "light",       "exhaust_fan", "circulation_fan",    "vent_opener", "heater", "humidifier",
      "dehumidifier",    "co2_solenoid", "dosing_pump", "misting_system", "shade_curtain_motor", "other"};
  static constexpr std::array<std::string_view, 3> kLeak{"none", "turn_off", "turn_on"};
  static constexpr std::array<std::string_view, 5> kProfiles{"modbus_0_10v_dimmer", "modbus_vfd_speed",
                                                             "modbus_generic_holding", "analog_0_10v_dimmer",
                                                             "analog_0_10v_speed"};
  static constexpr std::array<std::string_view, 3> kDirectAccessories{"", "dc_latching", "ac_solenoid"};

  const auto device = one_of(rng, kDevices);
  const bool valve = device == "dc_pulse_valve" || device == "solenoid_valve";
  const bool can_level = coin(rng);
  // Used twice: for the transport inside the capabilities and for the accessory fields further
  // down. Both have to tell the same story.
  const bool rs485 = coin(rng);

  json caps{{"can_level", can_level},
            {"can_onoff", coin(rng)},
            {"can_pulse", coin(rng)},
            {"transport", rs485 ? "rs485" : "direct"}};
  if (can_level) {
    // The three numbers are independent, so min can exceed max. The test expects such a range to
    // be encoded all the same.
    caps["level_range"] = {{"min", pick(rng, 0, 65535)}, {"max", pick(rng, 0, 65535)}, {"step", pick(rng, 0, 65535)}};
    caps["level_unit"] = coin(rng) ? "pct" : "rpm";
  }
  json payload{{"ch", pick(rng, 0, 255)}, {"device_type", device}, {"capabilities", caps}, {"label", text(rng, 255)}};
  if (valve) payload["valve_type"] = one_of(rng, kValves);
  if (device == "relay") payload["load_kind"] = one_of(rng, kLoads);
  // Valves get a leak response in every sample, other devices in about half of them.
  if (valve || coin(rng)) payload["leak_response"] = one_of(rng, kLeak);
  // Covers three states besides a missing field: null in a third of the cases, otherwise true or
  // false.
  if (coin(rng)) payload["close_on_comms_loss"] = pick(rng, 0, 2) == 0 ? json(nullptr) : json(coin(rng));
  if (coin(rng)) payload["dc_continuous_ack"] = coin(rng);
  if (rs485) {
    payload["accessory_type"] = "rs485";
    payload["rs485_address"] = pick(rng, 0, 255);
    payload["rs485_profile"] = one_of(rng, kProfiles);
  } else {
    payload["accessory_type"] = one_of(rng, kDirectAccessories);
  }
  // The stroke is either 0 or between 50 and 1000. Values from 1 to 49 are left out, and other
  // device types don't carry the field.
  if (device == "dc_pulse_valve" && coin(rng)) payload["stroke_ms"] = coin(rng) ? 0 : pick(rng, 50, 1000);
  if (coin(rng)) payload["edited_at"] = pick(rng, 0, kU32Max);
  return {payload, std::nullopt};
}

json output_target(Rng& rng) {
  static constexpr std::array<std::string_view, 4> kObjects{"analog_output", "analog_value", "binary_output",
                                                            "binary_value"};
  static constexpr std::array<std::uint64_t, 3> kWidths{1, 2, 4};
  // Drawn before the switch because both CANopen cases need it, though the other protocols leave
  // it unused.
  const std::uint64_t width = kWidths[pick(rng, 0, 2)];
  switch (pick(rng, 0, 4)) {
    case 0: return {{"protocol", "none"}};
    case 1: return {{"protocol", "modbus"}, {"point_id", pick(rng, 1, 65535)}};
    case 2:
      return {{"protocol", "bacnet"},
              {"mac", pick(rng, 0, 127)},
              {"object_type", one_of(rng, kObjects)},
              {"instance", pick(rng, 0, 4194303)},
              {"priority", pick(rng, 1, 16)}};
    case 3:
      return {{"protocol", "canopen_sdo"},
              {"node_id", pick(rng, 0, 127)},
              {"index", pick(rng, 0, 65535)},
              {"subindex", pick(rng, 0, 255)},
              {"width", width}};
    default:
      return {{"protocol", "canopen_rpdo"},
              {"node_id", pick(rng, 0, 127)},
              {"pdo", pick(rng, 1, 4)},
              {"offset", pick(rng, 0, 8 - width)},
              {"width", width}};
  }
}

Sample output_target_set(Rng& rng) {
  // Between 0 and 6 targets, with channels drawn independently. With four channels, five or more
  // targets must repeat one, so repeated channels and an empty list are both part of the tested
  // input.
  json targets = json::array();
  for (std::uint64_t n = pick(rng, 0, 6); n > 0; --n)
    targets.push_back({{"ch", pick(rng, 0, 3)}, {"target", output_target(rng)}});
  return {{{"targets", targets}}, std::nullopt};
}

// Milliseconds whose floor in seconds fits 32 bits.
std::uint64_t updated_at(Rng& rng) { return pick(rng, 0, kU32Max * 1000 + 999); }

Sample sensor_links_set(Rng& rng) {
  json links = json::array();
  for (std::uint64_t n = pick(rng, 0, 16); n > 0; --n) {
    std::string id;
    // Redraws the all-zero id, so no link carries it. Zone ids, by contrast, may come out empty or
    // repeat.
    do {
      id = hex_digits(rng, 8);
    } while (id == "00000000");
    links.push_back({{"zone_id", text(rng, 16)}, {"sensor_device_id", id}, {"ch", pick(rng, 0, 255)}});
  }
  return {{{"links", {{"links", links}, {"version", pick(rng, 0, kU32Max)}, {"updated_at", updated_at(rng)}}}},
          std::nullopt};
}

Sample bacnet_config_set(Rng& rng) {
  static constexpr std::array<std::uint64_t, 4> kBauds{9600, 19200, 38400, 76800};
  static constexpr std::array<std::string_view, 4> kObjects{"AI", "AO", "AV", "BO"};
  json config{{"version", pick(rng, 0, kU32Max)},
              {"updated_at", updated_at(rng)},
              {"device_instance", pick(rng, 0, 4194303)},
              {"enabled", coin(rng)}};
  // The two transports use disjoint sets of fields. The BBMD address is added only when that
  // feature is switched on.
  if (coin(rng)) {
    const bool bbmd = coin(rng);
    config["transport"] = "bacnet-ip";
    config["udp_port"] = pick(rng, 1, 65535);
    config["bbmd_enabled"] = bbmd;
    // The prefix keeps the address from being empty when text() returns nothing. The longest one
    // is 205 bytes.
    if (bbmd) config["bbmd_address"] = "bbmd-" + text(rng, 200);
  } else {
    config["transport"] = "mstp";
    config["mstp_mac"] = pick(rng, 0, 127);
    config["mstp_baud"] = kBauds[pick(rng, 0, 3)];
    config["mstp_max_master"] = pick(rng, 0, 127);
  }
  // 32 points of at most 6-byte texts keep the body under the controller's buffer.
  json points = json::array();
  // Keys and object names may be empty or occur twice, since nothing compares one point with
  // another.
  for (std::uint64_t n = pick(rng, 0, 32); n > 0; --n) {
    points.push_back({{"key", text(rng, 6)},
                      {"object_type", one_of(rng, kObjects)},
                      {"instance", pick(rng, 0, 4194303)},
                      {"writable", coin(rng)},
                      {"enabled", coin(rng)},
                      {"object_name", text(rng, 6)}});
  }
  config["points"] = points;
  return {{{"config", config}}, std::nullopt};
}

// The limits that the configuration below has to respect. They are constant, so only the
// configuration varies between samples.
json modbus_capabilities() {
  return {{"maxDevices", 128},         {"maxProfiles", 128},          {"maxEntriesPerProfile", 64},
          {"maxActiveReads", 1024},    {"maxPoints", 1024},           {"maxBodyBytes", 1024},
          {"supportedReadFunctions", 30}, {"supportedWriteFunctions", 0}, {"supportedValueKinds", 254},
          {"supportedAccess", 14},     {"maxPages", 0},               {"maxPageBytes", 0},
          {"maxWriteQueue", 0},        {"features", 0},               {"maxTotalEntries", 1024},
          {"maxRangedEntries", 0}};
}

// One device reading n holding registers through one profile: 12 + 10 + 45 n + 13 bytes.
Sample modbus_config_set(Rng& rng) {
  if (pick(rng, 0, 4) == 0) {
    const json empty{{"generation", pick(rng, 0, kU32Max)},
                     {"profiles", json::array()},
                     {"devices", json::array()},
                     {"points", json::array()}};
    return {{{"config", empty}, {"capabilities", modbus_capabilities()}}, std::nullopt};
  }
  // By the size formula above, 20 entries take 935 bytes, within the maxBodyBytes of 1024. The
  // formula would first pass that limit at 22 entries, with 1025.
  const std::uint64_t entries = pick(rng, 1, 20);
  const std::uint64_t profile_id = pick(rng, 1, 255);
  const std::uint64_t device_id = pick(rng, 1, 65535);
  // Leaves room for consecutive point ids. With 20 entries the first id is at most 61419 and the
  // last at most 61438.
  const std::uint64_t first_point = pick(rng, 1, 61439 - entries);
  json entry_list = json::array();
  json points = json::array();
  for (std::uint64_t id = 0; id < entries; ++id) {
    entry_list.push_back({{"id", id},
                          {"enabled", true},
                          {"address", pick(rng, 0, 65535)},
                          {"span", 1},
                          {"readFunction", 3},
                          {"writeFunction", 0},
                          {"access", 1},
                          {"valueKind", 1},
                          {"wordOrder", 0},
                          {"bitSource", 0},
                          {"bitOffset", 0},
                          {"bitWidth", 0},
                          {"verification", 0},
                          {"vendorSequenceId", 0},
                          {"scale", 1.0},
                          {"offset", 0.0},
                          {"tolerance", 0.0},
                          {"pollIntervalMs", pick(rng, 1, kU32Max)}});
    points.push_back({{"id", first_point + id}, {"deviceId", device_id}, {"entryId", id}});
  }
  // Sets one bit per entry id, starting at bit 0: three entries give 0b111. The shift is done in
  // 64 bits and stays defined for fewer than 64 entries. With 20 at most, the high half sent below
  // is 0.
  const std::uint64_t mask = (std::uint64_t{1} << entries) - 1;
  // An empty configuration may have generation 0, but one with content starts at 1.
  const json config{{"generation", pick(rng, 1, kU32Max)},
                    {"profiles",
                     {{{"id", profile_id},
                       {"presetId", pick(rng, 0, 65535)},
                       {"revision", pick(rng, 1, 65535)},
                       {"entries", entry_list}}}},
                    {"devices",
                     {{{"id", device_id},
                       {"slaveAddress", pick(rng, 1, 247)},
                       {"profileId", profile_id},
                       {"enabled", true},
                       {"activeReadMask", {{"low", mask & kU32Max}, {"high", mask >> 32}}}}}},
                    {"points", points}};
  return {{{"config", config}, {"capabilities", modbus_capabilities()}}, std::nullopt};
}

json resolved_value(Rng& rng) {
  // The unsigned names carry any 32-bit raw value; the controller checks the entry's width.
  static constexpr std::array<std::string_view, 4> kUnsigned{"bit", "u16", "u32", "enum"};
  // Signed types are drawn over their full range, so negative raw values and both extremes can
  // occur. The floating-point range of a million either way lies well inside what a 32-bit float
  // can hold.
  switch (pick(rng, 0, 3)) {
    case 0: return {{"data_type", one_of(rng, kUnsigned)}, {"raw_value", pick(rng, 0, kU32Max)}};
    case 1: return {{"data_type", "i16"}, {"raw_value", pick_signed(rng, -32768, 32767)}};
    case 2: return {{"data_type", "i32"}, {"raw_value", pick_signed(rng, -2147483648LL, 2147483647LL)}};
    default:
      return {{"data_type", "float32"}, {"raw_value", std::uniform_real_distribution<double>(-1e6, 1e6)(rng)}};
  }
}

// With a caller token the payload names the value; without one it carries its own token and raw bits.
Sample modbus_write(Rng& rng) {
  // The two forms also name the expected configuration differently: expected_config_version with a
  // caller token, expected_config_generation without.
  if (coin(rng)) {
    const std::uint32_t caller = token(rng);
    json resolved = resolved_value(rng);
    resolved["wire_device_id"] = pick(rng, 1, 65535);
    resolved["wire_entry_id"] = pick(rng, 0, 255);
    json payload{{"resolved", resolved}, {"verify", coin(rng)}, {"expected_config_version", pick(rng, 1, kU32Max)}};
    // The caller token may be repeated in the payload. It has to be the same value as the one
    // returned in the sample, hence the single draw above.
    if (coin(rng)) payload["command_token"] = caller;
    return {payload, caller};
  }
  return {{{"command_token", token(rng)},
           {"wire_device_id", pick(rng, 1, 65535)},
           {"wire_entry_id", pick(rng, 0, 255)},
           {"raw_bits", pick(rng, 0, kU32Max)},
           {"verify", coin(rng)},
           {"expected_config_generation", pick(rng, 1, kU32Max)}},
          std::nullopt};
}

// Built on first use and kept for the whole run. The keys are views of string literals, so they
// stay valid. Commands with the same payload shape share a generator, as output_on and output_off
// do.
const std::map<std::string_view, Generator>& generators() {
  static const std::map<std::string_view, Generator> table{
      {"output_on", output_switch},
      {"output_off", output_switch},
      {"output_pulse", output_pulse},
      {"output_level", output_level},
      {"mode_set", mode_set},
      {"config_get", empty_payload},
      {"factory_reset", factory_reset},
      {"ble_scan_start", ble_scan_start},
      {"ble_pair", ble_pair},
      {"ble_unpair", ble_unpair},
      {"ble_paired_list", empty_payload},
      {"lorawan_config_set", lorawan_config_set},
      {"schedule_set", schedule_set},
      {"schedule_clear", schedule_clear},
      {"radio_mode_set", radio_mode_set},
      {"lora_p2p_config_set", lora_p2p_config_set},
      {"rs485_role_set", rs485_role_set},
      {"leak_config_set", leak_config_set},
      {"input_config_set", input_config_set},
      {"ble_adv_policy_set", ble_adv_policy_set},
      {"output_bind_set", output_bind_set},
      {"local_auto_config_set", local_auto_config_set},
      {"output_target_set", output_target_set},
      {"outlet_switch", outlet_switch},
      {"outlet_write", outlet_write},
      {"outlet_read", outlet_read},
      {"schedule_sync_begin", schedule_sync_begin},
      {"schedule_sync_entry", schedule_sync_entry},
      {"schedule_sync_commit", schedule_sync_commit},
      {"set_time", set_time},
      {"config_set", config_set},
      {"sensor_links_set", sensor_links_set},
      {"modbus_config_set", modbus_config_set},
      {"bacnet_config_set", bacnet_config_set},
      {"modbus_write", modbus_write},
      {"modbus_test_read", modbus_test_read},
      {"sensor_config_set", sensor_config_set},
  };
  return table;
}

// Catalogue rows that this encoding never builds: their bodies come from other paths, or they have no wire form.
const std::set<std::string_view> kNotManaged{"sidewalk_provision", "lora_keys_set", "ota_begin", "ota_chunk",
                                             "modbus_config_bulk"};

TEST(ManagedCommandProperty, EveryFrameFitsItsTransport) {
  // The fixed seed makes a run repeatable with the same standard library, so a failing case can be
  // reached again.
  Rng rng(0x5EED0105);
  std::map<std::string_view, int> multi_frame;  // per transport
  int pairs = 0;
  for (const CommandSpec& spec : command_catalogue()) {
    const auto generator = generators().find(spec.name);
    const bool managed = !kNotManaged.contains(spec.name);
    // Works in both directions: a new catalogue row without a generator fails, and so does a
    // generator for a command listed in kNotManaged.
    ASSERT_EQ(generator != generators().end(), managed) << spec.name << " has no payload generator";
    for (const TransportSpec& transport : transport_table()) {
      // A result that tests true means the command can't go over this transport, so the pair is
      // left out and not counted.
      if (resolve_command_transport(spec.name, transport.name)) continue;
      ++pairs;
      for (int i = 0; i < kCasesPerPair; ++i) {
        // For an unmanaged command the iterator is end() and must not be dereferenced, so an empty
        // payload stands in.
        Sample sample = managed ? generator->second(rng) : Sample{json::object(), std::nullopt};
        // Built in place: the payload is moved in, not copied as an initializer list would.
        json command = json::object();
        command["type"] = spec.name;
        command["payload"] = std::move(sample.payload);
        const auto transfer_id = static_cast<std::uint8_t>(pick(rng, 0, 255));
        const auto frames = encode_managed_command(command, transport.name, transfer_id, sample.token);
        // Only a failure prints the case (gtest streams the message only then).
        const auto where = [&] { return fmt::format("{} over {}: {}", spec.name, transport.name, command.dump()); };
        // Unmanaged commands have to be refused on each transport they resolve to. There are no
        // frames to look at afterwards, so the remaining checks are skipped.
        if (!managed) {
          ASSERT_FALSE(frames.has_value()) << where();
          continue;
        }
        // Must come before any access to the frames, because the loop below dereferences the
        // result.
        ASSERT_TRUE(frames.has_value()) << frames.error() << "\n" << where();
        ASSERT_FALSE(frames->empty()) << where();
        for (const auto& frame : *frames) {
          ASSERT_FALSE(frame.empty()) << where();
          ASSERT_LE(frame.size(), transport.frame_size) << where();
          if (transport.name == "sidewalk") {
            ASSERT_EQ(frame.front(), 0x01) << where();
          }
        }
        // A transfer's DATA frames but the last fill the transport's frame.
        for (std::size_t f = 1; f + 2 < frames->size(); ++f)
          ASSERT_EQ((*frames)[f].size(), transport.frame_size) << where();
        if (frames->size() > 1) ++multi_frame[transport.name];
      }
    }
  }
  // Every transport carried transfers (the wired link its configuration bodies), so the split path was
  // exercised there too.
  EXPECT_GE(pairs, 100);
  // operator[] inserts 0 for a transport that never split a command, so a missing name fails the
  // comparison with a readable message.
  for (std::string_view name : {"usb_rs485", "ble", "lora", "sidewalk"}) EXPECT_GT(multi_frame[name], 0) << name;
}

}  // namespace managed_command_property_test
}  // namespace vellmor::protocol
