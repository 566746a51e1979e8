// The configuration reply polled from the time-series API and its three lists: outside bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/bacnet/cloud_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = vellmor::bacnet::parse_config_response(body);
  if (!parsed) {
    if (parsed.error().empty()) std::abort();
    return 0;
  }
  if (parsed->data) {
    (void)vellmor::bacnet::convert_zones(parsed->data->zones);
    (void)vellmor::bacnet::convert_device_profiles(parsed->data->device_profiles);
    (void)vellmor::bacnet::convert_export_sets(parsed->data->exports);
  }
  return 0;
}
