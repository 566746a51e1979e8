/*
 * Turns a Modbus configuration given as JSON, plus the capabilities it has to fit, into one binary
 * body or an error text. encode_modbus_config_body reads both documents, refuses unknown codes,
 * computes the size, validates and then writes. Validation is also what fills ProfileIndex and
 * DeviceOrder, so it has to succeed before write_body runs. The writer walks those two tables
 * instead of the input lists, which puts records in ascending id order however the JSON ordered
 * them. Checks stop at the first failure, so their order decides which error is reported.
 */
#include "vellmor/protocol/modbus_body.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/protocol/modbus_model.hpp"

namespace vellmor::protocol {
namespace {

using Error = ModbusConfigError;
using Check = expected<void, Error>;
namespace code = modbus_code;

// Marks an id with no position. Real positions stay far below it, since profiles are capped at 128
// and entry ids at 63 before a position is stored.
constexpr std::uint16_t kNoIndex = 0xFFFF;
constexpr std::uint8_t kMaxSlaveAddress = 247;
// Point ids 0xF000 and up are refused as reserved, as is 0.
constexpr std::uint16_t kMaxPointId = 0xEFFF;
constexpr std::uint16_t kMaxWakeSettleMs = 30000;
constexpr std::uint8_t kMaxWakeAttempts = 8;
// Entry ids 0 to 63 match the bits of a 64-bit mask, so raising this would break the shifts and
// the per-profile tables.
constexpr std::size_t kMaxEntryId = 63;

constexpr std::uint32_t kFeaturePaging = 1U << 0;
constexpr std::uint32_t kFeatureWrites = 1U << 1;
constexpr std::uint32_t kFeatureVerification1 = 1U << 2;
constexpr std::uint32_t kFeatureVerification2 = 1U << 3;
constexpr std::uint32_t kFeatureVendorSequence = 1U << 4;
// Bits 0 to 4 without a gap, which is why a plain `<=` is enough to refuse unknown feature bits.
constexpr std::uint32_t kAllFeatures = 0x1F;

// In these sets bit n stands for code n, so codes 1 to 4 give binary 11110 and bit 0 stays clear.
constexpr std::uint16_t kReadFunctionBits = 0b1'1110;  // 1..=4
// Needs 32 bits because function code 16 uses bit 16.
constexpr std::uint32_t kWriteFunctionBits = (1U << 5) | (1U << 6) | (1U << 15) | (1U << 16);
constexpr std::uint16_t kValueKindBits = 0b1111'1110;  // 1..=7
constexpr std::uint8_t kAccessBits = 0b1110;           // 1..=3

auto fail(Error error) { return make_unexpected(error); }

// The bound comes first because shifting a 64-bit value by 64 or more is undefined.
bool has_bit(std::uint64_t set, unsigned bit) { return bit < 64 && ((set >> bit) & 1U) != 0; }

// A tolerance alone makes an entry ranged, even with neither bound present. The count is held
// against max_ranged_entries.
bool is_ranged(const JsonEntry& entry) {
  return entry.minimum.has_value() || entry.maximum.has_value() || entry.tolerance != 0.0F;
}

// Entry ids and profiles indexed for the checks and the sorted output: a profile id or an entry
// id maps to its position in the document's list.
struct ProfileIndex {
  std::array<std::uint16_t, 256> by_id;
  std::vector<std::array<std::uint16_t, kMaxEntryId + 1>> entries_by_id;
  // Bit n stands for entry id n, not for list position n, so these masks combine directly with a
  // device's active_read_mask.
  std::vector<std::uint64_t> enabled;          // enabled entries of each profile
  std::vector<std::uint64_t> always_demanded;  // enabled entries that are not read-only

  // The vectors stay empty here; check_profiles sizes them once the profile count is known.
  ProfileIndex() { by_id.fill(kNoIndex); }
};

// A 65536-bit set of 16-bit ids.
class IdSet {
 public:
  IdSet() : words_(65536 / 64, 0) {}
  // False when the id was already there.
  bool insert(std::uint16_t id) {
    // Id 130 lands in word 2, bit 2.
    std::uint64_t& word = words_[id / 64];
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
  }

