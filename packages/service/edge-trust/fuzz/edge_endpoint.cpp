// Edge endpoints from the web front end: the URL parser and the policy on any bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vellmor/edge_trust/endpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto url = vellmor::edge_trust::parse_web_url(text)) {
    // A serialized URL parses back to itself.
    const auto again = vellmor::edge_trust::parse_web_url(url->serialize());
    if (url->special && (!again || again->serialize() != url->serialize())) __builtin_trap();
  }
  if (const auto endpoint = vellmor::edge_trust::validate_edge_endpoint(text)) {
    (void)vellmor::edge_trust::is_allowed_edge_host(*endpoint);
    (void)vellmor::edge_trust::edge_origin_string(*endpoint);
  }
  return 0;
}
