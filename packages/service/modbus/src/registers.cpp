/*
 * Holds the Modbus register image and the device-to-block assignments behind it. A reading takes
 * writer_mutex_, finds or assigns the device's block, edits a copy of its words in scratch_, then
 * stores them with the time, a cleared stale flag and the device count in one change; register
 * reads do not take that mutex. Assignments and generic field slots are the part that outlives a
 * restart: load_state reads and repairs them for the table's constructor, and save_state writes
 * them back after they have changed.
 */
#include "vellmor/modbus/registers.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/files/atomic_write.hpp"
#include "vellmor/files/read_file.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::modbus {
namespace {

constexpr std::string_view kTarget = "vellmor_modbus::registers";
// Far above any real state file; a bigger one is treated as unreadable.
constexpr std::size_t kMaxStateBytes = 16 * 1024 * 1024;

using bridge_core::SensorReading;

// Ties one optional member of a reading to its word in the block: `offset` counts from the block's
// base, `scale` is applied before the fraction is cut off, and `is_signed` picks the encoder.
struct MeasurementWord {
  std::optional<double> SensorReading::*field;
  std::uint64_t offset;
  double scale;
  bool is_signed;
};

// Offsets 0 to 10 of a device block.
constexpr std::array<MeasurementWord, 11> kMeasurements{{
    {&SensorReading::soil_vwc, 0, 100, false},
    {&SensorReading::pore_ec, 1, 100, false},
    {&SensorReading::bulk_ec, 2, 100, false},
    {&SensorReading::air_temp, 3, 10, true},
    {&SensorReading::soil_temp, 4, 10, true},
    {&SensorReading::humidity, 5, 10, false},
    {&SensorReading::vpd, 6, 100, false},
    {&SensorReading::co2, 7, 1, false},
    {&SensorReading::battery_level, 8, 10, false},
    {&SensorReading::rssi, 9, 1, true},
    {&SensorReading::snr, 10, 10, true},
}};

// Saturates instead of wrapping, and cuts toward zero instead of rounding: 21.57 at scale 10 gives
// 215, -0.57 gives -5. NaN has to be caught first, since std::clamp would pass it through and
// converting it to an integer is undefined; infinities end up at `low` or `high`.
double clamped(double value, double scale, double low, double high) {
  const double product = value * scale;
  if (std::isnan(product)) return 0;
  return std::trunc(std::clamp(product, low, high));
}

// ---- state file reading ----

using Json = nlohmann::json;

// Accepts JSON integers only, so 3.0 or "3" is an error. The library keeps unsigned and signed
// integers apart, hence two branches; a negative number fails the second one's test and falls
// through to the error.
expected<std::uint64_t, std::string> integer_in(const Json& value, std::uint64_t max, std::string_view what) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= max) return number;
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    const auto number = static_cast<std::uint64_t>(value.get<std::int64_t>());
    if (number <= max) return number;
  }
  return make_unexpected(fmt::format("{} must be an integer from 0 to {}", what, max));
}

// Checks only that each block fits 16 bits. Blocks beyond max_devices or given to two devices pass
// here and are dropped later by sanitize_persisted_state, so one bad entry of that kind does not
// cost the whole file.
expected<std::map<std::string, std::uint16_t>, std::string> read_assignments(const Json& value) {
  if (!value.is_object()) return make_unexpected(std::string("assignments must be an object"));
  std::map<std::string, std::uint16_t> assignments;
  for (const auto& [name, block] : value.items()) {
    auto number = integer_in(block, 65535, "a block number");
    if (!number) return make_unexpected(number.error());
    assignments.emplace(name, static_cast<std::uint16_t>(*number));
  }
  return assignments;
}

