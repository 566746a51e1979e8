/*
 * Keeps the list of Edge Servers as a JSON file, forgets pinned certificates and finds this
 * machine's IPv4 addresses for use on a LAN. A read goes through strict parsing,
 * edge_servers_doc_from_json and validate_edge_servers_doc, and then fills in fingerprints from
 * the pin store by origin. A write runs the same validation, which clears the fingerprints, so the
 * pin store stays their one source. Origins are held in canonical form because the list, the pins
 * and the trusted targets are matched by plain string comparison. The list and the trusted targets
 * are written while a StateFileLock is held.
 */
#include "vellmor/edge_trust/edge_servers.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "unicode_space.hpp"
#include "vellmor/ble/app_data_dir.hpp"
#include "vellmor/edge_trust/endpoint.hpp"
#include "vellmor/edge_trust/pin_store.hpp"
#include "vellmor/edge_trust/private_file.hpp"
#include "vellmor/edge_trust/storage_target.hpp"
#include "vellmor/files/read_file.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/json/utf8.hpp"

namespace vellmor::edge_trust {
namespace {

using Json = nlohmann::json;

expected<std::string, std::string> required_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return make_unexpected(fmt::format("missing field `{}`", key));
  if (!found->is_string()) return make_unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  return found->get<std::string>();
}

// An explicit null counts as absent, which is what lets the `activeId: null` written by
// edge_servers_doc_to_json read back as no active server. Another type is still an error and is
// not dropped silently.
expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return make_unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  return std::optional<std::string>(found->get<std::string>());
}

// Accepts 1 to 64 ASCII letters, digits, `_` or `-`. The ranges are spelled out so that the result
// does not depend on the C locale.
bool is_server_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Counts UTF-8 sequences, not bytes: two letters of two bytes each give 2, not 4. The step is at
// least 1, so the loop still advances and ends if the sequence length comes back as 0.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += std::max<std::size_t>(1, json::utf8_sequence_length(text, at))) ++count;
  return count;
}

// The local address the system picks for the route towards a private address; sends nothing.
std::optional<std::string> route_address() {
  // A datagram socket is enough here: connect on it only makes the kernel choose a route and fix
  // the local address, which getsockname then reads back.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(9);
  ::inet_pton(AF_INET, "10.254.254.254", &far.sin_addr);
  // The three calls depend on their order: bind to the wildcard address and port 0, connect to
  // choose the route, then read the address chosen. A failure in one of them skips the rest and
  // leaves `out` empty, while the socket is still closed below.
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&far), sizeof far) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) out = text;
  }
  ::close(fd);
  return out;
}

// Runs the `hostname` command and collects its output until fread returns 0. Invalid bytes are
// replaced before trimming, so the trim works on valid UTF-8 and takes off the trailing newline.
// If the pipe cannot be opened the result is empty, which callers must treat as no name.
std::string host_name() {
  std::string out;
  if (FILE* pipe = ::popen("hostname 2>/dev/null", "r")) {
    char buffer[256];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return std::string(detail::trim_unicode_white_space(json::replace_invalid_utf8_bytes(out)));
}

// The IPv4 addresses of the name in the resolver's order; what came within `limit`. The look-up
// runs on a thread of its own, since getaddrinfo cannot be cut short.
std::vector<std::string> ipv4_addresses_of(const std::string& name, std::chrono::milliseconds limit) {
  // Owned jointly by the caller and the look-up thread. After a timeout the caller returns first,
  // and the thread can still lock the mutex and store its result because its own shared_ptr keeps
  // this alive.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::vector<std::string> addresses;
  };
  auto shared = std::make_shared<Shared>();
  // `shared` and `name` are captured by value since the detached thread may outlive this call. A
  // reference to the caller's string could dangle once the time limit has passed.
  std::thread([shared, name] {
    std::vector<std::string> found;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.c_str(), "0", &hints, &list) == 0) {
      for (auto* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) found.emplace_back(text);
      }
      ::freeaddrinfo(list);
    }
    // The look-up itself ran without the lock. It is held just to publish the result, with `done`
    // set together with the addresses so that a woken waiter sees both.
    std::lock_guard lock(shared->mutex);
    shared->addresses = std::move(found);
    shared->done = true;
    shared->done_changed.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  // The predicate covers a thread that finished before the wait began, as well as spurious
  // wake-ups. On a timeout the result is empty, and addresses that arrive later are dropped with
  // the shared state.
  if (!shared->done_changed.wait_for(lock, limit, [&] { return shared->done; })) return {};
  return shared->addresses;
}

}  // namespace

