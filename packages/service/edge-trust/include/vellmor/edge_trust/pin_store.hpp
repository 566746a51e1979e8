#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vellmor/expected.hpp"

namespace vellmor::edge_trust {

using PinMap = std::unordered_map<std::string, std::string>;  // origin string -> fingerprint

inline constexpr std::size_t pin_store_limit = 65536;

// edge-certificate-pins.json in the desktop data directory, or that directory's error text.
expected<std::filesystem::path, std::string> edge_pin_store_path();

// The pins of the file; any problem (no file, too large, unreadable, not the right JSON, another
// version) gives an empty map, and entries that are not fingerprints are dropped.
PinMap load_edge_pin_store(const std::filesystem::path& path);

// The origin's pin from the store of the desktop data directory, or none.
std::optional<std::string> pinned_fingerprint_for_origin(std::string_view origin);

// The same for a caller that must not take an unreadable store for one without the pin: none
// when the file or its entry is missing (or the file holds no pins of this version); "Cannot read
// the Edge certificate pins: {}" when the data directory is unknown or the file cannot be read.
expected<std::optional<std::string>, std::string> read_pinned_fingerprint(std::string_view origin);

// Adds or replaces the origin's pin and drops the origin's cached client, under the store's
// StateFileLock. Only a missing file starts an empty store: a file that exists but cannot be read
// fails the save, so that it never wipes the other pins, and one that is read but is not a store
// of this version (or too large) is kept aside as damaged first.
expected<void, std::string> save_edge_pin(const std::filesystem::path& path, const std::string& origin,
                                          const std::string& fingerprint);

// Removes the origin's pin, as save_edge_pin adds one (under the store's StateFileLock, so that
// a save running meanwhile never writes it back), and drops its cached client. No pin: nothing
// is written.
expected<void, std::string> remove_edge_pin(const std::filesystem::path& path, const std::string& origin);

}  // namespace vellmor::edge_trust