 private:
  std::vector<std::uint64_t> words_;
};

// The registers, coils or bits an entry covers, in bit units within its register space.
struct BitRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  // Ranges are half-open, so neighbours do not collide: bits 0 to 15 and 16 to 31 give 16 < 16 in
  // the second test, which is false.
  bool intersects(const BitRange& other) const {
    return start < other.start + other.length && other.start < start + length;
  }
};

// Bit units let two bit fields share a register without counting as an overlap. A field at address
// 10, offset 3, width 4 starts at 16 * 10 + 3 = 163 and covers bits 163 to 166, while a whole
// register at address 10 covers 160 to 175. Coils are one bit each, so they are not scaled.
BitRange bit_range(const JsonEntry& entry) {
  switch (entry.bit_source) {
    case code::kBitSourceRegisterBits:
      return {16ULL * entry.address + entry.bit_offset, entry.bit_width};
    case code::kBitSourceCoils:
      return {entry.address, entry.span};
    default:
      return {16ULL * entry.address, 16ULL * entry.span};
  }
}

// Reports the first field, in table order, whose code is out of its set. It runs before sizing and
// validation, so the later switches on these codes can leave out unknown values.
std::optional<std::string> invalid_code(const JsonEntry& entry) {
  struct Field {
    const char* key;
    std::uint8_t value;
    bool (*valid)(std::uint8_t);
  };
  const std::array<Field, 7> fields{{
      {"readFunction", entry.read_function, valid_read_function},
      {"writeFunction", entry.write_function, valid_write_function},
      {"access", entry.access, valid_access},
      {"valueKind", entry.value_kind, valid_value_kind},
      {"wordOrder", entry.word_order, valid_word_order},
      {"bitSource", entry.bit_source, valid_bit_source},
      {"verification", entry.verification, valid_verification},
  }};
  for (const auto& field : fields) {
    if (!field.valid(field.value)) {
      return fmt::format("canonical Modbus field '{}' has invalid value {} ({})", field.key, field.value,
                         modbus_config_error_name(Error::InvalidEnum));
    }
  }
  return std::nullopt;
}

// Computes the exact body length, which is both held against max_body_bytes and used to allocate
// the buffer. The record constants must therefore equal the bytes the writer emits: 10 for a
// profile header, 40 for an entry, 13 for a device and 5 for a point.
expected<std::size_t, Error> body_size(const JsonConfig& config) {
  std::size_t size = kModbusBodyFixedBytes;
  // Returns false on overflow. The size may then hold a wrapped value, so the caller must drop it;
  // the `fits &&` chain also skips the remaining adds.
  const auto add = [&size](std::size_t count, std::size_t each) {
    std::size_t bytes = 0;
    return !__builtin_mul_overflow(count, each, &bytes) && !__builtin_add_overflow(size, bytes, &size);
  };
  bool fits = add(config.profiles.size(), kModbusProfileRecordBytes);
  for (const auto& profile : config.profiles) fits = fits && add(profile.entries.size(), kModbusEntryRecordBytes);
  fits = fits && add(config.devices.size(), kModbusDeviceRecordBytes) &&
         add(config.points.size(), kModbusPointRecordBytes);
  if (!fits) return fail(Error::BodyTooLarge);
  return size;
}

// Checks the limits against each other before they are used to judge the configuration. Whichever
// rule fails, the result is the same CapabilityInvalid.
Check check_capabilities(const JsonCapabilities& caps) {
  const bool writes = caps.supported_write_functions != 0;
  // The last rules tie fields together. With no write functions the write queue must be 0, the
  // writes feature must be clear, and features must stay below 4, which rules out both
  // verification bits and the vendor sequence bit. Paging likewise needs its feature bit, a page
  // count and a page size together, or none of them.
  const bool rules[] = {
      caps.max_profiles >= 1 && caps.max_profiles <= 128,
      caps.max_entries_per_profile >= 1 && caps.max_entries_per_profile <= 64,
      caps.max_active_reads >= 1 && caps.max_active_reads <= 1024,
      caps.max_total_entries >= 1 && caps.max_total_entries <= 1024,
      caps.max_ranged_entries <= caps.max_total_entries,
      caps.max_body_bytes != 0,
      caps.max_devices >= 1 && caps.max_devices <= 128,
      caps.max_points != 0,
      (caps.supported_read_functions & ~kReadFunctionBits) == 0,
      (caps.supported_write_functions & ~kWriteFunctionBits) == 0,
      caps.supported_value_kinds != 0 && (caps.supported_value_kinds & ~kValueKindBits) == 0,
      caps.supported_access != 0 && (caps.supported_access & ~kAccessBits) == 0,
      caps.features <= kAllFeatures,
      (caps.max_pages == 0) == (caps.max_page_bytes == 0),
      ((caps.features & kFeaturePaging) != 0) == (caps.max_pages != 0),
      (caps.max_write_queue == 0) == !writes,
      writes || caps.features < kFeatureVerification1,
      ((caps.features & kFeatureWrites) != 0) == writes,
  };
  if (std::find(std::begin(rules), std::end(rules), false) != std::end(rules)) return fail(Error::CapabilityInvalid);
  return {};
}

// Checks the shape of a bit field, which lies either in coils or inside registers. Each source has
// its own rules for span, offset and function codes.
Check check_bit_field(const JsonEntry& e) {
  if (e.bit_width < 1 || e.bit_width > 32 || e.bit_source == code::kBitSourceRegisters) return fail(Error::BitRange);
  // A coil is one bit, so the span must equal the width and there is no offset inside a unit. A
  // read function of 0 passes, as a write-only field has none.
  if (e.bit_source == code::kBitSourceCoils) {
    if (e.bit_offset != 0 || e.span != e.bit_width) return fail(Error::SpanMismatch);
    if (e.read_function > code::kReadDiscreteInputs) return fail(Error::AccessMismatch);
    switch (e.write_function) {
      case 0:
      case code::kWriteMultipleCoils:
        return {};
      case code::kWriteSingleCoil:
        // Function 5 sets one coil, so a wider field cannot use it.
        if (e.bit_width != 1) return fail(Error::SpanMismatch);
        return {};
      default:
        return fail(Error::AccessMismatch);
    }
  }
  if (e.read_function == code::kReadCoils || e.read_function == code::kReadDiscreteInputs ||
      e.write_function == code::kWriteSingleCoil || e.write_function == code::kWriteMultipleCoils) {
    return fail(Error::AccessMismatch);
  }
  // The field must end inside the registers it spans. Offset 12 with width 8 ends at bit 20, so a
  // span of 1 (16 bits) is refused and a span of 2 (32 bits) is accepted.
  if (static_cast<unsigned>(e.bit_offset) + e.bit_width > 16U * e.span) return fail(Error::BitRange);
  return {};
}

// Checks a value that fills whole registers: the three bit settings must be zero and coil or
// discrete input functions are refused.
Check check_register_value(const JsonEntry& e) {
  if (e.bit_source != 0 || e.bit_offset != 0 || e.bit_width != 0) return fail(Error::BitRange);
  if (e.read_function == code::kReadCoils || e.read_function == code::kReadDiscreteInputs ||
      e.write_function == code::kWriteSingleCoil || e.write_function == code::kWriteMultipleCoils) {
    return fail(Error::AccessMismatch);
  }
  // The value kind fixes the span. A kind without a register count yields 0, which cannot match
  // because check_entry has already refused a span of 0.
  const unsigned registers = value_kind_registers(e.value_kind);
  if (e.span != registers) return fail(Error::SpanMismatch);
  // Function 6 carries one register, so a two-register value would be written only in part.
  if (registers == 2 && e.write_function == code::kWriteSingleRegister) return fail(Error::SpanMismatch);
  return {};
}

// A verification mode needs an entry that can be written and the matching feature bit. A vendor
// sequence id must be zero for modes 0 to 2 and nonzero for the vendor sequence mode.
Check check_verification(const JsonEntry& e, std::uint32_t features) {
  const bool read_only = e.access == code::kAccessRead;
  switch (e.verification) {
    case 0:
      if (e.vendor_sequence_id != 0) return fail(Error::VerificationInvalid);
      return {};
    case 1:
    case 2: {
      const std::uint32_t feature = e.verification == 1 ? kFeatureVerification1 : kFeatureVerification2;
      if (read_only || (features & feature) == 0 || e.vendor_sequence_id != 0) return fail(Error::VerificationInvalid);
      return {};
    }
    default:
      if (read_only || e.vendor_sequence_id == 0 || (features & kFeatureVendorSequence) == 0) {
        return fail(Error::VendorSequenceUnsupported);
      }
      return {};
  }
}

// Runs the checks for a single entry, from address and access through to verification. The shape
// checks further down rely on the span being nonzero and the function codes agreeing with the
// access.
Check check_entry(const JsonEntry& e, const JsonCapabilities& caps) {
  // The end may touch 65536 but not pass it: address 65535 with span 1 is accepted, with span 2
  // refused. The sum is taken in 32 bits so it cannot wrap.
  if (e.span == 0 || static_cast<std::uint32_t>(e.address) + e.span > 65536U) return fail(Error::AddressRange);
  // A read function must be present unless the entry is write-only, and a write function unless it
  // is read-only. Both a missing and a surplus function are refused.
  if ((e.read_function != 0) != (e.access != code::kAccessWrite) ||
      (e.write_function != 0) != (e.access != code::kAccessRead)) {
    return fail(Error::AccessMismatch);
  }
  if ((e.read_function != 0 && !has_bit(caps.supported_read_functions, e.read_function)) ||
      (e.write_function != 0 && !has_bit(caps.supported_write_functions, e.write_function))) {
    return fail(Error::FunctionUnsupported);
  }
  if (!has_bit(caps.supported_access, e.access)) return fail(Error::AccessMismatch);
  if (!has_bit(caps.supported_value_kinds, e.value_kind)) return fail(Error::ValueKindUnsupported);
  auto shape = e.value_kind == code::kValueKindBitField ? check_bit_field(e) : check_register_value(e);
  if (!shape) return shape;
  // Must come before the range test below, because comparisons with NaN are false and a NaN bound
  // would pass it.
  if (!std::isfinite(e.scale) || !std::isfinite(e.offset) || !std::isfinite(e.tolerance) ||
      (e.minimum && !std::isfinite(*e.minimum)) || (e.maximum && !std::isfinite(*e.maximum))) {
    return fail(Error::NonFinite);
  }
  if ((e.minimum && e.maximum && *e.minimum > *e.maximum) || e.tolerance < 0.0F) return fail(Error::RangeInvalid);
  // Write-only entries must have a poll interval of 0, and entries that can be read must have a
  // nonzero one.
  if ((e.poll_interval_ms == 0) != (e.access == code::kAccessWrite)) return fail(Error::PollInterval);
  return check_verification(e, caps.features);
}

// Two entries clash when both are enabled, at least one can be written, and they share bits in the
// same register space. Read-only entries may therefore look at the same registers, for example as
// two value kinds.
bool overlaps(const JsonEntry& a, const JsonEntry& b) {
  if (!a.enabled || !b.enabled) return false;
  if (a.access == code::kAccessRead && b.access == code::kAccessRead) return false;
  if (register_space(a) != register_space(b)) return false;
  return bit_range(a).intersects(bit_range(b));
}

// Checks the profiles and fills the index in the same pass. After a failure the index is only
// partly filled and must not be used.
Check check_profiles(const JsonConfig& config, const JsonCapabilities& caps, ProfileIndex& index) {
  const std::size_t count = config.profiles.size();
  index.entries_by_id.resize(count);
  index.enabled.assign(count, 0);
  index.always_demanded.assign(count, 0);
  for (std::size_t p = 0; p < count; ++p) {
    const JsonProfile& profile = config.profiles[p];
    if (profile.id == 0 || profile.revision == 0) return fail(Error::ReservedId);
    if (index.by_id[profile.id] != kNoIndex) return fail(Error::DuplicateId);
    index.by_id[profile.id] = static_cast<std::uint16_t>(p);
    if (profile.entries.size() > caps.max_entries_per_profile) return fail(Error::TooManyEntries);

    auto& entries_by_id = index.entries_by_id[p];
    entries_by_id.fill(kNoIndex);
    for (std::size_t i = 0; i < profile.entries.size(); ++i) {
      const JsonEntry& entry = profile.entries[i];
      // Has to precede the table lookup and the shift below, which both hold ids up to 63.
      if (entry.id > kMaxEntryId) return fail(Error::ReservedId);
      if (entries_by_id[entry.id] != kNoIndex) return fail(Error::DuplicateId);
      entries_by_id[entry.id] = static_cast<std::uint16_t>(i);
      // The entry's own codes and span are checked before its range is compared with the earlier
      // entries, which have passed the same check.
      if (auto checked = check_entry(entry, caps); !checked) return checked;
      // At most 64 entries a profile, so this pairwise scan stays small.
      for (std::size_t j = 0; j < i; ++j) {
        if (overlaps(entry, profile.entries[j])) return fail(Error::AddressOverlap);
      }
      if (entry.enabled) {
        const std::uint64_t bit = std::uint64_t{1} << entry.id;
        index.enabled[p] |= bit;
        // Entries that can be written demand a point on every enabled device using this profile,
        // whatever the read mask says.
        if (entry.access != code::kAccessRead) index.always_demanded[p] |= bit;
      }
    }
  }
  return {};
}

// A running 16-bit total; false when it overflows or passes `limit`.
bool add_within(std::uint16_t& total, unsigned amount, unsigned limit) {
  // Added in a wider type, so 65535 + 1 is seen as 65536 and refused instead of wrapping to 0. On
  // refusal the total keeps its old value.
  const unsigned sum = static_cast<unsigned>(total) + amount;
  if (sum > std::numeric_limits<std::uint16_t>::max() || sum > limit) return false;
  total = static_cast<std::uint16_t>(sum);
  return true;
}

// Device ids to their positions, ascending by id.
using DeviceOrder = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

// Binary search, so the order must already be sorted. The pair {id, 0} sorts at or before the real
// pair for that id, so the search lands on it if it exists.
std::optional<std::uint16_t> find_device(const DeviceOrder& order, std::uint16_t id) {
  auto it = std::lower_bound(order.begin(), order.end(), std::pair<std::uint16_t, std::uint16_t>{id, 0});
  if (it == order.end() || it->first != id) return std::nullopt;
  return it->second;
}

// Sum of the points demanded by enabled devices; check_points later requires the point list to
// have exactly this length.
struct DeviceTotals {
  std::uint16_t demanded_points = 0;
};

// Entries each device demands a point for.
std::uint64_t demanded_entries(const JsonDevice& device, const ProfileIndex& index) {
  // The caller must have ruled out a missing profile, since kNoIndex would index past the end of
  // the vectors below.
  const std::uint16_t p = index.by_id[device.profile_id];
  if (!device.enabled) return 0;
  // With entries 0, 1 and 2 enabled, entry 2 writable and a mask selecting entry 0, the result is
  // binary 101: entry 2 through its access, entry 0 through the mask.
  return index.always_demanded[p] | (device.active_read_mask.bits() & index.enabled[p]);
}

// Checks each device against its profile, adds up the totals and leaves `order` sorted by id for
// find_device and write_body.
expected<DeviceTotals, Error> check_devices(const JsonConfig& config, const JsonCapabilities& caps,
                                            const ProfileIndex& index, DeviceOrder& order) {
  IdSet ids;
  // Slave addresses must be unique over all devices, disabled ones included.
  std::array<bool, 256> slave_used{};
  std::vector<bool> referenced(config.profiles.size(), false);
  std::uint16_t active_reads = 0;
  DeviceTotals totals;
  for (std::size_t d = 0; d < config.devices.size(); ++d) {
    const JsonDevice& device = config.devices[d];
    if (device.id == 0) return fail(Error::ReservedId);
    if (device.slave_address < 1 || device.slave_address > kMaxSlaveAddress) return fail(Error::AddressRange);
    if (!ids.insert(device.id)) return fail(Error::DuplicateId);
    if (slave_used[device.slave_address]) return fail(Error::AddressConflict);
    slave_used[device.slave_address] = true;
    const std::uint16_t p = index.by_id[device.profile_id];
    if (p == kNoIndex) return fail(Error::MissingProfile);
    referenced[p] = true;

    const JsonProfile& profile = config.profiles[p];
    // The mask is checked for disabled devices too: a selected id must exist in the profile, be
    // enabled and be readable.
    for (unsigned n = 0; n <= kMaxEntryId; ++n) {
      if (!device.active_read_mask.selects(n)) continue;
      const std::uint16_t e = index.entries_by_id[p][n];
      if (e == kNoIndex) return fail(Error::MaskOutsideProfile);
      const JsonEntry& entry = profile.entries[e];
      if (!entry.enabled || entry.access == code::kAccessWrite) return fail(Error::MaskSelectsUnreadable);
    }
    // Disabled devices add nothing to the active read and point totals.
    if (device.enabled) {
      const std::uint64_t selected = device.active_read_mask.bits() & index.enabled[p];
      if (!add_within(active_reads, static_cast<unsigned>(std::popcount(selected)), caps.max_active_reads)) {
        return fail(Error::TooManyActiveReads);
      }
      if (!add_within(totals.demanded_points, static_cast<unsigned>(std::popcount(demanded_entries(device, index))),
                      caps.max_points)) {
        return fail(Error::TooManyPoints);
      }
    }
    order.emplace_back(device.id, static_cast<std::uint16_t>(d));
  }
  // A profile that no device names is refused. A disabled device still counts as a user.
  if (std::find(referenced.begin(), referenced.end(), false) != referenced.end()) {
    return fail(Error::UnreferencedProfile);
  }
  std::sort(order.begin(), order.end());
  return totals;
}

// Makes sure the points match the demanded entries one to one. No device and entry pair may
// repeat, each pair must be demanded, and the total must agree, so none can be left out.
Check check_points(const JsonConfig& config, const ProfileIndex& index, const DeviceOrder& devices,
                   const DeviceTotals& totals) {
  IdSet ids;
  // Entries that already have a point, per device position. A point whose device is unknown is
  // refused on the spot, so every earlier pair names a known device.
  std::vector<std::uint64_t> covered(config.devices.size(), 0);
  for (const JsonPoint& point : config.points) {
    // The entry id bound also protects the shift and the 64-slot lookup below.
    if (point.id == 0 || point.id > kMaxPointId || point.entry_id > kMaxEntryId) return fail(Error::ReservedId);
    if (!ids.insert(point.id)) return fail(Error::DuplicateId);
    const auto d = find_device(devices, point.device_id);
    const std::uint64_t bit = std::uint64_t{1} << point.entry_id;
    if (d && (covered[*d] & bit) != 0) return fail(Error::DuplicateId);
    if (!d) return fail(Error::InvalidArgument);
    const JsonDevice& device = config.devices[*d];
    if (index.entries_by_id[index.by_id[device.profile_id]][point.entry_id] == kNoIndex) {
      return fail(Error::MaskOutsideProfile);
    }
    // Also refuses points on a disabled device, which demands nothing.
    if ((demanded_entries(device, index) & bit) == 0) return fail(Error::InvalidArgument);
    covered[*d] |= bit;
  }
  // If two enabled devices demand 3 and 2 entries, there must be exactly 5 points.
  if (config.points.size() != totals.demanded_points) return fail(Error::InvalidArgument);
  return {};
}

// Attempts may be 0 or 2 to 8, and 0 is accepted only with a settle time of 0. So settle 500 with
// 3 attempts passes, while settle 500 with 0 or 1 attempts is refused.
Check check_wake(const std::optional<JsonWake>& wake) {
  if (!wake) return {};
  if (wake->settle_ms > kMaxWakeSettleMs || wake->attempts > kMaxWakeAttempts || wake->attempts == 1 ||
      (wake->settle_ms != 0 && wake->attempts == 0)) {
    return fail(Error::InvalidArgument);
  }
  return {};
}

// Keeps the first failed write so that a record is written as a plain sequence of fields.
class BodyWriter {
 public:
  explicit BodyWriter(std::vector<std::uint8_t>& out) : writer_(out) {}

