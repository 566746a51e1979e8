// A bulk body the plain reader takes must give exactly the rows the generic parse gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/timescale_api/readings/plain_bulk.hpp"

using namespace vellmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto plain = timescale_api::read_plain_bulk_body(text);
  // A refusal is no failure: the plain reader may turn down bodies the generic parse accepts.
  if (!plain) return 0;
  const auto body = json::parse_lenient(text);
  if (!body) std::abort();
  const json::Value* readings = body->find("readings");
  if (readings == nullptr || !readings->is_array()) std::abort();
  const auto& items = readings->as_array();
  // The plain reader must not accept an empty list; equal sizes keep (*plain)[i] in range below.
  if (items.empty() || items.size() != plain->size()) std::abort();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto row = timescale_api::sensor_row_from_json(items[i]);
    // A row the generic reader rejects fails too, tested first so an empty result is not
    // dereferenced.
    if (!row || !(*row == (*plain)[i])) std::abort();
  }
  return 0;
}
