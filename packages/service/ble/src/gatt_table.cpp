/*
 * Parses attestation UUID text with Uuid::parse and returns its result unchanged.
 */
#include "vellmor/ble/gatt_table.hpp"

namespace vellmor::ble {

std::optional<Uuid> parse_attestation_uuid(std::string_view text) { return Uuid::parse(text); }

}  // namespace vellmor::ble