// Any integer that fits 64 bits is accepted as an offset. The lower bound and duplicates are
// settled in sanitize_persisted_state, the upper bound where apply_generic_reading writes the
// word.
expected<std::map<std::string, std::map<std::string, std::uint64_t>>, std::string> read_generic_maps(
    const Json& value) {
  if (!value.is_object()) return make_unexpected(std::string("generic_field_maps must be an object"));
  std::map<std::string, std::map<std::string, std::uint64_t>> maps;
  for (const auto& [device, fields] : value.items()) {
    if (!fields.is_object()) return make_unexpected(std::string("a generic field map must be an object"));
    auto& entry = maps[device];
    for (const auto& [field, offset] : fields.items()) {
      auto number = integer_in(offset, std::numeric_limits<std::uint64_t>::max(), "a register offset");
      if (!number) return make_unexpected(number.error());
      entry.emplace(field, *number);
    }
  }
  return maps;
}

// Where the state file's bytes live. A symbolic link at the path (into a mounted volume, say)
// is followed, so that saves and the set-aside copy land beside the real file instead of
// replacing the link.
std::filesystem::path stored_state_path(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) return path;
  auto target = std::filesystem::weakly_canonical(path, error);
  // If the link cannot be resolved, the path is used as given.
  return error ? std::filesystem::path(path) : target;
}

}  // namespace

RegisterSettings register_settings(const Config& config) {
  RegisterSettings settings;
  settings.state_path = config.state.file;
  settings.block_size = config.modbus.block_size;
  settings.device_block_start = config.modbus.device_block_start;
  settings.stale_threshold_secs = config.modbus.stale_threshold_secs;
  settings.max_devices = config.modbus.max_devices;
  return settings;
}

// At scale 100 the largest value that can be told apart is 655.35; 700 gives 70000 and is stored
// as 65535. Negative values become 0.
std::uint16_t encode_unsigned(double value, double scale) {
  return static_cast<std::uint16_t>(clamped(value, scale, 0, 65535));
}

// The register carries the two's complement bits: -0.57 at scale 10 becomes -5, stored as 65531.
// The step through int16_t is well defined because clamped() has already brought the value into
// its range.
std::uint16_t encode_signed(double value, double scale) {
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(clamped(value, scale, -32768, 32767)));
}

// Takes two layouts: an object looked up by key, where unknown keys are ignored, or an array read
// by position as next_block, assignments and optionally the generic maps. The three pointers refer
// into `document`, so it must stay alive until the values are copied out. Without generic maps the
// state simply has none; either of the other two missing is an error.
expected<PersistedState, std::string> parse_persisted_state(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return make_unexpected(document.error().to_string());
  const Json* next = nullptr;
  const Json* assignments = nullptr;
  const Json* generic = nullptr;
  if (document->is_object()) {
    for (const auto& [key, value] : document->items()) {
      if (key == "next_block") next = &value;
      if (key == "assignments") assignments = &value;
      if (key == "generic_field_maps") generic = &value;
    }
  } else if (document->is_array() && (document->size() == 2 || document->size() == 3)) {
    next = &(*document)[0];
    assignments = &(*document)[1];
    if (document->size() == 3) generic = &(*document)[2];
  } else {
    return make_unexpected(std::string("expected an object or an array of two or three elements"));
  }
  if (next == nullptr) return make_unexpected(std::string("missing next_block"));
  if (assignments == nullptr) return make_unexpected(std::string("missing assignments"));

  PersistedState state;
  auto next_block = integer_in(*next, 65535, "next_block");
  if (!next_block) return make_unexpected(next_block.error());
  state.next_block = static_cast<std::uint16_t>(*next_block);
  auto blocks = read_assignments(*assignments);
  if (!blocks) return make_unexpected(blocks.error());
  state.assignments = std::move(*blocks);
  if (generic != nullptr) {
    auto maps = read_generic_maps(*generic);
    if (!maps) return make_unexpected(maps.error());
    state.generic_field_maps = std::move(*maps);
  }
  return state;
}

// The result is the object layout that parse_persisted_state reads. Both maps are set to an empty
// object before they are filled, because an untouched entry would be written as null and refused
// on the next load. dump() throws on a name that is not valid UTF-8, which is returned here as an
// error.
expected<std::string, std::string> persisted_state_text(const PersistedState& state) {
  try {
    nlohmann::ordered_json document;
    document["next_block"] = state.next_block;
    document["assignments"] = nlohmann::ordered_json::object();
    for (const auto& [name, block] : state.assignments) document["assignments"][name] = block;
    document["generic_field_maps"] = nlohmann::ordered_json::object();
    for (const auto& [device, fields] : state.generic_field_maps) {
      auto& entry = document["generic_field_maps"][device];
      entry = nlohmann::ordered_json::object();
      for (const auto& [field, offset] : fields) entry[field] = offset;
    }
    return document.dump(2);
  } catch (const std::exception& error) {
    return make_unexpected(std::string(error.what()));
  }
}

