// The known Edge Servers file as any bytes: a list that is read and cleaned is written in the
// form it is read back as.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vellmor/edge_trust/edge_servers.hpp"
#include "vellmor/json/strict_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace et = vellmor::edge_trust;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = vellmor::json::parse_strict(text);
  if (!parsed) return 0;
  auto doc = et::edge_servers_doc_from_json(*parsed);
  if (!doc) return 0;
  const auto valid = et::validate_edge_servers_doc(std::move(*doc));
  if (!valid) return 0;
  const auto written = et::edge_servers_doc_to_json(*valid, 2);
  const auto reread = vellmor::json::parse_strict(written);
  if (!reread) __builtin_trap();
  auto again = et::edge_servers_doc_from_json(*reread);
  if (!again) __builtin_trap();
  const auto cleaned = et::validate_edge_servers_doc(std::move(*again));
  if (!cleaned || !(*cleaned == *valid)) __builtin_trap();
  return 0;
}