  void u8(std::uint8_t v) { keep(writer_.write_u8(v)); }
  void u16(std::uint16_t v) { keep(writer_.write_u16_le(v)); }
  void u32(std::uint32_t v) { keep(writer_.write_u32_le(v)); }
  // Floats go out as their raw bit pattern, through the same path as a 32-bit integer.
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void bytes(proto::Bytes v) { keep(writer_.write_bytes(v)); }

  Check result() const {
    if (!failure_) return {};
    return fail(failure_->kind == proto::WireErrorKind::OutputTooSmall ? Error::BufferTooSmall
                                                                       : Error::InvalidArgument);
  }

 private:
  // Writes after a failure are still attempted, but their errors do not replace the first one.
  void keep(const expected<void, proto::WireError>& written) {
    if (!written && !failure_) failure_ = written.error();
  }

  proto::ByteWriter writer_;
  std::optional<proto::WireError> failure_;
};

// Emits 40 bytes in a fixed order. A change here must go together with kModbusEntryRecordBytes, or
// the buffer no longer fits the body.
void write_entry(BodyWriter& w, const JsonEntry& e) {
  w.u8(e.id);
  // Bit 0 is enabled, bit 1 minimum present, bit 2 maximum present. An enabled entry with just a
  // maximum gives 1 + 4 = 5.
  w.u8(static_cast<std::uint8_t>((e.enabled ? 1U : 0U) | (e.minimum ? 2U : 0U) | (e.maximum ? 4U : 0U)));
  w.u16(e.address);
  w.u16(e.span);
  for (const std::uint8_t field : {e.read_function, e.write_function, e.access, e.value_kind, e.word_order,
                                   e.bit_source, e.bit_offset, e.bit_width, e.verification, e.vendor_sequence_id}) {
    w.u8(field);
  }
  w.f32(e.scale);
  w.f32(e.offset);
  // An absent bound is all-zero bytes; the flags tell it from a present 0.0.
  w.u32(e.minimum ? std::bit_cast<std::uint32_t>(*e.minimum) : 0);
  w.u32(e.maximum ? std::bit_cast<std::uint32_t>(*e.maximum) : 0);
  w.f32(e.tolerance);
  w.u32(e.poll_interval_ms);
}

// Writes magic and generation, then profiles with their entries, devices and points, each list
// behind its count. It relies on validate for counts that fit their fields and for complete
// tables.
Check write_body(const JsonConfig& config, const ProfileIndex& index, const DeviceOrder& devices,
                 std::vector<std::uint8_t>& out) {
  BodyWriter w(out);
  w.bytes(proto::Bytes(kModbusBodyMagic, sizeof kModbusBodyMagic));
  w.u32(config.generation);
  w.u8(static_cast<std::uint8_t>(config.profiles.size()));
  // Walking the id table gives ascending order without a sort: profiles listed as 7, 2 are written
  // as 2, 7. Id 0 is reserved, so the walk starts at 1.
  for (std::size_t id = 1; id < index.by_id.size(); ++id) {
    const std::uint16_t p = index.by_id[id];
    if (p == kNoIndex) continue;
    const JsonProfile& profile = config.profiles[p];
    // Wake settings are checked here, so an error in them shows up after the other validation has
    // passed.
    if (auto wake = check_wake(profile.wake); !wake) return wake;
    w.u8(profile.id);
    w.u16(profile.preset_id);
    w.u16(profile.revision);
    w.u8(static_cast<std::uint8_t>(profile.entries.size()));
    // A missing wake is written as zeros, the same bytes as a wake with settle 0 and attempts 0.
    w.u16(profile.wake ? profile.wake->settle_ms : 0);
    w.u8(profile.wake ? profile.wake->attempts : 0);
    w.u8(0);
    for (const std::uint16_t e : index.entries_by_id[p]) {
      if (e != kNoIndex) write_entry(w, profile.entries[e]);
    }
  }
  w.u8(static_cast<std::uint8_t>(devices.size()));
  for (const auto& [id, d] : devices) {
    const JsonDevice& device = config.devices[d];
    w.u16(device.id);
    w.u8(device.slave_address);
    w.u8(device.profile_id);
    w.u8(device.enabled ? 1 : 0);
    w.u32(device.active_read_mask.low);
    w.u32(device.active_read_mask.high);
  }
  // Sorts pointers, so the configuration stays untouched. Point ids are unique by now, which makes
  // the order independent of the input.
  std::vector<const JsonPoint*> points;
  points.reserve(config.points.size());
  for (const JsonPoint& point : config.points) points.push_back(&point);
  std::sort(points.begin(), points.end(), [](const JsonPoint* a, const JsonPoint* b) { return a->id < b->id; });
  // Fits 16 bits because check_points matched the count to a 16-bit total.
  w.u16(static_cast<std::uint16_t>(points.size()));
  for (const JsonPoint* point : points) {
    w.u16(point->id);
    w.u16(point->device_id);
    w.u8(point->entry_id);
  }
  return w.result();
}

// Capabilities come first because the later checks use them as limits. Then come the plain counts,
// and last profiles, devices and points in that order, since each of these uses what the one
// before put into the index.
Check validate(const JsonConfig& config, const JsonCapabilities& caps, std::size_t size, ProfileIndex& index,
               DeviceOrder& devices, DeviceTotals& totals) {
  if (auto checked = check_capabilities(caps); !checked) return checked;
  if (config.profiles.size() > caps.max_profiles) return fail(Error::TooManyProfiles);
  // The device count is written as one byte, in which 256 would turn into 0.
  if (config.devices.size() > caps.max_devices || config.devices.size() >= 256) return fail(Error::TooManyDevices);
  if (config.points.size() > caps.max_points) return fail(Error::TooManyPoints);
  const bool has_items = !config.profiles.empty() || !config.devices.empty();
  // Generation 0 is accepted only for a configuration with no profiles, devices or points.
  if (config.generation == 0 && (has_items || !config.points.empty())) return fail(Error::GenerationInvalid);
  if (size > caps.max_body_bytes) return fail(Error::BodyTooLarge);

  std::size_t total_entries = 0;
  std::size_t ranged_entries = 0;
  for (const auto& profile : config.profiles) {
    total_entries += profile.entries.size();
    ranged_entries +=
        static_cast<std::size_t>(std::count_if(profile.entries.begin(), profile.entries.end(), is_ranged));
  }
  if (total_entries > caps.max_total_entries) return fail(Error::TooManyEntries);
  if (ranged_entries > caps.max_ranged_entries) return fail(Error::TooManyRangedEntries);

  if (auto checked = check_profiles(config, caps, index); !checked) return checked;
  auto counted = check_devices(config, caps, index, devices);
  if (!counted) return make_unexpected(counted.error());
  totals = *counted;
  return check_points(config, index, devices, totals);
}

std::string rejected(Error error) {
  return fmt::format("canonical Modbus config rejected: {}", modbus_config_error_name(error));
}

}  // namespace

