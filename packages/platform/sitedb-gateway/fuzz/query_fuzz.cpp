/*
 * Feeds arbitrary bytes to the query parser and each decoded pair to the filter and column
 * parsers; returned errors are ignored, so only crashes count.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vellmor/sitedb_gateway/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace gw = vellmor::sitedb_gateway;
  if (auto pairs = gw::parse_query(text)) {
    for (const auto& pair : *pairs) {
      (void)gw::parse_or_filter(pair.value);
      (void)gw::parse_eq_filter(pair.key, pair.value);
      (void)gw::parse_column_list(pair.value);
    }
  }
  return 0;
}