expected<std::filesystem::path, std::string> edge_servers_path() {
  return ble::app_data_dir().map([](std::filesystem::path dir) { return dir / "edge-servers.json"; });
}

// Accepts text that is already spelled as its own canonical origin and refuses the rest, even when
// it is a valid endpoint. It does not rewrite the input, so a caller that gets a value back knows
// it equals what was passed in.
expected<std::string, std::string> canonical_edge_origin(std::string_view text) {
  auto endpoint = validate_edge_endpoint(text);
  if (!endpoint) return make_unexpected(std::move(endpoint.error()));
  auto origin = edge_origin_string(*endpoint);
  if (origin != text) {
    return make_unexpected(fmt::format("Edge address must be an origin such as https://{}:8443", edge_local_host_name));
  }
  return origin;
}

// Checks shape and types alone; limits, duplicates and the supported version are left to
// validate_edge_servers_doc. Unknown fields are ignored, and the first problem found ends the
// conversion.
expected<EdgeServersDoc, std::string> edge_servers_doc_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return make_unexpected(std::string("invalid type, expected an Edge Server list"));
  EdgeServersDoc doc;
  const auto version = value.find("version");
  if (version == value.end()) return make_unexpected(std::string("missing field `version`"));
  // A reader may keep a positive integer signed.
  const bool u8 = version->is_number_unsigned() ? version->get<std::uint64_t>() <= 255
                                                : version->is_number_integer() && version->get<std::int64_t>() >= 0 &&
                                                      version->get<std::int64_t>() <= 255;
  // A version of 255 passes, while 256, -1 and 1.0 are refused here. The range check must come
  // before the cast below, which would otherwise turn 257 into 1 and make it look supported.
  if (!u8) return make_unexpected(std::string("invalid value for `version`, expected u8"));
  doc.version = static_cast<std::uint8_t>(version->get<std::int64_t>());
  auto active = optional_text(value, "activeId");
  if (!active) return make_unexpected(std::move(active.error()));
  doc.active_id = std::move(*active);
  const auto servers = value.find("servers");
  if (servers == value.end()) return make_unexpected(std::string("missing field `servers`"));
  if (!servers->is_array()) return make_unexpected(std::string("invalid type for `servers`, expected a sequence"));
  for (const auto& entry : *servers) {
    if (!entry.is_object()) return make_unexpected(std::string("invalid type for a server, expected a map"));
    EdgeServerRecord record;
    // The slots point into `record`, so it may be moved into the list only after both loops are
    // done with them. These three fields are required; the three in the next loop may be missing
    // or null.
    for (auto [key, slot] : {std::pair{"id", &record.id}, std::pair{"name", &record.name}, std::pair{"origin", &record.origin}}) {
      auto text = required_text(entry, key);
      if (!text) return make_unexpected(std::move(text.error()));
      *slot = std::move(*text);
    }
    for (auto [key, slot] : {std::pair{"fingerprint", &record.fingerprint}, std::pair{"username", &record.username},
                             std::pair{"lastUsedAt", &record.last_used_at}}) {
      auto text = optional_text(entry, key);
      if (!text) return make_unexpected(std::move(text.error()));
      *slot = std::move(*text);
    }
    doc.servers.push_back(std::move(record));
  }
  return doc;
}

// Uses ordered_json so that the keys come out in the order they are set here and not
// alphabetically. An absent active id is written as null, while absent optional fields of a server
// are left out. dump throws on text that is not valid UTF-8, so a caller has to be ready for an
// exception.
std::string edge_servers_doc_to_json(const EdgeServersDoc& doc, int indent) {
  nlohmann::ordered_json out;
  out["version"] = doc.version;
  out["activeId"] = doc.active_id ? nlohmann::ordered_json(*doc.active_id) : nlohmann::ordered_json(nullptr);
  out["servers"] = nlohmann::ordered_json::array();
  for (const auto& server : doc.servers) {
    nlohmann::ordered_json record;
    record["id"] = server.id;
    record["name"] = server.name;
    record["origin"] = server.origin;
    if (server.fingerprint) record["fingerprint"] = *server.fingerprint;
    if (server.username) record["username"] = *server.username;
    if (server.last_used_at) record["lastUsedAt"] = *server.last_used_at;
    out["servers"].push_back(std::move(record));
  }
  return out.dump(indent);
}

