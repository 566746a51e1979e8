/*
 * Packs two JSON objects, a BACnet configuration and a list of sensor links, into byte bodies with
 * little-endian integers. Each of the two encoders at the end writes a fixed header, then a count
 * byte, then one record per array element through a put_ helper. The helpers append to the
 * caller's buffer as they go and pass a refusal up as a finished sentence, so a failed call can
 * leave the buffer half written. That does no harm because the encoders own the buffer and return
 * it only when the whole body has succeeded. Append order is the wire order.
 */
#include "vellmor/protocol/bacnet_body.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vellmor/json/stringify.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/protocol/body_fields.hpp"

namespace vellmor::protocol {
namespace {

// These three texts open the refusal sentences, so changing one changes what the caller gets to
// show.
constexpr std::string_view kConfigCtx = "bacnet config";
constexpr std::string_view kPointCtx = "bacnet point";
constexpr std::string_view kLinksCtx = "sensor_links_set";
// 2^22 - 1, the largest instance that BACnet's 22-bit instance number can hold. It bounds both the
// device's own instance and the instance of each point.
constexpr std::uint64_t kDeviceInstanceMax = 4194303;
// Largest length that the single length byte in front of a short text can state.
constexpr std::size_t kShortTextMax = 255;

using Body = std::vector<std::uint8_t>;
using BodyResult = expected<Body, std::string>;

// Reads and bounds in one step, so a caller can narrow the result without losing bits. With max
// 127, a value of 128 is refused as "is 128, above the maximum 127".
expected<std::uint64_t, std::string> uint_at_most(std::string_view ctx, const nlohmann::json& obj,
                                                  std::string_view key, std::uint64_t max) {
  auto value = field_uint(ctx, obj, key);
  if (!value) return value;
  return field_max(ctx, key, *value, max);
}

// A string field written as a short text.
expected<void, std::string> put_text_field(Body& out, std::string_view ctx, const nlohmann::json& obj,
                                           std::string_view key, std::size_t max) {
  // The length check has to come before the write, because put_short_text narrows the size to one
  // byte without looking at it.
  auto text = field_string(ctx, obj, key);
  if (!text) return make_unexpected(text.error());
  auto checked = check_utf8_len(ctx, key, *text, max);
  if (!checked) return make_unexpected(checked.error());
  put_short_text(out, *checked);
  return {};
}

// Written as one byte, 1 or 0. A missing or null field is refused and does not count as false.
expected<void, std::string> put_bool_field(Body& out, std::string_view ctx, const nlohmann::json& obj,
                                           std::string_view key) {
  auto value = field_bool(ctx, obj, key);
  if (!value) return make_unexpected(value.error());
  out.push_back(*value ? 1 : 0);
  return {};
}

// The first of `keys` the object holds at all (null counts), for refusing another transport's fields.
const std::string_view* first_held(const nlohmann::json& obj, const std::array<std::string_view, 3>& keys) {
  // The result points into `keys`, not into the object, so the array must outlive it; both callers
  // pass a static one. With several foreign fields present, the order of the array decides which
  // one is named.
  for (const auto& key : keys) {
    if (find_key(obj, key) != nullptr) return &key;
  }
  return nullptr;
}

// Appends the IP transport block: tag 0, port as u16, BBMD flag, then the BBMD address as a short
// text. The block varies in length with the address, so whatever follows it has no fixed offset.
expected<void, std::string> put_bacnet_ip(Body& out, const nlohmann::json& config) {
  static constexpr std::array<std::string_view, 3> kMstpKeys = {"mstp_mac", "mstp_baud", "mstp_max_master"};
  if (const auto* key = first_held(config, kMstpKeys))
    return make_unexpected(fmt::format("bacnet config field '{}' is only valid for transport 'mstp'", *key));
  // Transport tag; put_mstp writes 1 in the same place. The two tags tell a reader which block
  // layout follows.
  out.push_back(0);

  auto port = field_uint(kConfigCtx, config, "udp_port");
  if (!port) return make_unexpected(port.error());
  // Port 0 needs its own test, since an upper bound alone would let it through. Port 47808
  // (0xBAC0) passes and is written as C0 BA.
  if (*port == 0 || *port > 65535)
    return make_unexpected(fmt::format("bacnet config field 'udp_port' is {}, outside 1-65535", *port));
  put_u16_le(out, static_cast<std::uint16_t>(*port));

  auto bbmd = field_bool(kConfigCtx, config, "bbmd_enabled");
  if (!bbmd) return make_unexpected(bbmd.error());
  out.push_back(*bbmd ? 1 : 0);

  // Looked up without field_string because absence is legal here, depending on the flag just read.
  const nlohmann::json* address = find_key(config, "bbmd_address");
  if (!*bbmd) {
    if (address != nullptr)
      return make_unexpected(
          std::string("bacnet config field 'bbmd_address' is only valid when bbmd_enabled is true"));
    // The address slot is still filled when BBMD is off: an empty text gives a single zero length
    // byte, so the layout stays the same for both flag values.
    put_short_text(out, "");
    return {};
  }
  // An address that is absent, null, not a string or only white space ends up as the same empty
  // view, so all four get the "is required" sentence and not a type error. The view borrows from
  // `config`, which outlives this call.
  const std::string_view trimmed = address != nullptr && address->is_string()
                                       ? json::trim_unicode_white_space(address->get_ref<const std::string&>())
                                       : std::string_view();
  if (trimmed.empty())
    return make_unexpected(std::string("bacnet config field 'bbmd_address' is required when bbmd_enabled is true"));
  // The limit applies to the trimmed text, so surrounding white space does not count towards the
  // 255 bytes.
  auto checked = check_utf8_len(kConfigCtx, "bbmd_address", trimmed, kShortTextMax);
  if (!checked) return make_unexpected(checked.error());
  put_short_text(out, *checked);
  return {};
}

// Appends the MS/TP transport block, four bytes in all: tag 1, MAC, baud code, max master. The
// fields are validated before the last three bytes are written.
expected<void, std::string> put_mstp(Body& out, const nlohmann::json& config) {
  static constexpr std::array<std::string_view, 3> kIpKeys = {"udp_port", "bbmd_enabled", "bbmd_address"};
  static constexpr std::array<std::uint64_t, 4> kBauds = {9600, 19200, 38400, 76800};
  if (const auto* key = first_held(config, kIpKeys))
    return make_unexpected(fmt::format("bacnet config field '{}' is only valid for transport 'bacnet-ip'", *key));
  out.push_back(1);

  auto mac = uint_at_most(kConfigCtx, config, "mstp_mac", 127);
  if (!mac) return make_unexpected(mac.error());
  auto baud = field_uint(kConfigCtx, config, "mstp_baud");
  if (!baud) return make_unexpected(baud.error());
  // The wire carries the position in kBauds, not the rate: 9600 gives 0 and 38400 gives 2.
  // Reordering the table or inserting into its middle would change the codes of existing rates.
  std::size_t code = 0;
  while (code < kBauds.size() && kBauds[code] != *baud) ++code;
  if (code == kBauds.size())
    return make_unexpected(fmt::format("bacnet config field 'mstp_baud' has unsupported value {}", *baud));
  auto max_master = uint_at_most(kConfigCtx, config, "mstp_max_master", 127);
  if (!max_master) return make_unexpected(max_master.error());

  out.push_back(static_cast<std::uint8_t>(*mac));
  out.push_back(static_cast<std::uint8_t>(code));
  out.push_back(static_cast<std::uint8_t>(*max_master));
  return {};
}

// Appends one point: key as short text, type code, instance as u32, writable, enabled, object name
// as short text. Key "t1" with name "Temp" takes 3 + 1 + 4 + 1 + 1 + 5 = 15 bytes.
expected<void, std::string> put_point(Body& out, const nlohmann::json& element) {
  // Codes are stored beside the names because they have a gap: BO is 4, so the position in the
  // table could not serve as the code.
  static constexpr std::pair<std::string_view, std::uint8_t> kObjectTypes[] = {
      {"AI", 0}, {"AO", 1}, {"AV", 2}, {"BO", 4}};
  auto point = field_object(element, "bacnet point");
  if (!point) return make_unexpected(point.error());
  const nlohmann::json& p = **point;

  if (auto key = put_text_field(out, kPointCtx, p, "key", kShortTextMax); !key) return key;
  auto type = field_string(kPointCtx, p, "object_type");
  if (!type) return make_unexpected(type.error());
  // The match is exact and case-sensitive, so "ai" is refused.
  const auto* code = std::begin(kObjectTypes);
  while (code != std::end(kObjectTypes) && code->first != *type) ++code;
  if (code == std::end(kObjectTypes))
    return make_unexpected(fmt::format("bacnet point object type '{}' has no wire code (AI, AO, AV, BO)", *type));
  out.push_back(code->second);
  auto instance = uint_at_most(kPointCtx, p, "instance", kDeviceInstanceMax);
  if (!instance) return make_unexpected(instance.error());
  put_u32_le(out, static_cast<std::uint32_t>(*instance));
  if (auto writable = put_bool_field(out, kPointCtx, p, "writable"); !writable) return writable;
  if (auto enabled = put_bool_field(out, kPointCtx, p, "enabled"); !enabled) return enabled;
  return put_text_field(out, kPointCtx, p, "object_name", kShortTextMax);
}

// Exactly eight hex digits, not all zero, read as one number. from_chars takes no sign or
// prefix for an unsigned type, so only the digits themselves pass.
std::optional<std::uint32_t> printed_serial(std::string_view text) {
  // The size test also refuses shortened serials, which from_chars alone would accept.
  if (text.size() != 8) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Comparing `end` catches text that only starts with hex digits: "12AB-001" parses as far as the
  // dash and is refused. Zero is refused here too, so the returned optional never holds 0.
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// Appends one fixed-size link record: zone id padded with zeros, channel byte, serial as u32.
// Fields are validated before the first byte is written.
expected<void, std::string> put_link(Body& out, const nlohmann::json& element) {
  auto link = field_object(element, "sensor link");
  if (!link) return make_unexpected(link.error());
  const nlohmann::json& l = **link;

  auto zone = field_string(kLinksCtx, l, "zone_id");
  if (!zone) return make_unexpected(zone.error());
  // Besides refusing long ids, this keeps the padding count further down from wrapping, since that
  // is an unsigned subtraction.
  if (auto checked = check_utf8_len(kLinksCtx, "zone_id", *zone, kSensorLinkZoneBytes); !checked)
    return make_unexpected(checked.error());
  auto serial_text = field_string(kLinksCtx, l, "sensor_device_id");
  if (!serial_text) return make_unexpected(serial_text.error());
  const auto serial = printed_serial(*serial_text);
  if (!serial) {
    // The offending text is put through the JSON string writer before it is quoted in the refusal.
    std::string quoted;
    json::append_json_string(quoted, *serial_text);
    return make_unexpected(fmt::format(
        "sensor_links_set field 'sensor_device_id' ({}) is not a printed sensor serial: use the 8 hex digits on the "
        "label",
        quoted));
  }
  auto ch = field_u8(kLinksCtx, l, "ch");
  if (!ch) return make_unexpected(ch.error());

  // The zone carries no length byte. An id that fills the field exactly gets no padding, so a
  // reader cannot count on a terminating zero.
  out.insert(out.end(), zone->begin(), zone->end());
  out.insert(out.end(), kSensorLinkZoneBytes - zone->size(), 0);
  out.push_back(*ch);
  // The printed digits are taken as a number, so the bytes appear reversed: "0001A2B3" is written
  // as B3 A2 01 00.
  put_u32_le(out, *serial);
  return {};
}

}  // namespace

// Body order: version, update time in seconds and device instance (u32 each, 12 bytes), transport
// block, enabled flag, point count, points. The transport block checks that the other transport's
// fields are absent.
BodyResult encode_bacnet_config_body(const nlohmann::json& config) {
  Body out;
  auto version = field_u32(kConfigCtx, config, "version");
  if (!version) return make_unexpected(version.error());
  auto updated = field_epoch_seconds(kConfigCtx, config);
  if (!updated) return make_unexpected(updated.error());
  auto device = uint_at_most(kConfigCtx, config, "device_instance", kDeviceInstanceMax);
  if (!device) return make_unexpected(device.error());
  put_u32_le(out, *version);
  put_u32_le(out, *updated);
  put_u32_le(out, static_cast<std::uint32_t>(*device));

  auto transport = field_string(kConfigCtx, config, "transport");
  if (!transport) return make_unexpected(transport.error());
  // Starts out as success; one of the two branches below replaces it, and an unknown transport
  // returns before it is read.
  expected<void, std::string> link;
  if (*transport == "bacnet-ip") {
    link = put_bacnet_ip(out, config);
  } else if (*transport == "mstp") {
    link = put_mstp(out, config);
  } else {
    return make_unexpected(
        fmt::format("bacnet config transport '{}' is not supported (bacnet-ip, mstp)", *transport));
  }
  if (!link) return make_unexpected(link.error());

  if (auto enabled = put_bool_field(out, kConfigCtx, config, "enabled"); !enabled)
    return make_unexpected(enabled.error());

  auto points = field_array(kConfigCtx, config, "points");
  if (!points) return make_unexpected(points.error());
  // Checked before the count is narrowed to one byte, and before any point is encoded.
  if ((*points)->size() > kBacnetPointLimit)
    return make_unexpected(fmt::format("bacnet config has {} points and the controller holds {}", (*points)->size(),
                                       kBacnetPointLimit));
  out.push_back(static_cast<std::uint8_t>((*points)->size()));
  for (const nlohmann::json& point : **points) {
    if (auto written = put_point(out, point); !written) return make_unexpected(written.error());
  }
  return out;
}

// Body order: version and update time (u32 each), link count, then the links, which makes a 9-byte
// header. The list size is checked first, so an oversized list is reported even when the version
// is missing too.
BodyResult encode_sensor_links_body(const nlohmann::json& links) {
  auto list = field_array(kLinksCtx, links, "links");
  if (!list) return make_unexpected(list.error());
  if ((*list)->size() > kSensorLinkLimit)
    return make_unexpected(fmt::format("sensor_links_set has {} links, above the firmware limit {}", (*list)->size(),
                                       kSensorLinkLimit));
  auto version = field_u32(kLinksCtx, links, "version");
  if (!version) return make_unexpected(version.error());
  auto updated = field_epoch_seconds(kLinksCtx, links);
  if (!updated) return make_unexpected(updated.error());

  Body out;
  put_u32_le(out, *version);
  put_u32_le(out, *updated);
  out.push_back(static_cast<std::uint8_t>((*list)->size()));
  for (const nlohmann::json& link : **list) {
    if (auto written = put_link(out, link); !written) return make_unexpected(written.error());
  }
  return out;
}

}  // namespace vellmor::protocol
