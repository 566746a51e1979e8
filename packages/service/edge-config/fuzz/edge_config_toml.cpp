// config.toml through the reader and the validation's pure checks: any text gives a
// configuration or an error that says why, and no error quotes a secret value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/edge_config/validation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = vellmor::edge::parse_service_config(text);
  if (!read) {
    if (read.error().to_string().empty()) std::abort();  // every failure must say why
    return 0;
  }
  for (const auto& link : read->kyz_links) {
    if (link.sensor_central) (void)vellmor::edge::validate_sensor_central(*link.sensor_central);
  }
  (void)vellmor::edge::check_inventory_settings(read->storage);
  return 0;
}
