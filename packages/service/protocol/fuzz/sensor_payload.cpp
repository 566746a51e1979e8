/*
 * Fuzzes the sensor payload decoder and the controller name test with the same bytes. A failed
 * decode must give the reason that fits the port and length, and a successful one must hold the
 * fields, ranges and absences that belong to its port. The name test runs in either case.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vellmor/protocol/sensor_payload.hpp"

namespace {

// A decoded integer field: present, whole and within [0, max].
void check_count(const std::optional<double>& value, double max) {
  if (!value || *value < 0 || *value > max || std::floor(*value) != *value) std::abort();
}

}  // namespace

// The first byte is the port, the rest the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellmor::protocol;
  if (size == 0) return 0;
  const std::uint8_t port = data[0];
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  const auto decoded = decode_sensor_payload(port, payload);

  const bool supported = port == 33 || port == 34 || port == 35;
  // Only meaningful for supported ports; others also get 11 here, but the checks below abort on
  // the port first.
  const std::size_t minimum = port == 34 ? 5 : 11;
  if (!decoded) {
    const auto& reason = decoded.error().reason;
    if (const auto* unsupported = std::get_if<UnsupportedPort>(&reason)) {
      if (supported || unsupported->port != port) std::abort();
    } else {
      // std::get throws if the reason is some other alternative, so a new kind of error would stop
      // the run as well.
      const auto& short_payload = std::get<PayloadTooShort>(reason);
      if (!supported || payload.size() >= minimum) std::abort();
      if (short_payload.expected != minimum || short_payload.got != payload.size()) std::abort();
    }
    if (decoded.error().to_string().empty()) std::abort();
  } else {
    if (!supported || payload.size() < minimum) std::abort();
    check_count(decoded->air_temp, 255);
    check_count(decoded->humidity, 255);
    // Exact comparison works because the expected value is a plain division of the same byte: 37
    // must give 3.7.
    if (!decoded->battery_level || *decoded->battery_level != payload[0] / 10.0) std::abort();
    // The VPD is recomputed from the decoded values, which check_count has already shown to be
    // present.
    if (!decoded->vpd || *decoded->vpd != vpd_from_fahrenheit(*decoded->air_temp, *decoded->humidity)) std::abort();
    if (!std::isfinite(*decoded->vpd)) std::abort();
    if (port == 33) {
      check_count(decoded->cal_vwc, 65535);
      check_count(decoded->cal_ec, 65535);
      check_count(decoded->soil_temp, 255);
      check_count(decoded->raw_vwc, 4095);
      check_count(decoded->raw_ec, 4095);
      if (decoded->co2) std::abort();
    } else if (port == 34) {
      check_count(decoded->co2, 65535);
      if (decoded->soil_temp || decoded->raw_vwc || decoded->soil_vwc || decoded->cal_vwc) std::abort();
    } else {
      check_count(decoded->soil_temp, 255);
      if (!decoded->soil_vwc || *decoded->soil_vwc < 0 || *decoded->soil_vwc > 655.35) std::abort();
      for (const auto& ec : {decoded->pore_ec, decoded->bulk_ec}) {
        // Either EC may be absent; a present one ends at 655.34, one hundredth below the bound for
        // soil_vwc.
        if (ec && (*ec < 0 || *ec > 655.34)) std::abort();
      }
      if (decoded->co2) std::abort();
    }
  }

  // The same bytes as a device name: trimming makes surrounding blanks irrelevant.
  const std::string_view name(reinterpret_cast<const char*>(payload.data()), payload.size());
  const bool controller = is_controller_device_name(name);
  if (is_controller_device_name(" " + std::string(name) + "\t") != controller) std::abort();
  return 0;
}
