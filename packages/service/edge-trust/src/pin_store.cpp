/*
 * Keeps the map from Edge origin to certificate fingerprint in one JSON file in the app data
 * directory. Look-ups read the file afresh each time and take no lock. Saving and removing hold a
 * StateFileLock over the whole load, change and write, so that two writers cannot lose each
 * other's entries, and afterwards drop the cached client of that origin.
 */
#include "vellmor/edge_trust/pin_store.hpp"

#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "vellmor/ble/app_data_dir.hpp"
#include "vellmor/edge_trust/client_cache.hpp"
#include "vellmor/edge_trust/fingerprint.hpp"
#include "vellmor/edge_trust/private_file.hpp"
#include "vellmor/files/read_file.hpp"
#include "vellmor/json/strict_reader.hpp"

namespace vellmor::edge_trust {
namespace {

// None when the text is not a store of this version.
std::optional<PinMap> read_pins(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto version = parsed->find("version");
  const auto pins = parsed->find("pins");
  // The type is checked as well as the value, because a JSON 1.0 would compare equal to 1.
  if (version == parsed->end() || pins == parsed->end() || !version->is_number_unsigned() || *version != 1 ||
      !pins->is_object()) {
    return std::nullopt;
  }
  PinMap out;
  for (const auto& [origin, value] : pins->items()) {
    if (!value.is_string()) return std::nullopt;
    const auto& fingerprint = value.get_ref<const std::string&>();
    // A string that is not a fingerprint costs only its own entry, while a value that is not a
    // string rejects the whole store. The next write leaves the skipped entry out.
    if (is_fingerprint(fingerprint)) out.emplace(origin, fingerprint);
  }
  return out;
}

PinMap parse_pins(std::string_view text) { return read_pins(text).value_or(PinMap{}); }

// The store as a save sees it: a missing file is empty; an oversized or invalid one is kept
// aside as damaged and the save starts afresh; any other read failure is the save's failure.
expected<PinMap, std::string> load_for_save(const std::filesystem::path& path) {
  auto text = files::read_file(path, pin_store_limit, files::Links::Follow);
  if (!text) {
    if (text.error().not_found()) return PinMap{};
    if (text.error().code != EFBIG) return make_unexpected(cannot_save_text(text.error().code));
  } else if (auto pins = read_pins(*text)) {
    return std::move(*pins);
  }
  if (auto kept = keep_damaged_state_file(path); !kept) return make_unexpected(kept.error());
  return PinMap{};
}

expected<void, std::string> write_pins(const std::filesystem::path& path, const PinMap& pins) {
  std::string encoded;
  // The JSON library throws when it has to dump text that is not valid UTF-8; the catch turns that
  // into an ordinary error.
  try {
    nlohmann::ordered_json document;
    document["version"] = 1;
    document["pins"] = nlohmann::ordered_json::object();
    for (const auto& [origin, fingerprint] : pins) document["pins"][origin] = fingerprint;
    encoded = document.dump(2);
  } catch (const std::exception& failure) {
    return make_unexpected(std::string("Cannot encode the Edge certificate pins: ") + failure.what());
  }
  // Measured on the encoded text against the limit used for reading, so a store that could not be
  // read back is never written.
  if (encoded.size() > pin_store_limit) return make_unexpected(std::string("Too many pinned Edge certificates"));
  return write_private_file_atomically(path, encoded);
}

}  // namespace

expected<std::filesystem::path, std::string> edge_pin_store_path() {
  return ble::app_data_dir().map([](std::filesystem::path dir) { return dir / "edge-certificate-pins.json"; });
}

// A missing, unreadable or invalid store reads as empty, and the file is left as it is.
PinMap load_edge_pin_store(const std::filesystem::path& path) {
  auto text = files::read_file(path, pin_store_limit, files::Links::Follow);
  if (!text) return {};
  return parse_pins(*text);
}

// None covers both "no pin" and "could not read the store"; read_pinned_fingerprint is the one to
// use where a read failure must be told apart.
std::optional<std::string> pinned_fingerprint_for_origin(std::string_view origin) {
  const auto path = edge_pin_store_path();
  if (!path) return std::nullopt;
  const auto pins = load_edge_pin_store(*path);
  const auto found = pins.find(std::string(origin));
  if (found == pins.end()) return std::nullopt;
  return found->second;
}

// The inner optional is empty when the store is missing or has no entry for the origin. Path and
// read failures are errors, but text that does not parse still counts as no pins.
expected<std::optional<std::string>, std::string> read_pinned_fingerprint(std::string_view origin) {
  const auto path = edge_pin_store_path();
  if (!path) return make_unexpected("Cannot read the Edge certificate pins: " + path.error());
  auto text = files::read_file(*path, pin_store_limit, files::Links::Follow);
  if (!text) {
    if (text.error().not_found()) return std::optional<std::string>();
    return make_unexpected("Cannot read the Edge certificate pins: " + system_error_text(text.error().code));
  }
  const auto pins = parse_pins(*text);
  const auto found = pins.find(std::string(origin));
  if (found == pins.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

expected<void, std::string> save_edge_pin(const std::filesystem::path& path, const std::string& origin,
                                          const std::string& fingerprint) {
  // Checked before the lock, so a bad fingerprint never touches the store.
  if (!is_fingerprint(fingerprint)) return make_unexpected(std::string("Edge certificate fingerprint is not valid"));
  {
    auto lock = StateFileLock::acquire(path);
    if (!lock) return make_unexpected(lock.error());
    auto pins = load_for_save(path);
    if (!pins) return make_unexpected(pins.error());
    (*pins)[origin] = fingerprint;
    if (auto written = write_pins(path, *pins); !written) return written;
  }
  // Follows the successful write, so that a client cached under the former pin is not used again.
  evict_cached_edge_client(origin);
  return {};
}

expected<void, std::string> remove_edge_pin(const std::filesystem::path& path, const std::string& origin) {
  {
    auto lock = StateFileLock::acquire(path);
    if (!lock) return make_unexpected(lock.error());
    auto pins = load_for_save(path);
    if (!pins) return make_unexpected(pins.error());
    // Nothing to remove is a success, with no write and no cache eviction.
    if (pins->erase(origin) == 0) return {};
    if (auto written = write_pins(path, *pins); !written) return written;
  }
  evict_cached_edge_client(origin);
  return {};
}

}  // namespace vellmor::edge_trust
