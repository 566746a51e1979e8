#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/redis/url.hpp"

// A parsed URL always names a host and a port, and its redacted form parses back to the same
// place without any password.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = vellmor::redis::parse_url(text);
  if (!parsed) return 0;
  if (parsed->host.empty() || parsed->port == 0) std::abort();
  const auto again = vellmor::redis::parse_url(parsed->redacted());
  if (!again || again->host != parsed->host || again->port != parsed->port || again->db != parsed->db ||
      again->password.has_value()) {
    std::abort();
  }
  return 0;
}
