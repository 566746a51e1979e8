#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "vellmor/timescale_api/readings/rows.hpp"

namespace vellmor::timescale_api {

inline constexpr std::string_view kBulkPath = "/api/v1/data/bulk";

// The rows of a bulk body the body layer read straight from its text; bulk_ingest takes them
// instead of the parsed JSON.
struct PlainBulkRows {
  std::vector<SensorRow> rows;
};

// The rows of a body that is exactly {"readings":[<object>, ...]}, JSON white space aside, whose
// objects hold only reading keys, each once, with plain values (a number or null for each
// measurement; a number, a string without escapes, true, false or null for serial_number, time
// and source), and whose every reading is valid: the rows parse_lenient and
// sensor_row_from_json give for it. nullopt for every other body, which then goes the generic
// way, so each refusal keeps that way's answer. The ingest clients send this shape; parsing it
// into a document first cost more than the rest of a bulk request.
std::optional<std::vector<SensorRow>> read_plain_bulk_body(std::string_view text);

}  // namespace vellmor::timescale_api
