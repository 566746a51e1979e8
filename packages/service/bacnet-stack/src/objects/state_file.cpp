/*
 * Loads the registry's state from a JSON file and writes it back. Loading yields no state when the
 * file is absent; a file that cannot be read or parsed is renamed out of the way first. A bad
 * next_id or assignments member rejects the whole file, while a damaged priority array map is
 * dropped alone. Saving does nothing unless the registry is dirty, and otherwise replaces the file
 * with a full snapshot. The writer emits by hand the object form that parse_state reads.
 */
#include "vellmor/bacnet_stack/state_file.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/config/text_file.hpp"
#include "vellmor/files/atomic_write.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::bacnet {
namespace {

constexpr std::string_view kStateFileTarget = "vellmor_bacnet_stack::objects";
constexpr mode_t kStateFileMode = 0644;

using Json = nlohmann::json;

// Accepts whole non-negative numbers up to 4294967295; -1, 1.5 and 4294967296 are all errors.
expected<std::uint32_t, std::string> read_u32(const Json& value, std::string_view what) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  return make_unexpected(fmt::format("{} is not an unsigned 32-bit number", what));
}

// One bad instance fails the whole map, and through parse_state the whole file, so a partial set
// of assignments is never loaded.
expected<std::unordered_map<std::string, std::uint32_t>, std::string> read_assignments(const Json& value) {
  if (!value.is_object()) return make_unexpected(std::string("assignments is not an object"));
  std::unordered_map<std::string, std::uint32_t> out;
  for (const auto& [name, instance] : value.items()) {
    auto n = read_u32(instance, fmt::format("the instance of {}", name));
    if (!n) return make_unexpected(std::move(n.error()));
    out.emplace(name, *n);
  }
  return out;
}

expected<std::unordered_map<std::string, PriorityArray>, std::string> convert_priority_arrays(const Json& value) {
  if (!value.is_object()) return make_unexpected(fmt::format("expected an object, found {}", value.type_name()));
  std::unordered_map<std::string, PriorityArray> out;
  for (const auto& [name, slots] : value.items()) {
    if (!slots.is_array()) return make_unexpected(fmt::format("{}: expected an array, found {}", name, slots.type_name()));
    // Starts with all slots empty, so an array shorter than sixteen leaves the rest unset.
    PriorityArray array{};
    // Elements past the sixteenth are not read at all.
    for (std::size_t i = 0; i < slots.size() && i < array.size(); ++i) {
      const Json& slot = slots[i];
      if (!slot.is_null() && !slot.is_number()) {
        return make_unexpected(fmt::format("{}: slot {} is {}, not a number or null", name, i, slot.type_name()));
      }
      if (slot.is_null()) continue;
      // The file's number is narrowed to float. One that does not stay finite, such as 1e39,
      // leaves its slot empty instead of failing the map.
      const auto narrowed = static_cast<float>(slot.get<double>());
      if (std::isfinite(narrowed)) array[i] = narrowed;
    }
    out.emplace(name, array);
  }
  return out;
}

// A damaged map is dropped with a warning; the rest of the file still loads.
std::unordered_map<std::string, PriorityArray> read_priority_array_map(const Json& value) {
  auto arrays = convert_priority_arrays(value);
  if (arrays) return std::move(*arrays);
  log::warn(kStateFileTarget, fmt::format("ignoring damaged output priority arrays in state file: {}", arrays.error()));
  return {};
}

// Accepts an object with named members or an array with the same values by position. The priority
// arrays are optional in both forms; next_id and assignments are required.
expected<PersistedState, std::string> parse_state(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return make_unexpected(document.error().to_string());
  // These point into document, which must outlive their use below. Null means the member is
  // absent.
  const Json* next_id = nullptr;
  const Json* assignments = nullptr;
  const Json* ao = nullptr;
  const Json* bo = nullptr;
  if (document->is_object()) {
    const auto member = [&](const char* key) -> const Json* {
      const auto found = document->find(key);
      return found == document->end() ? nullptr : &*found;
    };
    next_id = member("next_id");
    assignments = member("assignments");
    ao = member("ao_priority_arrays");
    bo = member("bo_priority_arrays");
  } else if (document->is_array() && document->size() >= 2 && document->size() <= 4) {
    // The order is fixed: next_id, assignments, analog arrays, binary arrays. [7, {"a": 6}] gives
    // next_id 7, one assignment and no priority arrays.
    next_id = &(*document)[0];
    assignments = &(*document)[1];
    if (document->size() > 2) ao = &(*document)[2];
    if (document->size() > 3) bo = &(*document)[3];
  } else {
    return make_unexpected(std::string("not a state object"));
  }
  if (!next_id) return make_unexpected(std::string("missing field `next_id`"));
  if (!assignments) return make_unexpected(std::string("missing field `assignments`"));
  PersistedState state;
  auto n = read_u32(*next_id, "next_id");
  if (!n) return make_unexpected(std::move(n.error()));
  state.next_id = *n;
  auto read = read_assignments(*assignments);
  if (!read) return make_unexpected(std::move(read.error()));
  state.assignments = std::move(*read);
  if (ao) state.ao_priority_arrays = read_priority_array_map(*ao);
  if (bo) state.bo_priority_arrays = read_priority_array_map(*bo);
  return state;
}