// Makes a parsed state fit for the table: each block below max_devices and held by one device,
// next_block above every block in use. Devices are visited in name order, so the first name keeps
// a disputed block. With max_devices 8, next_block 2 and a:3, b:3, c:9, only a:3 stays and
// next_block becomes 4.
PersistedState sanitize_persisted_state(PersistedState state, std::uint16_t max_devices, bool* changed) {
  bool altered = false;
  std::set<std::uint16_t> taken;
  for (auto it = state.assignments.begin(); it != state.assignments.end();) {
    const auto block = it->second;
    if (block >= max_devices) {
      log::warn(kTarget, "dropping restored assignment beyond max_devices",
                {{"device", it->first}, {"block", block}, {"max_devices", max_devices}});
    } else if (!taken.insert(block).second) {
      log::warn(kTarget, "dropping restored assignment of a block already taken",
                {{"device", it->first}, {"block", block}});
    } else {
      ++it;
      continue;
    }
    it = state.assignments.erase(it);
    altered = true;
  }
  // A next_block at or below a block in use would hand that block out a second time. The sum fits
  // 16 bits, as every block kept is below max_devices and so at most 65534.
  if (!taken.empty() && state.next_block <= *taken.rbegin()) {
    state.next_block = static_cast<std::uint16_t>(*taken.rbegin() + 1);
    altered = true;
  }
  // Offsets need to be unique only within one device, so the set starts afresh for each. One below
  // kFirstGenericOffset would let a generic field overwrite the block's measurement words.
  for (auto& [device, fields] : state.generic_field_maps) {
    std::set<std::uint64_t> offsets;
    for (auto it = fields.begin(); it != fields.end();) {
      if (it->second >= kFirstGenericOffset && offsets.insert(it->second).second) {
        ++it;
        continue;
      }
      log::warn(kTarget, "dropping restored generic slot",
                {{"device", device}, {"field", it->first}, {"offset", it->second}});
      it = fields.erase(it);
      altered = true;
    }
  }
  if (changed != nullptr) *changed = altered;
  return state;
}

// An empty optional means start with no state: there was no file, or its content was unusable and
// it was set aside. An error means the file exists but could not be read; it is then left in
// place, and starting empty is not offered as a result.
expected<std::optional<PersistedState>, std::string> load_state(const std::string& path, std::uint16_t max_devices) {
  auto text = files::read_file(path, kMaxStateBytes, files::Links::Follow);
  if (!text && text.error().not_found()) return std::nullopt;
  // Too big is a damaged file; every other failure means the file is there but out of reach.
  if (!text && text.error().code != EFBIG) {
    auto message = fmt::format("failed to read state file {}: {}", path, std::generic_category().message(text.error().code));
    log::error(kTarget, message);
    return make_unexpected(std::move(message));
  }
  expected<PersistedState, std::string> state =
      text ? parse_persisted_state(*text) : make_unexpected(text.error().to_string());
  if (state) {
    log::info(kTarget, fmt::format("loaded {} device assignments from {}", state->assignments.size(), path));
    return sanitize_persisted_state(std::move(*state), max_devices);
  }
  // Kept aside rather than overwritten by the next save, so the assignments can still be recovered.
  const auto file = stored_state_path(path);
  const auto aside = file.string() + ".bad";
  std::error_code rename_error;
  // A failed rename does not stop the start; it only shows in the warning, with an empty moved_to.
  std::filesystem::rename(file, aside, rename_error);
  log::warn(kTarget, "state file unusable, starting empty",
            {{"path", path},
             {"error", state.error()},
             {"moved_to", rename_error ? std::string_view("") : std::string_view(aside)},
             {"rename_error", rename_error ? rename_error.message() : std::string()}});
  return std::nullopt;
}

