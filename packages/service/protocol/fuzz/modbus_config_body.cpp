/*
 * Fuzzes the Modbus config encoder with a pair of JSON objects, config and capabilities. Both
 * encodings must be equal, and an error must open with a known prefix. For a finished body the two
 * documents are read again through the model readers, and the size, header and limits are
 * recomputed from those models and compared with the bytes.
 */
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/json/strict_reader.hpp"
#include "vellmor/protocol/modbus_body.hpp"
#include "vellmor/protocol/modbus_model.hpp"

namespace {

// The two documents are given as JSON texts joined by this line.
constexpr std::string_view kSeparator = "\n====\n";

bool starts_with_any(const std::string& text) {
  for (std::string_view prefix : {"invalid canonical Modbus config: ", "invalid canonical Modbus capabilities: ",
                                  "canonical Modbus field '", "canonical Modbus config rejected: "}) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first separator splits the input; a later one stays in the capabilities text.
  const std::size_t split = input.find(kSeparator);
  if (split == std::string_view::npos) return 0;
  auto config = vellmor::json::parse_strict(input.substr(0, split));
  auto capabilities = vellmor::json::parse_strict(input.substr(split + kSeparator.size()));
  if (!config || !capabilities || !config->is_object() || !capabilities->is_object()) return 0;

  const auto body = vellmor::protocol::encode_modbus_config_body(*config, *capabilities);
  const auto again = vellmor::protocol::encode_modbus_config_body(*config, *capabilities);
  if (body != again) std::abort();
  if (!body) {
    if (!starts_with_any(body.error())) std::abort();
    return 0;
  }

  // A body only leaves the encoder when both documents read and every limit held.
  const auto model = vellmor::protocol::read_modbus_config(*config);
  const auto caps = vellmor::protocol::read_modbus_capabilities(*capabilities);
  if (!model || !caps) std::abort();
  std::size_t entries = 0;
  for (const auto& profile : model->profiles) entries += profile.entries.size();
  // One profile with two entries, one device and three points give 12 + 10 + 80 + 13 + 15 = 130
  // bytes. Entries are summed over all profiles.
  const std::size_t expected =
      12 + 10 * model->profiles.size() + 40 * entries + 13 * model->devices.size() + 5 * model->points.size();
  if (body->size() != expected || body->size() > caps->max_body_bytes) std::abort();
  if (model->profiles.size() > caps->max_profiles || model->devices.size() > caps->max_devices ||
      model->points.size() > caps->max_points || entries > caps->max_total_entries) {
    std::abort();
  }
  const auto& b = *body;
  // The size check above guarantees at least 12 bytes, so these reads are in range. Comparing b[8]
  // with the full count also means an accepted config has at most 255 profiles.
  if (b[0] != 'K' || b[1] != 'M' || b[2] != 'O' || b[3] != 'D' || b[8] != model->profiles.size()) std::abort();
  // Generation 0 is accepted only for a config without profiles, devices and points.
  if (model->generation == 0 && (!model->profiles.empty() || !model->devices.empty() || !model->points.empty())) {
    std::abort();
  }
  return 0;
}
