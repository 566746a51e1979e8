#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vellmor/bridge_core/metrics.hpp"
#include "vellmor/bridge_core/readings.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/modbus/config.hpp"
#include "vellmor/modbus/sequenced_words.hpp"

// The holding-register image of the bridge: a status block, then one block per device.
namespace vellmor::modbus {

// Wall-clock time in whole Unix seconds (negative before the epoch).
using UnixClock = bridge_core::WallClock;
using bridge_core::system_unix_seconds;

inline constexpr std::uint16_t kMapVersion = 1;
// Offsets within a device block.
inline constexpr std::uint64_t kTimeHighOffset = 11;
inline constexpr std::uint64_t kTimeLowOffset = 12;
inline constexpr std::uint64_t kStaleOffset = 13;
inline constexpr std::uint64_t kFirstGenericOffset = 14;

struct RegisterSettings {
  std::string state_path = "/var/lib/vellmor-bridge/state.json";
  std::uint64_t block_size = 32;
  std::uint64_t device_block_start = 100;
  std::uint64_t stale_threshold_secs = 25200;
  std::uint16_t max_devices = 64;
};

// The table's settings out of the bridge's configuration.
RegisterSettings register_settings(const Config& config);

// Scales `value`, clamps it to the word's range and drops the fraction. NaN gives 0.
std::uint16_t encode_unsigned(double value, double scale);
std::uint16_t encode_signed(double value, double scale);

// What survives a restart: which device owns which block, and the generic slots.
struct PersistedState {
  std::uint16_t next_block = 0;
  std::map<std::string, std::uint16_t> assignments;
  std::map<std::string, std::map<std::string, std::uint64_t>> generic_field_maps;

  friend bool operator==(const PersistedState&, const PersistedState&) = default;
};

// The file's JSON object form, or the array form [next_block, assignments, generic_field_maps?].
expected<PersistedState, std::string> parse_persisted_state(std::string_view text);
// Pretty-printed with two blanks per level, no final line feed. Fails on names that are not UTF-8.
expected<std::string, std::string> persisted_state_text(const PersistedState& state);

// Makes a restored state safe for this table's size: drops blocks at or above `max_devices`,
// the later holders of a block already taken, and generic slots that would overlap the fixed
// words or another slot (each with a warning), and lifts `next_block` above every assigned block.
// True in `changed` when anything was altered.
PersistedState sanitize_persisted_state(PersistedState state, std::uint16_t max_devices, bool* changed = nullptr);

// Reads the state file, through a symbolic link at its path, and sanitizes it for
// `max_devices`. A missing file gives nothing, silently. A file that is there but cannot be
// opened or read (permissions, an I/O error, a folder in its place) is an error, logged: an
// empty start would hand the devices new blocks and move their register addresses. A file that
// reads but does not parse gives nothing, with a warning, and is moved aside to "<path>.bad" so
// the next save does not destroy it. Logs "loaded {} device assignments from {}" on success.
expected<std::optional<PersistedState>, std::string> load_state(const std::string& path, std::uint16_t max_devices);


struct RegisterUpdate {
  std::variant<bridge_core::SensorReading, bridge_core::GenericReading> reading;
};

// One instance per process. Changes are made one at a time under the writers' lock, on a copy of
// the block they touch; a finished block is then copied into the words as one change, which
// Modbus reads see whole without taking a lock (they wait at most for that copy).
class RegisterTable {
 public:
  explicit RegisterTable(RegisterSettings settings, PersistedState restored = {},
                         UnixClock clock = system_unix_seconds);
  RegisterTable(const RegisterTable&) = delete;
  RegisterTable& operator=(const RegisterTable&) = delete;

  const std::string& state_path() const { return settings_.state_path; }
  std::uint64_t block_size() const { return settings_.block_size; }
  std::uint64_t device_block_start() const { return settings_.device_block_start; }
  std::uint64_t stale_threshold_secs() const { return settings_.stale_threshold_secs; }
  std::uint16_t max_devices() const { return settings_.max_devices; }
  std::uint64_t block_base(std::uint16_t block) const {
    return settings_.device_block_start + std::uint64_t{block} * settings_.block_size;
  }

  std::optional<std::uint16_t> assign_device_block(const std::string& device);
  void apply_reading(const bridge_core::SensorReading& reading);
  void apply_generic_reading(const std::string& device, const std::vector<std::pair<std::string, double>>& fields);
  void apply(const RegisterUpdate& update);

  // Words past the end of the table read 0; the range never wraps at 65535.
  std::vector<std::uint16_t> read_registers(std::uint16_t start, std::uint16_t quantity) const;
  // The same into `out` (its size is the quantity), without allocating.
  void read_registers_into(std::uint16_t start, std::span<std::uint16_t> out) const;
  std::size_t register_count() const;
  std::size_t device_count() const;
  std::optional<std::uint16_t> block_of(const std::string& device) const;

  std::vector<std::string> stale_devices(std::int64_t now) const;
  // Writes the stale flag of every stale device; returns their names.
  std::vector<std::string> mark_stale_devices(std::int64_t now);
  void write_status_registers(std::uint16_t mqtt_stale, std::uint64_t uptime_secs);

  // For the saver: the state with the change count it was taken at, or nothing when clean.
  struct Snapshot {
    PersistedState state;
    std::uint64_t version = 0;
  };
  std::optional<Snapshot> dirty_snapshot() const;
  // Clears the dirty mark unless something changed after the snapshot of `version`.
  void mark_saved(std::uint64_t version);
  bool dirty() const;

 private:
  std::optional<std::uint16_t> assign_locked(const std::string& device);
  std::size_t block_words_in_table(std::uint64_t base) const;
  // The block at `base` copied into the scratch image, for a change to edit.
  std::span<std::uint16_t> edit_block_locked(std::uint64_t base);
  // Stamps the edited block as just updated and copies it, with the device count, into the table.
  void finish_locked(const std::string& device, std::uint64_t base);
  bool stale_locked(const std::string& device, std::int64_t now) const;
  void changed_locked();

  const RegisterSettings settings_;
  const UnixClock clock_;
  // Serialises the changes and guards everything below; readers of the words need no lock.
  mutable std::mutex writer_mutex_;
  SequencedWords registers_;
  std::vector<std::uint16_t> scratch_;
  PersistedState state_;
  std::map<std::string, std::uint32_t> last_update_;
  bool dirty_ = false;
  std::uint64_t version_ = 0;
};

// Writes the state file when the table changed since the last successful save; failures are
// logged and leave the table dirty for the next call.
void save_state(RegisterTable& table);

// 1 when a reading has been seen and the latest is more than `health_timeout_secs` old.
std::uint16_t mqtt_stale_flag(std::uint64_t last_data_time, std::int64_t now, std::uint64_t health_timeout_secs);

}  // namespace vellmor::modbus
