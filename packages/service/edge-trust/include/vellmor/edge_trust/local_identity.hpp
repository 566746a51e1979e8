#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "vellmor/edge_trust/pinned_client.hpp"
#include "vellmor/edge_trust/web_url.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge_trust {

// The certificate the local installation's gateway serves, inside its folder.
inline constexpr const char* local_edge_certificate_file = "certs/edge.crt";

// The first of VELLMOR_EDGE_DIR, /opt/vellmor-edge and the desktop's own compose folder in which
// docker-compose.yml is a regular file; none when there is none.
std::optional<std::filesystem::path> find_local_edge_dir();

// HTTPS_PORT of the installation's .env: 8443 when the file, the key or a valid port is missing;
// none without an installation.
std::optional<std::uint16_t> read_local_edge_https_port();

// The port an .env text names (see read_local_edge_https_port).
std::uint16_t https_port_of_env(std::string_view env_text);

// Whether the address is one of this computer's: loopback, or one a socket can be bound to.
bool is_local_machine_address(const boost::asio::ip::address& address);

// The fingerprint of the installation's certificate file, which must be a regular file owned by
// root or this user and writable by nobody else.
expected<std::string, std::string> local_edge_certificate_fingerprint(const std::filesystem::path& edge_dir);

struct LocalIdentityTimeouts {
  std::chrono::milliseconds resolve{3000};
  std::chrono::seconds request{5};
  TlsConnectTimeouts probe{};
};

// The fingerprint the gateway on 127.0.0.1:port names on its identity route, once it is the
// certificate presented on that very connection.
boost::asio::awaitable<expected<std::string, std::string>> fetch_local_edge_identity(
    std::uint16_t port, LocalIdentityTimeouts timeouts = {});

// The endpoint's certificate fingerprint when the endpoint is the Edge Server installed on this
// computer: its host is this computer's, its gateway's identity on loopback matches the
// certificate it presents there and the installation's certificate file, and the endpoint
// presents that same certificate. None in every other case.
boost::asio::awaitable<std::optional<std::string>> match_local_edge_identity(const WebUrl& endpoint,
                                                                            LocalIdentityTimeouts timeouts = {});

}  // namespace vellmor::edge_trust
