// What the release site and the remote host answer before anything is deployed: the checksum
// manifest and the host's inspection output, any bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vellmor/edge_remote/remote_install.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto digest = vellmor::edge_remote::manifest_digest(text, "Vellmor-Edge-1.4.2-remote-linux-amd64.tar.gz")) {
    // It goes into the deployment script between quotes: 64 lower-case hex digits and nothing else.
    if (digest->size() != 64) __builtin_trap();
    for (const char c : *digest) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) __builtin_trap();
    }
  }
  if (const auto arch = vellmor::edge_remote::remote_architecture(text); arch && *arch != "amd64" && *arch != "arm64") {
    __builtin_trap();
  }
  return 0;
}