// ---- RegisterTable ----

RegisterTable::RegisterTable(RegisterSettings settings, PersistedState restored, UnixClock clock)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      registers_(settings_.device_block_start + std::uint64_t{settings_.max_devices} * settings_.block_size),
      state_(std::move(restored)) {
  if (registers_.size() > 0) SequencedWords::Change(registers_).store(0, kMapVersion);
}

// The caller holds writer_mutex_. The version goes up with each change to the persisted state,
// which is how mark_saved tells whether a snapshot is still current.
void RegisterTable::changed_locked() {
  dirty_ = true;
  ++version_;
}

// A known device keeps its block; a new one gets the next number, and numbers are not handed out
// again. Once next_block reaches max_devices, new devices get nothing and their readings are
// dropped, while known ones carry on. The caller holds writer_mutex_.
std::optional<std::uint16_t> RegisterTable::assign_locked(const std::string& device) {
  if (auto found = state_.assignments.find(device); found != state_.assignments.end()) return found->second;
  if (state_.next_block < settings_.max_devices) {
    const std::uint16_t block = state_.next_block++;
    state_.assignments.emplace(device, block);
    changed_locked();
    log::info(kTarget, "assigned device to register block",
              {{"device", device}, {"block", block}, {"base_register", block_base(block)}});
    return block;
  }
  log::warn(kTarget, fmt::format("max device limit ({}) reached, ignoring", settings_.max_devices),
            {{"device", device}});
  return std::nullopt;
}

std::optional<std::uint16_t> RegisterTable::assign_device_block(const std::string& device) {
  std::lock_guard lock(writer_mutex_);
  return assign_locked(device);
}

// The words of the block at `base` that lie in the table: all of them, unless a restored state
// put the block beyond its end.
std::size_t RegisterTable::block_words_in_table(std::uint64_t base) const {
  if (base >= registers_.size()) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(settings_.block_size, registers_.size() - base));
}

// First half of a block update: the caller changes words in the returned span and then calls
// finish_locked with the same base, under one hold of writer_mutex_. Starting from the current
// words keeps those the reading does not mention. The span views scratch_, so the next call
// overwrites it.
std::span<std::uint16_t> RegisterTable::edit_block_locked(std::uint64_t base) {
  // Only changes write the words and they hold the writers' lock, so this copy needs no other.
  scratch_.assign(settings_.block_size, 0);
  const std::size_t in_table = block_words_in_table(base);
  for (std::size_t i = 0; i < in_table; ++i) scratch_[i] = registers_.load(base + i);
  return scratch_;
}

// Second half of the update: stamps the block, clears its stale flag and stores it. The time is
// split over two words, so 1700000000 becomes 25939 (high) and 61696 (low). Everything is prepared
// in scratch_ first, so that the change covers nothing but the stores.
void RegisterTable::finish_locked(const std::string& device, std::uint64_t base) {
  const auto t = static_cast<std::uint32_t>(clock_());
  scratch_[kTimeHighOffset] = static_cast<std::uint16_t>(t >> 16);
  scratch_[kTimeLowOffset] = static_cast<std::uint16_t>(t & 0xFFFF);
  scratch_[kStaleOffset] = 0;
  last_update_[device] = t;
  const auto devices = static_cast<std::uint16_t>(state_.assignments.size());
  const std::size_t in_table = block_words_in_table(base);
  SequencedWords::Change change(registers_);
  for (std::size_t i = 0; i < in_table; ++i) change.store(base + i, scratch_[i]);
  if (registers_.size() > 1) change.store(1, devices);
}

void RegisterTable::apply_reading(const SensorReading& reading) {
  std::lock_guard lock(writer_mutex_);
  const auto block = assign_locked(reading.device_name);
  if (!block) return;
  const std::uint64_t base = block_base(*block);
  const auto words = edit_block_locked(base);
  for (const auto& word : kMeasurements) {
    const auto& value = reading.*word.field;
    // A measurement missing from this reading keeps its last value in the register, not 0,
    // although the block gets a new time stamp.
    if (!value) continue;
    words[word.offset] = word.is_signed ? encode_signed(*value, word.scale) : encode_unsigned(*value, word.scale);
  }
  finish_locked(reading.device_name, base);
}