// Takes the document by value and returns a normalized copy: names trimmed, origins canonical,
// fingerprints cleared. One bad server refuses the whole list.
expected<EdgeServersDoc, std::string> validate_edge_servers_doc(EdgeServersDoc doc) {
  if (doc.version != 1) return make_unexpected(std::string("Unsupported Edge Server list version"));
  if (doc.servers.size() > edge_servers_limit) {
    return make_unexpected(fmt::format("Save at most {} Edge Servers", edge_servers_limit));
  }
  // The ids are views into the strings of `doc`, so the loop must not change an id or resize the
  // server list. Origins are kept as copies because server.origin is assigned again below.
  std::vector<std::string_view> ids;
  std::vector<std::string> origins;
  for (auto& server : doc.servers) {
    if (!is_server_id(server.id) || std::find(ids.begin(), ids.end(), server.id) != ids.end()) {
      return make_unexpected(std::string("Edge Server id is not valid"));
    }
    ids.push_back(server.id);
    // Trimming comes before the checks, so a name made of white space alone counts as empty. The
    // limit is in characters: 80 letters of two bytes each take 160 bytes and still pass.
    server.name = std::string(detail::trim_unicode_white_space(server.name));
    if (server.name.empty() || scalar_count(server.name) > 80) {
      return make_unexpected(std::string("Edge Server name must have 1 to 80 characters"));
    }
    auto origin = canonical_edge_origin(server.origin);
    if (!origin) return make_unexpected(std::move(origin.error()));
    if (std::find(origins.begin(), origins.end(), *origin) != origins.end()) {
      return make_unexpected(std::string("This Edge Server is already saved"));
    }
    origins.push_back(*origin);
    server.origin = std::move(*origin);
    // The limits on the username and the last-used time are in bytes. A username may be absent but
    // not empty, and the time is checked for length alone, not for its format.
    if (server.username && (server.username->empty() || server.username->size() > 320)) {
      return make_unexpected(std::string("Edge username is not valid"));
    }
    if (server.last_used_at && server.last_used_at->size() > 40) {
      return make_unexpected(std::string("Edge last-used time is not valid"));
    }
    // A fingerprint in the list itself is not used. read_edge_servers sets it again from the pin
    // store, and write_edge_servers therefore stores none.
    server.fingerprint.reset();
  }
  if (doc.active_id && std::find(ids.begin(), ids.end(), *doc.active_id) == ids.end()) {
    return make_unexpected(std::string("The active Edge Server is not in the list"));
  }
  return doc;
}

// An error means that one of the two paths could not be determined. A list that cannot be read,
// parsed or validated gives an empty optional instead, so callers cannot tell a missing file from
// a damaged one.
expected<std::optional<EdgeServersDoc>, std::string> read_edge_servers() {
  const auto path = edge_servers_path();
  if (!path) return make_unexpected(path.error());
  const auto pins_path = edge_pin_store_path();
  if (!pins_path) return make_unexpected(pins_path.error());
  const auto text = files::read_file(*path, edge_servers_file_limit, files::Links::Follow);
  if (!text) return std::optional<EdgeServersDoc>();
  const auto parsed = json::parse_strict(*text);
  if (!parsed) return std::optional<EdgeServersDoc>();
  auto doc = edge_servers_doc_from_json(*parsed);
  if (!doc) return std::optional<EdgeServersDoc>();
  auto valid = validate_edge_servers_doc(std::move(*doc));
  if (!valid) return std::optional<EdgeServersDoc>();
  // Pins are merged after validation, which would clear them. The look-up by origin works because
  // validation left each origin in canonical form; a server without a pin keeps an empty
  // fingerprint.
  const auto pins = load_edge_pin_store(*pins_path);
  for (auto& server : valid->servers) {
    if (const auto pin = pins.find(server.origin); pin != pins.end()) server.fingerprint = pin->second;
  }
  return std::optional<EdgeServersDoc>(std::move(*valid));
}

