// The BACnet bridge's TOML file through the record readers: any text gives a Config or an error
// text, and a Config passes or fails validation with a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/bacnet_stack/config.hpp"
#include "vellmor/config/toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = vellmor::config::read_toml<vellmor::bacnet::Config>(text);
  if (read) {
    auto valid = vellmor::bacnet::validate_config(*read);
    if (!valid && valid.error().empty()) std::abort();
  } else if (read.error().to_string().empty()) {
    std::abort();
  }
  return 0;
}