void RegisterTable::apply_generic_reading(const std::string& device,
                                          const std::vector<std::pair<std::string, double>>& fields) {
  std::lock_guard lock(writer_mutex_);
  const auto block = assign_locked(device);
  if (!block) return;
  const std::uint64_t base = block_base(*block);
  auto& slots = state_.generic_field_maps[device];
  bool added = false;
  const auto words = edit_block_locked(base);
  for (const auto& [name, value] : fields) {
    auto slot = slots.find(name);
    if (slot == slots.end()) {
      // Normally 14 + the count; a slot restored out of sequence is never shared.
      std::uint64_t offset = kFirstGenericOffset + slots.size();
      // Restored slots can have gaps: with fields at 14 and 16 the count gives 16, which is taken,
      // so the new field goes to 17.
      while (std::any_of(slots.begin(), slots.end(), [&](const auto& entry) { return entry.second == offset; })) {
        ++offset;
      }
      // In a block of 20 words the generic fields have offsets 14 to 19. A seventh field is
      // skipped with a warning, and the rest of the reading is still applied.
      if (offset > settings_.block_size - 1) {
        log::warn(kTarget,
                  fmt::format("no more generic register slots (max {})", settings_.block_size - kFirstGenericOffset),
                  {{"device", device}, {"field", name}});
        continue;
      }
      slot = slots.emplace(name, offset).first;
      added = true;
    }
    // A restored slot may lie beyond the block, for instance after block_size was made smaller;
    // without this test it would write past the end of scratch_. Generic values are all signed at
    // scale 100, so 500 saturates to 32767, read as 327.67.
    if (slot->second < settings_.block_size) words[slot->second] = encode_signed(value, 100);
  }
  // Only a new slot makes the state due for saving; the values themselves are not persisted, and a
  // new block has already been marked by assign_locked.
  if (added) changed_locked();
  finish_locked(device, base);
}

void RegisterTable::apply(const RegisterUpdate& update) {
  if (const auto* sensor = std::get_if<SensorReading>(&update.reading)) {
    apply_reading(*sensor);
  } else {
    const auto& generic = std::get<bridge_core::GenericReading>(update.reading);
    apply_generic_reading(generic.device_name, generic.fields);
  }
}

std::vector<std::uint16_t> RegisterTable::read_registers(std::uint16_t start, std::uint16_t quantity) const {
  std::vector<std::uint16_t> words(quantity, 0);
  read_registers_into(start, words);
  return words;
}

void RegisterTable::read_registers_into(std::uint16_t start, std::span<std::uint16_t> out) const {
  registers_.read(start, out);
}

std::size_t RegisterTable::register_count() const {
  return registers_.size();
}

std::size_t RegisterTable::device_count() const {
  std::lock_guard lock(writer_mutex_);
  return state_.assignments.size();
}

std::optional<std::uint16_t> RegisterTable::block_of(const std::string& device) const {
  std::lock_guard lock(writer_mutex_);
  auto found = state_.assignments.find(device);
  if (found == state_.assignments.end()) return std::nullopt;
  return found->second;
}

bool RegisterTable::stale_locked(const std::string& device, std::int64_t now) const {
  auto found = last_update_.find(device);
  // A device known from the restored state counts as stale until its first reading after the
  // start.
  if (found == last_update_.end()) return true;
  // If the clock was set back, the age would be negative and turn huge in the unsigned comparison
  // below; it counts as 0 instead. The threshold itself is still fresh: at 300 seconds, an age of
  // 300 is not stale and 301 is.
  const std::int64_t age = std::max<std::int64_t>(now - std::int64_t{found->second}, 0);
  return static_cast<std::uint64_t>(age) > settings_.stale_threshold_secs;
}

std::vector<std::string> RegisterTable::stale_devices(std::int64_t now) const {
  std::lock_guard lock(writer_mutex_);
  std::vector<std::string> names;
  for (const auto& [device, block] : state_.assignments) {
    if (stale_locked(device, now)) names.push_back(device);
  }
  return names;
}