// Replaces the whole stored list with `doc`. Validation, encoding and the size check all come
// before the lock, so a refused document leaves the file untouched.
expected<void, std::string> write_edge_servers(EdgeServersDoc doc) {
  const auto path = edge_servers_path();
  if (!path) return make_unexpected(path.error());
  auto valid = validate_edge_servers_doc(std::move(doc));
  if (!valid) return make_unexpected(std::move(valid.error()));
  std::string encoded;
  try {
    // Names and other text may hold invalid UTF-8, on which the encoder throws. The exception is
    // turned into an error result here, as callers of this function expect.
    encoded = edge_servers_doc_to_json(*valid, 2);
  } catch (const std::exception& failure) {
    return make_unexpected(fmt::format("Cannot encode the Edge Server list: {}", failure.what()));
  }
  // Measured on the indented text, since read_edge_servers applies the same limit to the file. A
  // larger file would be written well and then read back as no list.
  if (encoded.size() > edge_servers_file_limit) return make_unexpected(std::string("The Edge Server list is too large"));
  // Serialized with the other state files' writers of this process and of others.
  auto lock = StateFileLock::acquire(*path);
  if (!lock) return make_unexpected(std::move(lock.error()));
  return write_private_file_atomically(*path, encoded);
}

// Returns the origins sorted by bytes, so the order is stable between calls. An unknown store path
// gives an empty list and not an error.
std::vector<std::string> pinned_edge_origins() {
  const auto path = edge_pin_store_path();
  if (!path) return {};
  std::vector<std::string> origins;
  for (const auto& [origin, fingerprint] : load_edge_pin_store(*path)) origins.push_back(origin);
  std::sort(origins.begin(), origins.end());
  return origins;
}

// Removes the pin first and then the trusted targets that carry the same origin. If a later step
// fails, the error is returned although the pin is already gone.
expected<void, std::string> forget_edge_certificate(std::string_view text) {
  auto origin = canonical_edge_origin(text);
  if (!origin) return make_unexpected(std::move(origin.error()));
  const auto pins_path = edge_pin_store_path();
  if (!pins_path) return make_unexpected(pins_path.error());
  if (auto removed = remove_edge_pin(*pins_path, *origin); !removed) return removed;

  const auto paths = trusted_target_paths();
  if (!paths) return make_unexpected(paths.error());
  // The lock is held from the read to the write, so a change another lock holder makes in between
  // cannot be overwritten by the older list.
  auto lock = StateFileLock::acquire(paths->primary);
  if (!lock) return make_unexpected(std::move(lock.error()));
  auto targets = read_trusted_targets(*paths, TargetsRead::ForSave);
  if (!targets) return make_unexpected(std::move(targets.error()));
  const auto removed = std::erase_if(*targets, [&](const TrustedTarget& target) { return target.supabase_url == *origin; });
  // With nothing erased there is no need to write, and the file keeps its content.
  if (removed == 0) return {};
  return write_trusted_targets(paths->primary, *targets);
}

bool is_usable_lan_ipv4(std::string_view dotted) {
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(dotted).c_str(), &address) != 1) return false;
  const std::uint32_t value = ntohl(address.s_addr);
  const unsigned first = value >> 24;
  if (value == 0 || value == 0xFFFFFFFFu || first == 127) return false;
  if ((value >> 16) == ((169u << 8) | 254u)) return false;
  return first < 224 || first > 239;
}

// The address of the system's chosen route comes first when it is usable, followed by those of the
// host name without repeats. The time limit covers the name look-up; if that runs out, the routed
// address is still returned.
std::vector<std::string> lan_ipv4_addresses(std::chrono::milliseconds lookup_limit) {
  std::vector<std::string> out;
  if (auto routed = route_address(); routed && is_usable_lan_ipv4(*routed)) out.push_back(*routed);
  const auto name = host_name();
  if (name.empty()) return out;
  for (auto& address : ipv4_addresses_of(name, lookup_limit)) {
    if (is_usable_lan_ipv4(address) && std::find(out.begin(), out.end(), address) == out.end()) {
      out.push_back(std::move(address));
    }
  }
  return out;
}

}  // namespace vellmor::edge_trust
