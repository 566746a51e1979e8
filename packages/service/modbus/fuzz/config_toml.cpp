// The bridge's TOML file through the record readers: any text gives a Config or an error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/config/toml.hpp"
#include "vellmor/modbus/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = vellmor::config::read_toml<vellmor::modbus::Config>(text);
  if (read) {
    (void)vellmor::modbus::validate_config(*read);
  } else if (read.error().to_string().empty()) {
    std::abort();  // every failure must say why
  }
  return 0;
}