// Returns every device that is stale now, not just those that became so since the last call. Only
// the flag word is written, so the old measurements stay readable beside it until finish_locked
// clears the flag with the next reading.
std::vector<std::string> RegisterTable::mark_stale_devices(std::int64_t now) {
  std::lock_guard lock(writer_mutex_);
  std::vector<std::string> names;
  for (const auto& [device, block] : state_.assignments) {
    if (!stale_locked(device, now)) continue;
    if (const auto address = block_base(block) + kStaleOffset; address < registers_.size()) {
      SequencedWords::Change(registers_).store(address, 1);
    }
    names.push_back(device);
  }
  return names;
}

// Fills registers 1 to 5: device count, `mqtt_stale`, uptime in whole hours (7199 seconds give 1),
// and the time as high and low word.
void RegisterTable::write_status_registers(std::uint16_t mqtt_stale, std::uint64_t uptime_secs) {
  std::lock_guard lock(writer_mutex_);
  const auto t = static_cast<std::uint32_t>(clock_());
  const std::array<std::uint16_t, 5> status{static_cast<std::uint16_t>(state_.assignments.size()), mqtt_stale,
                                            static_cast<std::uint16_t>(uptime_secs / 3600),
                                            static_cast<std::uint16_t>(t >> 16), static_cast<std::uint16_t>(t & 0xFFFF)};
  // A table too small for all five gets as many as fit after register 0: one of 4 registers takes
  // the first three.
  const std::size_t count = std::min(status.size(), registers_.size() > 0 ? registers_.size() - 1 : 0);
  SequencedWords::Change change(registers_);
  for (std::size_t i = 0; i < count; ++i) change.store(1 + i, status[i]);
}

// Copies the state along with its version, so that the file can be written without holding up
// readings on the lock.
std::optional<RegisterTable::Snapshot> RegisterTable::dirty_snapshot() const {
  std::lock_guard lock(writer_mutex_);
  if (!dirty_) return std::nullopt;
  return Snapshot{state_, version_};
}

void RegisterTable::mark_saved(std::uint64_t version) {
  std::lock_guard lock(writer_mutex_);
  // A change made while the file was being written must not be lost: if the snapshot was version 7
  // and a device was assigned meanwhile, version_ is 8, the table stays dirty and the next save
  // writes it.
  if (version == version_) dirty_ = false;
}

bool RegisterTable::dirty() const {
  std::lock_guard lock(writer_mutex_);
  return dirty_;
}

// Does nothing while the state is unchanged. Failures are only logged; the table is marked saved
// after a successful write alone, so the next call tries again.
void save_state(RegisterTable& table) {
  auto snapshot = table.dirty_snapshot();
  if (!snapshot) return;
  const std::filesystem::path path = stored_state_path(table.state_path());
  if (path.has_parent_path()) {
    // A failure here shows in the write below.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  auto text = persisted_state_text(snapshot->state);
  if (!text) {
    log::warn(kTarget, fmt::format("failed to serialize state: {}", text.error()));
    return;
  }
  if (auto written = files::atomic_replace(path, *text, 0644); !written) {
    log::warn(kTarget, fmt::format("failed to save state to {}: {}", table.state_path(), written.error().to_string()));
    return;
  }
  table.mark_saved(snapshot->version);
}

// A last_data_time of 0 gives 0, not stale. A negative `now` is turned away before the cast, which
// would make it enormous, and a last_data_time in the future counts as age 0. With a timeout of 60
// and data at 1000, the flag is 0 at 1060 and 1 at 1061.
std::uint16_t mqtt_stale_flag(std::uint64_t last_data_time, std::int64_t now, std::uint64_t health_timeout_secs) {
  if (last_data_time == 0 || now < 0) return 0;
  const auto current = static_cast<std::uint64_t>(now);
  const std::uint64_t age = current > last_data_time ? current - last_data_time : 0;
  return age > health_timeout_secs ? 1 : 0;
}

}  // namespace vellmor::modbus
