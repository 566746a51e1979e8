/*
 * Turns a sync manifest into JSON text and back, and checks that it belongs to the expected
 * sensor. Decoding covers shape, types and number ranges only; the rules that tie fields together,
 * such as matching serial numbers and counts, are in validate_sync_manifest. The encoder writes
 * what it is given without checking, so a manifest has to be validated separately.
 */
#include "vellmor/sensor_sync/manifest.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/json/stringify.hpp"
#include "vellmor/json/strict_reader.hpp"

namespace vellmor::sensor_sync {
namespace {

const char* persistence_text(ManifestPersistence p) {
  return p == ManifestPersistence::Confirmed ? "confirmed" : "pending";
}

// An integer member that must fit [low, high].
template <class T>
expected<T, std::string> integer_member(const nlohmann::json& v, const char* key, std::int64_t low,
                                        std::uint64_t high) {
  // Non-negative numbers take this branch, which tests only the upper bound; callers must
  // therefore pass a low of zero or less, as all do here. Fractions such as 5.0 match neither
  // branch and are refused.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= high) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // The sign is tested before the cast, because -1 as an unsigned 64-bit value would exceed any
    // upper bound and be refused even where negatives are allowed.
    if (i >= low && (i < 0 || static_cast<std::uint64_t>(i) <= high)) return static_cast<T>(i);
  }
  return tl::unexpected(fmt::format("{} must be an integer between {} and {}", key, low, high));
}

}  // namespace

// Takes the manifest by value and hands it back, so callers must use the returned one. An empty
// reading list fails, and so does a received count above the declared total.
expected<SyncManifest, BleError> validate_sync_manifest(SyncManifest manifest, std::int64_t expected_serial) {
  bool ok = (manifest.version == 1 || manifest.version == 2) && manifest.serial_number == expected_serial &&
            !manifest.readings.empty() && manifest.readings.size() <= max_manifest_readings &&
            manifest.points_received <= manifest.total_points;
  // One reading from another sensor is enough to reject the whole manifest.
  for (const auto& r : manifest.readings) ok = ok && r.serial_number == expected_serial;
  if (!ok) return tl::unexpected(BleError::storage("BLE sync manifest failed validation"));
  // Versions 1 and 2 are both accepted and leave here as 1, so a later encode writes version 1.
  manifest.version = 1;
  return manifest;
}

std::string encode_sync_manifest(const SyncManifest& m) {
  std::string out;
  // The size is an estimate that saves reallocations; longer readings still fit.
  out.reserve(64 + m.readings.size() * 360);
  // Doubled braces print as one in a format string. The closing brace further down is a plain
  // character and stands alone.
  out += fmt::format(R"({{"version":{},"serial_number":{},"interval":{},"firmware_version":)", m.version,
                     m.serial_number, m.interval);
  json::append_json_string(out, m.firmware_version);
  out += fmt::format(R"(,"points_received":{},"total_points":{},"persistence":"{}","readings":[)", m.points_received,
                     m.total_points, persistence_text(m.persistence));
  bool first = true;
  for (const auto& r : m.readings) {
    if (!first) out += ',';
    first = false;
    protocol::serialize_sensor_reading(r, out);
  }
  out += ']';
  // Written only when true; the decoder does not require it.
  if (m.erase_requested) out += R"(,"erase_requested":true)";
  out += '}';
  return out;
}

// Returns the first problem as text. Member order does not matter, and unknown keys are skipped
// without an error.
expected<SyncManifest, std::string> decode_sync_manifest(std::string_view text) {
  json::StrictOptions options;
  options.max_depth = 8;
  auto parsed = json::parse_strict(text, options);
  if (!parsed) return tl::unexpected(parsed.error().to_string());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return tl::unexpected(std::string("a manifest must be a JSON object"));

  SyncManifest m;
  unsigned seen = 0;
  // One bit for each required member, 127 when all are present. Without interval the mask ends at
  // 123, and the table below names the gap.
  enum : unsigned { Version = 1, Serial = 2, Interval = 4, Firmware = 8, Received = 16, Total = 32, Readings = 64 };
  for (auto member = doc.begin(); member != doc.end(); ++member) {
    const std::string& key = member.key();
    const nlohmann::json& v = member.value();
    if (key == "version") {
      auto n = integer_member<std::uint8_t>(v, "version", 0, 255);
      if (!n) return tl::unexpected(n.error());
      m.version = *n;
      seen |= Version;
    } else if (key == "serial_number") {
      auto n = integer_member<std::int64_t>(v, "serial_number", std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max());
      if (!n) return tl::unexpected(n.error());
      m.serial_number = *n;
      seen |= Serial;
    } else if (key == "interval") {
      auto n = integer_member<std::uint16_t>(v, "interval", 0, 65535);
      if (!n) return tl::unexpected(n.error());
      m.interval = *n;
      seen |= Interval;
    } else if (key == "firmware_version") {
      if (!v.is_string()) return tl::unexpected(std::string("firmware_version must be a string"));
      m.firmware_version = v.get<std::string>();
      seen |= Firmware;
    } else if (key == "points_received" || key == "total_points") {
      auto n = integer_member<std::uint32_t>(v, key.c_str(), 0, 4294967295u);
      if (!n) return tl::unexpected(n.error());
      (key == "points_received" ? m.points_received : m.total_points) = *n;
      seen |= key == "points_received" ? Received : Total;
    } else if (key == "persistence") {
      // A value that is not a string equals neither word and ends in the error below. An absent
      // member is accepted and leaves the default.
      if (v == "pending") {
        m.persistence = ManifestPersistence::Pending;
      } else if (v == "confirmed") {
        m.persistence = ManifestPersistence::Confirmed;
      } else {
        return tl::unexpected(std::string(R"(persistence must be "pending" or "confirmed")"));
      }
    } else if (key == "erase_requested") {
      if (!v.is_boolean()) return tl::unexpected(std::string("erase_requested must be true or false"));
      m.erase_requested = v.get<bool>();
    } else if (key == "readings") {
      auto readings = protocol::read_sensor_readings(v);
      if (!readings) return tl::unexpected(readings.error().message);
      m.readings = std::move(*readings);
      seen |= Readings;
    }
  }
  const std::pair<unsigned, const char*> required[] = {
      {Version, "version"},        {Serial, "serial_number"},     {Interval, "interval"}, {Firmware, "firmware_version"},
      {Received, "points_received"}, {Total, "total_points"},     {Readings, "readings"}};
  // Reports the first gap in table order, so a text lacking several members names just one.
  for (const auto& [bit, name] : required) {
    if ((seen & bit) == 0) return tl::unexpected(fmt::format("missing field {}", name));
  }
  return m;
}

}  // namespace vellmor::sensor_sync