std::string_view modbus_config_error_name(ModbusConfigError error) {
  // Looked up by the error's numeric value, so this list must keep the order of the enum. A new
  // error needs its name at the same position and a larger array size.
  static constexpr std::array<std::string_view, 39> names{
      "Ok",
      "Truncated",
      "TrailingBytes",
      "BadMagic",
      "InvalidLength",
      "NonCanonicalOrder",
      "ReservedId",
      "DuplicateId",
      "TooManyProfiles",
      "TooManyDevices",
      "TooManyEntries",
      "TooManyActiveReads",
      "BodyTooLarge",
      "AddressRange",
      "AddressConflict",
      "AddressOverlap",
      "MissingProfile",
      "UnreferencedProfile",
      "MaskOutsideProfile",
      "MaskSelectsUnreadable",
      "FunctionUnsupported",
      "AccessMismatch",
      "ValueKindUnsupported",
      "SpanMismatch",
      "BitRange",
      "NonFinite",
      "RangeInvalid",
      "PollInterval",
      "VerificationInvalid",
      "VendorSequenceUnsupported",
      "GenerationInvalid",
      "CapabilityInvalid",
      "BufferTooSmall",
      "InvalidEnum",
      "FieldReserved",
      "InvalidArgument",
      "TooManyPoints",
      "TooManyRangedEntries",
      "RuntimeInactive",
  };
  const auto index = static_cast<std::size_t>(error);
  return index < names.size() ? names[index] : "Unknown";
}