void set_aside(const std::filesystem::path& path, const std::string& reason) {
  std::filesystem::path kept = path;
  // Appends to the file name without a separator: state.json becomes state.json.corrupt. The
  // rename replaces an earlier file of that name, so only the latest one is kept.
  kept += ".corrupt";
  std::error_code error;
  std::filesystem::rename(path, kept, error);
  // A failed rename leaves the file where it is, and the next successful save overwrites it.
  if (error) {
    log::warn(kStateFileTarget, "state file cannot be used and could not be set aside; starting with a fresh state",
              {{"path", path.string()}, {"error", reason}, {"rename_error", error.message()}});
    return;
  }
  log::warn(kStateFileTarget, "state file cannot be used; kept aside, starting with a fresh state",
            {{"path", path.string()}, {"kept_as", kept.string()}, {"error", reason}});
}

// The shortest text that reads back as the same float, always with a point or an exponent.
void append_float(std::string& out, float value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out += text;
  // 5 comes out of to_chars as "5" and becomes "5.0"; 21.5 and 1e+20 are left as they are.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Writes its own leading comma, so it must follow another member. An empty map writes nothing,
// which parse_state reads back as an empty map.
void append_arrays(std::string& out, const char* key, const std::unordered_map<std::string, PriorityArray>& arrays) {
  if (arrays.empty()) return;
  out += fmt::format(",\"{}\":{{", key);
  bool first = true;
  for (const auto& [name, array] : arrays) {
    if (!first) out += ',';
    first = false;
    out += Json(name).dump();
    out += ":[";
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (i > 0) out += ',';
      // JSON has no form for NaN or infinity, so such a slot is written as null and reads back as
      // empty.
      if (array[i] && std::isfinite(*array[i])) {
        append_float(out, *array[i]);
      } else {
        out += "null";
      }
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

// The read has three outcomes: an error, success without a text when there is no file, and success
// with the text. The error case must be ruled out before the inner value is used.
std::optional<PersistedState> load_persisted_state(const std::filesystem::path& path) {
  auto text = config::read_text_file_if_present(path.string());
  if (text && !*text) return std::nullopt;  // no file yet: a fresh start
  if (!text) {
    set_aside(path, text.error());
    return std::nullopt;
  }
  auto state = parse_state(**text);
  if (!state) {
    set_aside(path, state.error());
    return std::nullopt;
  }
  log::info(kStateFileTarget, fmt::format("loaded {} object assignments and {} output priority arrays from {}",
                                 state->assignments.size(),
                                 state->ao_priority_arrays.size() + state->bo_priority_arrays.size(), path.string()));
  return std::move(*state);
}

// Gives, for example, {"next_id":8,"assignments":{"a":7}}. Members follow the order of the hash
// maps, so equal states may produce different texts.
std::string persisted_state_json(const PersistedState& state) {
  std::string out = fmt::format("{{\"next_id\":{},\"assignments\":{{", state.next_id);
  bool first = true;
  for (const auto& [name, instance] : state.assignments) {
    if (!first) out += ',';
    first = false;
    // dump adds the quotes and escapes the name, which may hold quotes or backslashes.
    out += Json(name).dump();
    out += fmt::format(":{}", instance);
  }
  out += '}';
  append_arrays(out, "ao_priority_arrays", state.ao_priority_arrays);
  append_arrays(out, "bo_priority_arrays", state.bo_priority_arrays);
  out += '}';
  return out;
}

// Returns true when the file is up to date, also when there was nothing to write. Only dirty is
// looked at, so code that changes a priority array has to set it or the change is not saved.
bool save_persisted_state(ObjectRegistry& registry) {
  if (!registry.dirty) return true;
  const std::filesystem::path& path = registry.state_path;
  // A bare file name has no parent, and there is no directory to create.
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
      log::warn(kStateFileTarget, fmt::format("failed to create state directory {}: {}", path.parent_path().string(),
                                     error.message()));
      return false;
    }
  }
  const PersistedState snapshot{registry.assignments(), registry.next_id(), registry.ao_priority_arrays,
                                registry.bo_priority_arrays};
  auto written = files::atomic_replace(path, persisted_state_json(snapshot), kStateFileMode);
  if (!written) {
    log::warn(kStateFileTarget, fmt::format("failed to write state file: {}", written.error().to_string()));
    // A failed sync of the folder leaves the new content in place, but not surely on disk: try again.
    return false;
  }
  // Cleared only after a successful write, so each failure above leaves the flag set and the next
  // call tries again.
  registry.dirty = false;
  return true;
}

}  // namespace vellmor::bacnet
