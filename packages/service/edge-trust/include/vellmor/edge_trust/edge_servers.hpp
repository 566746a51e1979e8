#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::edge_trust {

// One known Edge Server of the page's chooser.
struct EdgeServerRecord {
  std::string id;
  std::string name;
  std::string origin;
  std::optional<std::string> fingerprint;  // from the pin store only, never stored
  std::optional<std::string> username;
  std::optional<std::string> last_used_at;
  friend bool operator==(const EdgeServerRecord&, const EdgeServerRecord&) = default;
};

struct EdgeServersDoc {
  std::uint8_t version = 1;
  std::optional<std::string> active_id;
  std::vector<EdgeServerRecord> servers;
  friend bool operator==(const EdgeServersDoc&, const EdgeServersDoc&) = default;
};

inline constexpr std::size_t edge_servers_limit = 32;
inline constexpr std::size_t edge_servers_file_limit = 262'144;

// edge-servers.json in the desktop data directory, or that directory's error text.
expected<std::filesystem::path, std::string> edge_servers_path();

// The text when it is already the origin string of a valid Edge endpoint; else the endpoint's
// refusal, or "Edge address must be an origin such as https://vellmor-edge.local:8443".
expected<std::string, std::string> canonical_edge_origin(std::string_view text);

// The document as the page sends it and the file holds it; the reader's message when the value
// does not have its shape (the version an unsigned 8-bit number, the texts texts).
expected<EdgeServersDoc, std::string> edge_servers_doc_from_json(const nlohmann::json& value);
// Pretty-printed as the pin store is, keys in their order; activeId always, a record's optional
// keys only when present.
std::string edge_servers_doc_to_json(const EdgeServersDoc& doc, int indent = -1);

// The cleaned document (names trimmed, origins checked, fingerprints dropped) or the first fault.
expected<EdgeServersDoc, std::string> validate_edge_servers_doc(EdgeServersDoc doc);

// edge_servers_read: the stored list with the pin store's fingerprints; none when there is no
// usable file.
expected<std::optional<EdgeServersDoc>, std::string> read_edge_servers();

// edge_servers_write: validates and replaces the file.
expected<void, std::string> write_edge_servers(EdgeServersDoc doc);

// edge_pinned_origins: the pinned origins in ascending byte order.
std::vector<std::string> pinned_edge_origins();

// edge_forget_certificate: the origin's pin and its storage-target approvals go.
expected<void, std::string> forget_edge_certificate(std::string_view origin);

// lan_ipv4_addresses: the local address of the route towards the LAN first, then the host name's
// other addresses; loopback, link-local, multicast, 0.0.0.0 and 255.255.255.255 are left out.
// The name look-up gives up after `lookup_limit`.
std::vector<std::string> lan_ipv4_addresses(std::chrono::milliseconds lookup_limit = std::chrono::seconds(2));

// Whether lan_ipv4_addresses may list the dotted IPv4 address.
bool is_usable_lan_ipv4(std::string_view dotted);

}  // namespace vellmor::edge_trust
