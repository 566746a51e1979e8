/*
 * Turns what a sensor command was given into typed values, or into a sentence saying what was
 * wrong. Both hexadecimal parsers rest on decode_hex, which accepts one exact length and leaves no
 * partial result behind. take_app_key adds the handling of secrets: the key ends up in a WipedKey,
 * and the text it came from is wiped.
 */
#include "link_values.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "vellmor/core/device_kind.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/json/text.hpp"

namespace vellmor::desktop {
namespace {

// Exactly two digits a byte into `out`; false (and `out` zeroed) for anything else.
bool decode_hex(std::string_view text, std::span<std::uint8_t> out) {
  const auto digits = json::trim_unicode_white_space(text);
  // Checked before the loop, so that pair + 2 never runs past the end of the text.
  bool good = digits.size() == out.size() * 2;
  for (std::size_t i = 0; good && i < out.size(); ++i) {
    // Unsigned, base 16: no sign, no "0x", so exactly the two digits or nothing.
    const char* pair = digits.data() + 2 * i;
    const auto [end, failure] = std::from_chars(pair, pair + 2, out[i], 16);
    // from_chars succeeds on "1G" by stopping after the 1, so only the end pointer shows that both
    // digits were read.
    good = failure == std::errc() && end == pair + 2;
  }
  // Pairs ahead of a bad one have already been written, and they may belong to a key.
  if (!good) crypto::secure_wipe(out);
  return good;
}

}  // namespace

expected<std::uint32_t, std::string> validate_sensor_serial(std::int64_t serial) {
  const auto value = core::serial_from_i64(serial);
  if (!value || *value == 0) return make_unexpected(std::string("Sensor serial number is invalid"));
  if (core::is_controller_serial(*value)) return make_unexpected(std::string("Selected Bluetooth device is not a sensor"));
  return *value;
}

expected<ble::Eui, std::string> parse_eui_hex(std::string_view label, std::string_view text) {
  ble::Eui eui{};
  if (!decode_hex(text, eui)) return make_unexpected(fmt::format("{} must be exactly 16 hex characters (0-9, A-F)", label));
  return eui;
}

expected<ble::AppKey, std::string> parse_app_key_hex(std::string_view text) {
  ble::AppKey key{};
  if (!decode_hex(text, key)) return make_unexpected(std::string("AppKey must be exactly 32 hex characters (0-9, A-F)"));
  return key;
}

bool is_blank_eui(const ble::Eui& eui) {
  return std::all_of(eui.begin(), eui.end(), [](std::uint8_t b) { return b == 0x00; }) ||
         std::all_of(eui.begin(), eui.end(), [](std::uint8_t b) { return b == 0xFF; });
}

bool is_zero_key(const ble::AppKey& key) {
  return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0x00; });
}

WipedKey::~WipedKey() { crypto::secure_wipe(key); }

expected<void, std::string> take_app_key(WipedText& text, WipedKey& out) {
  auto parsed = parse_app_key_hex(text.text);
  // Wiped before the result is looked at, so the early return below cannot skip it.
  crypto::secure_wipe(text.text);
  if (!parsed) return make_unexpected(std::move(parsed.error()));
  out.key = *parsed;
  crypto::secure_wipe(*parsed);
  return {};
}

}  // namespace vellmor::desktop
