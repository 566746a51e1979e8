// ssh-keyscan's answer as a remote host makes it: any bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vellmor/edge_remote/ssh_access.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto line = vellmor::edge_remote::preferred_key_line(text)) {
    // One known_hosts line of three fields: no line break can ride along into the file.
    if (line->find('\n') != std::string::npos || line->empty()) __builtin_trap();
  }
  return 0;
}
