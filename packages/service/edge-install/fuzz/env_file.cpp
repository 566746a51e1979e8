// Compose environment files as found on disk: any bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vellmor/edge_install/env_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : vellmor::edge_install::parse_env_file(text)) {
    // Both are views into the text (an empty one may point nowhere), trimmed.
    for (const std::string_view part : {key, value}) {
      if (!part.empty() && (part.data() < text.data() || part.data() + part.size() > text.data() + text.size())) {
        __builtin_trap();
      }
    }
    if (!key.empty() && (key.front() == ' ' || key.back() == ' ')) __builtin_trap();
  }
  return 0;
}
