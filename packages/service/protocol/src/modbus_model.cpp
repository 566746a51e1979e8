/*
 * Maps the JSON documents onto plain structs and interprets the numeric codes found in an entry.
 * Both public readers go through read_document, which has the config library read a whole document
 * using the field tables declared here, nested records included. Reading settles which keys exist
 * and what they fill; limits and links between records are left to the encoder. The code checks
 * and the two lookups below keep no state and work on entries that have already been read.
 */
#include "vellmor/protocol/modbus_model.hpp"

#include "vellmor/config/json.hpp"
#include "vellmor/config/record.hpp"

namespace vellmor::protocol {

// The record readers find these by argument-dependent lookup, so they live in this namespace.
// Every record is strict: unknown keys are refused and the array form must give every field.

const config::Record<JsonWake>& config_record(JsonWake*) {
  // Built on the first call and then shared, with initialization that is safe across threads. The
  // pointer parameter has no name because it only selects the overload.
  static const auto record = config::Record<JsonWake>("JsonWake")
                                 .required("settleMs", &JsonWake::settle_ms)
                                 .required("attempts", &JsonWake::attempts)
                                 .whole_in_array_form()
                                 .deny_unknown_fields();
  return record;
}

// The code fields are read as plain numbers, and the valid_ functions below decide later whether a
// value is known. The two bounds use field instead of required because an entry may leave either
// one out, which the encoder then records in its flags.
const config::Record<JsonEntry>& config_record(JsonEntry*) {
  static const auto record = config::Record<JsonEntry>("JsonEntry")
                                 .required("id", &JsonEntry::id)
                                 .required("enabled", &JsonEntry::enabled)
                                 .required("address", &JsonEntry::address)
                                 .required("span", &JsonEntry::span)
                                 .required("readFunction", &JsonEntry::read_function)
                                 .required("writeFunction", &JsonEntry::write_function)
                                 .required("access", &JsonEntry::access)
                                 .required("valueKind", &JsonEntry::value_kind)
                                 .required("wordOrder", &JsonEntry::word_order)
                                 .required("bitSource", &JsonEntry::bit_source)
                                 .required("bitOffset", &JsonEntry::bit_offset)
                                 .required("bitWidth", &JsonEntry::bit_width)
                                 .required("verification", &JsonEntry::verification)
                                 .required("vendorSequenceId", &JsonEntry::vendor_sequence_id)
                                 .required("scale", &JsonEntry::scale)
                                 .required("offset", &JsonEntry::offset)
                                 .field("minimum", &JsonEntry::minimum)
                                 .field("maximum", &JsonEntry::maximum)
                                 .required("tolerance", &JsonEntry::tolerance)
                                 .required("pollIntervalMs", &JsonEntry::poll_interval_ms)
                                 .whole_in_array_form()
                                 .deny_unknown_fields();
  return record;
}

// The 64-entry selection is carried as two numbers, and the encoder writes them in the same order,
// low before high.
const config::Record<JsonMask>& config_record(JsonMask*) {
  static const auto record = config::Record<JsonMask>("JsonMask")
                                 .required("low", &JsonMask::low)
                                 .required("high", &JsonMask::high)
                                 .whole_in_array_form()
                                 .deny_unknown_fields();
  return record;
}

// Wake is the one optional part of a profile; when absent, the encoder writes zeros in its place.
const config::Record<JsonProfile>& config_record(JsonProfile*) {
  static const auto record = config::Record<JsonProfile>("JsonProfile")
                                 .required("id", &JsonProfile::id)
                                 .required("presetId", &JsonProfile::preset_id)
                                 .required("revision", &JsonProfile::revision)
                                 .field("wake", &JsonProfile::wake)
                                 .required("entries", &JsonProfile::entries)
                                 .whole_in_array_form()
                                 .deny_unknown_fields();
  return record;
}

// The profile is named by id, not by list position. Whether it exists is checked by the encoder,
// since a single record cannot tell.
const config::Record<JsonDevice>& config_record(JsonDevice*) {
  static const auto record = config::Record<JsonDevice>("JsonDevice")
                                 .required("id", &JsonDevice::id)
                                 .required("slaveAddress", &JsonDevice::slave_address)
                                 .required("profileId", &JsonDevice::profile_id)
                                 .required("enabled", &JsonDevice::enabled)
                                 .required("activeReadMask", &JsonDevice::active_read_mask)
                                 .whole_in_array_form()
                                 .deny_unknown_fields();
  return record;
}

// A point ties one device to one entry, and the entry id is looked up in the profile of that
// device.
const config::Record<JsonPoint>& config_record(JsonPoint*) {
  static const auto record = config::Record<JsonPoint>("JsonPoint")
                                 .required("id", &JsonPoint::id)
                                 .required("deviceId", &JsonPoint::device_id)
                                 .required("entryId", &JsonPoint::entry_id)
                                 .whole_in_array_form()
                                 .deny_unknown_fields();
  return record;
}

// The root record. All four keys are required, so an empty configuration still has to give its
// three lists as empty.
const config::Record<JsonConfig>& config_record(JsonConfig*) {
  static const auto record = config::Record<JsonConfig>("JsonConfig")
                                 .required("generation", &JsonConfig::generation)
                                 .required("profiles", &JsonConfig::profiles)
                                 .required("devices", &JsonConfig::devices)
                                 .required("points", &JsonConfig::points)
                                 .whole_in_array_form()
                                 .deny_unknown_fields();
  return record;
}

// There are no default limits: a capability left out makes the read fail instead of being guessed.
// A new limit therefore has to be supplied by whoever provides this document.
const config::Record<JsonCapabilities>& config_record(JsonCapabilities*) {
  using C = JsonCapabilities;
  static const auto record = config::Record<C>("JsonCapabilities")
                                 .required("maxDevices", &C::max_devices)
                                 .required("maxProfiles", &C::max_profiles)
                                 .required("maxEntriesPerProfile", &C::max_entries_per_profile)
                                 .required("maxActiveReads", &C::max_active_reads)
                                 .required("maxPoints", &C::max_points)
                                 .required("maxBodyBytes", &C::max_body_bytes)
                                 .required("supportedReadFunctions", &C::supported_read_functions)
                                 .required("supportedWriteFunctions", &C::supported_write_functions)
                                 .required("supportedValueKinds", &C::supported_value_kinds)
                                 .required("supportedAccess", &C::supported_access)
                                 .required("maxPages", &C::max_pages)
                                 .required("maxPageBytes", &C::max_page_bytes)
                                 .required("maxWriteQueue", &C::max_write_queue)
                                 .required("features", &C::features)
                                 .required("maxTotalEntries", &C::max_total_entries)
                                 .required("maxRangedEntries", &C::max_ranged_entries)
                                 .whole_in_array_form()
                                 .deny_unknown_fields();
  return record;
}

namespace {

// Shared by both readers. Of the library's error just the message text is kept, as callers put it
// into a longer sentence.
template <class T>
expected<T, std::string> read_document(const nlohmann::json& value) {
  auto read = config::read_json<T>(value);
  if (!read) return make_unexpected(std::move(read.error().message));
  // Moves the value out, which avoids copying the nested lists.
  return std::move(*read);
}

}  // namespace

// Code 0 passes and means the entry has no read function; check_entry decides whether its access
// allows that.
bool valid_read_function(std::uint8_t code) { return code <= modbus_code::kReadInputRegisters; }

bool valid_write_function(std::uint8_t code) {
  using namespace modbus_code;
  // Listed one by one because the write codes have gaps: 5, 6, 15 and 16, plus 0 for no write
  // function.
  return code == 0 || code == kWriteSingleCoil || code == kWriteSingleRegister || code == kWriteMultipleCoils ||
         code == kWriteMultipleRegisters;
}

bool valid_access(std::uint8_t code) {
  // Unlike the function codes, access has a lower bound, so 0 is refused: an entry must be
  // readable, writable or both.
  return code >= modbus_code::kAccessRead && code <= modbus_code::kAccessReadWrite;
}

// The same range as kValueKindBits in the encoder; the two must change together.
bool valid_value_kind(std::uint8_t code) { return code >= 1 && code <= 7; }
bool valid_word_order(std::uint8_t code) { return code <= 3; }
bool valid_bit_source(std::uint8_t code) { return code <= modbus_code::kBitSourceRegisterBits; }
bool valid_verification(std::uint8_t code) { return code <= modbus_code::kVerificationVendorSequence; }

// Number of 16-bit registers a value of this kind fills: one for kinds 1, 2 and 7, two for 3, 4
// and 5. Other kinds, 6 among them, give 0, which check_register_value cannot match with a real
// span. A new register kind needs a case here as well as a wider valid_value_kind.
unsigned value_kind_registers(std::uint8_t value_kind) {
  switch (value_kind) {
    case 1:
    case 2:
    case 7:
      return 1;
    case 3:
    case 4:
    case 5:
      return 2;
    default:
      return 0;
  }
}

// Finds the address space an entry lives in, so that equal addresses in different spaces do not
// count as an overlap. The read function decides when there is one, and an unknown read code gives
// no space at all.
std::optional<RegisterSpace> register_space(const JsonEntry& entry) {
  using namespace modbus_code;
  switch (entry.read_function) {
    case kReadCoils:
      return RegisterSpace::Coils;
    case kReadDiscreteInputs:
      return RegisterSpace::DiscreteInputs;
    case kReadHoldingRegisters:
      return RegisterSpace::HoldingRegisters;
    case kReadInputRegisters:
      return RegisterSpace::InputRegisters;
    // A write-only entry falls through to its write function: read 0 with write 16 gives
    // HoldingRegisters.
    case 0:
      break;
    default:
      return std::nullopt;
  }
  // Yields just two spaces, because Modbus has no function that writes discrete inputs or input
  // registers.
  switch (entry.write_function) {
    case kWriteSingleCoil:
    case kWriteMultipleCoils:
      return RegisterSpace::Coils;
    case kWriteSingleRegister:
    case kWriteMultipleRegisters:
      return RegisterSpace::HoldingRegisters;
    default:
      return std::nullopt;
  }
}

// Success means the document has the right form, not that it is consistent; duplicate ids or
// unknown profiles still get through to the encoder's checks.
expected<JsonConfig, std::string> read_modbus_config(const nlohmann::json& value) {
  return read_document<JsonConfig>(value);
}

// Here too the values are taken as given, and check_capabilities judges them later.
expected<JsonCapabilities, std::string> read_modbus_capabilities(const nlohmann::json& value) {
  return read_document<JsonCapabilities>(value);
}

}  // namespace vellmor::protocol