// Text errors from the readers are passed on with a prefix; errors from the checks are turned into
// their names by rejected. No partial body is returned.
expected<std::vector<std::uint8_t>, std::string> encode_modbus_config_body(const nlohmann::json& config_value,
                                                                           const nlohmann::json& capabilities_value) {
  auto config = read_modbus_config(config_value);
  if (!config) return make_unexpected(fmt::format("invalid canonical Modbus config: {}", config.error()));
  auto caps = read_modbus_capabilities(capabilities_value);
  if (!caps) return make_unexpected(fmt::format("invalid canonical Modbus capabilities: {}", caps.error()));

  // Must stay ahead of validate, whose switches assume valid codes.
  for (const auto& profile : config->profiles) {
    for (const auto& entry : profile.entries) {
      if (auto invalid = invalid_code(entry)) return make_unexpected(std::move(*invalid));
    }
  }

  auto size = body_size(*config);
  if (!size) return make_unexpected(rejected(size.error()));
  ProfileIndex index;
  DeviceOrder devices;
  devices.reserve(config->devices.size());
  DeviceTotals totals;
  if (auto valid = validate(*config, *caps, *size, index, devices, totals); !valid) {
    return make_unexpected(rejected(valid.error()));
  }
  // Allocated at the exact size up front, so the writer fills the buffer instead of growing it.
  std::vector<std::uint8_t> body(*size);
  if (auto written = write_body(*config, index, devices, body); !written) {
    return make_unexpected(rejected(written.error()));
  }
  return body;
}

}  // namespace vellmor::protocol
