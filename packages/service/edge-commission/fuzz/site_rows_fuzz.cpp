/*
 * Feeds arbitrary bytes to the parsers of back-end answers and to the DevEUI check. Results are
 * discarded, so only a crash or a sanitizer report counts.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vellmor/edge_commission/controller_inventory.hpp"
#include "vellmor/edge_commission/site_rows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  namespace edge = vellmor::edge;
  (void)edge::read_edge_user(body);
  (void)edge::read_edge_sensor_link(body);
  // Classification needs parsed rows. The fixed identity is consistent: 0xF1000000 | 0xF1A2B3 is
  // 0xF1F1A2B3.
  if (auto rows = edge::read_inventory_rows(body)) {
    (void)edge::classify_inventory_rows({"F1F1A2B3", "F1F1A2B3", "0200000000f1a2b3"}, *rows);
  }
  (void)edge::check_controller_identity(0xF1F1A2B3, body);
  return 0;
}
