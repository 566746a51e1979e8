#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/proto/output_bind_record.hpp"

namespace vellmor::protocol {

// The output_target_set body from its payload (an object holding `targets`); channels not named
// in `targets` are unbound.
expected<std::vector<std::uint8_t>, std::string> encode_output_target_set(const nlohmann::json& payload);

}  // namespace vellmor::protocol
